// The byte shuffles of whole lines: three channels into three-byte pixels and back, and four
// channels into inverted four-byte pixels. The scalar
// versions define them; on x86-64, SSE and AVX2 versions do the same for many pixels at a
// time, the best one chosen at run time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The kernels need the target attribute and __builtin_cpu_supports of GCC and Clang. With these
// the header builds without special compiler flags; elsewhere only the scalar versions exist.
#define SCT_X86_KERNELS 1
#include <immintrin.h>
#else
#define SCT_X86_KERNELS 0
#endif

namespace Tessarine::Kernel::Codecs::LineKernels {

// out[3i] = a[i], out[3i + 1] = b[i], out[3i + 2] = c[i].
using Interleave3Fn = void (*)(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c,
                               std::uint8_t* out, std::size_t count);
// a[i] = in[3i], b[i] = in[3i + 1], c[i] = in[3i + 2].
using Deinterleave3Fn = void (*)(const std::uint8_t* in, std::uint8_t* a, std::uint8_t* b,
                                 std::uint8_t* c, std::size_t count);
// out[4i] = 255 - a[i], out[4i + 1] = 255 - b[i], out[4i + 2] = 255 - c[i],
// out[4i + 3] = 255 - d[i].
using InvertInterleave4Fn = void (*)(const std::uint8_t* a, const std::uint8_t* b,
                                     const std::uint8_t* c, const std::uint8_t* d,
                                     std::uint8_t* out, std::size_t count);

// Works for any count, 0 included, and also finishes the pixels left over by the wider versions.
// out needs 3 * count bytes and must not overlap the inputs, or a write could replace samples not
// yet read.
inline void Interleave3Scalar(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c,
                              std::uint8_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out[3 * i] = a[i];
        out[3 * i + 1] = b[i];
        out[3 * i + 2] = c[i];
    }
}

// The bytes 1 2 3 4 5 6 with a count of 2 give a = 1 4, b = 2 5 and c = 3 6.
inline void Deinterleave3Scalar(const std::uint8_t* in, std::uint8_t* a, std::uint8_t* b,
                                std::uint8_t* c, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        a[i] = in[3 * i];
        b[i] = in[3 * i + 1];
        c[i] = in[3 * i + 2];
    }
}

inline void InvertInterleave4Scalar(const std::uint8_t* a, const std::uint8_t* b,
                                    const std::uint8_t* c, const std::uint8_t* d, std::uint8_t* out,
                                    std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // The subtraction is done in int and always fits a byte again. It equals flipping all
        // eight bits, 255 - 10 = 245 = 10 ^ 255, which is how the wider versions do it.
        out[4 * i] = static_cast<std::uint8_t>(255 - a[i]);
        out[4 * i + 1] = static_cast<std::uint8_t>(255 - b[i]);
        out[4 * i + 2] = static_cast<std::uint8_t>(255 - c[i]);
        out[4 * i + 3] = static_cast<std::uint8_t>(255 - d[i]);
    }
}

#if SCT_X86_KERNELS

// Asks the processor the program is running on, not the one it was built for. A kernel may be
// called only after its check holds, as an instruction the processor lacks ends the program.
inline bool HasSsse3() { return __builtin_cpu_supports("ssse3"); }
inline bool HasAvx2() { return __builtin_cpu_supports("avx2"); }

