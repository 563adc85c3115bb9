// The save of a small bitmap whose size, row order, bytes and host results all come from the
// input. The input is read front to back (make_corpus.py writes it the same way):
//   byte 0      width: below 128, value % 20 - 3, so -3 to 16; from 128, value - 111, so 17
//               to 144, wide enough for the line kernels' whole blocks and their tails
//   byte 1      height: value % 20 - 3
//   byte 2      ViewPerspective, one of kViews
//   byte 3      the status SaveFileInit returns, one of kInitStatuses
//   byte 4      bits per pixel of the bitmap, one of kDepths
//   byte 5, 6   little-endian; % 2000 is the number of the Write that stores one byte less,
//               0 for none
//   byte 7      bit 0: Open gives no stream; bit 1: SaveFileInit hands out no row buffer;
//               bit 2: the bitmap claims rows one byte shorter than three bytes a pixel
//   the rest    the bitmap's rows, BytesPerLine bytes each; zeros once the input ends
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "codec/codec.h"
#include "fuzz/harness.h"
#include "platform/kernel/bitmap.h"
#include "platform/kernel/memory_stream.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::Interfaces;
namespace Platform = Tessarine::Platform;

constexpr char16_t kName[] = u"fuzz.sct";
constexpr std::int32_t kViews[] = {1,
                                   1,
                                   1,
                                   0,
                                   -1,
                                   2,
                                   std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max()};
constexpr std::int32_t kInitStatuses[] = {1, 1,  1, 1,
                                          0, -3, 2, std::numeric_limits<std::int32_t>::min()};
constexpr std::int32_t kDepths[] = {24, 24, 24, 24, 24, 24, 8, 32};
// Writes of a complete header: the title, then one byte at a time.
constexpr std::int64_t kHeaderWrites = 1971;

struct Save {
    SctFuzz::CheckedRedirects* redirects = nullptr;
    const SAVEDISPATCH* request = nullptr;
    std::int32_t initStatus = 1;
    bool withholdRowBuffer = false;
    std::uint8_t* rowBuffer = nullptr;  // what SaveFileInit handed out
    int inits = 0;
    int cleans = 0;
    int closesAtClean = -1;
};
Save* gSave = nullptr;  // the save in progress, for the two plain host functions

std::int32_t CheckedSaveFileInit(BitmapHandle* pBitmap, BitmapHandle*& pSubstitute,
                                 std::int32_t nBits, std::uint32_t& uFlags,
                                 std::uint8_t*& pRowBuffer, std::uint32_t uReserved,
                                 FILESAVECALLBACK pfnCallback, void* pUserData,
                                 SAVEFILESTRUCT*& pSaveFile) {
    Save& save = *gSave;
    ++save.inits;
    FUZZ_CHECK(save.inits == 1 && save.cleans == 0);
    FUZZ_CHECK(save.redirects->OpenCalls() == 0);
    const SAVEDISPATCH& request = *save.request;
    FUZZ_CHECK(pBitmap == request.pBitmap && nBits == request.nBits && uFlags == request.uFlags &&
               uReserved == 1 && pfnCallback == request.pfnCallback &&
               pUserData == request.pUserData);
    FUZZ_CHECK(pSubstitute == nullptr && pRowBuffer == nullptr && pSaveFile == nullptr);
    // Exactly BytesPerLine, so AddressSanitizer sees any byte past it. Handed out also when
    // the status is a failure: SaveFileClean must release it all the same.
    if (!save.withholdRowBuffer) save.rowBuffer = new std::uint8_t[pBitmap->BytesPerLine];
    pRowBuffer = save.rowBuffer;
    return save.initStatus;
}

void CheckedSaveFileClean(BitmapHandle* pBitmap, BitmapHandle*& /*pSubstitute*/,
                          std::uint32_t& /*uFlags*/, std::uint8_t*& pRowBuffer,
                          SAVEFILESTRUCT*& /*pSaveFile*/) {
    Save& save = *gSave;
    ++save.cleans;
    FUZZ_CHECK(save.inits == 1 && save.cleans == 1);
    FUZZ_CHECK(pBitmap == save.request->pBitmap && pRowBuffer == save.rowBuffer);
    save.closesAtClean = save.redirects->Closes();
    FUZZ_CHECK(save.redirects->OpenStreams() == 0);
    delete[] pRowBuffer;
    pRowBuffer = nullptr;
}

