// Requests a worker cannot serve: null fields it would use, and save requests whose bitmap rows
// or row buffer cannot hold a line. Each is refused with RESULT_INVALID_PARAMETER, without a
// host call, or for a save right after the host's own preparation and before the file exists.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "codec/codec.h"
#include "platform/kernel/bitmap.h"
#include "platform/kernel/callbacks.h"
#include "platform/kernel/memory_stream.h"
#include "tests/support/recording_redirects.h"
#include "tests/support/sct_bytes.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::Interfaces;
namespace Platform = Tessarine::Platform;

// What the host saw of one request.
struct Host {
    Platform::MemoryRedirects memory;
    // Wraps the memory declared above, which must come first because members are built in order.
    // Setup that goes to the memory directly stays out of this log.
    SctTest::RecordingRedirects redirects{memory};
    Platform::ScopedBitmap bitmap;
    FILEINFO info;
};

int gHostCalls = 0;  // save preparation and row callback calls

// Ignores the row and reports success, so a load that gets this far runs to its end; only the
// count matters.
std::int32_t CountedRow(FILEINFO*, BitmapHandle*, std::uint8_t*, std::uint32_t, std::int32_t,
                        std::int32_t, void*) {
    ++gHostCalls;
    return RESULT_OK;
}

// Counts, then does the real preparation, so the save that is expected to succeed still gets its
// row buffer.
std::int32_t CountedInit(BitmapHandle* pBitmap, BitmapHandle*& pSubstitute, std::int32_t nBits,
                         std::uint32_t& uFlags, std::uint8_t*& pRowBuffer, std::uint32_t uReserved,
                         FILESAVECALLBACK pfnCallback, void* pUserData,
                         SAVEFILESTRUCT*& pSaveFile) {
    ++gHostCalls;
    return Platform::SaveFileInit(pBitmap, pSubstitute, nBits, uFlags, pRowBuffer, uReserved,
                                  pfnCallback, pUserData, pSaveFile);
}

void CountedClean(BitmapHandle* pBitmap, BitmapHandle*& pSubstitute, std::uint32_t& uFlags,
                  std::uint8_t*& pRowBuffer, SAVEFILESTRUCT*& pSaveFile) {
    ++gHostCalls;
    Platform::SaveFileClean(pBitmap, pSubstitute, uFlags, pRowBuffer, pSaveFile);
}

