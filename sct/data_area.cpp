/*
 * Works out from a data area's length how its samples are laid out and how much of the image is
 * there. PadCount makes the two-way choice that DescribeDataArea hands to DescribeDataAreaAs,
 * where the run, line and image sizes and the lines present follow from it; FitLayout judges the
 * same length separately and more finely. Sizes too large for 64 bits are held at the maximum
 * instead of wrapping round to a small, believable number.
 */
#include "sct/data_area.h"

#include <algorithm>
#include <limits>

namespace Tessarine::Kernel::Codecs::Sct {
namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t SaturatingProduct(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? kSaturated : product;
}

}  // namespace

// A product too large for a signed 64-bit number cannot equal dataBytes, so an overflow also
// answers 1. With 2 lines, 3 pixels and 4 separations, 24 bytes give 0, while 23, 25 or 32 give 1.
std::int32_t PadCount(std::int64_t dataBytes, std::int64_t lines, std::int64_t pixels,
                      std::int32_t separations) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(lines, pixels, &product) ||
        __builtin_mul_overflow(product, std::int64_t{separations}, &product))
        return 1;
    return dataBytes == product ? 0 : 1;
}

const char* LayoutName(Layout layout) {
    switch (layout) {
    case Layout::Unpadded: return "unpadded";
    case Layout::Padded: return "padded";
    case Layout::Ambiguous: return "ambiguous";
    case Layout::Short: return "short";
    }
    return "unknown";
}

LayoutFit FitLayout(std::int64_t dataBytes, std::uint32_t lines, std::uint32_t pixels,
                    std::uint8_t separations) {
    // A saturated size is beyond any length a file can have, so the comparisons stay exact.
    LayoutFit fit;
    fit.unpaddedBytes =
        SaturatingProduct(SaturatingProduct(lines, pixels), std::uint64_t{separations});
    fit.paddedBytes = SaturatingProduct(SaturatingProduct(lines, std::uint64_t{pixels} + 1),
                                        std::uint64_t{separations});
    if (dataBytes < 0 || static_cast<std::uint64_t>(dataBytes) < fit.unpaddedBytes) {
        fit.layout = Layout::Short;
        return fit;
    }
    const auto bytes = static_cast<std::uint64_t>(dataBytes);
    // For 2 lines, 3 pixels and 4 separations the padded size is 2 x 4 x 4 = 32, so 32 and 31
    // bytes fit. The test against 0 keeps the subtraction from wrapping.
    const bool paddedFits = fit.paddedBytes != kSaturated && fit.paddedBytes > 0 &&
                            (bytes == fit.paddedBytes || bytes == fit.paddedBytes - 1);
    // Tested first because both layouts can match: 1 line of 10 pixels in 1 separation takes 10
    // bytes unpadded and 11 padded, and 10 is also 11 less the final pad.
    if (bytes == fit.unpaddedBytes) {
        fit.layout = Layout::Unpadded;
    } else if (paddedFits) {
        fit.layout = Layout::Padded;
    } else {
        fit.layout = Layout::Ambiguous;
        fit.strayBytes = bytes - fit.unpaddedBytes;
    }
    return fit;
}

DataArea DescribeDataArea(std::int64_t dataBytes, std::int64_t lines, std::int64_t pixels,
                          std::int32_t separations) {
    return DescribeDataAreaAs(dataBytes, lines, pixels, separations,
                              PadCount(dataBytes, lines, pixels, separations));
}

DataArea DescribeDataAreaAs(std::int64_t dataBytes, std::int64_t lines, std::int64_t pixels,
                            std::int32_t separations, std::int32_t pad) {
    DataArea area;
    area.bytes = dataBytes;
    area.pad = pad != 0 ? 1 : 0;
    const auto samples = static_cast<std::uint64_t>(std::max<std::int64_t>(pixels, 0));
    area.runBytes = samples + static_cast<std::uint64_t>(area.pad);
    area.lineBytes = SaturatingProduct(area.runBytes, static_cast<std::uint64_t>(separations));
    const auto lineCount = static_cast<std::uint64_t>(std::max<std::int64_t>(lines, 0));
    area.impliedBytes = SaturatingProduct(area.lineBytes, lineCount);

    const auto present = static_cast<std::uint64_t>(std::max<std::int64_t>(dataBytes, 0));
    // This branch also keeps a line size of 0 away from the divisions further down.
    if (samples == 0 || area.lineBytes == 0) {
        // Lines without samples hold nothing that can be missing.
        area.wholeLines =
            area.lineBytes == 0
                ? static_cast<std::int64_t>(lineCount)
                : std::min<std::int64_t>(static_cast<std::int64_t>(lineCount),
                                         static_cast<std::int64_t>(present / area.lineBytes));
        area.linesPresent = static_cast<std::int64_t>(lineCount);
        area.complete = true;
        return area;
    }
    const std::uint64_t whole = std::min(lineCount, present / area.lineBytes);
    // Line k's last sample is followed only by its last run's pad byte.
    const std::uint64_t withSamples =
        std::min(lineCount, (present + static_cast<std::uint64_t>(area.pad)) / area.lineBytes);
    // With 2 lines, 3 pixels, 4 separations and a pad, a line takes 16 bytes. 31 bytes then hold 1
    // whole line but (31 + 1) / 16 = 2 with all their samples, so the area is complete; 30 bytes
    // give 1 and 1.
    area.wholeLines = static_cast<std::int64_t>(whole);
    area.linesPresent = static_cast<std::int64_t>(withSamples);
    area.complete = withSamples == lineCount;
    return area;
}

}  // namespace Tessarine::Kernel::Codecs::Sct
