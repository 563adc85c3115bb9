// Why a file fails the header probe, told from its header bytes, and whether its data area
// holds the lines its header promises.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace Sctool {

struct HeaderDiagnosis {
    std::int32_t status = 1;  // what the probe gives for these bytes
    std::string reason;       // the field at fault; empty when the header passes
};

// Makes the probe's checks in the probe's order. `header` holds the file's first bytes, the
// whole header or, for a shorter file, all of it.
HeaderDiagnosis DiagnoseHeader(std::span<const std::uint8_t> header);

// For a header that passed the probe: empty when the file holds every line the header
// describes, otherwise what is missing. The loader delivers such a file with made-up rows.
std::string CheckDataArea(std::span<const std::uint8_t> header, std::int64_t fileSize);

}  // namespace Sctool
