/*
 * Holds the checks and set-up that commands share around a conversion. Nothing is kept between
 * calls: results go back as return values or through reference parameters, and a usage error is
 * printed only for a bad memory size. A file can count as SCT by its name or by its content, and
 * the two tests are independent, so they may disagree about one file.
 */
#include "sctool/commands/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "codec/codec.h"
#include "sctool/cli/messages.h"
#include "sctool/run/probe_file.h"
#include "sctool/run/sct_input.h"

namespace Sctool {

std::string LowerExtension(const std::string& path) {
    // Looks for the last dot or slash together, so a dot in a directory name does not count:
    // "scans.d/page" has no extension, "a.b/Page.SCT" gives "sct".
    const auto dot = path.find_last_of("./");
    if (dot == std::string::npos || path[dot] != '.') return {};
    std::string extension;
    // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes;
    // hence the cast.
    for (const char c : path.substr(dot + 1))
        extension.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return extension;
}

bool HasSctExtension(const std::string& path) {
    const std::string extension = LowerExtension(path);
    return extension == "sct" || extension == "ct";
}

bool OpenOutput(OutputFile& output, const std::string& out, bool batch, std::string& error) {
    if (batch) {
        const auto parent = std::filesystem::path(out).parent_path();
        std::error_code made;
        // create_directories also returns false when the directory already exists, so only the
        // error code tells a failure.
        if (!parent.empty() && !std::filesystem::create_directories(parent, made) && made) {
            // The cause, such as a read-only file system, not what opening then finds missing.
            error = "cannot make the directory " + parent.string() + ": " + made.message();
            return false;
        }
    }
    return output.Open(out, error, batch);
}

bool ProbesAsSct(const std::string& path) {
    struct stat status {};
    // Only a regular file: opening a FIFO to read it would wait for a writer.
    if (path == "-" || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    SctInput input;
    std::string error;
    if (!input.Open(path, 0, error)) return false;
    const ProbedFile probed = ProbeFile(input);
    return probed.opened && probed.status == Tessarine::Kernel::Codecs::RESULT_OK;
}

// Works on a copy and keeps what the caller already set, such as status and reason; only the
// output name is cleared.
Outcome Failed(Outcome outcome, const std::string& file, const std::string& message) {
    outcome.ok = false;
    outcome.messageFile = file;
    outcome.message = message;
    outcome.output.clear();
    return outcome;
}

bool ReadMaxMemory(const Arguments& arguments, const char* command, std::uint64_t& maxMemory,
                   int& exitStatus) {
    // 2^30 bytes, the 1G default, stands unless a valid option replaces it.
    maxMemory = std::uint64_t{1} << 30;
    const auto value = arguments.Value("max-memory");
    if (!value) return true;
    const auto size = ParseSize(*value);
    if (!size) {
        exitStatus =
            UsageError(std::string(command) + ": --max-memory takes a size such as 512M or 2G");
        return false;
    }
    maxMemory = *size;
    return true;
}

}  // namespace Sctool
