/*
 * Decides from a finished probe whether a file is decoded, and how long a stream the codec is to
 * see. The checks run in a fixed order, header text, image size, pixels per line, layout and
 * missing lines, and the first refusal ends the planning. No file is read here: the answer rests
 * on the ProbedFile, the two options and the host's bitmap limits. A caller has to look at
 * `refusal` first, since a refused plan carries only its message and leaves the other fields at
 * their defaults.
 */
#include "sctool/run/read_plan.h"

#include <algorithm>
#include <cstdint>

#include "imageio/image_io.h"
#include "platform/kernel/bitmap.h"
#include "sct/data_area.h"
#include "sct/header_reader.h"
#include "sct/layout.h"
#include "sct/separations.h"

namespace Sctool {
namespace {

namespace Platform = Tessarine::Platform;
namespace Sct = Tessarine::Kernel::Codecs::Sct;

// The plan keeps the pointer, not a copy, so `reason` must be a string literal or live as long.
ReadPlan Refused(const char* reason, std::string message) {
    ReadPlan plan;
    plan.refusal = reason;
    plan.message = std::move(message);
    return plan;
}

}  // namespace

ReadPlan PlanReading(const ProbedFile& probed, bool partial, std::optional<std::int32_t> layout) {
    const auto& info = probed.info;
    const Sct::SCTHEADER& header = probed.header.header;
    const std::string audit = DescribeAudit(probed);
    const bool malformed = probed.audit.problem == Sct::AuditProblem::MalformedText;
    if (malformed && !partial)
        return Refused("bad-header", audit + " (--partial decodes it as the codec reads it)");
    // Under --partial a malformed header gets this far and may still give a side of 0; the reason
    // then stays "bad-header", with the audit's text.
    if (info.Width <= 0 || info.Height <= 0) {
        if (!audit.empty()) return Refused(malformed ? "bad-header" : "empty", audit);
        return Refused("empty", "the image is empty (" + std::to_string(info.Width) + " x " +
                                    std::to_string(info.Height) + " pixels): nothing to write");
    }
    // Unlike malformed text, this is refused even with --partial.
    if (probed.audit.problem == Sct::AuditProblem::TooManyPixels)
        return Refused("bad-header", audit);

    // The codec's reading, unless a layout was chosen; then the codec gets a stream of exactly
    // that layout's length.
    ReadPlan plan;
    // A file that ends before the data area counts as 0 bytes of data, not a negative number.
    const std::int64_t dataBytes = std::max<std::int64_t>(probed.size - Sct::kDataOffset, 0);
    plan.streamLength = probed.size;
    plan.missing = DescribeMissingLines(probed);
    // With a Short layout the choice is ignored, so missing lines then need --partial as they do
    // when no layout is given.
    const bool chosen = layout && probed.layout.layout != Sct::Layout::Short;
    if (chosen) {
        const bool padded = *layout == 1;
        const std::uint64_t wanted =
            padded ? probed.layout.paddedBytes : probed.layout.unpaddedBytes;
        // The length may fall on either side of the file's own: shorter leaves stray bytes out,
        // longer has the missing ones read as zeros.
        plan.streamLength = Sct::kDataOffset + static_cast<std::int64_t>(wanted);
        const Sct::DataArea area = Sct::DescribeDataAreaAs(
            dataBytes, header.LineCount, header.PixelsPerLine, header.SeparationCount, *layout);
        plan.missing = area.complete ? std::string()
                                     : "only " + std::to_string(area.linesPresent) + " of " +
                                           Lines(header.LineCount) + " are present as " +
                                           (padded ? "padded" : "unpadded");
        // With 1000 bytes wanted and 1012 present, 12 are reported as stray. This is a warning,
        // not a refusal.
        if (static_cast<std::uint64_t>(dataBytes) > wanted) {
            plan.stray = std::to_string(static_cast<std::uint64_t>(dataBytes) - wanted) +
                         " stray bytes after the " + (padded ? "padded" : "unpadded") +
                         " image are ignored";
        }
    } else if (probed.layout.layout == Sct::Layout::Ambiguous && !partial) {
        // With --partial this branch is passed over, and the next one may still lengthen the
        // stream to the padded size.
        return Refused("ambiguous", DescribeReadings(probed) +
                                        " (--layout unpadded or --layout padded chooses one; "
                                        "--partial keeps the codec's, padded)");
    } else if (probed.dataArea.pad != 0 &&
               static_cast<std::uint64_t>(dataBytes) < probed.layout.paddedBytes) {
        // Zeros for the lines a padded file lacks: left to itself the codec would repeat the
        // bytes of the last line it read.
        plan.streamLength = Sct::kDataOffset + static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                   probed.layout.paddedBytes, INT64_MAX / 2));
    }

    const Platform::BitmapLimits limits = Platform::GetBitmapLimits();
    const std::uint64_t rowBytes = Platform::BytesPerLineFor(
        info.Width, Sct::DescribeSeparations(header.SeparationCount).loadBitsPerPixel);
    // Both sides are tested before the product, which bounds the height in it. A row length of 0
    // counts as refused, because its product would be 0 and pass the byte limit.
    plan.hostRefuses = info.Width > limits.maxSide || info.Height > limits.maxSide ||
                       rowBytes == 0 ||
                       rowBytes * static_cast<std::uint64_t>(info.Height) > limits.maxBytes;
    // The loader fills in rows the file lacks: read only when asked for, with a warning; a
    // chosen layout gives its zeros with a warning. A hint of --partial for an image the host
    // then refuses would only fail again.
    if (!plan.missing.empty() && !partial && !chosen && plan.hostRefuses) {
        return Refused("incomplete", "the header claims " + std::to_string(info.Width) + " x " +
                                         std::to_string(info.Height) +
                                         " pixels, more than the host takes (sides up to " +
                                         std::to_string(limits.maxSide) + " pixels, " +
                                         Tessarine::ImageIo::ByteCount(limits.maxBytes) +
                                         " a bitmap)");
    }
    if (!plan.missing.empty() && !partial && !chosen)
        return Refused("incomplete", plan.missing + " (--partial writes what there is)");
    // An image over the host's limits with no lines missing is not refused here: the plan goes
    // back with hostRefuses set and `refusal` null.
    return plan;
}

// Quotes the same sizes that PlanReading compares with the limits.
std::string HostRefusal(const ProbedFile& probed) {
    return "the host refused a bitmap of " + std::to_string(probed.info.Width) + " x " +
           std::to_string(probed.info.Height) + " pixels (over its limits)";
}

}  // namespace Sctool