std::vector<std::uint8_t> ExpectedHeader(std::int32_t width, std::int32_t height) {
    std::vector<std::uint8_t> header(2048, 0);
    auto put = [&](std::size_t at, const char* text) {
        std::memcpy(header.data() + at, text, std::strlen(text));
    };
    put(0, "fuzz.sct");
    put(80, "CT");
    header[1025] = 3;
    header[1027] = 7;
    put(1028, "+.26666666E+01+.34133333E+01");
    char count[16];
    std::snprintf(count, sizeof count, "+%011d", height);
    put(1056, count);
    std::snprintf(count, sizeof count, "+%011d", width);
    put(1068, count);
    return header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SctFuzz::Reader in({data, size});
    const std::uint8_t widthCode = in.Byte();
    const std::int32_t width = widthCode < 128 ? widthCode % 20 - 3 : widthCode - 111;
    const std::int32_t height = in.Byte() % 20 - 3;
    const std::int32_t view = kViews[in.Byte() % 8];
    const std::int32_t initStatus = kInitStatuses[in.Byte() % 8];
    const std::int32_t depth = kDepths[in.Byte() % 8];
    const std::int64_t shortWriteAt = in.Uint16() % 2000;
    const std::uint8_t hostFaults = in.Byte();
    const bool failOpen = (hostFaults & 1) != 0;
    const bool withholdRowBuffer = (hostFaults & 2) != 0;
    const bool shortRows = (hostFaults & 4) != 0 && width > 0;
    const std::span<const std::uint8_t> pixels = in.Rest();

    Platform::ScopedBitmap bitmap;
    if (width >= 0 && height >= 0) {
        FUZZ_CHECK(KernelMethods::T_InitBitmap(bitmap.get(), bitmap->uStructSize, width, height,
                                               depth) == RESULT_OK);
        const std::size_t count = std::min<std::size_t>(pixels.size(), bitmap->uBitsSize);
        std::copy_n(pixels.begin(), count, bitmap->pBits);
    } else {
        // A record no kernel would make: the saver must refuse it before it reads a row.
        bitmap->Width = width;
        bitmap->Height = height;
        bitmap->BitsPerPixel = depth;
        bitmap->BytesPerLine = Platform::BytesPerLineFor(std::max(width, 0), depth);
    }
    bitmap->ViewPerspective = view;
    if (shortRows) bitmap->BytesPerLine = 3 * static_cast<std::uint32_t>(width) - 1;

    Platform::MemoryRedirects memory;
    SctFuzz::CheckedRedirects redirects(memory);
    redirects.failOpen = failOpen;
    redirects.shortWriteAt = shortWriteAt;

    SAVEDISPATCH request;
    request.pszFile = kName;
    request.pRedirects = &redirects;
    request.pBitmap = bitmap.get();
    request.nBits = depth;
    request.uFlags = static_cast<std::uint32_t>(size);
    request.pUserData = &memory;
    request.SaveFileInit = CheckedSaveFileInit;
    request.SaveFileClean = CheckedSaveFileClean;
    Save save;
    save.redirects = &redirects;
    save.request = &request;
    save.initStatus = initStatus;
    save.withholdRowBuffer = withholdRowBuffer;
    gSave = &save;
    const std::int32_t status = Codec().fltSave(&request);
    gSave = nullptr;

    // Every exit: one preparation and one release, and the stream, if any, closed before it.
    FUZZ_CHECK(save.inits == 1 && save.cleans == 1);
    FUZZ_CHECK(redirects.OpenStreams() == 0);
    FUZZ_CHECK(save.closesAtClean == redirects.Closes());

    std::int32_t expected = RESULT_OK;
    bool opens = false;
    if (initStatus < 1) {
        expected = initStatus;
    } else if (depth != 24) {
        expected = RESULT_BAD_BITS_PER_PIXEL;
    } else if (width < 0 || height < 0 || shortRows || (withholdRowBuffer && width > 0)) {
        // Requests the saver cannot serve, refused before the file is created.
        expected = RESULT_INVALID_PARAMETER;
    } else {
        opens = true;
        if (failOpen) {
            expected = RESULT_CREATE_FAILED;
        } else if (shortWriteAt >= 1 && (shortWriteAt <= kHeaderWrites ||
                                         (width > 0 && shortWriteAt <= kHeaderWrites + height))) {
            expected = RESULT_WRITE_FAILED;
        }
    }
    FUZZ_CHECK(status == expected);
    FUZZ_CHECK(redirects.OpenCalls() == (opens ? 1 : 0));
    const bool created = opens && !failOpen;
    FUZZ_CHECK(redirects.Closes() == (created ? 1 : 0));
    FUZZ_CHECK(memory.HasFile(kName) == created);

    if (status == RESULT_WRITE_FAILED) {
        FUZZ_CHECK(redirects.Writes() == shortWriteAt);  // the save stops at the short write
        return 0;
    }
    if (status != RESULT_OK) return 0;

    FUZZ_CHECK(redirects.Writes() == kHeaderWrites + height);
    const std::span<const std::uint8_t> file = memory.FileBytes(kName);
    const std::size_t lineBytes = 3 * static_cast<std::size_t>(width);
    FUZZ_CHECK(file.size() == 2048 + lineBytes * static_cast<std::size_t>(height));
    const std::vector<std::uint8_t> header = ExpectedHeader(width, height);
    FUZZ_CHECK(std::equal(header.begin(), header.end(), file.begin()));
    for (std::int32_t line = 0; line < height; ++line) {
        const std::int32_t row = view == 1 ? line : height - 1 - line;
        const std::uint8_t* pixel = Platform::BitmapRow(*bitmap, row);
        const std::uint8_t* out = file.data() + 2048 + lineBytes * static_cast<std::size_t>(line);
        for (std::int32_t i = 0; i < width; ++i) {
            FUZZ_CHECK(out[i] == pixel[3 * i + 2]);
            FUZZ_CHECK(out[width + i] == pixel[3 * i + 1]);
            FUZZ_CHECK(out[2 * width + i] == pixel[3 * i]);
        }
    }
    return 0;
}
