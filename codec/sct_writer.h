// A writer of the SCT files the toolkit's saver cannot make: grey, RGB or CMYK, with a title and
// the physical size of a resolution, streamed row by row through the host's streams. Codec and
// its entry points are unchanged; any host may use this beside them.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/status.h"
#include "host/export.h"
#include "host/kernel.h"

namespace Tessarine::Kernel::Codecs {

// What the file says of its image, beyond the samples.
struct SctImage {
    std::int32_t Width = 0;   // pixels per line, 0 or more
    std::int32_t Height = 0;  // lines, 0 or more
    // 1: grey levels; 3: red, green, blue; 4: cyan, magenta, yellow, black ink amounts (0 is
    // no ink), stored as the format keeps them, 255 minus the amount.
    std::uint8_t SeparationCount = 3;
    // Pixels per inch. Both 0: the saver's fixed physical size texts, in millimetres.
    double XResolution = 0.0;
    double YResolution = 0.0;
    // The unit the physical size is written in: 1 inches, 0 millimetres.
    std::uint8_t Units = 1;
    // 8-bit text, at most 80 bytes, NUL-padded in the file.
    const std::uint8_t* Title = nullptr;
    std::int32_t TitleLength = 0;
};

// Open, then Height calls of WriteRow, then Close. Each returns RESULT_OK or a failure status:
// RESULT_INVALID_PARAMETER for a description the format cannot hold (or calls out of turn),
// RESULT_CREATE_FAILED when the host's Open gives no stream, RESULT_NO_MEMORY, and
// RESULT_WRITE_FAILED when the stream stores fewer bytes than given. After a failure the
// writer stays failed; the file, if created, is incomplete. Like the saver, it writes no pad
// bytes whatever the width.
class TESSARINE_SCT_API SctWriter {
public:
    SctWriter();
    ~SctWriter();  // closes a stream still open
    SctWriter(const SctWriter&) = delete;
    SctWriter& operator=(const SctWriter&) = delete;

    // Creates pszFile through `redirects` (open mode 2, access 3, sharing 2, as the saver
    // does) and writes the header.
    std::int32_t Open(Interfaces::KernelCodecsRedirects& redirects, const char16_t* pszFile,
                      const SctImage& image);
    // One row from the top: Width pixels of SeparationCount bytes each, in the order above.
    std::int32_t WriteRow(const std::uint8_t* pixels);
    // Closes the stream; a failure if fewer than Height rows were written.
    std::int32_t Close();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace Tessarine::Kernel::Codecs