namespace Detail {

// A byte shuffle (pshufb): result byte j is source byte mask[j], or 0 where mask[j] is -1.
using ShuffleMask = std::array<std::int8_t, 16>;

// Three channels of 16 samples make 48 bytes, three blocks of 16: the bytes of `block` that
// come from `channel`.
constexpr ShuffleMask InterleaveMask(int block, int channel) {
    ShuffleMask mask{};
    for (int j = 0; j < 16; ++j) {
        const int byte = 16 * block + j;
        // Output byte n belongs to channel n % 3 and holds sample n / 3. In block 1, j = 2 is byte
        // 18, so channel 0 puts its sample 6 there and the other two channels get -1. The highest
        // index is 47 / 3 = 15, so one 16-byte load of a channel is enough for all three blocks.
        mask[j] = static_cast<std::int8_t>(byte % 3 == channel ? byte / 3 : -1);
    }
    return mask;
}

// The reverse: the samples of `channel` that lie in `block` of the 48 bytes.
constexpr ShuffleMask DeinterleaveMask(int block, int channel) {
    ShuffleMask mask{};
    for (int i = 0; i < 16; ++i) {
        // Sample i of a channel is byte 3i + channel of the 48, and taking off 16 * block gives
        // its place within the block. For channel 0 and block 1, sample 6 is byte 18 and so place
        // 2, while sample 5 is byte 15, which lies in block 0 and gives -1 here.
        const int byte = 3 * i + channel - 16 * block;
        mask[i] = static_cast<std::int8_t>(byte >= 0 && byte < 16 ? byte : -1);
    }
    return mask;
}

// [block][channel]
using MaskTable = std::array<std::array<ShuffleMask, 3>, 3>;
// The mask function is a template argument, so one builder serves both directions and the tables
// are worked out at compile time.
template <ShuffleMask (*Make)(int, int)>
constexpr MaskTable MakeMasks() {
    MaskTable table{};
    for (int block = 0; block < 3; ++block)
        for (int channel = 0; channel < 3; ++channel) table[block][channel] = Make(block, channel);
    return table;
}
// The block index means the output block in this table and the input block in the next one.
inline constexpr MaskTable kInterleaveMasks = MakeMasks<InterleaveMask>();
inline constexpr MaskTable kDeinterleaveMasks = MakeMasks<DeinterleaveMask>();

// The unaligned load and store are needed because the lines may start at any address; the aligned
// forms would fault.
inline __m128i Load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store128(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// The target attribute lets this one function use AVX2 while the rest of the program is built
// without it. Its callers here carry the same attribute, which also allows it to be inlined into
// them.
[[gnu::target("avx2")]] inline __m256i Load256(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
[[gnu::target("avx2")]] inline void Store256(void* p, __m256i v) {
    _mm256_storeu_si256(static_cast<__m256i*>(p), v);
}
// The same mask in both 128-bit lanes, as the AVX2 shuffle works lane by lane.
[[gnu::target("avx2")]] inline __m256i BroadcastMask(const ShuffleMask& mask) {
    return _mm256_broadcastsi128_si256(Load128(mask.data()));
}
// Two 16-byte blocks, one in each lane.
[[gnu::target("avx2")]] inline __m256i LoadLanes(const std::uint8_t* low,
                                                 const std::uint8_t* high) {
    // The cast leaves the upper lane undefined, and the insert then fills it.
    return _mm256_inserti128_si256(_mm256_castsi128_si256(Load128(low)), Load128(high), 1);
}

}  // namespace Detail

[[gnu::target("ssse3")]] inline void Interleave3Ssse3(const std::uint8_t* a, const std::uint8_t* b,
                                                      const std::uint8_t* c, std::uint8_t* out,
                                                      std::size_t count) {
    using namespace Detail;
    // Loaded once before the loop, since each round uses the same nine masks.
    __m128i masks[3][3];
    for (int block = 0; block < 3; ++block)
        for (int channel = 0; channel < 3; ++channel)
            masks[block][channel] = Load128(kInterleaveMasks[block][channel].data());
    std::size_t i = 0;
    // A round runs only when 16 whole samples are left, so nothing is read or written past the
    // lines. A count of 40 makes two rounds and leaves 8 for the scalar loop; a count below 16
    // goes there entirely.
    for (; i + 16 <= count; i += 16) {
        const __m128i channels[3] = {Load128(a + i), Load128(b + i), Load128(c + i)};
        for (int block = 0; block < 3; ++block) {
            // Each shuffle puts one channel's samples in their places and zeros elsewhere. Every
            // output byte belongs to exactly one channel, so OR merges them without loss: block 0
            // becomes a0 b0 c0 a1 and so on up to a5.
            __m128i bytes = _mm_shuffle_epi8(channels[0], masks[block][0]);
            bytes = _mm_or_si128(bytes, _mm_shuffle_epi8(channels[1], masks[block][1]));
            bytes = _mm_or_si128(bytes, _mm_shuffle_epi8(channels[2], masks[block][2]));
            Store128(out + 3 * i + 16 * block, bytes);
        }
    }
    // i is now the number of samples done, so the outputs continue at byte 3 * i. With nothing
    // left the count is 0 and the call does nothing.
    Interleave3Scalar(a + i, b + i, c + i, out + 3 * i, count - i);
}

// Lane 0 interleaves samples 0 to 15 into blocks 0 to 2, lane 1 samples 16 to 31 into blocks
// 3 to 5; the blocks are then put in order.
[[gnu::target("avx2")]] inline void Interleave3Avx2(const std::uint8_t* a, const std::uint8_t* b,
                                                    const std::uint8_t* c, std::uint8_t* out,
                                                    std::size_t count) {
    using namespace Detail;
    __m256i masks[3][3];
    for (int block = 0; block < 3; ++block)
        for (int channel = 0; channel < 3; ++channel)
            masks[block][channel] = BroadcastMask(kInterleaveMasks[block][channel]);
    std::size_t i = 0;
    // Each round takes 32 samples per channel and writes 96 bytes.
    for (; i + 32 <= count; i += 32) {
        const __m256i channels[3] = {Load256(a + i), Load256(b + i), Load256(c + i)};
        __m256i blocks[3];  // blocks k and k + 3
        for (int block = 0; block < 3; ++block) {
            // The same mask index picks a different sample in each lane: 5 means sample 5 in lane
            // 0 and sample 21 in lane 1.
            __m256i bytes = _mm256_shuffle_epi8(channels[0], masks[block][0]);
            bytes = _mm256_or_si256(bytes, _mm256_shuffle_epi8(channels[1], masks[block][1]));
            bytes = _mm256_or_si256(bytes, _mm256_shuffle_epi8(channels[2], masks[block][2]));
            blocks[block] = bytes;
        }
        std::uint8_t* const to = out + 3 * i;
        // The three registers hold blocks 0 and 3, 1 and 4, 2 and 5. Selector 0x20 joins the low
        // lanes of both operands, 0x30 the low lane of the first with the high lane of the second,
        // and 0x31 both high lanes. Storing the registers as they are would put block 3 right
        // after block 0.
        Store256(to, _mm256_permute2x128_si256(blocks[0], blocks[1], 0x20));       // 0, 1
        Store256(to + 32, _mm256_permute2x128_si256(blocks[2], blocks[0], 0x30));  // 2, 3
        Store256(to + 64, _mm256_permute2x128_si256(blocks[1], blocks[2], 0x31));  // 4, 5
    }
    Interleave3Scalar(a + i, b + i, c + i, out + 3 * i, count - i);
}

// Each round reads 48 bytes and writes 16 to each channel; the masks pick out where each channel's
// samples lie in the three input blocks.
[[gnu::target("ssse3")]] inline void Deinterleave3Ssse3(const std::uint8_t* in, std::uint8_t* a,
                                                        std::uint8_t* b, std::uint8_t* c,
                                                        std::size_t count) {
    using namespace Detail;
    __m128i masks[3][3];
    for (int block = 0; block < 3; ++block)
        for (int channel = 0; channel < 3; ++channel)
            masks[block][channel] = Load128(kDeinterleaveMasks[block][channel].data());
    // The order must match the channel index of the masks.
    std::uint8_t* const channels[3] = {a, b, c};
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const std::uint8_t* const from = in + 3 * i;
        const __m128i blocks[3] = {Load128(from), Load128(from + 16), Load128(from + 32)};
        for (int channel = 0; channel < 3; ++channel) {
            // A channel's 16 samples are spread over all three blocks: for channel 0, samples 0 to
            // 5 are in block 0, 6 to 10 in block 1 and 11 to 15 in block 2. Each shuffle leaves
            // zeros for the samples that are elsewhere, so OR completes the register.
            __m128i samples = _mm_shuffle_epi8(blocks[0], masks[0][channel]);
            samples = _mm_or_si128(samples, _mm_shuffle_epi8(blocks[1], masks[1][channel]));
            samples = _mm_or_si128(samples, _mm_shuffle_epi8(blocks[2], masks[2][channel]));
            Store128(channels[channel] + i, samples);
        }
    }
    Deinterleave3Scalar(in + 3 * i, a + i, b + i, c + i, count - i);
}

// Blocks 0 to 2 go to lane 0 and blocks 3 to 5 to lane 1, so that each lane splits 16 pixels.
[[gnu::target("avx2")]] inline void Deinterleave3Avx2(const std::uint8_t* in, std::uint8_t* a,
                                                      std::uint8_t* b, std::uint8_t* c,
                                                      std::size_t count) {
    using namespace Detail;
    __m256i masks[3][3];
    for (int block = 0; block < 3; ++block)
        for (int channel = 0; channel < 3; ++channel)
            masks[block][channel] = BroadcastMask(kDeinterleaveMasks[block][channel]);
    std::uint8_t* const channels[3] = {a, b, c};
    std::size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const std::uint8_t* const from = in + 3 * i;
        // Pixel 16 starts at byte 48, so the second lane loads the same three blocks 48 bytes
        // further on. Both lanes then have the same layout, and one mask serves both.
        const __m256i blocks[3] = {LoadLanes(from, from + 48), LoadLanes(from + 16, from + 64),
                                   LoadLanes(from + 32, from + 80)};
        for (int channel = 0; channel < 3; ++channel) {
            __m256i samples = _mm256_shuffle_epi8(blocks[0], masks[0][channel]);
            samples = _mm256_or_si256(samples, _mm256_shuffle_epi8(blocks[1], masks[1][channel]));
            samples = _mm256_or_si256(samples, _mm256_shuffle_epi8(blocks[2], masks[2][channel]));
            // Lane 0 holds samples 0 to 15 and lane 1 samples 16 to 31, already in order, so no
            // lanes need swapping here as they do when interleaving.
            Store256(channels[channel] + i, samples);
        }
    }
    Deinterleave3Scalar(in + 3 * i, a + i, b + i, c + i, count - i);
}

