#include "platform/color/managed_cmyk.h"

#include <lcms2.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSARINE_MANAGED_X86 1
#include <immintrin.h>
#else
#define TESSARINE_MANAGED_X86 0
#endif

#include <array>
#include <map>
#include <mutex>
#include <utility>

namespace Tessarine::ColorConversion {
namespace {

constexpr int kNodes = ManagedCmyk::kNodes;
constexpr std::uint32_t kStrideK = 1;
constexpr std::uint32_t kStrideY = kNodes;
constexpr std::uint32_t kStrideM = kNodes * kNodes;
constexpr std::uint32_t kStrideC = kNodes * kNodes * kNodes;
constexpr std::size_t kNodeCount = std::size_t{kStrideC} * kNodes;

// An amount v lies between nodes i and i + 1 at 16v = 255i + f, f from 0 to 255.
struct Position {
    std::uint8_t node;
    std::uint8_t fraction;
};

constexpr std::array<Position, 256> MakePositions() {
    std::array<Position, 256> table{};
    for (int v = 0; v < 256; ++v) {
        int node = v * (kNodes - 1) / 255;
        if (node > kNodes - 2) node = kNodes - 2;
        table[v] = {static_cast<std::uint8_t>(node),
                    static_cast<std::uint8_t>(v * (kNodes - 1) - node * 255)};
    }
    return table;
}
constexpr std::array<Position, 256> kPositions = MakePositions();

// Blue, green and red of a node in 16-bit lanes, so that five of them scaled by weights that add
// up to 255 sum without a lane overflowing.
constexpr std::uint64_t Lanes(std::uint32_t bgr) {
    return (bgr & 0xFF) | std::uint64_t{(bgr >> 8) & 0xFF} << 16 |
           std::uint64_t{(bgr >> 16) & 0xFF} << 32;
}

// LittleCMS's complaints go into the error of the build they belong to, not to stderr.
void LcmsError(cmsContext context, cmsUInt32Number, const char* text) {
    auto* error = static_cast<std::string*>(cmsGetContextUserData(context));
    if (error != nullptr && error->empty()) *error = text;
}

std::mutex gCacheMutex;
std::map<std::string, std::shared_ptr<const ManagedCmyk>> gCache;

}  // namespace

bool ManagedCmyk::Build(void* context, void* handle, std::string& error) {
    const auto profile = static_cast<cmsHPROFILE>(handle);
    const auto lcms = static_cast<cmsContext>(context);
    if (cmsGetColorSpace(profile) != cmsSigCmykData) {
        error = "it is not a CMYK profile";
        return false;
    }
    cmsHPROFILE srgb = cmsCreate_sRGBProfileTHR(lcms);
    // The loader's ink order: yellow, magenta, cyan, black.
    constexpr cmsUInt32Number kInks =
        COLORSPACE_SH(PT_CMYK) | CHANNELS_SH(4) | BYTES_SH(2) | DOSWAP_SH(1) | SWAPFIRST_SH(1);
    cmsHTRANSFORM transform =
        cmsCreateTransformTHR(lcms, profile, kInks, srgb, TYPE_BGRA_8, INTENT_PERCEPTUAL,
                              cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOCACHE);
    cmsCloseProfile(srgb);
    if (transform == nullptr) {
        if (error.empty()) error = "LittleCMS cannot convert from it to sRGB";
        return false;
    }
    std::vector<std::uint16_t> inks(4 * kNodeCount);
    std::size_t at = 0;
    const auto amount = [](int node) {
        return static_cast<std::uint16_t>((node * 65535 + (kNodes - 1) / 2) / (kNodes - 1));
    };
    for (int c = 0; c < kNodes; ++c)
        for (int m = 0; m < kNodes; ++m)
            for (int y = 0; y < kNodes; ++y)
                for (int k = 0; k < kNodes; ++k) {
                    inks[at++] = amount(y);
                    inks[at++] = amount(m);
                    inks[at++] = amount(c);
                    inks[at++] = amount(k);
                }
    std::vector<std::uint32_t> bgra(kNodeCount);
    cmsDoTransform(transform, inks.data(), bgra.data(), static_cast<cmsUInt32Number>(kNodeCount));
    cmsDeleteTransform(transform);
    nodes_.resize(kNodeCount);
    for (std::size_t i = 0; i < kNodeCount; ++i) nodes_[i] = bgra[i] & 0xFFFFFF;
    return true;
}

std::shared_ptr<const ManagedCmyk> ManagedCmyk::Make(const Opener& open, std::string& error) {
    std::string reason;
    cmsContext context = cmsCreateContext(nullptr, &reason);
    if (context == nullptr) {
        error = "LittleCMS cannot start";
        return nullptr;
    }
    cmsSetLogErrorHandlerTHR(context, LcmsError);
    std::shared_ptr<ManagedCmyk> made(new ManagedCmyk());
    bool built = false;
    if (void* profile = open(context)) {
        built = made->Build(context, profile, reason);
        cmsCloseProfile(static_cast<cmsHPROFILE>(profile));
    }
    cmsDeleteContext(context);
    if (built) return made;
    error = reason.empty() ? "LittleCMS cannot read it as an ICC profile" : reason;
    return nullptr;
}

std::shared_ptr<const ManagedCmyk> ManagedCmyk::For(const std::string& path, std::string& error) {
    const std::lock_guard lock(gCacheMutex);
    if (const auto found = gCache.find(path); found != gCache.end()) return found->second;
    auto made = Make(
        [&](void* context) -> void* {
            return cmsOpenProfileFromFileTHR(static_cast<cmsContext>(context), path.c_str(), "r");
        },
        error);
    if (made != nullptr) gCache.emplace(path, made);
    return made;
}

std::shared_ptr<const ManagedCmyk> ManagedCmyk::FromMemory(const void* data, std::size_t size,
                                                           std::string& error) {
    return Make(
        [&](void* context) -> void* {
            return cmsOpenProfileFromMemTHR(static_cast<cmsContext>(context), data,
                                            static_cast<cmsUInt32Number>(size));
        },
        error);
}

// Simplex interpolation in the four ink axes: the corners met by stepping from the base node
// along the axes in the order of their fractions, largest first, weighted by the differences of
// the sorted fractions. The weights add up to 255, so each colour sums within 16 bits.
void ManagedCmyk::ConvertScalar(const std::uint8_t* source, std::uint8_t* destination,
                                std::size_t count) const {
    const std::uint32_t* const nodes = nodes_.data();
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* inks = source + 4 * i;
        const Position y = kPositions[inks[0]], m = kPositions[inks[1]], c = kPositions[inks[2]],
                       k = kPositions[inks[3]];
        const std::uint32_t base =
            c.node * kStrideC + m.node * kStrideM + y.node * kStrideY + k.node * kStrideK;
        // Fractions with their axes' strides, sorted largest first by a network of five swaps.
        std::uint32_t f[4] = {c.fraction, m.fraction, y.fraction, k.fraction};
        std::uint32_t s[4] = {kStrideC, kStrideM, kStrideY, kStrideK};
        const auto order = [&](int a, int b) {
            const bool swap = f[a] < f[b];
            const std::uint32_t fa = swap ? f[b] : f[a], fb = swap ? f[a] : f[b];
            const std::uint32_t sa = swap ? s[b] : s[a], sb = swap ? s[a] : s[b];
            f[a] = fa, f[b] = fb, s[a] = sa, s[b] = sb;
        };
        order(0, 1), order(2, 3), order(0, 2), order(1, 3), order(1, 2);
        std::uint32_t at = base;
        std::uint64_t sum = Lanes(nodes[at]) * (255 - f[0]);
        at += s[0];
        sum += Lanes(nodes[at]) * (f[0] - f[1]);
        at += s[1];
        sum += Lanes(nodes[at]) * (f[1] - f[2]);
        at += s[2];
        sum += Lanes(nodes[at]) * (f[2] - f[3]);
        at += s[3];
        sum += Lanes(nodes[at]) * f[3];
        // Each lane holds 255 times its colour; (x + 127) / 255 rounds it.
        const auto lane = [&](int shift) {
            return static_cast<std::uint8_t>((((sum >> shift) & 0xFFFF) + 127) / 255);
        };
        std::uint8_t* out = destination + 4 * i;
        const std::uint8_t blue = lane(0), green = lane(16), red = lane(32);
        out[0] = blue;
        out[1] = green;
        out[2] = red;
        out[3] = 255;
    }
}

