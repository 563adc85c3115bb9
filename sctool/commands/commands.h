// sctool's commands, and what they share.
#pragma once

#include <optional>
#include <string>

#include "sctool/cli/arguments.h"
#include "sctool/run/batch.h"
#include "sctool/run/output_file.h"

namespace Sctool {

extern const Command kInfo;
extern const Command kDecode;
extern const Command kEncode;

// The extension of a file name, in lower case and without its dot; empty for none.
std::string LowerExtension(const std::string& path);
// A name ending in .sct or .ct, in any case: an SCT file by its name.
bool HasSctExtension(const std::string& path);

// Opens `out` for writing. For a `batch`, the directories it is in are made first, and an
// existing device or FIFO is refused rather than waited on.
bool OpenOutput(OutputFile& output, const std::string& out, bool batch, std::string& error);

// Whether `path` is an existing regular file (through links) that probes as SCT.
bool ProbesAsSct(const std::string& path);

// -r, -j and --report without -o DIR: the usage error's exit status.
std::optional<int> RefuseBatchOptionsAlone(const Arguments& arguments, const char* command);

// For one conversion with -n, as cp -n: true, with a note, when `out` exists (a dangling link
// too).
bool SkipsExisting(const Arguments& arguments, const std::string& out);

// The directory a batch writes into, made when missing. False, with the failure printed, when
// it cannot be made or is on a read-only file system: every output would fail alike.
bool PrepareOutputDirectory(const std::string& directory);

// `outcome` as a failure: the file at fault and why.
Outcome Failed(Outcome outcome, const std::string& file, const std::string& message);

// -j, -n, -v and --report. False, with the exit status of a usage error, on a bad value.
bool ReadBatchOptions(const Arguments& arguments, const char* command, BatchOptions& options,
                      int& exitStatus);

}  // namespace Sctool
