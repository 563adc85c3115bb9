// Requests a worker cannot serve: null fields it would use, and save requests whose bitmap rows
// or row buffer cannot hold a line. Each is refused with RESULT_INVALID_PARAMETER, without a
// host call, or for a save right after the host's own preparation and before the file exists.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "host/status.h"
#include "tests/support/load_request.h"
#include "tests/support/probe_request.h"
#include "tests/support/save_request.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::Interfaces;

TEST(RequestChecks, ANullFieldTheWorkerWouldUseIsRefusedWithoutAHostCall) {
    const SctTest::Bytes file = SctTest::MakeFile({});
    const struct {
        const char* what;
        std::function<void(INFODISPATCH&)> info;
        std::int32_t status;
    } probes[] = {
        {"no stream operations", [](INFODISPATCH& r) { r.pRedirects = nullptr; },
         RESULT_INVALID_PARAMETER},
        {"no FILEINFO", [](INFODISPATCH& r) { r.pInfo = nullptr; }, RESULT_INVALID_PARAMETER},
    };
    for (const auto& c : probes) {
        SctTest::ProbeRequest probe;
        probe.editRequest = c.info;
        EXPECT_EQ(probe.Run(file), c.status) << c.what;
        EXPECT_TRUE(probe.redirects.Log().empty()) << c.what;
    }

    const struct {
        const char* what;
        std::function<void(LOADDISPATCH&)> load;
        std::int32_t status;
    } loads[] = {
        {"no file name", [](LOADDISPATCH& r) { r.pszFile = nullptr; }, RESULT_INVALID_PARAMETER},
        {"no stream operations", [](LOADDISPATCH& r) { r.pRedirects = nullptr; },
         RESULT_INVALID_PARAMETER},
        {"no bitmap", [](LOADDISPATCH& r) { r.pBitmap = nullptr; }, RESULT_INVALID_PARAMETER},
        {"no row callback", [](LOADDISPATCH& r) { r.pfnCallback = nullptr; },
         RESULT_INVALID_PARAMETER},
        // Only handed on to the callback: allowed.
        {"no FILEINFO", [](LOADDISPATCH& r) { r.pFileInfo = nullptr; }, RESULT_OK},
    };
    for (const auto& c : loads) {
        SctTest::LoadRequest load;
        load.editRequest = c.load;
        EXPECT_EQ(load.Run(file), c.status) << c.what;
        if (c.status == RESULT_OK) continue;
        EXPECT_TRUE(load.redirects.Log().empty()) << c.what;
        EXPECT_TRUE(load.rows.empty()) << c.what;
        EXPECT_FALSE(load.bitmap->Flags.Allocated) << c.what;
    }

    const struct {
        const char* what;
        std::function<void(SAVEDISPATCH&)> save;
        std::int32_t status;
    } saves[] = {
        {"no file name", [](SAVEDISPATCH& r) { r.pszFile = nullptr; }, RESULT_INVALID_PARAMETER},
        {"no stream operations", [](SAVEDISPATCH& r) { r.pRedirects = nullptr; },
         RESULT_INVALID_PARAMETER},
        {"no bitmap", [](SAVEDISPATCH& r) { r.pBitmap = nullptr; }, RESULT_INVALID_PARAMETER},
        {"no SaveFileInit", [](SAVEDISPATCH& r) { r.SaveFileInit = nullptr; },
         RESULT_INVALID_PARAMETER},
        {"no SaveFileClean", [](SAVEDISPATCH& r) { r.SaveFileClean = nullptr; },
         RESULT_INVALID_PARAMETER},
        // Only handed on to the save preparation: allowed.
        {"no save callback", [](SAVEDISPATCH& r) { r.pfnCallback = nullptr; }, RESULT_OK},
    };
    for (const auto& c : saves) {
        SctTest::SaveRequest save;
        save.editRequest = c.save;
        EXPECT_EQ(save.Run(), c.status) << c.what;
        if (c.status == RESULT_OK) continue;
        EXPECT_TRUE(save.redirects.Log().empty()) << c.what;
        EXPECT_EQ(save.preparation.inits + save.preparation.cleans, 0) << c.what;
        EXPECT_FALSE(save.memory.HasFile(save.name)) << c.what;
    }
}

// A bitmap record as a host may hand it over: rows too short for three bytes a pixel, or no
// row buffer to fetch a row into. Both are tested after the depth and after SaveFileInit's own
// status, which keep their statuses; SaveFileClean runs, and the file is never created.
TEST(RequestChecks, ASaveTheSaverCannotServeIsRefusedBeforeTheFileIsCreated) {
    const struct {
        const char* what;
        std::int32_t width, height, bits;
        std::uint32_t bytesPerLine;  // 0: as the kernel set it up
        bool withholdRowBuffer;
        std::int32_t initStatus;  // 1: the stand-in's own
        std::int32_t status;
    } cases[] = {
        {"rows one byte short", 5, 2, 24, 14, false, 1, RESULT_INVALID_PARAMETER},
        {"rows of exactly three bytes a pixel", 5, 2, 24, 15, false, 1, RESULT_OK},
        // 3 x 1,431,655,766 is 2 modulo 2^32: the width's bytes are counted in 64 bits.
        {"a width whose bytes wrap 32 bits", 1'431'655'766, 0, 24, 8, false, 1,
         RESULT_INVALID_PARAMETER},
        {"no row buffer", 4, 3, 24, 0, true, 1, RESULT_INVALID_PARAMETER},
        {"no row buffer, no rows", 4, 0, 24, 0, true, 1, RESULT_INVALID_PARAMETER},
        {"no row buffer and no pixels", 0, 3, 24, 0, true, 1, RESULT_OK},
        {"no row buffer and 8 bits", 4, 3, 8, 0, true, 1, RESULT_BAD_BITS_PER_PIXEL},
        {"rows short and 32 bits", 4, 3, 32, 1, false, 1, RESULT_BAD_BITS_PER_PIXEL},
        {"rows short and SaveFileInit failing", 4, 3, 24, 1, false, -3, -3},
    };
    for (const auto& c : cases) {
        const bool kernelBitmap = c.width < 1'000'000;
        SctTest::SaveRequest save(kernelBitmap ? c.width : 0, kernelBitmap ? c.height : 0, c.bits);
        if (!kernelBitmap) {
            save.bitmap->Width = c.width;
            save.bitmap->Height = c.height;
        }
        if (c.bytesPerLine != 0) save.bitmap->BytesPerLine = c.bytesPerLine;
        save.preparation.withholdRowBuffer = c.withholdRowBuffer;
        save.preparation.forceStatus = c.initStatus != 1;
        save.preparation.status = c.initStatus;
        EXPECT_EQ(save.Run(), c.status) << c.what;
        EXPECT_EQ(save.preparation.cleans, 1) << c.what;
        if (c.status != RESULT_OK) {
            EXPECT_TRUE(save.redirects.Log().empty()) << c.what;
            EXPECT_FALSE(save.memory.HasFile(save.name)) << c.what;
        } else {
            EXPECT_EQ(save.File().size(), 2048u + 3u * static_cast<std::size_t>(c.width) * c.height)
                << c.what;
        }
    }
}

}  // namespace
