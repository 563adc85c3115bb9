// The stand-in kernel's memory streams, for tests, fuzzing and benchmarks: named files held
// in memory, read from a byte buffer and written to a growable one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/kernel.h"

namespace Tessarine::Platform {

class MemoryRedirects final : public Kernel::Codecs::Interfaces::KernelCodecsRedirects {
public:
    MemoryRedirects() = default;
    ~MemoryRedirects() override;  // frees streams left open
    MemoryRedirects(const MemoryRedirects&) = delete;
    MemoryRedirects& operator=(const MemoryRedirects&) = delete;

    // A file that Open can find by name; SetFileView does not copy, the bytes must outlive
    // every stream on them. Creating a file of that name replaces the view with owned bytes.
    void SetFile(std::u16string_view name, std::vector<std::uint8_t> bytes);
    void SetFileView(std::u16string_view name, std::span<const std::uint8_t> bytes);
    // The bytes of a named file, or null if there is none (or it is a view: FileBytes
    // serves both).
    const std::vector<std::uint8_t>* File(std::u16string_view name) const;
    std::span<const std::uint8_t> FileBytes(std::u16string_view name) const;
    bool HasFile(std::u16string_view name) const;

    // A stream over bytes the host holds, as for an information request; not copied.
    Kernel::Codecs::Interfaces::StreamHandle OpenView(std::span<const std::uint8_t> bytes);

    // Mode 3 opens an existing file (no stream if there is none), mode 2 creates or truncates.
    Kernel::Codecs::Interfaces::StreamHandle Open(const char16_t* pszFile, std::int32_t nMode,
                                                  std::int32_t nAccess,
                                                  std::int32_t nSharing) override;
    std::uint32_t Read(Kernel::Codecs::Interfaces::StreamHandle hStream, void* pDestination,
                       std::int32_t nCount) override;
    // Writes past the end grow the file, with zeros in any gap. Refused on a read-only stream.
    std::uint32_t Write(Kernel::Codecs::Interfaces::StreamHandle hStream, const void* pSource,
                        std::int32_t nCount) override;
    // Origins 0, 1 and 2; a position below 0 fails with -1 and leaves the position.
    std::int64_t Seek(Kernel::Codecs::Interfaces::StreamHandle hStream, std::int64_t nOffset,
                      std::int32_t nOrigin) override;
    void Close(Kernel::Codecs::Interfaces::StreamHandle hStream) override;

    // Streams opened and not yet closed.
    int OpenStreams() const { return static_cast<int>(streams_.size()); }

private:
    struct Entry {
        std::vector<std::uint8_t> owned;
        std::span<const std::uint8_t> view;  // used when `isView`
        bool isView = false;
    };
    struct Stream;
    Stream* Find(Kernel::Codecs::Interfaces::StreamHandle hStream);
    std::uint32_t WriteAnywhere(Kernel::Codecs::Interfaces::StreamHandle hStream,
                                const void* pSource, std::int32_t nCount);

    std::map<std::u16string, Entry, std::less<>> files_;
    std::vector<Stream*> streams_;
    Stream* recent_ = nullptr;  // the last stream found, tried before the search
};

}  // namespace Tessarine::Platform
