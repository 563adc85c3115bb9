// sctool's commands, and what they share.
#pragma once

#include <cstdint>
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

// `outcome` as a failure: the file at fault and why.
Outcome Failed(Outcome outcome, const std::string& file, const std::string& message);

// --max-memory, or 1G when not given. False, with the exit status of a usage error, on a bad
// value.
bool ReadMaxMemory(const Arguments& arguments, const char* command, std::uint64_t& maxMemory,
                   int& exitStatus);

}  // namespace Sctool