TEST(RequestChecks, ANullFieldAWorkerWouldUseIsRefusedWithoutAHostCall) {
    const SctTest::Bytes file = SctTest::MakeFile({});
    using Change = std::function<void(INFODISPATCH&, LOADDISPATCH&, SAVEDISPATCH&)>;
    enum Entry { Info, Load, Save };
    const struct {
        const char* what;
        Entry entry;
        // Takes all three requests so that one signature fits the whole table, although a change
        // touches a single field of the request its entry names.
        Change change;
        // RESULT_OK marks the two fields that may be null: the FILEINFO a load only passes to the
        // row callback, and the row callback of a save.
        std::int32_t status;
    } cases[] = {
        {"info: no stream operations", Info, [](auto& i, auto&, auto&) { i.pRedirects = nullptr; },
         RESULT_INVALID_PARAMETER},
        {"info: no FILEINFO", Info, [](auto& i, auto&, auto&) { i.pInfo = nullptr; },
         RESULT_INVALID_PARAMETER},
        {"load: no file name", Load, [](auto&, auto& l, auto&) { l.pszFile = nullptr; },
         RESULT_INVALID_PARAMETER},
        {"load: no stream operations", Load, [](auto&, auto& l, auto&) { l.pRedirects = nullptr; },
         RESULT_INVALID_PARAMETER},
        {"load: no bitmap", Load, [](auto&, auto& l, auto&) { l.pBitmap = nullptr; },
         RESULT_INVALID_PARAMETER},
        {"load: no row callback", Load, [](auto&, auto& l, auto&) { l.pfnCallback = nullptr; },
         RESULT_INVALID_PARAMETER},
        // Only handed on: allowed.
        {"load: no FILEINFO", Load, [](auto&, auto& l, auto&) { l.pFileInfo = nullptr; },
         RESULT_OK},
        {"save: no file name", Save, [](auto&, auto&, auto& s) { s.pszFile = nullptr; },
         RESULT_INVALID_PARAMETER},
        {"save: no stream operations", Save, [](auto&, auto&, auto& s) { s.pRedirects = nullptr; },
         RESULT_INVALID_PARAMETER},
        {"save: no bitmap", Save, [](auto&, auto&, auto& s) { s.pBitmap = nullptr; },
         RESULT_INVALID_PARAMETER},
        {"save: no SaveFileInit", Save, [](auto&, auto&, auto& s) { s.SaveFileInit = nullptr; },
         RESULT_INVALID_PARAMETER},
        {"save: no SaveFileClean", Save, [](auto&, auto&, auto& s) { s.SaveFileClean = nullptr; },
         RESULT_INVALID_PARAMETER},
        {"save: no row callback", Save, [](auto&, auto&, auto& s) { s.pfnCallback = nullptr; },
         RESULT_OK},
    };
    for (const auto& c : cases) {
        Host host;
        // Goes into the memory directly, as do the stream opened below and its Close, so the
        // recording log shows only what the codec itself calls.
        host.memory.SetFile(u"in.sct", file);
        // A 3 x 2 bitmap of 24 bits is one the saver takes, which leaves the null field as the
        // only ground for refusal.
        ASSERT_EQ(
            KernelMethods::T_InitBitmap(host.bitmap.get(), host.bitmap->uStructSize, 3, 2, 24),
            RESULT_OK);
        INFODISPATCH info;
        info.fd = host.memory.OpenView(file);
        info.pRedirects = &host.redirects;
        info.pInfo = &host.info;
        LOADDISPATCH load;
        load.pszFile = u"in.sct";
        load.pRedirects = &host.redirects;
        load.pBitmap = host.bitmap.get();
        load.pFileInfo = &host.info;
        load.pfnCallback = CountedRow;
        SAVEDISPATCH save;
        save.pszFile = u"out.sct";
        save.pRedirects = &host.redirects;
        save.pBitmap = host.bitmap.get();
        save.nBits = 24;
        save.SaveFileInit = CountedInit;
        save.SaveFileClean = CountedClean;
        // Comes after the fields are filled, since a null set earlier would be overwritten.
        c.change(info, load, save);

        // The accepted cases call back too and leave the count above 0, so it starts again for
        // each case.
        gHostCalls = 0;
        Codec codec;
        const std::int32_t status = c.entry == Info   ? codec.fltInfo(&info)
                                    : c.entry == Load ? codec.fltLoad(&load)
                                                      : codec.fltSave(&save);
        host.memory.Close(info.fd);
        EXPECT_EQ(status, c.status) << c.what;
        if (c.status == RESULT_INVALID_PARAMETER) {
            EXPECT_TRUE(host.redirects.Log().empty()) << c.what;
            EXPECT_EQ(gHostCalls, 0) << c.what;
            EXPECT_FALSE(host.memory.HasFile(u"out.sct")) << c.what;
        }
    }
}

// The host's save preparation, which can hand out no row buffer.
bool gWithholdRowBuffer = false;
// Preparation and cleanup go in pairs: the test expects one cleanup per save, refused or not.
int gCleans = 0;

// With the flag set it reports success and leaves its out parameters as they came, so the saver
// has to notice by itself that no row buffer was given.
std::int32_t MaybeNoRowBuffer(BitmapHandle* pBitmap, BitmapHandle*& pSubstitute, std::int32_t nBits,
                              std::uint32_t& uFlags, std::uint8_t*& pRowBuffer,
                              std::uint32_t uReserved, FILESAVECALLBACK pfnCallback,
                              void* pUserData, SAVEFILESTRUCT*& pSaveFile) {
    if (gWithholdRowBuffer) return RESULT_OK;
    return Platform::SaveFileInit(pBitmap, pSubstitute, nBits, uFlags, pRowBuffer, uReserved,
                                  pfnCallback, pUserData, pSaveFile);
}

void CountingClean(BitmapHandle* pBitmap, BitmapHandle*& pSubstitute, std::uint32_t& uFlags,
                   std::uint8_t*& pRowBuffer, SAVEFILESTRUCT*& pSaveFile) {
    ++gCleans;
    Platform::SaveFileClean(pBitmap, pSubstitute, uFlags, pRowBuffer, pSaveFile);
}

