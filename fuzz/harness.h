// What the three fuzz harnesses share: an invariant check that stops the run, host stream
// operations that police how the plug-in uses them, a reader of fuzz input, and the
// counts of the colour engine that fuzz_engine.cpp stands in for.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "host/kernel.h"
#include "platform/kernel/memory_stream.h"

// Invariants hold for every input; a broken one is a finding, so the run stops at once.
#define FUZZ_CHECK(condition)                                                            \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", #condition, __FILE__, \
                         __LINE__);                                                      \
            __builtin_trap();                                                            \
        }                                                                                \
    } while (0)

namespace SctFuzz {

namespace Interfaces = Tessarine::Kernel::Codecs::Interfaces;

// Memory streams that refuse what no host allows: a negative count, a handle that is not
// open, a second Close. They count opens and closes, follow each stream's position to know
// the furthest byte read, and can refuse the open or store one byte less on the k-th write.
class CheckedRedirects final : public Interfaces::KernelCodecsRedirects {
public:
    explicit CheckedRedirects(Tessarine::Platform::MemoryRedirects& inner) : inner_(inner) {}

    bool failOpen = false;
    std::int64_t shortWriteAt = 0;  // 1-based number of the Write that comes up short

    Interfaces::StreamHandle Open(const char16_t* pszFile, std::int32_t nMode, std::int32_t nAccess,
                                  std::int32_t nSharing) override {
        FUZZ_CHECK(pszFile != nullptr);
        ++openCalls_;
        if (failOpen) return nullptr;
        Interfaces::StreamHandle handle = inner_.Open(pszFile, nMode, nAccess, nSharing);
        if (handle != nullptr) open_.push_back({handle, 0});
        return handle;
    }
    std::uint32_t Read(Interfaces::StreamHandle hStream, void* pDestination,
                       std::int32_t nCount) override {
        FUZZ_CHECK(nCount >= 0);
        Stream& stream = Find(hStream);
        const std::uint32_t got = inner_.Read(hStream, pDestination, nCount);
        FUZZ_CHECK(got <= static_cast<std::uint32_t>(nCount));
        stream.position += got;
        if (got > 0) maxReadEnd_ = std::max(maxReadEnd_, stream.position);
        return got;
    }
    std::uint32_t Write(Interfaces::StreamHandle hStream, const void* pSource,
                        std::int32_t nCount) override {
        FUZZ_CHECK(nCount >= 0);
        Stream& stream = Find(hStream);
        ++writes_;
        std::int32_t count = nCount;
        if (writes_ == shortWriteAt && count > 0) --count;
        const std::uint32_t stored = inner_.Write(hStream, pSource, count);
        stream.position += stored;
        return stored;
    }
    std::int64_t Seek(Interfaces::StreamHandle hStream, std::int64_t nOffset,
                      std::int32_t nOrigin) override {
        Stream& stream = Find(hStream);
        const std::int64_t position = inner_.Seek(hStream, nOffset, nOrigin);
        if (position >= 0) stream.position = position;
        return position;
    }
    void Close(Interfaces::StreamHandle hStream) override {
        Find(hStream);
        open_.erase(std::find_if(open_.begin(), open_.end(),
                                 [&](const Stream& s) { return s.handle == hStream; }));
        ++closes_;
        inner_.Close(hStream);
    }

    // A stream the harness opened itself, as a host does for an information request.
    Interfaces::StreamHandle Adopt(Interfaces::StreamHandle handle) {
        FUZZ_CHECK(handle != nullptr);
        open_.push_back({handle, 0});
        return handle;
    }

    int OpenCalls() const { return openCalls_; }
    int Closes() const { return closes_; }
    int OpenStreams() const { return static_cast<int>(open_.size()); }
    std::int64_t Writes() const { return writes_; }
    std::int64_t MaxReadEnd() const { return maxReadEnd_; }

private:
    struct Stream {
        Interfaces::StreamHandle handle;
        std::int64_t position;
    };
    Stream& Find(Interfaces::StreamHandle handle) {
        const auto found = std::find_if(open_.begin(), open_.end(),
                                        [&](const Stream& s) { return s.handle == handle; });
        FUZZ_CHECK(found != open_.end());
        return *found;
    }

    Tessarine::Platform::MemoryRedirects& inner_;
    std::vector<Stream> open_;
    int openCalls_ = 0;
    int closes_ = 0;
    std::int64_t writes_ = 0;
    std::int64_t maxReadEnd_ = 0;
};

// Takes values from the front of the input; once it is used up every value is 0.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint8_t Byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
    std::uint16_t Uint16() {
        const std::uint16_t low = Byte();
        return static_cast<std::uint16_t>(low | Byte() << 8);
    }
    std::span<const std::uint8_t> Rest() const { return bytes_.subspan(at_); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// A count text read as "%d" reads it, over exactly its 11 bytes: the harness's own oracle.
inline std::int64_t CountTextValue(const std::uint8_t* text) {
    std::size_t i = 0;
    auto space = [](std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < 11 && space(text[i])) ++i;
    bool negative = false;
    if (i < 11 && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    for (; i < 11 && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
    return negative ? -value : value;
}

// The colour engine of fuzz_engine.cpp: ClrConvert copies the four bytes of every pixel
// unchanged, so a converted row is the CMYK row the loader built.
struct EngineCounts {
    int inits = 0;  // ClrInit calls that handed out a handle
    int frees = 0;
    int converts = 0;
    int live = 0;  // handles not yet freed
};
EngineCounts& Engine();

}  // namespace SctFuzz
