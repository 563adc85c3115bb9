// An SCT file as a host hands it to the codec: a file by name through the host's file streams,
// or standard input ("-") held in a memory stream, since the loader measures its stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/kernel.h"
#include "platform/kernel/file_stream.h"
#include "platform/kernel/memory_stream.h"
#include "sctool/run/load_stream.h"

namespace Sctool {

class SctInput {
public:
    SctInput();
    ~SctInput();
    SctInput(const SctInput&) = delete;
    SctInput& operator=(const SctInput&) = delete;

    // `name` is the command line's, bytes as given. Standard input is read here, up to
    // `maxMemory` bytes; a file is opened by the codec. False with `error` set.
    bool Open(const std::string& name, std::uint64_t maxMemory, std::string& error);

    Tessarine::Kernel::Codecs::Interfaces::KernelCodecsRedirects& redirects();
    // The name the codec's Open is given.
    const char16_t* hostName() const { return hostName_.c_str(); }
    // errno of the file stream's last failure, 0 if none.
    int LastError() const { return files_ != nullptr ? files_->LastError() : 0; }
    bool standardInput() const { return memory_ != nullptr; }

    // Between the probe and the load: forgets the probe's short reads (a header cut short is
    // the probe's to report), and applies a fault a test asked for.
    void StartLoad();
    // Empty when every read since StartLoad delivered what it was asked for, within the
    // `probedLength` bytes the file had; otherwise what failed, and where.
    std::string ReadFailure(const LoadStream& load, std::int64_t probedLength) const;
    // What failed of the reads so far, as "a read failed at byte N: cause"; empty when none
    // failed (a read the file's end cut short is no failure here).
    std::string ReadError() const;
    // Reads the whole file once through its stream: for an audit, since the probe reads only
    // the header. Empty, or what failed.
    std::string ReadThrough(std::int64_t length);

private:
    std::u16string hostName_;
    std::string path_;
    std::unique_ptr<Tessarine::Platform::FileRedirects> files_;
    std::unique_ptr<Tessarine::Platform::MemoryRedirects> memory_;
    void* held_ = nullptr;  // standard input's bytes, in a reservation of maxMemory
    std::size_t heldSize_ = 0;
    std::int64_t truncateAfterProbe_ = -1;
};

}  // namespace Sctool
