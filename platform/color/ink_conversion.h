// The stand-in engine's arithmetic: ink amounts (yellow, magenta, cyan, black) to blue, green,
// red and 255, a line at a time. The scalar version defines it; on x86-64, SSE2 and AVX2
// versions do the same for 4 or 8 pixels at a time, the best one chosen at run time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSARINE_INK_X86 1
#include <immintrin.h>
#else
#define TESSARINE_INK_X86 0
#endif

namespace Tessarine::ColorConversion::InkConversion {

// Converts count pixels of four bytes from source into destination.
using ConvertFn = void (*)(const std::uint8_t* source, std::uint8_t* destination,
                           std::size_t count);

// (a * b + 127) / 255 for a and b of 0 to 255; the dividend fits 16 bits.
inline std::uint32_t Scale(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::uint16_t>(a * b + 127) / 255u;
}

// One pixel as a little-endian word: each colour is its white amount (255 - ink) scaled by
// the black's.
inline std::uint32_t ConvertWord(std::uint32_t inks) {
    const std::uint32_t white = 255 - (inks >> 24);
    const std::uint32_t blue = Scale(255 - (inks & 0xFF), white);
    const std::uint32_t green = Scale(255 - (inks >> 8 & 0xFF), white);
    const std::uint32_t red = Scale(255 - (inks >> 16 & 0xFF), white);
    return blue | green << 8 | red << 16 | 0xFF000000u;
}

// Pixel after pixel, so a destination that overlaps the source ahead of it sees its own output.
inline void ConvertScalar(const std::uint8_t* source, std::uint8_t* destination,
                          std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t word;
        std::memcpy(&word, source + 4 * i, sizeof word);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
        word = ConvertWord(word);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
        std::memcpy(destination + 4 * i, &word, sizeof word);
    }
}

#if TESSARINE_INK_X86

inline bool HasAvx2() { return __builtin_cpu_supports("avx2"); }

// The vector versions widen each byte to 16 bits, invert it to its white amount, multiply by
// the pixel's fourth (black) word, and divide by 255 as floor(x * 0x8081 / 2^23), which is
// exact for every 16-bit x. All steps stay within 128-bit lanes, so pixels keep their places.

// Eight 16-bit white amounts, two pixels: each scaled by its pixel's fourth.
inline __m128i ScaleWhites(__m128i whites) {
    const __m128i black = _mm_shufflehi_epi16(_mm_shufflelo_epi16(whites, 0xFF), 0xFF);
    const __m128i product = _mm_add_epi16(_mm_mullo_epi16(whites, black), _mm_set1_epi16(127));
    return _mm_srli_epi16(_mm_mulhi_epu16(product, _mm_set1_epi16(static_cast<short>(0x8081))), 7);
}

inline void ConvertSse2(const std::uint8_t* source, std::uint8_t* destination, std::size_t count) {
    const __m128i ones = _mm_set1_epi8(-1);
    const __m128i zero = _mm_setzero_si128();
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i whites =
            _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 4 * i)), ones);
        const __m128i low = ScaleWhites(_mm_unpacklo_epi8(whites, zero));
        const __m128i high = ScaleWhites(_mm_unpackhi_epi8(whites, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + 4 * i),
                         _mm_or_si128(_mm_packus_epi16(low, high), opaque));
    }
    ConvertScalar(source + 4 * i, destination + 4 * i, count - i);
}

// Sixteen 16-bit white amounts, two pixels in each lane.
[[gnu::target("avx2")]] inline __m256i ScaleWhites(__m256i whites) {
    const __m256i black = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(whites, 0xFF), 0xFF);
    const __m256i product =
        _mm256_add_epi16(_mm256_mullo_epi16(whites, black), _mm256_set1_epi16(127));
    return _mm256_srli_epi16(
        _mm256_mulhi_epu16(product, _mm256_set1_epi16(static_cast<short>(0x8081))), 7);
}

[[gnu::target("avx2")]] inline void ConvertAvx2(const std::uint8_t* source,
                                                std::uint8_t* destination, std::size_t count) {
    const __m256i ones = _mm256_set1_epi8(-1);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i whites = _mm256_xor_si256(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + 4 * i)), ones);
        const __m256i low = ScaleWhites(_mm256_unpacklo_epi8(whites, zero));
        const __m256i high = ScaleWhites(_mm256_unpackhi_epi8(whites, zero));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + 4 * i),
                            _mm256_or_si256(_mm256_packus_epi16(low, high), opaque));
    }
    ConvertScalar(source + 4 * i, destination + 4 * i, count - i);
}

#endif  // TESSARINE_INK_X86

// The version this processor runs best. The vector versions read a block before writing it,
// which matches the scalar order unless the destination overlaps the source ahead of it.
inline void Convert(const std::uint8_t* source, std::uint8_t* destination, std::size_t count) {
#if TESSARINE_INK_X86
    const auto from = reinterpret_cast<std::uintptr_t>(source);
    const auto to = reinterpret_cast<std::uintptr_t>(destination);
    if (to <= from || to - from >= 4 * count) {
        if (HasAvx2()) return ConvertAvx2(source, destination, count);
        return ConvertSse2(source, destination, count);
    }
#endif
    ConvertScalar(source, destination, count);
}

// Every version, with whether this processor runs it; the test compares each with the scalar.
struct Variant {
    const char* name;
    bool (*supported)();
    ConvertFn run;
};

inline bool Always() { return true; }

inline constexpr Variant kVariants[] = {
    {"scalar", Always, ConvertScalar},
#if TESSARINE_INK_X86
    {"sse2", Always, ConvertSse2},
    {"avx2", HasAvx2, ConvertAvx2},
#endif
};

}  // namespace Tessarine::ColorConversion::InkConversion
