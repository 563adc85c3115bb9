/*
 * Small helpers around a conversion command: they test file extensions, open an output, shape a
 * failed outcome and read the batch options. Failures come back as a false result with an error
 * text or exit status.
 */
#include "tools/commands.h"

#include <cctype>
#include <filesystem>

#include "tools/messages.h"

namespace Sctool {

std::string LowerExtension(const std::string& path) {
    // Searching for a dot or a slash together means a dot in a directory name does not count:
    // "a.b/file" gives an empty extension.
    const auto dot = path.find_last_of("./");
    if (dot == std::string::npos || path[dot] != '.') return {};
    std::string extension;
    for (const char c : path.substr(dot + 1))
        extension.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return extension;
}

bool HasSctExtension(const std::string& path) {
    const std::string extension = LowerExtension(path);
    return extension == "sct" || extension == "ct";
}

bool OpenOutput(OutputFile& output, const std::string& out, bool makeDirectories,
                std::string& error) {
    if (makeDirectories) {
        std::error_code made;
        const auto parent = std::filesystem::path(out).parent_path();
        // The error code is not looked at here; if the directory is still missing, opening the
        // file decides the result.
        if (!parent.empty()) std::filesystem::create_directories(parent, made);
    }
    return output.Open(out, error);
}

Outcome Failed(Outcome outcome, const std::string& file, const std::string& message) {
    outcome.ok = false;
    outcome.messageFile = file;
    outcome.message = message;
    // ReportLine writes an empty output as null, so a failed job names no file as written.
    outcome.output.clear();
    return outcome;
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
    options.verbose = arguments.Has("verbose");
    options.report = arguments.Value("report").value_or("");
    return true;
}

}  // namespace Sctool
