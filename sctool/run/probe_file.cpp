/*
 * Opens a file through a host's streams, has its header and data area described, and words what
 * was found for messages. ProbeStream fills a ProbedFile and closes the stream again; the Describe
 * functions only read that record, so once the probe is done they can run in any order. An empty
 * string from DescribeMissingLines, DescribeAudit or DescribeReadings means there is nothing to
 * report, and PlanReading tests the first two for exactly that. DescribeProbeFailure builds a
 * reason in every case, so it suits only a file whose probe failed.
 */
#include "sctool/run/probe_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>

#include "sct/layout.h"
#include "sctool/cli/status_text.h"

namespace Sctool {
namespace {

namespace Host = Tessarine::Kernel::Codecs::Interfaces;
namespace Sct = Tessarine::Kernel::Codecs::Sct;

// A view, not a copy: `text` has to outlive the span.
std::span<const std::uint8_t> AsBytes(const Sct::SizeText& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A byte as a reader sees it: printable ASCII quoted, anything else as a number.
std::string ByteText(std::uint8_t byte) {
    // A lone byte needs no escaping: 0x41 gives "A" in quotes, 0x0A gives the bare number 10.
    if (byte >= 0x20 && byte < 0x7F) return std::string("\"") + static_cast<char>(byte) + "\"";
    return std::to_string(byte);
}

// Bytes in quotes, those that are not printable ASCII escaped.
std::string Quoted(std::span<const std::uint8_t> bytes) {
    std::string out = "\"";
    for (const std::uint8_t byte : bytes) {
        // The quote and the backslash are escaped too, so that the closing quote cannot be
        // mistaken: the bytes 41 22 00 come out as "A\x22\x00".
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            out += static_cast<char>(byte);
        } else {
            // An escape is four characters and a NUL, so eight bytes cannot be outrun.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        }
    }
    return out + "\"";
}

// What the header holds where its test failed.
std::string FoundText(const Sct::HeaderRecord& record) {
    const Sct::HeaderFault& fault = record.fault;
    using Sct::HeaderField;
    // Counts and size texts are taken from the record, the other fields from the bytes saved with
    // the fault. DescribeProbeFailure comes here only when the stream did not end within the
    // field.
    switch (fault.field) {
    case HeaderField::Signature: return Quoted(fault.found);
    case HeaderField::SeparationMask:
        return std::to_string(fault.found[0]) + " and " + std::to_string(fault.found[1]);
    case HeaderField::Units:
    case HeaderField::SeparationCount: return std::to_string(fault.found[0]);
    case HeaderField::LineCount: return std::to_string(record.lineCountValue);
    case HeaderField::PixelsPerLine: return std::to_string(record.pixelsPerLineValue);
    case HeaderField::HeightUnits: return Quoted(AsBytes(record.heightText));
    case HeaderField::WidthUnits: return Quoted(AsBytes(record.widthText));
    default: return ByteText(fault.found[0]);
    }
}

}  // namespace

ProbedFile ProbeStream(Host::KernelCodecsRedirects& redirects, const char16_t* name) {
    ProbedFile probed;
    const Host::StreamHandle stream = redirects.Open(
        name, Host::OpenMode::OpenExisting, Host::OpenAccess::Read, Host::OpenSharing::ShareRead);
    // The result keeps its defaults here; ProbeFile then sets openError from the input.
    if (stream == nullptr) return probed;
    // The cast assigns the inherited part alone and leaves the members ProbedFile adds untouched.
    // The stream stays open until DescribeFile has returned, since it reads through it.
    static_cast<Sct::FileDescription&>(probed) = Sct::DescribeFile(redirects, stream);
    probed.opened = true;
    redirects.Close(stream);
    probed.title.assign(reinterpret_cast<const char*>(probed.titleBytes), probed.titleLength);
    return probed;
}

// The probe can pass on a file shorter than the full header, so the status alone does not settle
// this. A file that failed the probe is not counted here.
bool HeaderCutShort(const ProbedFile& file) {
    return file.status == Tessarine::Kernel::Codecs::RESULT_OK && file.size < Sct::kHeaderSize;
}

std::string Lines(std::int64_t count) {
    return std::to_string(count) + (count == 1 ? " line" : " lines");
}

std::string DescribeReadings(const ProbedFile& file) {
    const Sct::LayoutFit& fit = file.layout;
    if (fit.layout != Sct::Layout::Ambiguous) return {};
    const Sct::SCTHEADER& header = file.header.header;
    const auto bytes = static_cast<std::uint64_t>(file.size - Sct::kDataOffset);
    std::string text = "the data area of " + std::to_string(bytes) +
                       " bytes fits no layout: it is an unpadded image and " +
                       std::to_string(fit.strayBytes) + " stray bytes, or ";
    if (bytes > fit.paddedBytes) {
        text += "a padded image and " + std::to_string(bytes - fit.paddedBytes) + " stray bytes";
    } else {
        // The count of lines is worked out afresh with layout 1, padded, because this clause
        // speaks of the padded reading whatever the probe's own data area says. With paddedBytes
        // 1000 and 990 bytes of data, the text says the image lacks 10 bytes.
        const Sct::DataArea padded =
            Sct::DescribeDataAreaAs(static_cast<std::int64_t>(bytes), header.LineCount,
                                    header.PixelsPerLine, header.SeparationCount, 1);
        text += "a padded image that lacks " + std::to_string(fit.paddedBytes - bytes) +
                " bytes (" + std::to_string(padded.linesPresent) + " of " +
                Lines(header.LineCount) + ")";
    }
    return text;
}

std::string DescribeAudit(const ProbedFile& file) {
    const Sct::HeaderAudit& audit = file.audit;
    const Sct::HeaderRecord& record = file.header;
    const std::string field = Sct::FieldName(audit.field);
    // Generic, so that one helper serves the count texts and the size texts even where their array
    // types differ.
    const auto text = [](const auto& chars) {
        return Quoted({reinterpret_cast<const std::uint8_t*>(chars.data()), chars.size()});
    };
    switch (audit.problem) {
    case Sct::AuditProblem::None: return {};
    case Sct::AuditProblem::MalformedText:
        switch (audit.field) {
        case Sct::HeaderField::LineCount:
            return field + " is " + text(record.lineCountText) + ", not a count of digits";
        case Sct::HeaderField::PixelsPerLine:
            return field + " is " + text(record.pixelsPerLineText) + ", not a count of digits";
        case Sct::HeaderField::HeightUnits:
            return field + " is " + text(record.heightText) + ", not a number with an exponent";
        // Any field but the three above is shown with the width's text, so a further text field
        // needs a case of its own.
        default: return field + " is " + text(record.widthText) + ", not a number with an exponent";
        }
    case Sct::AuditProblem::NoLines: return "the header states 0 lines: the image is empty";
    case Sct::AuditProblem::NoPixels:
        return "the header states 0 pixels per line: the image is empty";
    case Sct::AuditProblem::TooManyPixels:
        return "the header states " + std::to_string(record.header.PixelsPerLine) +
               " pixels per line, more than a load takes (" +
               std::to_string(Sct::kMaxLoadPixelsPerLine) + ")";
    }
    // Every case above returns, so only a problem without a case gets here. PlanReading would take
    // the empty text for a header with nothing wrong.
    return {};
}

ProbeFailure DescribeProbeFailure(const ProbedFile& file) {
    ProbeFailure failure{StatusReason(Operation::Probe, file.status), {}};
    const Sct::HeaderFault& fault = file.header.fault;
    const std::string field =
        std::string(Sct::FieldName(fault.field)) + " at byte " + std::to_string(fault.offset);
    // A failed read also ends the stream, so it is tested first: otherwise an I/O error would be
    // reported as a file that is too short.
    if (fault.streamEnded && !file.readFailure.empty()) {
        failure.reason = file.readFailure;
    } else if (fault.streamEnded) {
        failure.reason =
            "the file is " + std::to_string(file.size) + " bytes long, too short for " + field;
    } else {
        failure.reason =
            field + " is " + FoundText(file.header) + ", not " + Sct::FieldRequirement(fault.field);
    }
    return failure;
}

std::string DescribeMissingLines(const ProbedFile& file) {
    // This comes before the count of lines, as a file that ends inside its header is better
    // described by the header bytes it has.
    if (HeaderCutShort(file)) {
        return "the header is cut short: " + std::to_string(file.size) + " of " +
               std::to_string(Sct::kHeaderSize) + " bytes";
    }
    const Sct::DataArea& area = file.dataArea;
    if (area.complete) return {};
    return "only " + std::to_string(area.linesPresent) + " of " +
           std::to_string(file.header.header.LineCount) + " lines are present";
}

}  // namespace Sctool
