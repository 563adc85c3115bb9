// The stand-in kernel's file streams: buffered, so a one-byte write costs no system call.
// A UTF-16 name becomes this platform's UTF-8 path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/kernel.h"

namespace Tessarine::Platform {

class FileRedirects final : public Kernel::Codecs::Interfaces::KernelCodecsRedirects {
public:
    struct Options {
        // Create writes a temporary file beside the target; Commit renames it into place,
        // Discard (or destruction) removes it, so a failed save never touches the target.
        bool replaceOnCommit = false;
        std::size_t bufferSize = 1 << 16;
    };

    FileRedirects();
    explicit FileRedirects(Options options);
    ~FileRedirects() override;  // closes open streams, discards uncommitted temporaries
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

    // With replaceOnCommit: renames every closed temporary over its target. False (and the
    // temporaries removed) if a stream is still open, a write failed, or a rename failed.
    bool Commit();
    void Discard();

    // errno of the last failed operation, 0 if none.
    int LastError() const { return lastError_; }

private:
    struct Stream;
    struct Pending {
        std::string temporary;
        std::string target;
        bool failed = false;
    };
    bool Flush(Stream& stream);
    void Fail(Stream& stream, int error);  // records a failed write, flush or close

    Options options_;
    std::vector<Stream*> open_;
    std::vector<Pending> pending_;
    int lastError_ = 0;
};

}  // namespace Tessarine::Platform
