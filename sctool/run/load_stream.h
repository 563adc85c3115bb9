#pragma once

#include <cstdint>

#include "host/kernel.h"

namespace Sctool {

// The stream a load reads: the file as the probe measured it, made `length` bytes long for the
// reading chosen. Bytes past the file's measured end read as zeros, bytes past `length` are not
// there; a base read that comes up short within the measured file is a failed read, which the
// codec would take for zeros, and is recorded.
class LoadStream final : public Tessarine::Kernel::Codecs::Interfaces::KernelCodecsRedirects {
public:
    using StreamHandle = Tessarine::Kernel::Codecs::Interfaces::StreamHandle;

    LoadStream(Tessarine::Kernel::Codecs::Interfaces::KernelCodecsRedirects& base,
               std::int64_t fileLength, std::int64_t length)
        : base_(base), fileLength_(fileLength), length_(length) {}

    StreamHandle Open(const char16_t* pszFile, std::int32_t nMode, std::int32_t nAccess,
                      std::int32_t nSharing) override;
    std::uint32_t Read(StreamHandle hStream, void* pDestination, std::int32_t nCount) override;
    std::uint32_t Write(StreamHandle, const void*, std::int32_t) override { return 0; }
    std::int64_t Seek(StreamHandle hStream, std::int64_t nOffset, std::int32_t nOrigin) override;
    void Close(StreamHandle hStream) override;

    // Where the first read within the measured file came up short, or -1.
    std::int64_t firstShortfall() const { return firstShortfall_; }

private:
    Tessarine::Kernel::Codecs::Interfaces::KernelCodecsRedirects& base_;
    std::int64_t fileLength_;
    std::int64_t length_;
    StreamHandle stream_ = nullptr;
    std::int64_t position_ = 0;
    std::int64_t basePosition_ = -1;
    std::int64_t firstShortfall_ = -1;
};

}  // namespace Sctool
