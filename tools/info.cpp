// sctool info: probes each file as a host does and prints what the codec reports.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/status.h"
#include "platform/kernel/file_stream.h"
#include "tools/commands.h"
#include "tools/json.h"
#include "tools/probe_file.h"
#include "tools/status_text.h"

namespace Sctool {
namespace {

using Tessarine::Kernel::Codecs::RESULT_OK;
using Tessarine::Kernel::Codecs::RESULT_OPEN_FAILED;

void PrintText(const std::string& name, const ProbedFile& file) {
    if (!file.opened) {
        std::printf("%s: cannot open: %s\n", name.c_str(), std::strerror(file.openError));
    } else if (file.status == RESULT_OK) {
        const auto& info = file.info;
        std::printf("%s: %d x %d, %d bits per pixel, %d x %d dpi, format %d\n", name.c_str(),
                    info.Width, info.Height, info.BitsPerPixel, info.XResolution, info.YResolution,
                    info.Format);
    } else {
        // "FILE: not an SCT file: RESULT_BAD_FORMAT (-9): the signature at byte 80 ..."
        const ProbeFailure failure = DescribeProbeFailure(file);
        std::string line = name + ": " + failure.what + ": " + StatusLabel(file.status);
        // The reason can be empty, and the line must not then end in a bare colon.
        if (!failure.reason.empty()) line += ": " + failure.reason;
        std::printf("%s\n", line.c_str());
    }
}

// Writes one object per line, with no array around them, so the output can be read line by line.
// The size fields appear when the status is RESULT_OK; otherwise the object ends after statusName.
void PrintJson(const std::string& name, const ProbedFile& file) {
    // A file that cannot be opened is reported as the loader reports it.
    const std::int32_t status = file.opened ? file.status : RESULT_OPEN_FAILED;
    std::string line = "{\"file\": " + JsonString(name) +
                       ", \"status\": " + std::to_string(status) +
                       ", \"statusName\": " + JsonString(StatusName(status));
    if (status == RESULT_OK) {
        const auto& info = file.info;
        line += ", \"width\": " + std::to_string(info.Width) +
                ", \"height\": " + std::to_string(info.Height) +
                ", \"bitsPerPixel\": " + std::to_string(info.BitsPerPixel) +
                ", \"xResolution\": " + std::to_string(info.XResolution) +
                ", \"yResolution\": " + std::to_string(info.YResolution) +
                ", \"format\": " + std::to_string(info.Format);
    }
    line += "}\n";
    // fputs takes the line as plain text, so a % in a file name is not read as a format.
    std::fputs(line.c_str(), stdout);
}

}  // namespace

// The arguments are gone through in full before a file is opened. So --json also applies to names
// given before it, and an unknown option ends the command before anything is probed.
int RunInfo(std::span<const std::string_view> arguments) {
    bool json = false;
    std::vector<std::string> files;
    bool optionsEnd = false;
    for (const std::string_view argument : arguments) {
        // After "--" the rest are file names: "-- --json" probes a file called --json. A second
        // "--" is a name as well, since optionsEnd is already set.
        if (!optionsEnd && argument == "--") {
            optionsEnd = true;
        } else if (!optionsEnd && argument == "--json") {
            json = true;
        } else if (!optionsEnd && argument.size() > 1 && argument.front() == '-') {
            // A lone "-" does not come here but counts as a file name.
            return UsageError("info: unknown option '" + std::string(argument) + "'");
        } else {
            files.emplace_back(argument);
        }
    }
    if (files.empty()) return UsageError("info: no file given");

    Tessarine::Platform::FileRedirects redirects;
    bool allProbed = true;
    for (const std::string& name : files) {
        const ProbedFile file = ProbeFile(redirects, name);
        // A failure is remembered but does not stop the loop: later files are still reported, and
        // one bad file among many makes the exit status kExitFailure.
        allProbed = allProbed && file.opened && file.status == RESULT_OK;
        if (json) {
            PrintJson(name, file);
        } else {
            PrintText(name, file);
        }
    }
    return allProbed ? kExitSuccess : kExitFailure;
}

}  // namespace Sctool
