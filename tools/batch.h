// Many files in one command: the files a command is given, directories walked with -r, each
// converted on one of N threads, with a JSON-lines report, progress and a summary.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Sctool {

// A file to work on: its path, its path below the directory it was found in (its name alone
// when it was named), and whether it was named rather than found by a walk.
struct Source {
    std::string path;
    std::string relative;
    bool named = true;
};

// The command line's files, with each directory walked (its regular files, in name order) when
// `recursive`; `take`, when given, picks the files a walk keeps. A directory without -r is a
// usage error, whose exit status is left in `exitStatus`; a name that does not exist is left
// for the conversion to report.
std::optional<std::vector<Source>> ExpandSources(const std::vector<std::string>& names,
                                                 bool recursive, const char* command,
                                                 bool (*take)(const std::string& path),
                                                 int& exitStatus);

// What became of one file.
struct Outcome {
    bool ok = false;
    bool skipped = false;                // not ours to convert: reported, not counted as a failure
    bool partial = false;                // written with lines the file lacks
    std::optional<std::int32_t> status;  // the codec's failure, where the codec failed
    // The tool's own refusal, where it refused: "incomplete", "ambiguous", "exists", "clash",
    // "not-sct" or "read-error"; empty otherwise.
    std::string reason;
    std::string messageFile;             // the file a message is about: input or output
    std::string message;                 // why it failed or was skipped
    std::string output;                  // the file written
    std::uint64_t bytes = 0;             // its size
};

struct Job {
    Source source;
    std::string output;  // empty when the command writes none
    std::string clash;   // the input that already writes this output, if any
};

struct BatchOptions {
    int jobs = 1;
    bool noClobber = false;
    std::string report;  // JSON lines, "-" for standard output, empty for none
};

// Runs `convert` for every job on up to options.jobs threads. Failures are printed as they come
// (skips as notes), one report line per job as it finishes; on a terminal a progress line, and
// a summary at the end. Returns the exit status: 0 when every job converted or was skipped.
int RunBatch(const std::vector<Job>& jobs, const BatchOptions& options,
             const std::function<Outcome(const Job&)>& convert);

// The output path for `source` in `directory`, with its extension replaced by `extension`.
std::string OutputPath(const std::string& directory, const Source& source,
                       const std::string& extension);

// Marks every job whose output an earlier job already writes.
void MarkClashes(std::vector<Job>& jobs);

// The number of hardware threads, at least 1.
int HardwareThreads();

}  // namespace Sctool
