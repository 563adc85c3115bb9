// Faults injected into the loader: every host operation, every colour engine call and every
// allocation of the plug-in failing in turn. Each run must end with the status its exit
// gives, the stream closed once, the engine handle freed once after the close, and nothing
// leaked (the sanitizer build's LeakSanitizer shows leaks).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "host/color_conversion.h"
#include "platform/kernel/bitmap.h"
#include "platform/kernel/callbacks.h"
#include "platform/kernel/memory_stream.h"
#include "tests/support/allocation_faults.h"
#include "tests/support/real_engine.h"
#include "tests/support/recording_redirects.h"
#include "tests/support/sct_bytes.h"

namespace {

using SctTest::gAllocations;

namespace Clr = Tessarine::ColorConversion;

// The colour engine as the plug-in finds it: this program's definitions below, which count
// the calls, can make the k-th of ClrInit and ClrConvert fail, and hand the rest to the
// stand-in engine.
struct EngineFaults {
    const SctTest::RecordingRedirects* redirects = nullptr;  // of the load in progress
    std::int64_t failCallAt = 0;                             // 1-based over ClrInit and ClrConvert
    std::int32_t failStatus = 0;
    std::int64_t calls = 0;
    int inits = 0;  // ClrInit calls that returned 1
    int frees = 0;
    int freesBeforeClose = 0;
    int converts = 0;  // ClrConvert calls that returned 1
};
EngineFaults gEngine;

bool EngineCallFails() { return ++gEngine.calls == gEngine.failCallAt; }

// Allocations inside the engine are its own, not the plug-in's.
struct PausedAllocations {
    PausedAllocations() { gAllocations.paused = true; }
    ~PausedAllocations() { gAllocations.paused = false; }
    PausedAllocations(const PausedAllocations&) = delete;
    PausedAllocations& operator=(const PausedAllocations&) = delete;
};

}  // namespace

namespace Tessarine::ColorConversion {

std::int32_t ClrInit(ClrHandle* phClr, std::int32_t nMode, std::int32_t nReserved,
                     ClrParameters* pParameters) {
    if (EngineCallFails()) return gEngine.failStatus;
    static const auto real = SctTest::RealEngine<decltype(&ClrInit)>(
        "_ZN9Tessarine15ColorConversion7ClrInitEPPviiPNS0_13ClrParametersE");
    PausedAllocations paused;
    const std::int32_t status = real(phClr, nMode, nReserved, pParameters);
    if (status == 1) ++gEngine.inits;
    return status;
}

std::int32_t ClrConvert(ClrHandle hClr, const std::uint8_t* pSource, std::uint8_t* pDestination,
                        std::int32_t nPixels, std::int32_t nRows, std::int32_t nReserved1,
                        std::int32_t nReserved2) {
    if (EngineCallFails()) return gEngine.failStatus;
    static const auto real = SctTest::RealEngine<decltype(&ClrConvert)>(
        "_ZN9Tessarine15ColorConversion10ClrConvertEPvPKhPhiiii");
    PausedAllocations paused;
    const std::int32_t status =
        real(hClr, pSource, pDestination, nPixels, nRows, nReserved1, nReserved2);
    if (status == 1) ++gEngine.converts;
    return status;
}

std::int32_t ClrFree(ClrHandle hClr) {
    static const auto real =
        SctTest::RealEngine<decltype(&ClrFree)>("_ZN9Tessarine15ColorConversion7ClrFreeEPv");
    ++gEngine.frees;
    if (gEngine.redirects != nullptr && gEngine.redirects->OpenStreams() != 0)
        ++gEngine.freesBeforeClose;
    PausedAllocations paused;
    return real(hClr);
}

}  // namespace Tessarine::ColorConversion

namespace {

using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::Interfaces;
namespace Platform = Tessarine::Platform;

constexpr char16_t kName[] = u"image.sct";

struct Kind {
    const char* name;
    std::int32_t separations, lines, pixels, pad;
};
constexpr Kind kKinds[] = {
    {"grey", 1, 3, 4, 0},        {"RGB", 3, 2, 3, 0},        {"CMYK", 4, 3, 3, 0},
    {"grey padded", 1, 2, 3, 1}, {"RGB padded", 3, 2, 5, 1}, {"CMYK padded", 4, 2, 1, 1},
};

SctTest::Bytes FileOf(const Kind& kind) {
    SctTest::HeaderFields fields;
    fields.separations = static_cast<std::uint8_t>(kind.separations);
    fields.lines = kind.lines;
    fields.pixels = kind.pixels;
    return SctTest::MakeFile(fields, kind.pad);
}

// One load through fltLoad with a recording stream; faults are set before Run.
struct Load {
    Platform::MemoryRedirects memory;
    SctTest::RecordingRedirects redirects{memory};
    Platform::ScopedBitmap bitmap;
    FILEINFO info;
    int rows = 0;

    // The engine's fault: the call numbered engineFailAt returns engineStatus.
    std::int32_t Run(const SctTest::Bytes& file, std::int64_t engineFailAt = 0,
                     std::int32_t engineStatus = 0) {
        memory.SetFile(kName, file);
        LOADDISPATCH request;
        request.pszFile = kName;
        request.pRedirects = &redirects;
        request.pBitmap = bitmap.get();
        request.pFileInfo = &info;
        request.pfnCallback = &Load::Row;
        request.pUserData = this;
        gEngine = {};
        gEngine.redirects = &redirects;
        gEngine.failCallAt = engineFailAt;
        gEngine.failStatus = engineStatus;
        return Codec().fltLoad(&request);
    }

