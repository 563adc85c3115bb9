/*
 * Drives conversions, from checked arguments to an exit status. Without -o, one input and one
 * output are checked and converted directly. With -o, the sources are expanded, the batch options
 * read and every output path settled before the jobs start. Both ways end in Convert, which takes
 * a fresh conversion object through its steps, and the command supplies what differs through its
 * callbacks. Their order matters, since earlier callbacks may settle values that later ones read.
 */
#include "sctool/commands/convert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "sctool/commands/commands.h"

namespace Sctool {
namespace {

// -r, -j and --report without -o DIR: the usage error's exit status.
std::optional<int> RefuseBatchOptionsAlone(const Arguments& arguments, const char* command) {
    if (arguments.Value("output")) return std::nullopt;
    // The first option found, in this order, is the one the message names: with both -j and -r
    // given, it speaks of -r.
    for (const auto& [option, shown] :
         {std::pair{"recursive", "-r"}, std::pair{"jobs", "-j"}, std::pair{"report", "--report"}}) {
        if (!arguments.Has(option)) continue;
        std::string message = std::string(command) + ": " + shown + " needs -o DIR";
        // decode -r -f png DIR OUTDIR: the -o forgotten before a directory.
        if (!arguments.files.empty()) {
            // With an error code the test does not throw: a path that cannot be examined just gets
            // no hint.
            std::error_code error;
            if (std::filesystem::is_directory(arguments.files.back(), error))
                message += " (to convert into '" + arguments.files.back() + "', give -o before it)";
        }
        return UsageError(message);
    }
    return std::nullopt;
}

// For one conversion with -n, as cp -n: true, with a note, when `out` exists (a dangling link
// too).
bool SkipsExisting(const Arguments& arguments, const std::string& out) {
    struct stat status {};
    if (!arguments.Has("no-clobber") || out == "-" || ::lstat(out.c_str(), &status) != 0)
        return false;
    Note(out, "skipped: it exists (--no-clobber)");
    return true;
}

// The directory a batch writes into, made when missing. False, with the failure printed, when
// it cannot be made or is on a read-only file system: every output would fail alike.
bool PrepareOutputDirectory(const std::string& directory) {
    std::error_code made;
    if (!std::filesystem::create_directories(directory, made) && made) {
        Failure(directory, "cannot make the directory: " + made.message());
        return false;
    }
    // Only a read-only file system ends the batch here. Any other refusal of access passes and is
    // left to the opening of each output. errno means something only because access has just
    // failed, so the order of the two tests matters.
    if (::access(directory.c_str(), W_OK) != 0 && errno == EROFS) {
        Failure(directory, std::string("cannot write in it: ") + std::strerror(EROFS));
        return false;
    }
    return true;
}

// -j, -n, -v and --report. False, with the exit status of a usage error, on a bad value.
bool ReadBatchOptions(const Arguments& arguments, const char* command, BatchOptions& options,
                      int& exitStatus) {
    options.jobs = HardwareThreads();
    if (const auto value = arguments.Value("jobs")) {
        // The range also keeps the cast to int below from losing anything.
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

}  // namespace

// Each step relies on what the one before it set up. An outcome from Probe or Plan is final,
// whether a failure or a skip, and Run is then not called.
Outcome Convert(Conversion& conversion) {
    if (auto refused = conversion.Probe()) return *refused;
    if (auto refused = conversion.Plan()) return *refused;
    return conversion.Run();
}

// A batch leaves progress_ null, which turns Done and End into no-ops.
RowProgress::RowProgress(const Target& target, const std::string& name, std::uint64_t rows)
    : progress_(target.batch ? nullptr : std::make_unique<Progress>()), name_(name), rows_(rows) {}

int RunConversions(const Arguments& arguments, const ConversionCommand& command) {
    const std::string name = command.name;
    if (const auto exit = RefuseBatchOptionsAlone(arguments, command.name)) return *exit;
    const auto directory = arguments.Value("output");
    if (!directory) {
        if (arguments.files.size() != 2)
            return UsageError(name + " needs two files: " + command.files);
        const std::string& in = arguments.files[0];
        const std::string& out = arguments.files[1];
        // Comes before the -n test, so a usage error is reported even when the output exists. It
        // also comes before make: decode settles its format here when -f is not given, and make
        // reads it.
        if (command.checkOne) {
            if (const auto exit = command.checkOne(in, out)) return *exit;
        }
        if (SkipsExisting(arguments, out)) return kExitSuccess;
        // The conversion is a temporary, destroyed at the end of this statement, so its files and
        // progress are gone before a failure is printed.
        const Outcome outcome = Convert(*command.make({in, in, true}, {out, false}));
        if (!outcome.ok) return Failure(outcome.messageFile, outcome.message);
        return kExitSuccess;
    }

    if (command.checkBatch) {
        if (const auto exit = command.checkBatch()) return *exit;
    }
    if (arguments.files.empty()) return UsageError(name + ": no file given");
    for (const std::string& file : arguments.files)
        if (file == "-") return UsageError(name + ": -o DIR takes files, not standard input");
    int exitStatus = kExitSuccess;
    const auto sources =
        ExpandSources(arguments.files, arguments.Has("recursive"), arguments.Has("dereference"),
                      command.name, command.take, exitStatus);
    if (!sources) return exitStatus;
    BatchOptions batch;
    if (!ReadBatchOptions(arguments, command.name, batch, exitStatus)) return exitStatus;
    // Captures by reference, which holds because RunBatch is called before this function returns.
    batch.beforeStart = [&] { return PrepareOutputDirectory(*directory); };
    batch.skips = command.skips;
    // Runs after -j is known and before any conversion is made: decode sets its writers' thread
    // count here, so 16 hardware threads with -j 4 give each writer 4.
    if (command.startBatch) command.startBatch(batch);
    // Must follow checkBatch: decode's callback dereferences the format that checkBatch makes sure
    // of.
    const std::string extension = command.outputExtension();
    std::vector<Job> jobs;
    for (const Source& source : *sources)
        jobs.push_back({source, OutputPath(*directory, source, extension), {}});
    // Takes the complete list, so it has to wait until every job has its output path.
    MarkClashes(jobs, command.skips);
    // The conversion is made inside the callback, so each job has its own and frees it when done,
    // rather than all inputs being held open together. Jobs may run at once, so make must bear
    // calls from several threads.
    return RunBatch(jobs, batch, [&](const Job& job) {
        return Convert(*command.make(job.source, {job.output, true}));
    });
}

}  // namespace Sctool