// A bitmap record as a host may hand it over: its rows too short for three bytes a pixel, or no
// row buffer to fetch a row into. Both are tested after the depth, so other depths still give
// RESULT_BAD_BITS_PER_PIXEL, and a failing SaveFileInit still gives its own status.
TEST(RequestChecks, ASaveTheSaverCannotServeIsRefusedBeforeTheFileIsCreated) {
    // Five pixels of three bytes need 15, so rows of 14 are refused and rows of 15 are just
    // enough. The wide case needs 4,294,967,298 bytes; counted in 32 bits that would be 2 and
    // would fit in the 8 it claims.
    const struct {
        const char* what;
        std::int32_t width, height, bits;
        std::uint32_t bytesPerLine;  // 0: as the kernel set it up
        // Whether a missing row buffer matters depends on the width, not the height: 4 pixels and
        // no rows is refused, no pixels and 3 rows is saved.
        bool withholdRowBuffer;
        std::int32_t status;
    } cases[] = {
        {"rows one byte short", 5, 2, 24, 14, false, RESULT_INVALID_PARAMETER},
        {"rows of exactly three bytes a pixel", 5, 2, 24, 15, false, RESULT_OK},
        // 3 x 1,431,655,766 is 2 modulo 2^32: the width's bytes are counted in 64 bits.
        {"a width whose bytes wrap 32 bits", 1'431'655'766, 0, 24, 8, false,
         RESULT_INVALID_PARAMETER},
        {"no row buffer", 4, 3, 24, 0, true, RESULT_INVALID_PARAMETER},
        {"no row buffer, no rows", 4, 0, 24, 0, true, RESULT_INVALID_PARAMETER},
        {"no row buffer, but no pixels either", 0, 3, 24, 0, true, RESULT_OK},
        {"no row buffer and 8 bits", 4, 3, 8, 0, true, RESULT_BAD_BITS_PER_PIXEL},
        {"rows short and 32 bits", 4, 3, 32, 1, false, RESULT_BAD_BITS_PER_PIXEL},
    };
    for (const auto& c : cases) {
        Host host;
        if (c.width < 1'000'000) {
            ASSERT_EQ(KernelMethods::T_InitBitmap(host.bitmap.get(), host.bitmap->uStructSize,
                                                  c.width, c.height, c.bits),
                      RESULT_OK);
        } else {
            // The wide bitmap is only a filled-in record with no rows behind it. Its height of 0
            // does not excuse it: the line length is checked without regard to the number of rows.
            host.bitmap->Width = c.width;
            host.bitmap->Height = c.height;
            host.bitmap->BitsPerPixel = c.bits;
            host.bitmap->Flags.Allocated = true;
        }
        // Set after the kernel's setup, which writes its own line length.
        if (c.bytesPerLine != 0) host.bitmap->BytesPerLine = c.bytesPerLine;
        SAVEDISPATCH save;
        save.pszFile = u"out.sct";
        save.pRedirects = &host.redirects;
        save.pBitmap = host.bitmap.get();
        // The same for each case: the 8 and 32 bit cases differ in the bitmap's depth, and it is
        // that depth the saver refuses.
        save.nBits = 24;
        save.SaveFileInit = MaybeNoRowBuffer;
        save.SaveFileClean = CountingClean;
        gWithholdRowBuffer = c.withholdRowBuffer;
        gCleans = 0;
        EXPECT_EQ(Codec().fltSave(&save), c.status) << c.what;
        // A refusal after the preparation must still release what was prepared, and not twice.
        EXPECT_EQ(gCleans, 1) << c.what;
        if (c.status != RESULT_OK) {
            EXPECT_TRUE(host.redirects.Log().empty()) << c.what;
            EXPECT_FALSE(host.memory.HasFile(u"out.sct")) << c.what;
        } else {
            // A header of 2048 bytes and three bytes a pixel: 5 x 2 gives 2078, and width 0 leaves
            // the header alone. The cast makes the product a size_t before the height comes in.
            EXPECT_EQ(host.memory.FileBytes(u"out.sct").size(),
                      2048u + 3u * static_cast<std::size_t>(c.width) * c.height)
                << c.what;
        }
    }
    // Put back, as the flag outlives the test.
    gWithholdRowBuffer = false;
}

}  // namespace
