// The host stream the saver writes an SCT file through, onto an output that need not seek (a
// pipe serves as well as a file): the header is gathered in memory, where the saver seeks about
// in it, and the lines follow one after another behind it.
#pragma once

#include <cstdint>
#include <memory>

#include "host/kernel.h"
#include "sct/layout.h"

namespace Sctool {

class SctOutputStream final : public Tessarine::Kernel::Codecs::Interfaces::KernelCodecsRedirects {
public:
    using StreamHandle = Tessarine::Kernel::Codecs::Interfaces::StreamHandle;

    // Writes to `fd`, which stays the caller's. Once `stop` is true nothing more is stored.
    SctOutputStream(int fd, const bool& stop);

    // Opens the one stream, whatever the name; a second open gives none.
    StreamHandle Open(const char16_t* pszFile, std::int32_t nMode, std::int32_t nAccess,
                      std::int32_t nSharing) override;
    std::uint32_t Read(StreamHandle hStream, void* pDestination, std::int32_t nCount) override;
    // Stores bytes in the header, or at the end of what the data area holds so far; any other
    // place is refused (0 bytes stored).
    std::uint32_t Write(StreamHandle hStream, const void* pSource, std::int32_t nCount) override;
    std::int64_t Seek(StreamHandle hStream, std::int64_t nOffset, std::int32_t nOrigin) override;
    // Writes out what is gathered.
    void Close(StreamHandle hStream) override;

    // errno of a failed write, or 0.
    int error() const { return error_; }

private:
    bool Flush();
    bool Put(const std::uint8_t* bytes, std::size_t count);
    bool WriteAll(const std::uint8_t* bytes, std::size_t count);

    int fd_;
    const bool& stop_;
    bool open_ = false;
    bool opened_ = false;
    std::int64_t position_ = 0;
    std::uint8_t header_[Tessarine::Kernel::Codecs::Sct::kHeaderSize] = {};
    bool headerWritten_ = false;
    std::int64_t end_ = Tessarine::Kernel::Codecs::Sct::kHeaderSize;  // of the data area so far
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t buffered_ = 0;
    int error_ = 0;
};

}  // namespace Sctool
