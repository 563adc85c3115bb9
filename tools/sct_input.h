// An SCT file as a host hands it to the codec: a file by name through the host's file streams,
// or standard input ("-") held in a memory stream, since the loader measures its stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/kernel.h"
#include "platform/kernel/file_stream.h"
#include "platform/kernel/memory_stream.h"

namespace Sctool {

class SctInput {
public:
    // `name` is the command line's, bytes as given. Standard input is read here, up to
    // `maxMemory` bytes; a file is opened by the codec. False with `error` set.
    bool Open(const std::string& name, std::uint64_t maxMemory, std::string& error);

    Tessarine::Kernel::Codecs::Interfaces::KernelCodecsRedirects& redirects();
    // The name the codec's Open is given.
    const char16_t* hostName() const { return hostName_.c_str(); }
    // errno of the file stream's last failure, 0 if none.
    int LastError() const { return files_ != nullptr ? files_->LastError() : 0; }
    bool standardInput() const { return memory_ != nullptr; }

private:
    std::u16string hostName_;
    std::unique_ptr<Tessarine::Platform::FileRedirects> files_;
    std::unique_ptr<Tessarine::Platform::MemoryRedirects> memory_;
};

}  // namespace Sctool
