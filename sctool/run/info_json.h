// What info reports of one probed file, and its JSON line: shared by sctool info and by any
// host that lists a file from its bytes, so that both give the same keys and messages.
#pragma once

#include <cstdint>
#include <string>

#include "sctool/run/probe_file.h"

namespace Sctool {

// What became of one file: probed, or why not.
struct Listing {
    ProbedFile probed;
    bool skipped = false;
    std::string error;    // the reason it failed or was skipped
    std::string problem;  // for a file listed: what an audit refuses of its header or reads
};

// The listing of a probe: why it failed, or what the audit refuses of its header.
Listing ListProbed(ProbedFile probed);

// The JSON object of `listing`, without a newline; `name` is the file's, bytes as given. A CMYK
// file also names its inks' polarity and `cmykProfile`, the profile a decode converts through
// ("none" for the uncalibrated formula).
std::string InfoJson(const std::string& name, const Listing& listing,
                     const std::string& cmykProfile = "none");

const char* UnitsName(std::uint8_t units);
// The resolution the header states, rounded to at most 3 decimals.
double RoundedDpi(double value);

}  // namespace Sctool
