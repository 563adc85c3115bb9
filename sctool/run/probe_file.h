// A file probed as a host does it: opened through the host's file streams, its header read
// once for the probe's answer, what a message or a listing shows of it, and what its data area
// holds; closed again. Info and decode share it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include "sct/file_description.h"
#include "sctool/run/sct_input.h"

namespace Sctool {

struct ProbedFile : Tessarine::Kernel::Codecs::Sct::FileDescription {
    bool opened = false;
    int openError = 0;        // errno when the file could not be opened
    std::string title;        // the title field's bytes up to its first NUL
    std::string readFailure;  // a read of the header that failed, not one the file's end cut
};

// The probe of the file `name` through any host's streams; `opened` false, and openError 0,
// when Open gives no stream. Builds without the file streams probe through this.
ProbedFile ProbeStream(Tessarine::Kernel::Codecs::Interfaces::KernelCodecsRedirects& redirects,
                       const char16_t* name);

inline ProbedFile ProbeFile(SctInput& input) {
    ProbedFile probed = ProbeStream(input.redirects(), input.hostName());
    if (!probed.opened) {
        probed.openError = input.LastError() != 0 ? input.LastError() : ENOENT;
        return probed;
    }
    probed.readFailure = input.ReadError();
    return probed;
}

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
