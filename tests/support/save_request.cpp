/*
 * Saves a small patterned bitmap to a memory file and records how the codec uses the host's
 * preparation callbacks. Run fills a dispatch record, publishes this object through gSave and
 * calls the chosen entry point. The two recording callbacks reach the Preparation through that
 * thread-local pointer, note their arguments and hand the work to the platform's versions. The
 * pointer is set only while Run lasts, so the callbacks must be called on the same thread and
 * within it.
 */
#include "tests/support/save_request.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "codec/codec.h"
#include "platform/kernel/callbacks.h"
#include "tests/support/release_log.h"

namespace SctTest {
namespace {

namespace Platform = Tessarine::Platform;
using namespace Interfaces;

// The callbacks are plain functions: they find the save in progress through this pointer.
thread_local SaveRequest* gSave = nullptr;

std::int32_t RecordingSaveFileInit(BitmapHandle* pBitmap, BitmapHandle*& pSubstitute,
                                   std::int32_t nBits, std::uint32_t& uFlags,
                                   std::uint8_t*& pRowBuffer, std::uint32_t uReserved,
                                   FILESAVECALLBACK pfnCallback, void* pUserData,
                                   SAVEFILESTRUCT*& pSaveFile) {
    Preparation& p = gSave->preparation;
    ++p.inits;
    p.nBits = nBits;
    p.reserved = uReserved;
    p.flagsAtInit = uFlags;
    p.callback = pfnCallback;
    p.userData = pUserData;
    // Raises before the platform's version runs, so nothing has been prepared at this point.
    if (p.raiseInInit) throw HostError("SaveFileInit raised");
    // Returns with pRowBuffer and pSaveFile left as the caller passed them.
    if (p.withholdRowBuffer) return p.forceStatus ? p.status : Tessarine::Kernel::Codecs::RESULT_OK;
    const std::int32_t status =
        Platform::SaveFileInit(pBitmap, pSubstitute, nBits, uFlags, pRowBuffer, uReserved,
                               pfnCallback, pUserData, pSaveFile);
    // Added after flagsAtInit was noted, so the bit shows up in flagsAtClean only if the caller
    // passes the updated flags on.
    uFlags |= kFlagsSetByInit;
    // A forced status replaces just the return value; the platform's preparation has already been
    // carried out.
    return p.forceStatus ? p.status : status;
}

void RecordingSaveFileClean(BitmapHandle* pBitmap, BitmapHandle*& pSubstitute,
                            std::uint32_t& uFlags, std::uint8_t*& pRowBuffer,
                            SAVEFILESTRUCT*& pSaveFile) {
    Preparation& p = gSave->preparation;
    ++p.cleans;
    // Noted on entry, so that ExpectReleased can tell whether the stream was closed before the
    // clean-up.
    p.closesAtClean = gSave->redirects.Closes();
    p.openStreamsAtClean = gSave->redirects.OpenStreams();
    p.flagsAtClean = uFlags;
    p.bitmapAtClean = pBitmap;
    NoteRelease("SaveFileClean");
    Platform::SaveFileClean(pBitmap, pSubstitute, uFlags, pRowBuffer, pSaveFile);
    if (p.raiseInClean) throw HostError("SaveFileClean raised");
}

}  // namespace

SaveRequest::SaveRequest(std::int32_t width, std::int32_t height, std::int32_t bits,
                         std::int32_t viewPerspective) {
    EXPECT_EQ(KernelMethods::T_InitBitmap(bitmap.get(), bitmap->uStructSize, width, height, bits),
              Tessarine::Kernel::Codecs::RESULT_OK);
    // EXPECT_EQ does not stop the constructor, hence the check for null pBits.
    for (std::int32_t r = 0; r < height && bitmap->pBits != nullptr; ++r) {
        std::uint8_t* row = Platform::BitmapRow(*bitmap, r);
        // Byte 2 of row 1 is 43. Values wrap at 256, so byte 15 of row 6 is 0.
        for (std::uint32_t b = 0; b < bitmap->BytesPerLine; ++b)
            row[b] = static_cast<std::uint8_t>(r * 40 + b + 1);
    }
    bitmap->ViewPerspective = viewPerspective;
}

std::int32_t SaveRequest::Run() {
    SAVEDISPATCH request;
    request.pszFile = name.c_str();
    request.pRedirects = &redirects;
    request.pBitmap = bitmap.get();
    request.nBits = nBits;
    request.uFlags = uFlags;
    request.pfnCallback = pfnCallback;
    request.pUserData = pUserData;
    request.SaveFileInit = RecordingSaveFileInit;
    request.SaveFileClean = RecordingSaveFileClean;
    if (editRequest) editRequest(request);
    // The preparation's callbacks find this save while it runs.
    struct Current {
        explicit Current(SaveRequest* save) { gSave = save; }
        // Clears the pointer also when the entry point raises, so it never outlasts the save.
        ~Current() { gSave = nullptr; }
        Current(const Current&) = delete;
        Current& operator=(const Current&) = delete;
    } current(this);
    const RecordedRun recording(failAllocationAt, heap, releases);
    return (Tessarine::Kernel::Codecs::Codec().*entry)(&request);
}

Bytes SaveRequest::Header() const {
    const auto file = File();
    // A file cut short, say at 300 bytes, gives those 300 instead of reading past its end.
    return Bytes(file.begin(), file.begin() + std::min<std::size_t>(file.size(), 2048));
}

void SaveRequest::ExpectReleased() const {
    EXPECT_EQ(redirects.OpenStreams(), 0);
    EXPECT_EQ(redirects.Closes(), redirects.Opens());
    EXPECT_EQ(memory.OpenStreams(), 0);
    // Run does not reset these counters, so the check fits one Run per object.
    EXPECT_EQ(preparation.inits, 1);
    EXPECT_EQ(preparation.cleans, 1);
    // Equal counts mean that no Close came after SaveFileClean.
    EXPECT_EQ(preparation.closesAtClean, redirects.Closes());
    EXPECT_EQ(preparation.openStreamsAtClean, 0);
    EXPECT_EQ(heap.Live(), 0u);
}

}  // namespace SctTest
