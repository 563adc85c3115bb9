// The header goes out field by field, mostly one byte per write (the host's stream buffers
// them); each line goes out in one write.
#include "save/saver.h"

#include <cstdint>
#include <cstring>
#include <exception>

#include "host/status.h"
#include "host/text_conversion.h"
#include "kernels/line_kernels.h"
#include "sct/layout.h"
#include "sct/number_text.h"
#include "sct/stream_io.h"

namespace Tessarine::Kernel::Codecs::Sct {
namespace {

using namespace Interfaces;

// Everything a save holds, released on every exit, an error raised by a host operation
// included: the stream is closed first, then SaveFileClean runs with the four values as
// SaveFileInit left them, then the separation buffers are freed: first, second, third after a
// success, the most recent first after a failure.
class SaveHoldings {
public:
    explicit SaveHoldings(const SAVEDISPATCH& request)
        : request_(request), flags_(request.uFlags) {}
    SaveHoldings(const SaveHoldings&) = delete;
    SaveHoldings& operator=(const SaveHoldings&) = delete;
    ~SaveHoldings() noexcept(false) {
        CloseThenRelease(*request_.pRedirects, stream, uncaught_,
                         [this](ReleaseSteps& steps) { ReleaseAfterClose(steps); });
    }

    std::int32_t Init() {
        return request_.SaveFileInit(request_.pBitmap, substitute_, request_.nBits, flags_,
                                     rowBuffer_, 1, request_.pfnCallback, request_.pUserData,
                                     saveFile_);
    }
    std::uint8_t* RowBuffer() const { return rowBuffer_; }

    StreamHandle stream = nullptr;
    Buffer byteBuffers[3];  // the pixels' first, second and third bytes
    bool succeeded = false;

private:
    void ReleaseAfterClose(ReleaseSteps& steps) {
        steps([this] {
            request_.SaveFileClean(request_.pBitmap, substitute_, flags_, rowBuffer_, saveFile_);
        });
        if (succeeded) {
            for (Buffer& buffer : byteBuffers) buffer.reset();
        } else {
            for (int b = 2; b >= 0; --b) byteBuffers[b].reset();
        }
    }

    const SAVEDISPATCH& request_;
    BitmapHandle* substitute_ = nullptr;
    std::uint32_t flags_;
    std::uint8_t* rowBuffer_ = nullptr;
    SAVEFILESTRUCT* saveFile_ = nullptr;
    const int uncaught_ = std::uncaught_exceptions();
};

// What the saver can serve: the bitmap's rows must hold the 3 x Width bytes of an output line,
// and a line of any pixels needs the host's row buffer. Tested after the depth.
bool Servable(const BitmapHandle& bitmap, const std::uint8_t* rowBuffer) {
    if (bitmap.Width < 0 || bitmap.Height < 0) return false;
    const std::uint64_t lineBytes = 3 * static_cast<std::uint64_t>(bitmap.Width);
    if (bitmap.BytesPerLine < lineBytes) return false;
    return rowBuffer != nullptr || bitmap.Width == 0;
}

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

// Bytes 0 to 2047. False when the title's scratch buffer cannot be taken; a write that comes up
// short shows in the writer.
bool WriteHeader(HeaderWriter& header, const char16_t* fileName, const BitmapHandle& bitmap) {
    header.SeekTo(kTitle.offset);
    std::uint8_t title[kTitle.length];
    if (!MakeTitle(fileName, title)) return false;
    header.Bytes(title, kTitle.length);
    header.SeekTo(kSignature.offset);
    header.EachByte(kSignatureText, sizeof kSignatureText);
    // One run of zeros up to the mask's second byte: Units and the mask's first byte stay 0.
    header.Zeros(kSeparationMask.end() - kSignature.end());
    header.SeekTo(kSeparationCount.offset);
    header.Bytes(&kSavedSeparationCount, 1);
    header.SeekTo(kSeparationMaskBits);
    header.Bytes(&kSavedSeparationMask, 1);
    header.SeekTo(kHeightUnits.offset);
    header.EachByte(kSavedHeightUnits, kHeightUnits.length);
    header.EachByte(kSavedWidthUnits, kWidthUnits.length);
    header.SignedCount(kLineCount, bitmap.Height);
    header.SignedCount(kPixelsPerLine, bitmap.Width);
    header.SeekTo(kParameterReserved.offset);
    header.Zeros(kParameterReserved.length);
    return true;
}

std::int32_t TakeSeparationBuffers(Buffer (&buffers)[3], std::int32_t width) {
    for (Buffer& buffer : buffers)
        if (!(buffer = AllocateZeroed(2 * static_cast<std::uint64_t>(width))))
            return RESULT_NO_MEMORY;
    return RESULT_OK;
}

// Every row, in the file's order, split by byte and written as the line's three runs: the
// pixels' third bytes, then the second, then the first.
std::int32_t WriteLines(KernelCodecsRedirects& io, StreamHandle fd, const BitmapHandle& bitmap,
                        std::uint8_t* line, Buffer (&bytes)[3]) {
    io.Seek(fd, kDataOffset, SeekOrigin::Begin);
    const auto width = static_cast<std::uint64_t>(bitmap.Width);
    const std::int32_t height = bitmap.Height;
    const bool topDown = bitmap.ViewPerspective == 1;
    for (std::int32_t i = 0; i < height; ++i) {
        const std::int32_t row = topDown ? i : height - 1 - i;
        KernelMethods::T_GetBitmapRow(&bitmap, line, row, bitmap.BytesPerLine);
        if (width > 0) {
            LineKernels::Deinterleave3(line, bytes[0].get(), bytes[1].get(), bytes[2].get(), width);
            std::memcpy(line, bytes[2].get(), width);
            std::memcpy(line + width, bytes[1].get(), width);
            std::memcpy(line + 2 * width, bytes[0].get(), width);
        }
        if (!WriteRun(io, fd, line, 3 * width)) return RESULT_WRITE_FAILED;
    }
    return RESULT_OK;
}

}  // namespace

std::int32_t SctSave(const SAVEDISPATCH& request) {
    if (request.pszFile == nullptr || request.pRedirects == nullptr || request.pBitmap == nullptr ||
        request.SaveFileInit == nullptr || request.SaveFileClean == nullptr)
        return RESULT_INVALID_PARAMETER;
    KernelCodecsRedirects& io = *request.pRedirects;
    const BitmapHandle& bitmap = *request.pBitmap;

    SaveHoldings save(request);
    if (const std::int32_t status = save.Init(); status < 1) return status;
    if (bitmap.BitsPerPixel != 24) return RESULT_BAD_BITS_PER_PIXEL;
    if (!Servable(bitmap, save.RowBuffer())) return RESULT_INVALID_PARAMETER;

    save.stream = io.Open(request.pszFile, OpenMode::CreateOrTruncate, OpenAccess::ReadWrite,
                          OpenSharing::ShareWrite);
    if (save.stream == nullptr) return RESULT_CREATE_FAILED;
    HeaderWriter header(io, save.stream);
    if (!WriteHeader(header, request.pszFile, bitmap)) return RESULT_NO_MEMORY;
    if (!header.ok()) return RESULT_WRITE_FAILED;
    if (const std::int32_t status = TakeSeparationBuffers(save.byteBuffers, bitmap.Width);
        status != RESULT_OK)
        return status;
    if (const std::int32_t status =
            WriteLines(io, save.stream, bitmap, save.RowBuffer(), save.byteBuffers);
        status != RESULT_OK)
        return status;
    save.succeeded = true;
    return RESULT_OK;
}

}  // namespace Tessarine::Kernel::Codecs::Sct
