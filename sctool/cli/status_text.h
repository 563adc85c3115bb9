// Statuses of the codec's entry points as sctool prints them: the constant's name with its
// value, and a short reason naming the operation at fault.
#pragma once

#include <cstdint>
#include <string>

namespace Sctool {

// "RESULT_BAD_FORMAT", or "status 5" for a value that is not one of the codec's.
std::string StatusName(std::int32_t status);
// "RESULT_BAD_FORMAT (-9)", or "status 5".
std::string StatusLabel(std::int32_t status);

enum class Operation { Probe, Load, Save };

// What a failure status of that request means, in a few words.
const char* StatusReason(Operation operation, std::int32_t status);

}  // namespace Sctool
