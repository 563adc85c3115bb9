// The header goes out field by field, mostly one byte per write (the host's stream buffers
// them); each line goes out in one write.
#include "save/saver.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "host/status.h"
#include "host/text_conversion.h"
#include "kernels/line_kernels.h"
#include "sct/layout.h"
#include "sct/number_text.h"
#include "sct/stream_io.h"

namespace Tessarine::Kernel::Codecs::Sct {
namespace {

using namespace Interfaces;

// The host's save preparation: SaveFileClean runs once, on every exit, with the four values
// as SaveFileInit left them.
class SavePreparation {
public:
    SavePreparation(const SAVEDISPATCH& request) : request_(request), flags_(request.uFlags) {}
    SavePreparation(const SavePreparation&) = delete;
    SavePreparation& operator=(const SavePreparation&) = delete;
    ~SavePreparation() noexcept(false) {
        request_.SaveFileClean(request_.pBitmap, substitute_, flags_, rowBuffer_, saveFile_);
    }

    std::int32_t Init() {
        return request_.SaveFileInit(request_.pBitmap, substitute_, request_.nBits, flags_,
                                     rowBuffer_, 1, request_.pfnCallback, request_.pUserData,
                                     saveFile_);
    }
    std::uint8_t* RowBuffer() const { return rowBuffer_; }

private:
    const SAVEDISPATCH& request_;
    BitmapHandle* substitute_ = nullptr;
    std::uint32_t flags_;
    std::uint8_t* rowBuffer_ = nullptr;
    SAVEFILESTRUCT* saveFile_ = nullptr;
};

// Header writes, stopping at the first one the stream does not take whole.
class HeaderWriter {
public:
    HeaderWriter(KernelCodecsRedirects& io, StreamHandle fd) : io_(io), fd_(fd) {}

    void SeekTo(std::int64_t offset) {
        if (ok_) io_.Seek(fd_, offset, SeekOrigin::Begin);
    }
    void Bytes(const void* data, std::int32_t count) {
        if (ok_) ok_ = io_.Write(fd_, data, count) >= static_cast<std::uint32_t>(count);
    }
    // One write per byte.
    void EachByte(const char* text, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) Bytes(text + i, 1);
    }
    void Zeros(std::int64_t count) {
        const std::uint8_t zero = 0;
        for (std::int64_t i = 0; i < count; ++i) Bytes(&zero, 1);
    }
    void SignedCount(Field field, std::int32_t value) {
        SeekTo(field.offset);
        EachByte(&kPlusSign, 1);
        const CountText count = FormatCountText(value);
        EachByte(count.data(), count.size());
    }
    bool ok() const { return ok_; }

private:
    KernelCodecsRedirects& io_;
    StreamHandle fd_;
    bool ok_ = true;
};

// The title field: the file name in the system's 8-bit text, NUL-padded, or 80 spaces when
// it does not fit. False when the scratch buffer cannot be taken.
bool MakeTitle(const char16_t* fileName, std::uint8_t (&title)[kTitle.length]) {
    Buffer scratch = AllocateZeroed(kTitle.length);
    if (!scratch) return false;
    char* const text = reinterpret_cast<char*>(scratch.get());
    if (Text::WideToDefaultCodePage(fileName, text, kTitle.length) == 0)
        std::memset(text, ' ', kTitle.length);
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(text, 0, kTitle.length));
    const std::size_t used = end != nullptr ? static_cast<std::size_t>(end - scratch.get())
                                            : static_cast<std::size_t>(kTitle.length);
    std::memset(title, 0, sizeof title);
    std::memcpy(title, scratch.get(), used);
    return true;
}

}  // namespace

std::int32_t SctSave(const SAVEDISPATCH& request) {
    auto& io = *request.pRedirects;
    const BitmapHandle& bitmap = *request.pBitmap;

    // Declared in reverse order of release: close, then SaveFileClean, then own buffers.
    Buffer byteBuffers[3];  // the pixels' first, second and third bytes
    SavePreparation preparation(request);
    if (const std::int32_t status = preparation.Init(); status < 1) return status;
    if (bitmap.BitsPerPixel != 24) return RESULT_BAD_BITS_PER_PIXEL;
    if (bitmap.Width < 0 || bitmap.Height < 0) return RESULT_INVALID_PARAMETER;
    const std::int32_t width = bitmap.Width;
    const std::int32_t height = bitmap.Height;

    ScopedStream stream(io, io.Open(request.pszFile, OpenMode::CreateOrTruncate,
                                    OpenAccess::ReadWrite, OpenSharing::ShareWrite));
    if (!stream) return RESULT_CREATE_FAILED;
    const auto fd = stream.get();

    HeaderWriter header(io, fd);
    header.SeekTo(kTitle.offset);
    std::uint8_t title[kTitle.length];
    if (!MakeTitle(request.pszFile, title)) return RESULT_NO_MEMORY;
    header.Bytes(title, kTitle.length);
    header.EachByte(kSignatureText, sizeof kSignatureText);
    // One run of zeros up to the mask's second byte: Units and the mask's first byte stay 0.
    header.Zeros(kSeparationMask.end() - kSignature.end());
    const std::uint8_t separationCount = 3;
    const std::uint8_t separationMask = 7;
    header.SeekTo(kSeparationCount.offset);
    header.Bytes(&separationCount, 1);
    header.SeekTo(kSeparationMask.offset + 1);
    header.Bytes(&separationMask, 1);
    header.SeekTo(kHeightUnits.offset);
    header.EachByte(kSavedHeightUnits, kHeightUnits.length);
    header.EachByte(kSavedWidthUnits, kWidthUnits.length);
    header.SignedCount(kLineCount, height);
    header.SignedCount(kPixelsPerLine, width);
    header.SeekTo(kParameterReserved.offset);
    header.Zeros(kParameterReserved.length);
    if (!header.ok()) return RESULT_WRITE_FAILED;

    const auto runLength = static_cast<std::uint64_t>(width);
    for (Buffer& buffer : byteBuffers)
        if (!(buffer = AllocateZeroed(2 * runLength))) return RESULT_NO_MEMORY;

    io.Seek(fd, kDataOffset, SeekOrigin::Begin);
    std::uint8_t* const line = preparation.RowBuffer();
    const bool topDown = bitmap.ViewPerspective == 1;
    for (std::int32_t i = 0; i < height; ++i) {
        const std::int32_t row = topDown ? i : height - 1 - i;
        KernelMethods::T_GetBitmapRow(&bitmap, line, row, bitmap.BytesPerLine);
        LineKernels::Deinterleave3(line, byteBuffers[0].get(), byteBuffers[1].get(),
                                   byteBuffers[2].get(), runLength);
        // The line's runs are the pixels' third bytes, then the second, then the first.
        std::memcpy(line, byteBuffers[2].get(), runLength);
        std::memcpy(line + runLength, byteBuffers[1].get(), runLength);
        std::memcpy(line + 2 * runLength, byteBuffers[0].get(), runLength);
        if (!WriteRun(io, fd, line, 3 * runLength)) return RESULT_WRITE_FAILED;
    }
    return RESULT_OK;
}

}  // namespace Tessarine::Kernel::Codecs::Sct
