// A file probed as a host does it: opened through the host's file streams, handed to the
// codec's information request, closed again; with the header as the format's reader saw it and
// what its data area holds. Info and decode share it.
#pragma once

#include <cstdint>
#include <string>

#include "host/kernel.h"
#include "sct/data_area.h"
#include "sct/header_reader.h"
#include "sctool/run/sct_input.h"

namespace Sctool {

struct ProbedFile {
    bool opened = false;
    int openError = 0;  // errno when the file could not be opened
    std::int32_t status = 0;
    Tessarine::Kernel::Codecs::Interfaces::FILEINFO info;
    Tessarine::Kernel::Codecs::Sct::HeaderRecord header;  // every field read, or the fault
    std::int64_t size = -1;
    Tessarine::Kernel::Codecs::Sct::DataArea
        dataArea;  // once the header passed: the codec's reading
    Tessarine::Kernel::Codecs::Sct::LayoutFit layout;   // the layout its length fits
    Tessarine::Kernel::Codecs::Sct::HeaderAudit audit;  // what an audit refuses of the header
    std::string title;  // the title field's bytes up to its first NUL
};

ProbedFile ProbeFile(SctInput& input);

// What a failed probe means, with the field at fault: "not an SCT file" and "the signature at
// byte 80 is "XY", not "CT"".
struct ProbeFailure {
    std::string what;
    std::string reason;
};
ProbeFailure DescribeProbeFailure(const ProbedFile& file);

// For a header that passed: empty when every sample is present in the codec's reading,
// otherwise how many lines are, or how much of the header there is.
std::string DescribeMissingLines(const ProbedFile& file);
// The header cut before the data area: "the header is cut short: 1500 of 2048 bytes".
bool HeaderCutShort(const ProbedFile& file);
// For an ambiguous layout, the readings its length allows; empty for any other.
std::string DescribeReadings(const ProbedFile& file);
// What the audit refuses of a header that passed the probe, naming the field and its bytes;
// empty when nothing.
std::string DescribeAudit(const ProbedFile& file);
// "1 line", "2 lines".
std::string Lines(std::int64_t count);

}  // namespace Sctool
