// sctool's commands, and what they share.
#pragma once

#include <string>

#include "tools/arguments.h"
#include "tools/batch.h"
#include "tools/output_file.h"

namespace Sctool {

extern const Command kInfo;
extern const Command kDecode;
extern const Command kEncode;

// The extension of a file name, in lower case and without its dot; empty for none.
std::string LowerExtension(const std::string& path);
// A name ending in .sct or .ct, in any case: an SCT file by its name.
bool HasSctExtension(const std::string& path);

// Opens `out` for writing, with the directories it is in made first when `makeDirectories`.
bool OpenOutput(OutputFile& output, const std::string& out, bool makeDirectories,
                std::string& error);

// `outcome` as a failure: the file at fault and why.
Outcome Failed(Outcome outcome, const std::string& file, const std::string& message);

// -j, -n, -v and --report. False, with the exit status of a usage error, on a bad value.
bool ReadBatchOptions(const Arguments& arguments, const char* command, BatchOptions& options,
                      int& exitStatus);

}  // namespace Sctool