// SSE2 is part of x86-64: byte pairs ab and cd, then pairs of pairs.
inline void InvertInterleave4Sse2(const std::uint8_t* a, const std::uint8_t* b,
                                  const std::uint8_t* c, const std::uint8_t* d, std::uint8_t* out,
                                  std::size_t count) {
    using namespace Detail;
    // Every byte is 255, and XOR with it gives 255 - x.
    const __m128i ones = _mm_set1_epi8(-1);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i va = _mm_xor_si128(Load128(a + i), ones);
        const __m128i vb = _mm_xor_si128(Load128(b + i), ones);
        const __m128i vc = _mm_xor_si128(Load128(c + i), ones);
        const __m128i vd = _mm_xor_si128(Load128(d + i), ones);
        // The low unpack gives a0 b0 a1 b1 up to a7 b7, the high one the same for samples 8 to 15.
        const __m128i abLow = _mm_unpacklo_epi8(va, vb), abHigh = _mm_unpackhi_epi8(va, vb);
        const __m128i cdLow = _mm_unpacklo_epi8(vc, vd), cdHigh = _mm_unpackhi_epi8(vc, vd);
        std::uint8_t* const to = out + 4 * i;
        // Unpacking 16-bit units keeps each pair whole: a0 b0 c0 d0, a1 b1 c1 d1 and so on. The
        // four stores are pixels 0 to 3, 4 to 7, 8 to 11 and 12 to 15.
        Store128(to, _mm_unpacklo_epi16(abLow, cdLow));
        Store128(to + 16, _mm_unpackhi_epi16(abLow, cdLow));
        Store128(to + 32, _mm_unpacklo_epi16(abHigh, cdHigh));
        Store128(to + 48, _mm_unpackhi_epi16(abHigh, cdHigh));
    }
    // The tail is read from the original lines, not the flipped registers, as the scalar version
    // inverts by itself.
    InvertInterleave4Scalar(a + i, b + i, c + i, d + i, out + 4 * i, count - i);
}

