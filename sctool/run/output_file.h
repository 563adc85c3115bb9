// The one way sctool writes a file. A regular file (new or existing) is written as a temporary
// beside it and renamed over it only once complete, keeping an existing file's permission bits
// and, where the process may, its owner; a symbolic link is written through; an existing file
// that is not a regular file (a device, a FIFO) is written directly, as cp does, unless the
// caller is a batch; "-" is standard output. A temporary is named
// .sctool-HOST-PID-XXXXXXXXXX.tmp, so that one left by a killed process can be told from any
// output and is removed by a later run on the same host.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace Sctool {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // an output never committed is removed, an existing target left as it was
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens `target` for writing. False with `error` set; nothing is then created or changed.
    // `regularOnly` refuses an existing device or FIFO: a batch must not wait on one.
    bool Open(const std::string& target, std::string& error, bool regularOnly = false);

    // The descriptor to write to, and a buffered stream over it (made on first use).
    int fd() const { return fd_; }
    std::FILE* stream();
    // Flushes and closes, then puts a temporary in place of the target. False with `error` set;
    // the temporary is then gone and the target as it was.
    bool Commit(std::string& error);
    void Discard();

    // Bytes the committed file holds.
    std::uint64_t size() const { return size_; }

private:
    bool Fail(std::string& error, const std::string& what, int code);

    int fd_ = -1;
    int directoryFd_ = -1;   // of the temporary and its target
    std::string temporary_;  // name within that directory; empty when written directly
    std::string base_;       // the target's name within that directory
    std::FILE* stream_ = nullptr;
    std::unique_ptr<char[]> buffer_;
    std::uint64_t size_ = 0;
};

// True when `out` names the file `in` names (the same device and inode), through links and
// other spellings of the path. "-" is never the same as a file.
bool SameFile(const std::string& in, const std::string& out);

// Removes every temporary of this process, for good: from then on Open and Commit wait forever
// rather than make or rename one. For the end of an interrupted process.
void RemoveEveryTemporary();

// Whether a file name has the pattern of a temporary, of any process.
bool IsTemporaryName(const std::string& name);

}  // namespace Sctool
