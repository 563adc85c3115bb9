// One save request through Codec::fltSave, as the host makes it: a bitmap, a memory file
// behind a recording stream, a recording save preparation around the stand-in kernel's and the
// recording heap, with faults set before Run.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "host/kernel.h"
#include "platform/kernel/bitmap.h"
#include "platform/kernel/memory_stream.h"
#include "tests/support/allocation_faults.h"
#include "tests/support/entry_point.h"
#include "tests/support/recording_redirects.h"
#include "tests/support/sct_bytes.h"

namespace SctTest {

namespace Interfaces = Tessarine::Kernel::Codecs::Interfaces;

// The host's save preparation during one save: what to do, and what it saw.
struct Preparation {
    bool forceStatus = false;
    std::int32_t status = 1;   // SaveFileInit's status instead of the stand-in's when forceStatus
    bool raiseInInit = false;  // SaveFileInit raises HostError("SaveFileInit raised")
    bool withholdRowBuffer = false;  // SaveFileInit succeeds without handing out a row buffer
    // SaveFileClean raises HostError("SaveFileClean raised"), after releasing.
    bool raiseInClean = false;

    int inits = 0;
    int cleans = 0;
    int closesAtClean = -1;       // Close calls the stream had seen when SaveFileClean ran
    int openStreamsAtClean = -1;  // streams then still open
    std::int32_t nBits = 0;
    std::uint32_t reserved = 0;
    std::uint32_t flagsAtInit = 0;
    std::uint32_t flagsAtClean = 0;
    void* userData = nullptr;
    Interfaces::FILESAVECALLBACK callback = nullptr;
    Interfaces::BitmapHandle* bitmapAtClean = nullptr;
};

// The flags SaveFileInit adds, to show that SaveFileClean gets them back.
inline constexpr std::uint32_t kFlagsSetByInit = 0x80;

class SaveRequest {
public:
    Tessarine::Platform::MemoryRedirects memory;
    RecordingRedirects redirects{memory};
    Tessarine::Platform::ScopedBitmap bitmap;
    Preparation preparation;

    // The request's fields.
    std::u16string name = u"out.sct";
    std::int32_t nBits = 24;
    std::uint32_t uFlags = 0;
    Interfaces::FILESAVECALLBACK pfnCallback = nullptr;
    void* pUserData = nullptr;

    // The nothrow allocation numbered failAllocationAt gives null; stream faults are set in
    // `redirects`.
    std::int64_t failAllocationAt = 0;
    // Changes the request record just before fltSave gets it (e.g. a field set to null).
    std::function<void(Interfaces::SAVEDISPATCH&)> editRequest;
    // fltSave, or another entry point, which must refuse the record.
    EntryPoint entry = &Tessarine::Kernel::Codecs::Codec::fltSave;

    HeapRecord heap;
    std::vector<std::string> releases;  // the release log of the run

    // A bitmap of `bits` per pixel whose byte b of row r is r * 40 + b + 1.
    explicit SaveRequest(std::int32_t width = 3, std::int32_t height = 2, std::int32_t bits = 24,
                         std::int32_t viewPerspective = 1);

    // fltSave's status, or what it raised, raised again.
    std::int32_t Run();

    // Every release that calls the host raises after doing its work: Close and SaveFileClean.
    void RaiseInReleases() {
        redirects.raiseInClose = true;
        preparation.raiseInClean = true;
    }

    std::span<const std::uint8_t> File() const { return memory.FileBytes(name); }
    Bytes Header() const;

    // What every exit leaves: one SaveFileInit and one SaveFileClean, the stream closed once
    // before it if one was opened, and every recorded block freed.
    void ExpectReleased() const;
};

}  // namespace SctTest