// The unpacks work lane by lane: lane 0 makes pixels 0 to 7 and 8 to 15, lane 1 pixels 16 to
// 23 and 24 to 31, put in order when stored.
[[gnu::target("avx2")]] inline void InvertInterleave4Avx2(const std::uint8_t* a,
                                                          const std::uint8_t* b,
                                                          const std::uint8_t* c,
                                                          const std::uint8_t* d, std::uint8_t* out,
                                                          std::size_t count) {
    using namespace Detail;
    const __m256i ones = _mm256_set1_epi8(-1);
    std::size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m256i va = _mm256_xor_si256(Load256(a + i), ones);
        const __m256i vb = _mm256_xor_si256(Load256(b + i), ones);
        const __m256i vc = _mm256_xor_si256(Load256(c + i), ones);
        const __m256i vd = _mm256_xor_si256(Load256(d + i), ones);
        // The low halves hold pairs 0 to 7 and 16 to 23, the high halves 8 to 15 and 24 to 31.
        const __m256i abLow = _mm256_unpacklo_epi8(va, vb), abHigh = _mm256_unpackhi_epi8(va, vb);
        const __m256i cdLow = _mm256_unpacklo_epi8(vc, vd), cdHigh = _mm256_unpackhi_epi8(vc, vd);
        const __m256i pixels0 = _mm256_unpacklo_epi16(abLow, cdLow);     // 0-3, 16-19
        const __m256i pixels4 = _mm256_unpackhi_epi16(abLow, cdLow);     // 4-7, 20-23
        const __m256i pixels8 = _mm256_unpacklo_epi16(abHigh, cdHigh);   // 8-11, 24-27
        const __m256i pixels12 = _mm256_unpackhi_epi16(abHigh, cdHigh);  // 12-15, 28-31
        std::uint8_t* const to = out + 4 * i;
        // Selector 0x20 joins the low lanes, giving pixels 0 to 7 and then 8 to 15; 0x31 joins the
        // high lanes for 16 to 23 and 24 to 31. Stored directly, pixels0 would put pixel 16 after
        // pixel 3.
        Store256(to, _mm256_permute2x128_si256(pixels0, pixels4, 0x20));
        Store256(to + 32, _mm256_permute2x128_si256(pixels8, pixels12, 0x20));
        Store256(to + 64, _mm256_permute2x128_si256(pixels0, pixels4, 0x31));
        Store256(to + 96, _mm256_permute2x128_si256(pixels8, pixels12, 0x31));
    }
    InvertInterleave4Scalar(a + i, b + i, c + i, d + i, out + 4 * i, count - i);
}