#if TESSARINE_MANAGED_X86

bool ManagedCmyk::HasAvx2() { return __builtin_cpu_supports("avx2"); }

namespace {

// An amount's node and fraction, 16v = 255 node + fraction with the node at most 15, for the
// amount in bits `shift` of each pixel: the node's offset is added to `base`, and the fraction
// comes back as a key over the axis's stride, so that sorting keys sorts fractions.
[[gnu::target("avx2")]] inline __m256i Axis(__m256i pixels, int shift, std::uint32_t stride,
                                            __m256i& base) {
    const __m256i amount = _mm256_and_si256(_mm256_srl_epi32(pixels, _mm_cvtsi32_si128(shift)),
                                            _mm256_set1_epi32(0xFF));
    const __m256i scaled = _mm256_slli_epi32(amount, 4);
    const __m256i node = _mm256_min_epi32(
        _mm256_srli_epi32(_mm256_mullo_epi32(scaled, _mm256_set1_epi32(0x8081)), 23),
        _mm256_set1_epi32(kNodes - 2));
    const __m256i fraction =
        _mm256_sub_epi32(scaled, _mm256_mullo_epi32(node, _mm256_set1_epi32(255)));
    base = _mm256_add_epi32(base, _mm256_mullo_epi32(node, _mm256_set1_epi32(int(stride))));
    return _mm256_or_si256(_mm256_slli_epi32(fraction, 16), _mm256_set1_epi32(int(stride)));
}

[[gnu::target("avx2")]] inline void Order(__m256i& a, __m256i& b) {
    const __m256i high = _mm256_max_epu32(a, b);
    b = _mm256_min_epu32(a, b);
    a = high;
}

// (x + 127) / 255 for x up to 65025, in 16-bit lanes: (x + 128 + ((x + 128) >> 8)) >> 8.
[[gnu::target("avx2")]] inline __m256i Divide255(__m256i x) {
    const __m256i t = _mm256_add_epi16(x, _mm256_set1_epi16(128));
    return _mm256_srli_epi16(_mm256_add_epi16(t, _mm256_srli_epi16(t, 8)), 8);
}

}  // namespace

