/*
 * Settles the CMYK profile in two steps: Read takes the option and checks a named file at once,
 * while Path puts off checking the default until a caller needs it. Read has to come before the
 * first Path.
 */
#include "sctool/run/cmyk_profile.h"

#include "platform/color/engine_settings.h"
#include "sctool/cli/messages.h"

namespace Sctool {

namespace Color = Tessarine::ColorConversion;

std::optional<int> CmykProfile::Read(const Arguments& arguments) {
    const std::string value = arguments.Value("cmyk-profile").value_or("default");
    // Cleared first, so that none and a file that fails the check both leave an empty path.
    path_.clear();
    checkDefault_ = false;
    if (value == "none") return std::nullopt;
    if (value == "default") {
        path_ = Color::kDefaultCmykProfile;
        checkDefault_ = true;
        return std::nullopt;
    }
    if (value.empty()) return UsageError("--cmyk-profile takes FILE, default or none");
    std::string error;
    if (!Color::CheckCmykProfile(value, error))
        return Failure(value, "cannot be used as a CMYK profile: " + error);
    path_ = value;
    return std::nullopt;
}

const std::string& CmykProfile::Path() {
    // The flag is spent even when there is nothing to check, so a default read after the first
    // call would stay unchecked. Threads arriving together wait here until path_ is settled.
    std::call_once(checked_, [this] {
        if (!checkDefault_) return;
        std::string error;
        if (Color::CheckCmykProfile(path_, error)) return;
        Note(path_, "the default CMYK profile cannot be used (" + error +
                        "): CMYK is converted by the uncalibrated formula (--cmyk-profile FILE "
                        "names another profile)");
        path_.clear();
    });
    return path_;
}

}  // namespace Sctool
