// Host stream operations that record every call and can fail or throw on the k-th one.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/kernel.h"

namespace SctTest {

// An error a host operation raises instead of returning a status.
struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Wraps real redirects (usually a MemoryRedirects). Operations are numbered from 1 across
// Open, Read, Write, Seek and Close; a fault names the operation number it hits. Close also
// goes to the release log.
class RecordingRedirects : public Tessarine::Kernel::Codecs::Interfaces::KernelCodecsRedirects {
public:
    using StreamHandle = Tessarine::Kernel::Codecs::Interfaces::StreamHandle;

    explicit RecordingRedirects(KernelCodecsRedirects& inner) : inner_(inner) {}

    // The k-th operation (1-based) fails: Open gives no stream, Read delivers one byte less
    // (or none), Write stores one byte less (or none); Seek and Close are passed through.
    std::int64_t failAt = 0;
    // The k-th operation raises HostError instead (after Close has closed, for Close), with
    // the message RaisedBy gives for its log entry.
    std::int64_t throwAt = 0;
    // Every Close raises HostError("Close raised") after closing.
    bool raiseInClose = false;

    StreamHandle Open(const char16_t* pszFile, std::int32_t nMode, std::int32_t nAccess,
                      std::int32_t nSharing) override;
    std::uint32_t Read(StreamHandle hStream, void* pDestination, std::int32_t nCount) override;
    std::uint32_t Write(StreamHandle hStream, const void* pSource, std::int32_t nCount) override;
    std::int64_t Seek(StreamHandle hStream, std::int64_t nOffset, std::int32_t nOrigin) override;
    void Close(StreamHandle hStream) override;

    // "Open 3 1 1", "Read 1", "Seek 1025 0", "Write 80", "Close"; writes of one byte are
    // merged into "Write 1 xN" so a header stays readable.
    const std::vector<std::string>& Log() const { return log_; }
    // The log with merged writes taken apart again: entry k - 1 is operation k.
    std::vector<std::string> OperationLog() const;
    std::int64_t Operations() const { return operations_; }
    int Opens() const { return opens_; }
    int Closes() const { return closes_; }
    // Streams opened through this object and not yet closed.
    int OpenStreams() const { return opens_ - closes_; }

private:
    bool Next(bool& fail);  // counts an operation; true when it should throw
    void Record(std::string entry);

    KernelCodecsRedirects& inner_;
    std::vector<std::string> log_;
    std::int64_t operations_ = 0;
    int opens_ = 0;
    int closes_ = 0;
};

// "Read raised" for the entry "Read 11".
std::string RaisedBy(const std::string& entry);

}  // namespace SctTest
