// How a decode reads a probed file, or why it refuses to: shared by sctool decode and by every
// host that decodes from bytes, so that all refuse the same files in sctool's words and read
// the others alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sctool/run/probe_file.h"

namespace Sctool {

struct ReadPlan {
    // A refusal: sctool's reason word ("bad-header", "empty", "ambiguous", "incomplete") and
    // message; null when the file is read.
    const char* refusal = nullptr;
    std::string message;
    // The reading: the length of the stream the codec gets (stray bytes left out, missing ones
    // read as zeros), the warnings the output earns, and whether the host will refuse the
    // bitmap, which the probe's sizes tell.
    std::int64_t streamLength = 0;
    std::string missing;
    std::string stray;
    bool hostRefuses = false;
};

// For a file whose probe passed. `layout` is 0 (unpadded) or 1 (padded) when one was chosen.
ReadPlan PlanReading(const ProbedFile& probed, bool partial, std::optional<std::int32_t> layout);

// The failure of a load the host ended by refusing the bitmap, before the status label.
std::string HostRefusal(const ProbedFile& probed);

}  // namespace Sctool
