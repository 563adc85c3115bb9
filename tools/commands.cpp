#include "tools/commands.h"

#include <cctype>

#include "tools/messages.h"

namespace Sctool {

bool HasSctExtension(const std::string& path) {
    const auto dot = path.find_last_of("./");
    if (dot == std::string::npos || path[dot] != '.') return false;
    std::string extension;
    for (const char c : path.substr(dot + 1))
        extension.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return extension == "sct" || extension == "ct";
}

bool ReadBatchOptions(const Arguments& arguments, const char* command, BatchOptions& options,
                      int& exitStatus) {
    options.jobs = HardwareThreads();
    if (const auto value = arguments.Value("jobs")) {
        const auto jobs = ParseNumber(*value, 1, 1024);
        if (!jobs) {
            exitStatus = UsageError(std::string(command) + ": -j takes a number from 1 to 1024");
            return false;
        }
        options.jobs = static_cast<int>(*jobs);
    }
    options.noClobber = arguments.Has("no-clobber");
    options.report = arguments.Value("report").value_or("");
    return true;
}

}  // namespace Sctool
