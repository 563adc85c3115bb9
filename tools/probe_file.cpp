/*
 * Examines one input and puts the outcome into words. ProbeFile opens the input through its
 * redirects, asks the codec for its information, then reads the header and title on the same
 * stream, so that the codec's verdict and the details behind it end up in one ProbedFile.
 * DescribeProbeFailure and DescribeMissingLines work from that record alone and touch no stream.
 * How much of it is filled depends on how far the probe got: a failed open sets only openError,
 * and dataArea needs a successful status.
 */
#include "tools/probe_file.h"

#include <cerrno>
#include <cstdio>
#include <span>

#include "codec/codec.h"
#include "sct/layout.h"
#include "tools/status_text.h"

namespace Sctool {
namespace {

namespace Host = Tessarine::Kernel::Codecs::Interfaces;
namespace Sct = Tessarine::Kernel::Codecs::Sct;

// The result is a view into `text` and must not outlive it.
std::span<const std::uint8_t> AsBytes(const Sct::SizeText& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A byte as a reader sees it: printable ASCII quoted, anything else as a number.
std::string ByteText(std::uint8_t byte) {
    // So 0x43 gives "C" with its quotes, and a zero byte gives a bare 0.
    if (byte >= 0x20 && byte < 0x7F) return std::string("\"") + static_cast<char>(byte) + "\"";
    return std::to_string(byte);
}

// Bytes in quotes, those that are not printable ASCII escaped.
std::string Quoted(std::span<const std::uint8_t> bytes) {
    std::string out = "\"";
    for (const std::uint8_t byte : bytes) {
        // The quote and the backslash are escaped too, which keeps the result unambiguous: the
        // bytes 0x41 0x0A give "A\x0a".
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            out += static_cast<char>(byte);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        }
    }
    return out + "\"";
}

// What the header holds where its test failed.
std::string FoundText(const Sct::HeaderRecord& record) {
    const Sct::HeaderFault& fault = record.Fault;
    using Sct::HeaderField;
    // Masks, units and counts are shown as numbers even where the byte is printable, so a
    // separation count of 0x34 reads as 52, not as "4".
    switch (fault.field) {
    case HeaderField::Signature: return Quoted(fault.found);
    case HeaderField::SeparationMask:
        return std::to_string(fault.found[0]) + " and " + std::to_string(fault.found[1]);
    case HeaderField::Units:
    case HeaderField::SeparationCount: return std::to_string(fault.found[0]);
    case HeaderField::LineCount: return std::to_string(record.LineCountValue);
    case HeaderField::PixelsPerLine: return std::to_string(record.PixelsPerLineValue);
    case HeaderField::HeightUnits: return Quoted(AsBytes(record.HeightText));
    case HeaderField::WidthUnits: return Quoted(AsBytes(record.WidthText));
    default: return ByteText(fault.found[0]);
    }
}

}  // namespace

ProbedFile ProbeFile(SctInput& input) {
    ProbedFile probed;
    Host::KernelCodecsRedirects& redirects = input.redirects();
    const Host::StreamHandle stream =
        redirects.Open(input.hostName(), Host::OpenMode::OpenExisting, Host::OpenAccess::Read,
                       Host::OpenSharing::ShareRead);
    if (stream == nullptr) {
        // Zero would read as no error, so ENOENT is reported when the input recorded none.
        probed.openError = input.LastError() != 0 ? input.LastError() : ENOENT;
        return probed;
    }
    probed.opened = true;

    Host::INFODISPATCH request;
    request.fd = stream;
    request.pRedirects = &redirects;
    request.pInfo = &probed.info;
    Tessarine::Kernel::Codecs::Codec codec;
    probed.status = codec.fltInfo(&request);
    // The same reader behind the probe, for what a message or a listing shows.
    Sct::ReadHeader(redirects, stream, probed.header);
    std::uint8_t title[Sct::kTitle.length];
    const std::int32_t titleLength = Sct::ReadTitle(redirects, stream, title);
    // Copied by length; a result of zero or less leaves the title empty.
    if (titleLength > 0) probed.title.assign(reinterpret_cast<const char*>(title), titleLength);
    probed.size = redirects.Seek(stream, 0, Host::SeekOrigin::End);
    redirects.Close(stream);
    // The header's counts describe the data area only once the codec has accepted them.
    if (probed.status == Tessarine::Kernel::Codecs::RESULT_OK) {
        const Sct::SCTHEADER& header = probed.header.Header;
        probed.dataArea = Sct::DescribeDataArea(probed.size - Sct::kDataOffset, header.LineCount,
                                                header.PixelsPerLine, header.SeparationCount);
    }
    return probed;
}

// Starts from the general reason for the status and replaces it with the field at fault only if
// the separate header read failed with the same status as the codec.
ProbeFailure DescribeProbeFailure(const ProbedFile& file) {
    ProbeFailure failure{StatusReason(Operation::Probe, file.status), {}};
    const Sct::HeaderFault& fault = file.header.Fault;
    if (fault.status != file.status) return failure;  // the stream changed between the reads
    const std::string field =
        std::string(Sct::FieldName(fault.field)) + " at byte " + std::to_string(fault.offset);
    if (fault.streamEnded) {
        failure.reason =
            "the file is " + std::to_string(file.size) + " bytes long, too short for " + field;
    } else {
        failure.reason =
            field + " is " + FoundText(file.header) + ", not " + Sct::FieldRequirement(fault.field);
    }
    return failure;
}

// Empty when no line is missing. It has meaning only after a successful probe, since dataArea is
// not filled otherwise.
std::string DescribeMissingLines(const ProbedFile& file) {
    const Sct::DataArea& area = file.dataArea;
    if (area.complete) return {};
    return "only " + std::to_string(area.linesPresent) + " of " +
           std::to_string(file.header.Header.LineCount) + " lines are present";
}

}  // namespace Sctool
