// The filter loops: byte by byte, and sixteen bytes a step with SSE2.
#include "imageio/png/filters.h"

// SSE2 is part of every x86-64 processor, so its filter loops need no check at run time.
#if defined(__SSE2__) && defined(__x86_64__)
#define IMAGEIO_PNG_SSE2 1
#include <emmintrin.h>
#else
#define IMAGEIO_PNG_SSE2 0
#endif

#include <cstdlib>

namespace Tessarine::ImageIo::Png {
namespace {

// The magnitude of a filtered byte read as signed, which the heuristic sums.
inline unsigned Magnitude(std::uint8_t v) { return v < 128 ? v : 256u - v; }

inline std::uint8_t PaethPredictor(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

inline void FilterByte(const std::uint8_t* row, const std::uint8_t* above, std::size_t i,
                       unsigned a, unsigned c, Filtered& f) {
    const unsigned x = row[i], b = above[i];
    const std::uint8_t out[4] = {
        static_cast<std::uint8_t>(x - a), static_cast<std::uint8_t>(x - b),
        static_cast<std::uint8_t>(x - ((a + b) >> 1)),
        static_cast<std::uint8_t>(
            x - PaethPredictor(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c)))};
    f.sums[0] += Magnitude(static_cast<std::uint8_t>(x));
    for (int k = 0; k < 4; ++k) {
        f.rows[k][i] = out[k];
        f.sums[k + 1] += Magnitude(out[k]);
    }
}

#if IMAGEIO_PNG_SSE2
// The magnitudes of sixteen filtered bytes: the smaller of v and -v, taken as unsigned.
inline __m128i Magnitudes(__m128i v) {
    return _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v));
}

inline __m128i Paeth16(__m128i a, __m128i b, __m128i c) {
    const __m128i ac = _mm_sub_epi16(a, c), bc = _mm_sub_epi16(b, c);
    const auto abs16 = [](__m128i v) {
        return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
    };
    const __m128i pa = abs16(bc), pb = abs16(ac), pc = abs16(_mm_add_epi16(ac, bc));
    const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i useC = _mm_cmpgt_epi16(pb, pc);
    const __m128i bOrC = _mm_or_si128(_mm_and_si128(useC, c), _mm_andnot_si128(useC, b));
    return _mm_or_si128(_mm_and_si128(notA, bOrC), _mm_andnot_si128(notA, a));
}

// Bytes i to end, which have a pixel to their left: sixteen at a time, then the rest.
void FilterSpan(const std::uint8_t* row, const std::uint8_t* above, std::size_t i, std::size_t end,
                std::size_t bpp, Filtered& f) {
    const __m128i zero = _mm_setzero_si128();
    __m128i sums[5] = {zero, zero, zero, zero, zero};
    for (; i + 16 <= end; i += 16) {
        const auto load = [](const std::uint8_t* p) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        };
        const __m128i x = load(row + i), a = load(row + i - bpp);
        const __m128i b = load(above + i), c = load(above + i - bpp);
        const __m128i floorAverage =
            _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
        const __m128i paeth =
            _mm_packus_epi16(Paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                                     _mm_unpacklo_epi8(c, zero)),
                             Paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                     _mm_unpackhi_epi8(c, zero)));
        const __m128i out[4] = {_mm_sub_epi8(x, a), _mm_sub_epi8(x, b),
                                _mm_sub_epi8(x, floorAverage), _mm_sub_epi8(x, paeth)};
        sums[0] = _mm_add_epi64(sums[0], _mm_sad_epu8(Magnitudes(x), zero));
        for (int k = 0; k < 4; ++k) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(f.rows[k] + i), out[k]);
            sums[k + 1] = _mm_add_epi64(sums[k + 1], _mm_sad_epu8(Magnitudes(out[k]), zero));
        }
    }
    for (int k = 0; k < 5; ++k) {
        f.sums[k] +=
            static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums[k])) +
            static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums[k], sums[k])));
    }
    for (; i < end; ++i) FilterByte(row, above, i, row[i - bpp], above[i - bpp], f);
}
#else
void FilterSpan(const std::uint8_t* row, const std::uint8_t* above, std::size_t i, std::size_t end,
                std::size_t bpp, Filtered& f) {
    for (; i < end; ++i) FilterByte(row, above, i, row[i - bpp], above[i - bpp], f);
}
#endif

}  // namespace

// All four filters in one pass over the row. The first pixel has nothing to its left.
void FilterEvery(const std::uint8_t* row, const std::uint8_t* above, std::size_t count,
                 std::size_t bpp, Filtered& f) {
    for (std::size_t i = 0; i < bpp; ++i) FilterByte(row, above, i, 0, 0, f);
    FilterSpan(row, above, bpp, count, bpp, f);
}

void FilterUp(const std::uint8_t* row, const std::uint8_t* above, std::size_t count,
              std::uint8_t* out) {
    std::size_t i = 0;
#if IMAGEIO_PNG_SSE2
    for (; i + 16 <= count; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(x, b));
    }
#endif
    for (; i < count; ++i) out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
}

}  // namespace Tessarine::ImageIo::Png