// The same arithmetic for eight pixels at a time: the five corners are gathered, and blue with
// red, and green alone, are scaled in 16-bit lanes.
[[gnu::target("avx2")]] void ManagedCmyk::ConvertAvx2(const std::uint8_t* source,
                                                      std::uint8_t* destination,
                                                      std::size_t count) const {
    const auto* nodes = reinterpret_cast<const int*>(nodes_.data());
    const __m256i full = _mm256_set1_epi32(255);
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + 4 * i));
        __m256i base = _mm256_setzero_si256();
        // Bytes: yellow, magenta, cyan, black.
        __m256i k0 = Axis(pixels, 16, kStrideC, base);
        __m256i k1 = Axis(pixels, 8, kStrideM, base);
        __m256i k2 = Axis(pixels, 0, kStrideY, base);
        __m256i k3 = Axis(pixels, 24, kStrideK, base);
        Order(k0, k1), Order(k2, k3), Order(k0, k2), Order(k1, k3), Order(k1, k2);
        const __m256i f0 = _mm256_srli_epi32(k0, 16), f1 = _mm256_srli_epi32(k1, 16),
                      f2 = _mm256_srli_epi32(k2, 16), f3 = _mm256_srli_epi32(k3, 16);
        const __m256i weights[5] = {_mm256_sub_epi32(full, f0), _mm256_sub_epi32(f0, f1),
                                    _mm256_sub_epi32(f1, f2), _mm256_sub_epi32(f2, f3), f3};
        const __m256i steps[4] = {_mm256_and_si256(k0, low16), _mm256_and_si256(k1, low16),
                                  _mm256_and_si256(k2, low16), _mm256_and_si256(k3, low16)};
        __m256i at = base;
        __m256i blueRed = _mm256_setzero_si256(), green = _mm256_setzero_si256();
        for (int corner = 0; corner < 5; ++corner) {
            if (corner > 0) at = _mm256_add_epi32(at, steps[corner - 1]);
            const __m256i node = _mm256_i32gather_epi32(nodes, at, 4);
            // The weight in both 16-bit halves of its lane.
            const __m256i weight =
                _mm256_or_si256(weights[corner], _mm256_slli_epi32(weights[corner], 16));
            const __m256i br = _mm256_and_si256(node, _mm256_set1_epi32(0x00FF00FF));
            const __m256i g = _mm256_and_si256(_mm256_srli_epi32(node, 8), _mm256_set1_epi32(0xFF));
            blueRed = _mm256_add_epi16(blueRed, _mm256_mullo_epi16(br, weight));
            green = _mm256_add_epi16(green, _mm256_mullo_epi16(g, weight));
        }
        const __m256i out = _mm256_or_si256(
            _mm256_or_si256(Divide255(blueRed), _mm256_slli_epi32(Divide255(green), 8)),
            _mm256_set1_epi32(static_cast<int>(0xFF000000u)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + 4 * i), out);
    }
    ConvertScalar(source + 4 * i, destination + 4 * i, count - i);
}

#else

bool ManagedCmyk::HasAvx2() { return false; }

void ManagedCmyk::ConvertAvx2(const std::uint8_t* source, std::uint8_t* destination,
                              std::size_t count) const {
    ConvertScalar(source, destination, count);
}

#endif

void ManagedCmyk::Convert(const std::uint8_t* source, std::uint8_t* destination,
                          std::size_t count) const {
    static const bool avx2 = HasAvx2();
    if (avx2) return ConvertAvx2(source, destination, count);
    ConvertScalar(source, destination, count);
}

}  // namespace Tessarine::ColorConversion
