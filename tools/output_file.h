// An output file that appears only when it is complete: written as a temporary beside the
// target and renamed over it on Commit, removed on every other way out.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace Sctool {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile() { Discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary in the target's directory. False with errno set.
    bool Create(const std::string& target);
    std::FILE* file() const { return file_; }
    // Closes the temporary and renames it over the target. False with errno set; the
    // temporary is then gone and the target as it was.
    bool Commit();
    void Discard();

private:
    std::string target_;
    std::string temporary_;
    std::FILE* file_ = nullptr;
    std::unique_ptr<char[]> buffer_;  // the stream's, until it is closed
};

}  // namespace Sctool
