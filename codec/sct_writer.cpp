/*
 * Forwards each call to the Sct write functions, which share one state kept behind a pointer, out
 * of the public header.
 */
#include "codec/sct_writer.h"

#include <span>

#include "save/writer.h"

namespace Tessarine::Kernel::Codecs {

struct SctWriter::State : Sct::WriteState {};

// A failed allocation leaves the pointer null instead of throwing; the methods then return
// RESULT_NO_MEMORY.
SctWriter::SctWriter() : state_(new (std::nothrow) State()) {}

// Defaulted here, where State is complete, as unique_ptr needs to delete it.
SctWriter::~SctWriter() = default;

std::int32_t SctWriter::Open(Interfaces::KernelCodecsRedirects& redirects, const char16_t* pszFile,
                             const SctImage& image) {
    if (state_ == nullptr) return RESULT_NO_MEMORY;
    // Tested before the cast below, where a length of -1 would become a huge size_t.
    if (image.TitleLength < 0 || (image.TitleLength > 0 && image.Title == nullptr))
        return state_->status = RESULT_INVALID_PARAMETER;
    Sct::HeaderValues values;
    values.lines = image.Height;
    values.pixels = image.Width;
    values.separations = image.SeparationCount;
    values.xResolution = image.XResolution;
    values.yResolution = image.YResolution;
    values.units = image.Units;
    values.title = {image.Title, static_cast<std::size_t>(image.TitleLength)};
    return Sct::SctWriteOpen(*state_, redirects, pszFile, values);
}

std::int32_t SctWriter::WriteRow(const std::uint8_t* pixels) {
    if (state_ == nullptr) return RESULT_NO_MEMORY;
    return Sct::SctWriteRow(*state_, pixels);
}

std::int32_t SctWriter::Close() {
    if (state_ == nullptr) return RESULT_NO_MEMORY;
    return Sct::SctWriteClose(*state_);
}

}  // namespace Tessarine::Kernel::Codecs