    // What every exit must leave: the stream closed once if it was opened, and one ClrFree,
    // after the close, for each ClrInit that returned 1.
    void ExpectReleased() const {
        EXPECT_EQ(redirects.OpenStreams(), 0);
        EXPECT_EQ(redirects.Closes(), redirects.Opens());
        EXPECT_EQ(gEngine.frees, gEngine.inits);
        EXPECT_EQ(gEngine.freesBeforeClose, 0);
    }

private:
    static std::int32_t Row(FILEINFO* pFileInfo, BitmapHandle* pBitmap, std::uint8_t* pBuffer,
                            std::uint32_t uFlags, std::int32_t nRow, std::int32_t nLines,
                            void* pUserData) {
        ++static_cast<Load*>(pUserData)->rows;
        return Platform::StoreRowCallback(pFileInfo, pBitmap, pBuffer, uFlags, nRow, nLines,
                                          nullptr);
    }
};

// Open gives no stream; a header read coming up short ends the load; a short read in the
// data area is not detected; Seek and Close pass through.
TEST(LoadFaults, EveryHostOperationFailingInTurn) {
    for (const Kind& kind : kKinds) {
        const SctTest::Bytes file = FileOf(kind);
        Load reference;
        ASSERT_EQ(reference.Run(file), RESULT_OK) << kind.name;
        const std::vector<std::string> operations = reference.redirects.Log();
        std::size_t dataArea = 0;
        while (dataArea < operations.size() && operations[dataArea] != "Seek 2048 0") ++dataArea;
        ASSERT_LT(dataArea, operations.size()) << kind.name;

        for (std::int64_t k = 1;; ++k) {
            SCOPED_TRACE(std::string(kind.name) + ", operation " + std::to_string(k));
            Load load;
            load.redirects.failAt = k;
            const std::int32_t status = load.Run(file);
            if (load.redirects.Operations() < k) {
                EXPECT_EQ(k, static_cast<std::int64_t>(operations.size()) + 1);
                EXPECT_EQ(status, RESULT_OK);
                break;
            }
            ASSERT_LE(k, static_cast<std::int64_t>(operations.size()));
            const std::string& failed = operations[static_cast<std::size_t>(k - 1)];
            std::int32_t expected = RESULT_OK;
            if (failed.rfind("Open", 0) == 0)
                expected = RESULT_OPEN_FAILED;
            else if (failed.rfind("Read", 0) == 0 && static_cast<std::size_t>(k) <= dataArea)
                expected = RESULT_READ_FAILED;
            EXPECT_EQ(status, expected) << failed;
            EXPECT_EQ(load.redirects.Opens(), expected == RESULT_OPEN_FAILED ? 0 : 1);
            EXPECT_EQ(load.rows, expected == RESULT_OK ? kind.lines : 0);
            load.ExpectReleased();
        }
    }
}

// ClrInit is engine call 1 and ClrConvert of line r call r + 2. Any status but 1 is the
// load's; the lines before the failing one are delivered.
TEST(LoadFaults, EveryEngineCallFailingInTurn) {
    for (const Kind& kind : kKinds) {
        if (kind.separations != 4) continue;
        const SctTest::Bytes file = FileOf(kind);
        for (const std::int32_t failure : {0, -77, 2, std::numeric_limits<std::int32_t>::min()}) {
            for (std::int64_t k = 1;; ++k) {
                SCOPED_TRACE(std::string(kind.name) + ", engine call " + std::to_string(k) +
                             " gives " + std::to_string(failure));
                Load load;
                const std::int32_t status = load.Run(file, k, failure);
                if (gEngine.calls < k) {
                    EXPECT_EQ(k, kind.lines + 2);
                    EXPECT_EQ(status, RESULT_OK);
                    EXPECT_EQ(gEngine.inits, 1);
                    load.ExpectReleased();
                    break;
                }
                EXPECT_EQ(status, failure);
                EXPECT_EQ(gEngine.inits, k == 1 ? 0 : 1);
                EXPECT_EQ(gEngine.converts, k == 1 ? 0 : k - 2);
                EXPECT_EQ(gEngine.calls, k);  // nothing more once a call has failed
                load.ExpectReleased();
            }
        }
    }
}

// Six line buffers and two conversion blocks, whatever the separation count and however many
// lines: the k-th failing ends the load with RESULT_NO_MEMORY before any line.
TEST(LoadFaults, EveryAllocationFailingInTurn) {
    if (!SCT_OWN_ALLOCATION) GTEST_SKIP() << "ThreadSanitizer owns the allocation functions";
    for (const Kind& kind : kKinds) {
        const SctTest::Bytes file = FileOf(kind);
        for (std::int64_t k = 1;; ++k) {
            SCOPED_TRACE(std::string(kind.name) + ", allocation " + std::to_string(k));
            Load load;
            gAllocations = {true, false, k, 0};
            const std::int32_t status = load.Run(file);
            const std::int64_t made = gAllocations.count;
            gAllocations = {};
            load.ExpectReleased();
            EXPECT_EQ(load.redirects.Opens(), 1);
            if (made < k) {
                EXPECT_EQ(status, RESULT_OK);
                EXPECT_EQ(made, 8);
                EXPECT_EQ(load.rows, kind.lines);
                break;
            }
            EXPECT_EQ(status, RESULT_NO_MEMORY);
            EXPECT_EQ(made, k);  // nothing is taken after a failed allocation
            EXPECT_EQ(load.rows, 0);
            EXPECT_EQ(gEngine.inits, 0);
        }
    }
}

}  // namespace
