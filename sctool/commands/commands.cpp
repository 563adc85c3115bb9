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

bool OpenOutput(OutputFile& output, const std::string& out, bool batch, std::string& error) {
    if (batch) {
        const auto parent = std::filesystem::path(out).parent_path();
        std::error_code made;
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

std::optional<int> RefuseBatchOptionsAlone(const Arguments& arguments, const char* command) {
    if (arguments.Value("output")) return std::nullopt;
    for (const auto& [option, shown] :
         {std::pair{"recursive", "-r"}, std::pair{"jobs", "-j"}, std::pair{"report", "--report"}}) {
        if (!arguments.Has(option)) continue;
        std::string message = std::string(command) + ": " + shown + " needs -o DIR";
        // decode -r -f png DIR OUTDIR: the -o forgotten before a directory.
        if (!arguments.files.empty()) {
            std::error_code error;
            if (std::filesystem::is_directory(arguments.files.back(), error))
                message += " (to convert into '" + arguments.files.back() + "', give -o before it)";
        }
        return UsageError(message);
    }
    return std::nullopt;
}

bool SkipsExisting(const Arguments& arguments, const std::string& out) {
    struct stat status {};
    if (!arguments.Has("no-clobber") || out == "-" || ::lstat(out.c_str(), &status) != 0)
        return false;
    Note(out, "skipped: it exists (--no-clobber)");
    return true;
}

bool PrepareOutputDirectory(const std::string& directory) {
    std::error_code made;
    if (!std::filesystem::create_directories(directory, made) && made) {
        Failure(directory, "cannot make the directory: " + made.message());
        return false;
    }
    if (::access(directory.c_str(), W_OK) != 0 && errno == EROFS) {
        Failure(directory, std::string("cannot write in it: ") + std::strerror(EROFS));
        return false;
    }
    return true;
}

Outcome Failed(Outcome outcome, const std::string& file, const std::string& message) {
    outcome.ok = false;
    outcome.messageFile = file;
    outcome.message = message;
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
