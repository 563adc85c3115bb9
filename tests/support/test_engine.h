// A colour engine for test programs, linked in place of the stand-in engine library: it
// records every call, can fail or raise at the k-th, and otherwise does what the stand-in does.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "host/color_conversion.h"
#include "tests/support/recording_redirects.h"
#include "tests/support/sct_bytes.h"

namespace SctTest {

using Tessarine::ColorConversion::ClrHandle;
using Tessarine::ColorConversion::ClrParameters;

// The record's size, version, source space and bits, the first block's value and the second
// block's three fields: what the engine reads of it (0 for a block that is missing).
using RecordFields = std::array<std::int32_t, 8>;
RecordFields ReadRecord(const ClrParameters& record);

struct EngineFaults {
    std::int64_t failCallAt = 0;   // this call (from 1, over ClrInit and ClrConvert) fails
    std::int32_t failStatus = 0;   // with this status
    std::int64_t raiseCallAt = 0;  // this call raises HostError("engine raised")
    bool raiseInFree = false;      // ClrFree raises HostError("ClrFree raised") after freeing
    bool copyPixels = false;       // ClrConvert copies each pixel's four bytes unchanged
};

struct EngineInit {
    std::int32_t mode, reserved;
    const ClrParameters* record;
    RecordFields fields;
    std::int32_t status;
};

struct EngineConvert {
    ClrHandle handle;
    Bytes source;  // the pixels' four bytes each
    const std::uint8_t* destination;
    std::int32_t pixels, rows, reserved1, reserved2;
    std::int32_t status;
};

struct TestEngine {
    EngineFaults faults;
    const RecordingRedirects* stream = nullptr;  // the request's, to see ClrFree after Close

    std::int64_t calls = 0;  // ClrInit and ClrConvert calls
    std::vector<EngineInit> inits;
    std::vector<EngineConvert> converts;
    std::vector<ClrHandle> handles;  // handed out by ClrInit
    std::vector<ClrHandle> freed;
    int freesBeforeClose = 0;  // ClrFree calls while the stream was open
    bool recordIntactAtFree = true;

    int Converted() const;  // ClrConvert calls that returned 1
};

// The engine's state; a request fixture resets it before each run.
TestEngine& Engine();

}  // namespace SctTest
