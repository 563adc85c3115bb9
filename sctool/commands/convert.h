// What decode and encode share: a conversion of one file in three steps (probe the input, plan
// what is written and open it, run the codec), and the one driver that runs it for a file given
// alone and for each file of a batch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sctool/cli/arguments.h"
#include "sctool/cli/messages.h"
#include "sctool/run/batch.h"

namespace Sctool {

// The options of the commands that convert many files at once.
inline constexpr Option kBatchOptions[] = {
    {"output", 'o', "DIR", "convert every IN into DIR, under its name with the new extension"},
    {"recursive", 'r', nullptr, "with -o: walk the directories given, keeping their layout"},
    {"dereference", 'L', nullptr, "with -r: follow symbolic links (a walk passes over them)"},
    {"jobs", 'j', "N", "with -o: N conversions at once (default: the number of cores)"},
    {"no-clobber", 'n', nullptr, "skip an output that already exists, as cp -n"},
    {"verbose", 'v', nullptr, "a note for each output -n skips"},
    {"report", 0, "FILE", "with -o: one JSON object per input as it finishes"},
};

// Where a conversion writes.
struct Target {
    std::string path;
    // One of a batch: the directories its output goes to are made, and the batch shows the
    // progress rather than the conversion.
    bool batch = false;
};

// One file's conversion. Each of the first two steps may end it with its outcome.
class Conversion {
public:
    virtual ~Conversion() = default;
    // Opens the input and reads what the plan needs of it.
    virtual std::optional<Outcome> Probe() = 0;
    // Decides what is written, refusing what cannot be, and opens the output and its writer.
    virtual std::optional<Outcome> Plan() = 0;
    // Runs the codec, and commits the output when every row went through.
    virtual Outcome Run() = 0;
};

Outcome Convert(Conversion& conversion);

// The progress line of a conversion given alone, by the rows done; none for one of a batch.
class RowProgress {
public:
    RowProgress(const Target& target, const std::string& name, std::uint64_t rows);
    void Done(std::uint64_t rows) {
        if (progress_ != nullptr)
            progress_->Update([&] { return "sctool: " + name_ + ": " + Percent(rows, rows_); });
    }
    // Clears the line, before any message.
    void End() { progress_.reset(); }

private:
    std::unique_ptr<Progress> progress_;
    std::string name_;
    std::uint64_t rows_;
};

// A command that converts IN to OUT, or every IN into -o DIR.
struct ConversionCommand {
    const char* name = "";   // "decode"
    const char* files = "";  // "IN.sct OUT": what a conversion given alone takes
    // The checks of a conversion given alone, and of a batch, before anything runs: a usage
    // error's exit status, or none.
    std::function<std::optional<int>(const std::string& in, const std::string& out)> checkOne;
    std::function<std::optional<int>()> checkBatch;
    // The files a walk keeps, or null for all; a file the command will skip whatever -n finds
    // (as MarkClashes takes it), or null.
    bool (*take)(const std::string& path) = nullptr;
    bool (*skips)(const Source& source) = nullptr;
    std::function<std::string()> outputExtension;  // ".png", once checkBatch has passed
    // What a batch sets up once its options are read (the -j it runs with), or null.
    std::function<void(const BatchOptions& batch)> startBatch;
    std::function<std::unique_ptr<Conversion>(const Source& source, const Target& target)> make;
};

// Runs the command on the files of `arguments`: the exit status.
int RunConversions(const Arguments& arguments, const ConversionCommand& command);

}  // namespace Sctool
