/*
 * Turns status numbers into text in two ways. The constant's name comes from ResultName, whose
 * null for an unknown number leads to the same "status N" fallback in both functions that use it.
 * The reason is chosen by operation first and status second, because one status has different
 * causes: RESULT_READ_FAILED is a header cut short for a probe, but can be a bad separation count
 * for a load.
 */
#include "sctool/cli/status_text.h"

#include "codec/status.h"

namespace Sctool {

using namespace Tessarine::Kernel::Codecs;

std::string StatusName(std::int32_t status) {
    const char* name = ResultName(status);
    // The null test has to come first, since a std::string cannot be built from a null pointer.
    return name != nullptr ? std::string(name) : "status " + std::to_string(status);
}

std::string StatusLabel(std::int32_t status) {
    const char* name = ResultName(status);
    if (name == nullptr) return "status " + std::to_string(status);
    return std::string(name) + " (" + std::to_string(status) + ")";
}

// Returns string literals, so the caller frees nothing. The defaults take in RESULT_OK too: call
// it for failures only.
const char* StatusReason(Operation operation, std::int32_t status) {
    switch (operation) {
    case Operation::Probe:
        switch (status) {
        case RESULT_BAD_FORMAT: return "not an SCT file";
        case RESULT_READ_FAILED: return "the SCT header is cut short";
        default: return "the header probe failed";
        }
    case Operation::Load:
        switch (status) {
        case RESULT_OPEN_FAILED: return "the loader cannot open the file";
        case RESULT_READ_FAILED:
            return "the loader cannot read the header, or its separation count or mask is invalid";
        case RESULT_BAD_FORMAT:
            return "the loader does not support the separation count or a pixel count";
        case RESULT_NO_MEMORY: return "out of memory for the loader's line buffers";
        default: return "the colour engine or the host's bitmap set-up failed";
        }
    case Operation::Save:
        switch (status) {
        case RESULT_CREATE_FAILED: return "the saver cannot create the file";
        case RESULT_WRITE_FAILED: return "writing the file failed";
        case RESULT_NO_MEMORY: return "out of memory for the saver's buffers";
        case RESULT_BAD_BITS_PER_PIXEL: return "the bitmap does not have 24 bits per pixel";
        case RESULT_INVALID_PARAMETER: return "the bitmap has a negative side";
        default: return "the host's save preparation failed";
        }
    }
    // Reached only by an operation outside the enumerators, as every case above returns.
    return "unknown failure";
}

}  // namespace Sctool
