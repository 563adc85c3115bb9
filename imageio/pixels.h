// Rows between a host bitmap's pixels (blue, green, red, and a fourth byte at 32 bits) and an
// image's samples (grey, grey and alpha, red, green, blue, and alpha). The scalar versions
// define them; on x86-64 an SSSE3 version reverses three-byte pixels many at a time, chosen at
// run time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define IMAGEIO_X86 1
#include <immintrin.h>
#else
#define IMAGEIO_X86 0
#endif

namespace Tessarine::ImageIo::Pixels {

// out[3i] = in[3i + 2], out[3i + 1] = in[3i + 1], out[3i + 2] = in[3i]: blue, green, red
// pixels to red, green, blue and back. The buffers do not overlap.
using ReverseTriplesFn = void (*)(const std::uint8_t* in, std::uint8_t* out, std::size_t count);

inline void ReverseTriplesScalar(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t first = in[3 * i];
        out[3 * i] = in[3 * i + 2];
        out[3 * i + 1] = in[3 * i + 1];
        out[3 * i + 2] = first;
    }
}

#if IMAGEIO_X86

inline bool HasSsse3() { return __builtin_cpu_supports("ssse3"); }

namespace Detail {

// Five three-byte pixels in 16 bytes, each reversed; the last byte stays where it is. A byte
// shuffle (pshufb): result byte j is source byte mask[j].
constexpr std::array<std::int8_t, 16> ReverseTriplesMask() {
    std::array<std::int8_t, 16> mask{};
    for (int j = 0; j < 15; ++j) mask[j] = static_cast<std::int8_t>(j - j % 3 + 2 - j % 3);
    mask[15] = 15;
    return mask;
}
inline constexpr std::array<std::int8_t, 16> kReverseTriplesMask = ReverseTriplesMask();

}  // namespace Detail

// Five pixels a step, each step's 16-byte store reaching one byte into the next step's, which
// overwrites it.
[[gnu::target("ssse3")]] inline void ReverseTriplesSsse3(const std::uint8_t* in, std::uint8_t* out,
                                                         std::size_t count) {
    const __m128i mask =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(Detail::kReverseTriplesMask.data()));
    std::size_t i = 0;
    for (; i + 6 <= count; i += 5) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i), _mm_shuffle_epi8(pixels, mask));
    }
    ReverseTriplesScalar(in + 3 * i, out + 3 * i, count - i);
}

#endif  // IMAGEIO_X86

// The version this processor runs best; the test compares every other with the scalar one.
inline void ReverseTriples(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
#if IMAGEIO_X86
    if (HasSsse3()) return ReverseTriplesSsse3(in, out, count);
#endif
    ReverseTriplesScalar(in, out, count);
}

// Every version, with whether this processor runs it.
struct ReverseTriplesVariant {
    const char* name;
    bool (*supported)();
    ReverseTriplesFn run;
};

inline bool Always() { return true; }

inline constexpr ReverseTriplesVariant kReverseTriplesVariants[] = {
    {"scalar", Always, ReverseTriplesScalar},
#if IMAGEIO_X86
    {"ssse3", HasSsse3, ReverseTriplesSsse3},
#endif
};

// Four-byte pixels of blue, green, red and a fourth byte to red, green, blue.
inline void BgrxToRgb(const std::uint8_t* row, std::size_t width, std::uint8_t* out) {
    for (std::size_t i = 0; i < width; ++i) {
        out[3 * i] = row[4 * i + 2];
        out[3 * i + 1] = row[4 * i + 1];
        out[3 * i + 2] = row[4 * i];
    }
}

// Samples of `Channels` channels to pixels of blue, green, red; alpha is dropped. The stride is
// a constant so that the compiler can vectorise the shuffle.
template <std::size_t Channels>
void ToBgr(const std::uint8_t* samples, std::size_t pixels, std::uint8_t* out) {
    for (std::size_t i = 0; i < pixels; ++i) {
        if constexpr (Channels <= 2) {
            out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = samples[Channels * i];
        } else {
            out[3 * i] = samples[Channels * i + 2];
            out[3 * i + 1] = samples[Channels * i + 1];
            out[3 * i + 2] = samples[Channels * i];
        }
    }
}

inline void ToBgr(const std::uint8_t* samples, int channels, std::size_t pixels,
                  std::uint8_t* out) {
    switch (channels) {
    case 1: ToBgr<1>(samples, pixels, out); break;
    case 2: ToBgr<2>(samples, pixels, out); break;
    case 3: ReverseTriples(samples, out, pixels); break;
    default: ToBgr<4>(samples, pixels, out); break;
    }
}

}  // namespace Tessarine::ImageIo::Pixels
