/*
 * Turns a probe into the one-line JSON object that info reports. ListProbed sorts the probe into a
 * failure, kept in error, or a readable file, whose audit finding goes into problem. InfoJson then
 * goes by error alone: when it is empty the header's values are written, otherwise just the
 * message and the skipped mark. The status keys come first in both cases.
 */
#include "sctool/run/info_json.h"

#include <cmath>
#include <cstring>

#include "codec/status.h"
#include "sct/layout.h"
#include "sct/separations.h"
#include "sctool/cli/json.h"
#include "sctool/cli/status_text.h"

namespace Sctool {

namespace Sct = Tessarine::Kernel::Codecs::Sct;
using Tessarine::Kernel::Codecs::RESULT_OK;
using Tessarine::Kernel::Codecs::RESULT_OPEN_FAILED;

// Any code other than millimetres is reported as inches.
const char* UnitsName(std::uint8_t units) {
    return units == Sct::kUnitsMillimetres ? "mm" : "inch";
}

// 118.11023 becomes 118110.23, is rounded to 118110 and comes back as 118.11.
double RoundedDpi(double value) { return std::round(value * 1000.0) / 1000.0; }

Listing ListProbed(ProbedFile probed) {
    Listing listing;
    listing.probed = std::move(probed);
    const ProbedFile& file = listing.probed;
    // Opening is tested first: openError explains a file that did not open, and status is
    // consulted only for one that did.
    if (!file.opened) {
        listing.error = std::string("cannot open: ") + std::strerror(file.openError);
    } else if (file.status != RESULT_OK) {
        const ProbeFailure failure = DescribeProbeFailure(file);
        listing.error = failure.what + ": " + StatusLabel(file.status);
        if (!failure.reason.empty()) listing.error += ": " + failure.reason;
    } else {
        // An empty result means that the audit had nothing to refuse, and InfoJson then leaves the
        // key out.
        listing.problem = DescribeAudit(file);
    }
    return listing;
}

std::string InfoJson(const std::string& name, const Listing& listing,
                     const std::string& cmykProfile) {
    const ProbedFile& file = listing.probed;
    // A file that cannot be opened is reported as the loader reports it.
    const std::int32_t status = file.opened ? file.status : RESULT_OPEN_FAILED;
    // Each later piece starts with its own comma and the closing brace is added last, so optional
    // keys can be left out without breaking the object.
    std::string line = "{\"file\": " + JsonString(name) +
                       ", \"status\": " + std::to_string(status) +
                       ", \"statusName\": " + JsonString(StatusName(status));
    if (listing.error.empty()) {
        const auto& info = file.info;
        const auto& record = file.header;
        const Sct::DataArea& area = file.dataArea;
        line += ", \"width\": " + std::to_string(info.Width) +
                ", \"height\": " + std::to_string(info.Height) +
                ", \"bitsPerPixel\": " + std::to_string(info.BitsPerPixel) +
                ", \"xResolution\": " + std::to_string(info.XResolution) +
                ", \"yResolution\": " + std::to_string(info.YResolution) +
                ", \"format\": " + std::to_string(info.Format) +
                ", \"separations\": " + std::to_string(record.header.SeparationCount) +
                ", \"colorModel\": " +
                JsonString(Sct::DescribeSeparations(record.header.SeparationCount).colourModel) +
                ", \"title\": " + JsonString(file.title) +
                ", \"units\": " + JsonString(UnitsName(record.units)) +
                ", \"physicalWidth\": " + JsonNumber(record.widthValue) +
                ", \"physicalHeight\": " + JsonNumber(record.heightValue) +
                ", \"padBytes\": " + (area.pad != 0 ? "true" : "false") +
                ", \"dataBytes\": " + std::to_string(area.bytes) +
                ", \"complete\": " + (area.complete ? "true" : "false") +
                ", \"linesPresent\": " + std::to_string(area.linesPresent) +
                ", \"layout\": " + JsonString(Sct::LayoutName(file.layout.layout)) +
                ", \"strayBytes\": " + std::to_string(file.layout.strayBytes) +
                ", \"xDpi\": " + JsonNumber(RoundedDpi(record.xDpi)) +
                ", \"yDpi\": " + JsonNumber(RoundedDpi(record.yDpi));
        // Four separations are taken as CMYK, the one case where the profile matters; for other
        // counts cmykProfile is ignored.
        if (record.header.SeparationCount == 4) {
            line += ", \"inkPolarity\": \"inverted\", \"cmykProfile\": " + JsonString(cmykProfile);
        }
        // A listed file can carry a message too, so that key alone does not mark a failure.
        if (HeaderCutShort(file))
            line += ", \"message\": " + JsonString(DescribeMissingLines(file));
        if (!listing.problem.empty()) line += ", \"problem\": " + JsonString(listing.problem);
    } else {
        line += ", \"message\": " + JsonString(listing.error);
        if (listing.skipped) line += ", \"skipped\": true";
    }
    return line + "}";
}

}  // namespace Sctool
