// Many files in one command: the files a command is given, directories walked with -r, each
// converted on one of N threads, with a JSON-lines report, progress and a summary.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Sctool {

// A file to work on: its path, its path below the directory it was found in (its name alone
// when it was named), and whether it was named rather than found by a walk. A directory the
// walk could not read is a source too, with `error` saying why: a failure of the run.
struct Source {
    Source() = default;
    Source(std::string path_, std::string relative_, bool named_ = true, std::string error_ = {})
        : path(std::move(path_)),
          relative(std::move(relative_)),
          named(named_),
          error(std::move(error_)) {}

    std::string path;
    std::string relative;
    bool named = true;
    std::string error;
};

// The command line's files, with each directory walked (its regular files, in name order) when
// `recursive`; `take`, when given, picks the files a walk keeps. A walk passes over symbolic
// links unless `followLinks` (-L), as find does; a link named on the command line is followed.
// A directory without -r is a usage error, whose exit status is left in `exitStatus`; a name
// that does not exist is left for the conversion to report.
std::optional<std::vector<Source>> ExpandSources(const std::vector<std::string>& names,
                                                 bool recursive, bool followLinks,
                                                 const char* command,
                                                 bool (*take)(const std::string& path),
                                                 int& exitStatus);

// What became of one file.
struct Outcome {
    bool ok = false;
    bool skipped = false;                // not ours to convert: reported, not counted as a failure
    bool partial = false;                // written with lines the file lacks
    std::optional<std::int32_t> status;  // the codec's failure, where the codec failed
    // The tool's own refusal, where it refused: "incomplete", "ambiguous", "exists", "clash",
    // "not-sct", "read-error", "bad-header" or "empty"; empty otherwise.
    std::string reason;
    std::string messageFile;  // the file a message is about: input or output
    std::string message;      // why it failed or was skipped
    std::string output;       // the file written
    std::uint64_t bytes = 0;  // its size
};

struct Job {
    Source source;
    std::string output;  // empty when the command writes none
    std::string clash;   // the input that already writes this output, if any
};

struct BatchOptions {
    // Runs once the run's own checks have passed and before any job: false ends the run with
    // exit status 1 (an output directory that cannot be written, say).
    std::function<bool()> beforeStart;
    int jobs = 1;
    bool noClobber = false;
    bool verbose = false;  // -v: a note for each output -n skips
    // A file the command will skip whatever -n finds (as MarkClashes takes it), or null.
    bool (*skips)(const Source& source) = nullptr;
    std::string report;  // JSON lines, "-" for standard output, empty for none
};

// Runs `convert` for every job on up to options.jobs threads. Failures are printed as they come
// (skips as notes), one report line per job as it finishes; on a terminal a progress line, and
// a summary at the end, or at an interrupt. A report that names an input or an output of the
// run is refused before anything starts. `convert` marks a file that is not its to convert as
// skipped. Returns the exit status: 0 when every job converted or was skipped.
int RunBatch(const std::vector<Job>& jobs, const BatchOptions& options,
             const std::function<Outcome(const Job&)>& convert);

// The output path for `source` in `directory`, with its extension replaced by `extension`.
std::string OutputPath(const std::string& directory, const Source& source,
                       const std::string& extension);

// Marks every job whose output an earlier job already writes. A file that `skips` (when given)
// says the command will skip claims no output: asked only of jobs whose outputs coincide.
void MarkClashes(std::vector<Job>& jobs, bool (*skips)(const Source& source) = nullptr);

// The bytes of a batch done so far, for the time left: those of the files finished, and of each
// conversion in flight as much as the finished ones converted in the time it has run, at most
// its size.
struct InFlight {
    std::uint64_t bytes;  // of its input
    double seconds;       // since it started
};
inline double BytesDone(std::uint64_t finishedBytes, double finishedSeconds,
                        const std::vector<InFlight>& inFlight) {
    auto done = static_cast<double>(finishedBytes);
    if (finishedSeconds <= 0) return done;
    const double pace = done / finishedSeconds;  // of one conversion
    for (const InFlight& file : inFlight)
        done += std::min(static_cast<double>(file.bytes), pace * file.seconds);
    return done;
}

// The number of hardware threads, at least 1.
int HardwareThreads();

}  // namespace Sctool
