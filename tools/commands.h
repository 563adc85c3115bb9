// sctool's commands, and what they share.
#pragma once

#include <string>

#include "tools/arguments.h"
#include "tools/batch.h"

namespace Sctool {

extern const Command kInfo;
extern const Command kDecode;
extern const Command kEncode;

// A name ending in .sct or .ct, in any case: an SCT file by its name.
bool HasSctExtension(const std::string& path);

// -j, -n and --report. False, with the exit status of a usage error, on a bad value.
bool ReadBatchOptions(const Arguments& arguments, const char* command, BatchOptions& options,
                      int& exitStatus);

}  // namespace Sctool
