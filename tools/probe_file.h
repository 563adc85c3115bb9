// A file probed as a host does it: opened through the host's file streams, handed to the
// codec's information request, closed again. Info and decode share it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/kernel.h"
#include "platform/kernel/file_stream.h"

namespace Sctool {

struct ProbedFile {
    bool opened = false;
    int openError = 0;  // errno when the file could not be opened
    std::int32_t status = 0;
    Tessarine::Kernel::Codecs::Interfaces::FILEINFO info;
    // The file's first bytes, up to the whole header, and its length; for a diagnosis.
    std::vector<std::uint8_t> header;
    std::int64_t size = -1;
};

// `name` is the UTF-8 name from the command line.
ProbedFile ProbeFile(Tessarine::Platform::FileRedirects& redirects, const std::string& name);

// What a failed probe means, with the field at fault where the header bytes show it:
// "not an SCT file" and "the signature at byte 80 is not "CT"".
struct ProbeFailure {
    std::string what;
    std::string reason;  // may be empty
};
ProbeFailure DescribeProbeFailure(const ProbedFile& file);

}  // namespace Sctool