#endif  // SCT_X86_KERNELS

// The versions this processor runs best; the test compares every other with the scalar one.
inline void Interleave3(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c,
                        std::uint8_t* out, std::size_t count) {
#if SCT_X86_KERNELS
    // The widest version is tried first. The choice is made on every call, so it costs least when
    // a call covers a whole line.
    if (HasAvx2()) return Interleave3Avx2(a, b, c, out, count);
    if (HasSsse3()) return Interleave3Ssse3(a, b, c, out, count);
#endif
    Interleave3Scalar(a, b, c, out, count);
}

// in must hold 3 * count bytes, and each output count bytes. The result does not depend on which
// version is chosen.
inline void Deinterleave3(const std::uint8_t* in, std::uint8_t* a, std::uint8_t* b, std::uint8_t* c,
                          std::size_t count) {
#if SCT_X86_KERNELS
    if (HasAvx2()) return Deinterleave3Avx2(in, a, b, c, count);
    if (HasSsse3()) return Deinterleave3Ssse3(in, a, b, c, count);
#endif
    Deinterleave3Scalar(in, a, b, c, count);
}

inline void InvertInterleave4(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c,
                              const std::uint8_t* d, std::uint8_t* out, std::size_t count) {
#if SCT_X86_KERNELS
    if (HasAvx2()) return InvertInterleave4Avx2(a, b, c, d, out, count);
    // No check is needed before this one, as every x86-64 processor has SSE2; the scalar version
    // is then used only for the tail.
    return InvertInterleave4Sse2(a, b, c, d, out, count);
#else
    InvertInterleave4Scalar(a, b, c, d, out, count);
#endif
}

// Every version of each shuffle, with whether this processor runs it.
template <typename Fn>
struct Variant {
    const char* name;
    // To be asked before run is called, since run itself checks nothing.
    bool (*supported)();
    Fn run;
};

// Gives versions that need no check a function of the same type as the others.
inline bool Always() { return true; }

// The scalar version comes first as the reference for the rest. Interleave3 does not read this
// table, so a new version has to be added in both places.
inline constexpr Variant<Interleave3Fn> kInterleave3Variants[] = {
    {"scalar", Always, Interleave3Scalar},
#if SCT_X86_KERNELS
    {"ssse3", HasSsse3, Interleave3Ssse3},
    {"avx2", HasAvx2, Interleave3Avx2},
#endif
};

inline constexpr Variant<Deinterleave3Fn> kDeinterleave3Variants[] = {
    {"scalar", Always, Deinterleave3Scalar},
#if SCT_X86_KERNELS
    {"ssse3", HasSsse3, Deinterleave3Ssse3},
    {"avx2", HasAvx2, Deinterleave3Avx2},
#endif
};

// SSE2 can answer with Always because its entry exists only in x86-64 builds.
inline constexpr Variant<InvertInterleave4Fn> kInvertInterleave4Variants[] = {
    {"scalar", Always, InvertInterleave4Scalar},
#if SCT_X86_KERNELS
    {"sse2", Always, InvertInterleave4Sse2},
    {"avx2", HasAvx2, InvertInterleave4Avx2},
#endif
};

}  // namespace Tessarine::Kernel::Codecs::LineKernels
