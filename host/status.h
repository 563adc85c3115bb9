// Status codes of the host contract: what codec entry points, kernel functions and the colour
// engine return. 1 is success; every other value is a failure. A status a codec takes over from
// the host or the colour engine passes through unchanged.
#pragma once

#include <cstdint>

namespace Tessarine::Kernel::Codecs {

inline constexpr std::int32_t RESULT_OK = 1;
inline constexpr std::int32_t RESULT_NO_MEMORY = -1;
inline constexpr std::int32_t RESULT_WRITE_FAILED = -5;
inline constexpr std::int32_t RESULT_READ_FAILED = -7;
inline constexpr std::int32_t RESULT_BAD_FORMAT = -9;
inline constexpr std::int32_t RESULT_OPEN_FAILED = -10;
inline constexpr std::int32_t RESULT_INVALID_PARAMETER = -13;
inline constexpr std::int32_t RESULT_CREATE_FAILED = -14;
inline constexpr std::int32_t RESULT_BAD_BITS_PER_PIXEL = -16;

// The constant's name, or null for a value that is not one of ours.
constexpr const char* ResultName(std::int32_t status) {
    switch (status) {
    case RESULT_OK: return "RESULT_OK";
    case RESULT_NO_MEMORY: return "RESULT_NO_MEMORY";
    case RESULT_WRITE_FAILED: return "RESULT_WRITE_FAILED";
    case RESULT_READ_FAILED: return "RESULT_READ_FAILED";
    case RESULT_BAD_FORMAT: return "RESULT_BAD_FORMAT";
    case RESULT_OPEN_FAILED: return "RESULT_OPEN_FAILED";
    case RESULT_INVALID_PARAMETER: return "RESULT_INVALID_PARAMETER";
    case RESULT_CREATE_FAILED: return "RESULT_CREATE_FAILED";
    case RESULT_BAD_BITS_PER_PIXEL: return "RESULT_BAD_BITS_PER_PIXEL";
    default: return nullptr;
    }
}

}  // namespace Tessarine::Kernel::Codecs
