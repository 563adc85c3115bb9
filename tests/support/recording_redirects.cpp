/*
 * Numbers and logs stream operations on their way to the wrapped redirects, and makes the chosen
 * one fail or throw. Every operation calls Next first, which advances the shared counter and
 * compares it with failAt and throwAt. Apart from Close, an operation that throws is counted but
 * neither logged nor passed on.
 */
#include "tests/support/recording_redirects.h"

#include "tests/support/release_log.h"

namespace SctTest {

bool RecordingRedirects::Next(bool& fail) {
    // Counting before comparing makes the first operation 1, so the default 0 in failAt or throwAt
    // matches nothing.
    ++operations_;
    fail = operations_ == failAt;
    return operations_ == throwAt;
}

std::vector<std::string> RecordingRedirects::OperationLog() const {
    std::vector<std::string> operations;
    for (const std::string& entry : log_) {
        if (entry.rfind("Write 1 x", 0) == 0)
            operations.insert(operations.end(), std::stoul(entry.substr(9)), "Write 1");
        else
            operations.push_back(entry);
    }
    return operations;
}

std::string RaisedBy(const std::string& entry) {
    // For "Close", which has no space, find gives npos and substr keeps the whole entry: "Close
    // raised".
    return entry.substr(0, entry.find(' ')) + " raised";
}

void RecordingRedirects::Record(std::string entry) {
    if (entry == "Write 1" && !log_.empty() && log_.back().rfind("Write 1", 0) == 0) {
        const std::string& last = log_.back();
        const long count = last == "Write 1" ? 1 : std::stol(last.substr(9));
        log_.back() = "Write 1 x" + std::to_string(count + 1);
        return;
    }
    log_.push_back(std::move(entry));
}

RecordingRedirects::StreamHandle RecordingRedirects::Open(const char16_t* pszFile,
                                                          std::int32_t nMode, std::int32_t nAccess,
                                                          std::int32_t nSharing) {
    bool fail = false;
    if (Next(fail)) throw HostError("Open raised");
    Record("Open " + std::to_string(nMode) + " " + std::to_string(nAccess) + " " +
           std::to_string(nSharing));
    if (fail) return nullptr;
    StreamHandle handle = inner_.Open(pszFile, nMode, nAccess, nSharing);
    // Only a real stream counts, so a failed Open does not upset the balance of opens and closes.
    if (handle != nullptr) ++opens_;
    return handle;
}

std::uint32_t RecordingRedirects::Read(StreamHandle hStream, void* pDestination,
                                       std::int32_t nCount) {
    bool fail = false;
    if (Next(fail)) throw HostError("Read raised");
    Record("Read " + std::to_string(nCount));
    if (fail) {
        if (nCount <= 1) return 0;
        // A failing read of 80 is logged as 80 but asks the inner stream for 79; a read of one
        // byte never reaches it.
        return inner_.Read(hStream, pDestination, nCount - 1);
    }
    return inner_.Read(hStream, pDestination, nCount);
}

std::uint32_t RecordingRedirects::Write(StreamHandle hStream, const void* pSource,
                                        std::int32_t nCount) {
    bool fail = false;
    if (Next(fail)) throw HostError("Write raised");
    Record("Write " + std::to_string(nCount));
    if (fail) {
        if (nCount <= 1) return 0;
        return inner_.Write(hStream, pSource, nCount - 1);
    }
    return inner_.Write(hStream, pSource, nCount);
}

std::int64_t RecordingRedirects::Seek(StreamHandle hStream, std::int64_t nOffset,
                                      std::int32_t nOrigin) {
    bool fail = false;
    if (Next(fail)) throw HostError("Seek raised");
    Record("Seek " + std::to_string(nOffset) + " " + std::to_string(nOrigin));
    return inner_.Seek(hStream, nOffset, nOrigin);
}

void RecordingRedirects::Close(StreamHandle hStream) {
    bool fail = false;
    // Next stands first because || would otherwise skip it when raiseInClose is set, leaving this
    // Close uncounted.
    const bool raise = Next(fail) || raiseInClose;
    Record("Close");
    inner_.Close(hStream);
    ++closes_;
    NoteRelease("Close");
    if (raise) throw HostError("Close raised");
}

}  // namespace SctTest
