// The stand-in kernel's file streams: buffered, so a one-byte write costs no system call, and
// large files opened for reading are read through a map. A UTF-16 name becomes this
// platform's path, its bytes as they were (see Utf16ToUtf8).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/kernel.h"

namespace Tessarine::Platform {

class FileRedirects final : public Kernel::Codecs::Interfaces::KernelCodecsRedirects {
public:
    struct Options {
        std::size_t bufferSize = 1 << 16;
        // A regular file of at least this many bytes opened for reading only is mapped, and
        // Read copies from the map; 0 maps none. The length is taken once, at Open: bytes
        // appended later are not seen, and from a cut in a file truncated while it is read
        // on, Read delivers what the file still holds (the fault is caught, not fatal).
        std::uint64_t mapThreshold = std::uint64_t{1} << 20;
        // Files in tmpfs are read buffered unless this is set: there a map's page faults cost
        // more than the copy they save (measured with sct_bench's read cases).
        bool mapTmpfs = false;
        // Fault injection for tests: the first read that reaches this offset delivers the bytes
        // before it and fails with `failReadError`; -1 injects nothing.
        std::int64_t failReadAt = -1;
        int failReadError = EIO;
    };

    // Reads that delivered fewer bytes than asked, at the end of a file or on an error: the
    // codec takes either as zeros, so only the host can tell a complete read from one that was not.
    struct ReadShortfalls {
        std::uint64_t count = 0;
        std::int64_t firstOffset = -1;  // where the first of them began
        std::uint32_t firstAsked = 0;
        std::uint32_t firstDelivered = 0;
        int error = 0;  // errno of the first that failed, 0 while all met the end of a file
    };

    FileRedirects();
    explicit FileRedirects(Options options);
    ~FileRedirects() override;  // closes open streams
    FileRedirects(const FileRedirects&) = delete;
    FileRedirects& operator=(const FileRedirects&) = delete;

    // Modes 3 (existing) and 2 (create or truncate); access 1 (read) and 3 (read and write).
    // Unknown numbers give no stream.
    Kernel::Codecs::Interfaces::StreamHandle Open(const char16_t* pszFile, std::int32_t nMode,
                                                  std::int32_t nAccess,
                                                  std::int32_t nSharing) override;
    std::uint32_t Read(Kernel::Codecs::Interfaces::StreamHandle hStream, void* pDestination,
                       std::int32_t nCount) override;
    std::uint32_t Write(Kernel::Codecs::Interfaces::StreamHandle hStream, const void* pSource,
                        std::int32_t nCount) override;
    // Origins 0 (start), 1 (current) and 2 (end); returns -1 on failure.
    std::int64_t Seek(Kernel::Codecs::Interfaces::StreamHandle hStream, std::int64_t nOffset,
                      std::int32_t nOrigin) override;
    void Close(Kernel::Codecs::Interfaces::StreamHandle hStream) override;

    // errno of the last failed operation, 0 if none.
    int LastError() const { return lastError_; }

    // Every short read since construction or the last ClearShortfalls, on any stream.
    const ReadShortfalls& Shortfalls() const { return shortfalls_; }
    void ClearShortfalls() { shortfalls_ = {}; }

    // Whether the stream reads through a map; for tests.
    bool IsMapped(Kernel::Codecs::Interfaces::StreamHandle hStream) const;

private:
    struct Stream;
    Stream* Find(Kernel::Codecs::Interfaces::StreamHandle hStream);
    std::uint32_t ReadMapped(Stream& stream, std::uint8_t* out, std::size_t count);
    std::uint32_t ReadBuffered(Stream& stream, std::uint8_t* out, std::size_t count);
    std::uint32_t WriteBuffered(Kernel::Codecs::Interfaces::StreamHandle hStream,
                                const void* pSource, std::int32_t nCount);
    bool Flush(Stream& stream);
    void Fail(Stream& stream, int error);  // records a failed write, flush or close

    Options options_;
    std::vector<Stream*> open_;
    Stream* recent_ = nullptr;  // the last stream found, tried before the search
    int lastError_ = 0;
    ReadShortfalls shortfalls_;
    bool faultInjected_ = false;
};

}  // namespace Tessarine::Platform
