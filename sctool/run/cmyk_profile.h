// The CMYK profile that CMYK previews are converted through, as --cmyk-profile chooses it:
// a file, the default profile, or none (the uncalibrated formula). Decode and info share it.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "sctool/cli/arguments.h"

namespace Sctool {

class CmykProfile {
public:
    // Reads --cmyk-profile; a file named there is checked now. The exit status when the value
    // cannot be used (a file that is no CMYK profile is a failure, not a usage error).
    std::optional<int> Read(const Arguments& arguments);
    // The profile's path, or empty for none. The default is checked on first use; when it
    // cannot be used, a note says so once and none applies.
    const std::string& Path();

private:
    std::string path_;
    bool checkDefault_ = false;
    std::once_flag checked_;
};

}  // namespace Sctool
