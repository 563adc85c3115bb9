// How the stand-in engine turns a four-separation line into the 32-bit row, as its host chooses:
// the uncalibrated formula, the ink amounts themselves, or a conversion through an ICC profile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/export.h"

namespace Tessarine::ColorConversion {

enum class CmykOutput : std::uint8_t {
    // Blue, green, red and 255 by the formula of ink_conversion.h: fast, no profile.
    Uncalibrated,
    // Each pixel's four ink amounts unchanged (yellow, magenta, cyan, black), for a host that
    // keeps the separations.
    Inks,
    // Blue, green, red and 255 in sRGB, through a CMYK profile: perceptual intent with
    // black-point compensation.
    Managed,
};

struct EngineSettings {
    CmykOutput output = CmykOutput::Uncalibrated;
    std::string profile;  // with Managed: the CMYK profile's path
};

// The settings of every engine that ClrInit starts on the calling thread from now on; each
// thread starts with the defaults. ClrInit fails (RESULT_OPEN_FAILED) when a Managed profile
// cannot be used.
TESSARINE_COLOR_API void SetEngineSettings(const EngineSettings& settings);
TESSARINE_COLOR_API EngineSettings GetEngineSettings();

// Whether `path` holds a CMYK profile the engine can convert from; the reason when not. The
// transform it makes is kept for the engines that use it later.
TESSARINE_COLOR_API bool CheckCmykProfile(const std::string& path, std::string& error);

// LittleCMS's sRGB profile as an ICC file's bytes: the tag of an image converted to sRGB. Empty
// when it cannot be made.
TESSARINE_COLOR_API std::vector<std::uint8_t> SrgbProfileBytes();

// The CMYK profile Debian installs with Ghostscript (package libgs-common).
inline constexpr const char* kDefaultCmykProfile =
    "/usr/share/color/icc/ghostscript/default_cmyk.icc";

}  // namespace Tessarine::ColorConversion
