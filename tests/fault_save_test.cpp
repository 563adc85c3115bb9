// Faults injected into the saver: every host operation, the save preparation and every
// allocation of the plug-in failing in turn. Each run must end with the status its exit
// gives, the stream closed once, SaveFileClean called once after the close, and nothing
// leaked (the sanitizer build's LeakSanitizer shows leaks).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "platform/kernel/bitmap.h"
#include "platform/kernel/callbacks.h"
#include "platform/kernel/memory_stream.h"
#include "tests/support/allocation_faults.h"
#include "tests/support/recording_redirects.h"
#include "tests/support/sct_bytes.h"

namespace {

using SctTest::gAllocations;
using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::Interfaces;
namespace Platform = Tessarine::Platform;

constexpr char16_t kName[] = u"out.sct";

struct Kind {
    const char* name;
    std::int32_t width, height, viewPerspective;
};
constexpr Kind kKinds[] = {
    {"5 x 3 bottom up", 5, 3, 0}, {"zero width", 0, 2, 1},  {"3 x 2", 3, 2, 1},
    {"1 x 1", 1, 1, 1},           {"zero height", 4, 0, 1},
};
// Every bitmap gets the same header writes; the first two also cover the line writes' cases:
// lines of bytes and lines of none. The sweep stays quick in a sanitizer build.
constexpr std::span<const Kind> kSweptKinds(kKinds, 2);

// The host's save preparation around the stand-in's: it counts the calls, notes how many
// streams were closed when SaveFileClean ran, and can give another status.
struct Preparation {
    const SctTest::RecordingRedirects* redirects = nullptr;
    bool forceStatus = false;
    std::int32_t status = 1;
    int inits = 0;
    int cleans = 0;
    int closesAtClean = -1;
};
Preparation gPreparation;

std::int32_t CountingSaveFileInit(BitmapHandle* pBitmap, BitmapHandle*& pSubstitute,
                                  std::int32_t nBits, std::uint32_t& uFlags,
                                  std::uint8_t*& pRowBuffer, std::uint32_t uReserved,
                                  FILESAVECALLBACK pfnCallback, void* pUserData,
                                  SAVEFILESTRUCT*& pSaveFile) {
    ++gPreparation.inits;
    const std::int32_t status =
        Platform::SaveFileInit(pBitmap, pSubstitute, nBits, uFlags, pRowBuffer, uReserved,
                               pfnCallback, pUserData, pSaveFile);
    return gPreparation.forceStatus ? gPreparation.status : status;
}

void CountingSaveFileClean(BitmapHandle* pBitmap, BitmapHandle*& pSubstitute, std::uint32_t& uFlags,
                           std::uint8_t*& pRowBuffer, SAVEFILESTRUCT*& pSaveFile) {
    ++gPreparation.cleans;
    gPreparation.closesAtClean = gPreparation.redirects->Closes();
    Platform::SaveFileClean(pBitmap, pSubstitute, uFlags, pRowBuffer, pSaveFile);
}

// One save of a 24-bit bitmap through fltSave with a recording stream.
struct Save {
    Platform::MemoryRedirects memory;
    SctTest::RecordingRedirects redirects{memory};
    Platform::ScopedBitmap bitmap;

    explicit Save(const Kind& kind) {
        EXPECT_EQ(KernelMethods::T_InitBitmap(bitmap.get(), bitmap->uStructSize, kind.width,
                                              kind.height, 24),
                  RESULT_OK);
        for (std::uint64_t i = 0; i < bitmap->uBitsSize; ++i)
            bitmap->pBits[i] = static_cast<std::uint8_t>(i * 7 + 3);
        bitmap->ViewPerspective = kind.viewPerspective;
    }

    std::int32_t Run(Preparation preparation = {}) {
        gPreparation = preparation;
        gPreparation.redirects = &redirects;
        SAVEDISPATCH request;
        request.pszFile = kName;
        request.pRedirects = &redirects;
        request.pBitmap = bitmap.get();
        request.nBits = 24;
        request.SaveFileInit = CountingSaveFileInit;
        request.SaveFileClean = CountingSaveFileClean;
        return Codec().fltSave(&request);
    }

    // What every exit must leave: the stream closed once if it was opened, then the save
    // preparation released once.
    void ExpectReleased() const {
        EXPECT_EQ(redirects.OpenStreams(), 0);
        EXPECT_EQ(redirects.Closes(), redirects.Opens());
        EXPECT_EQ(gPreparation.inits, 1);
        EXPECT_EQ(gPreparation.cleans, 1);
        EXPECT_EQ(gPreparation.closesAtClean, redirects.Closes());
    }

    std::size_t FileSize() const { return memory.FileBytes(kName).size(); }
};

// The operations of a save one by one; the recording log merges runs of one-byte writes.
std::vector<std::string> Operations(const std::vector<std::string>& log) {
    std::vector<std::string> operations;
    for (const std::string& entry : log) {
        if (entry.rfind("Write 1 x", 0) == 0)
            operations.insert(operations.end(), std::stoul(entry.substr(9)), "Write 1");
        else
            operations.push_back(entry);
    }
    return operations;
}

std::size_t CompleteSize(const Kind& kind) {
    return 2048 + 3 * static_cast<std::size_t>(kind.width) * static_cast<std::size_t>(kind.height);
}

// Open gives no stream; any write that stores less than it was given ends the save, a line
// of zero bytes cannot come up short; Seek and Close pass through.
TEST(SaveFaults, EveryHostOperationFailingInTurn) {
    for (const Kind& kind : kSweptKinds) {
        Save reference(kind);
        ASSERT_EQ(reference.Run(), RESULT_OK) << kind.name;
        ASSERT_EQ(reference.FileSize(), CompleteSize(kind)) << kind.name;
        const std::vector<std::string> operations = Operations(reference.redirects.Log());
        ASSERT_EQ(static_cast<std::int64_t>(operations.size()), reference.redirects.Operations());

        for (std::int64_t k = 1;; ++k) {
            SCOPED_TRACE(std::string(kind.name) + ", operation " + std::to_string(k));
            Save save(kind);
            save.redirects.failAt = k;
            const std::int32_t status = save.Run();
            save.ExpectReleased();
            if (save.redirects.Operations() < k) {
                EXPECT_EQ(k, static_cast<std::int64_t>(operations.size()) + 1);
                EXPECT_EQ(status, RESULT_OK);
                break;
            }
            ASSERT_LE(k, static_cast<std::int64_t>(operations.size()));
            const std::string& failed = operations[static_cast<std::size_t>(k - 1)];
            if (failed.rfind("Open", 0) == 0) {
                EXPECT_EQ(status, RESULT_CREATE_FAILED);
                EXPECT_EQ(save.redirects.Opens(), 0);
                EXPECT_FALSE(save.memory.HasFile(kName));
            } else if (failed.rfind("Write", 0) == 0 && failed != "Write 0") {
                EXPECT_EQ(status, RESULT_WRITE_FAILED) << failed;
                EXPECT_EQ(save.redirects.Operations(), k + 1);  // nothing but the close after it
                EXPECT_LT(save.FileSize(), CompleteSize(kind));
            } else {
                EXPECT_EQ(status, RESULT_OK) << failed;
                EXPECT_EQ(save.FileSize(), CompleteSize(kind));
            }
        }
    }
}

// A status below 1 is passed on unchanged before anything is opened; 1 or more is success.
TEST(SaveFaults, SaveFileInitFailing) {
    const std::int32_t statuses[] = {0, -1, -100, std::numeric_limits<std::int32_t>::min(), 2};
    for (const Kind& kind : kKinds) {
        for (const std::int32_t initStatus : statuses) {
            SCOPED_TRACE(std::string(kind.name) + ", SaveFileInit gives " +
                         std::to_string(initStatus));
            Save save(kind);
            Preparation preparation;
            preparation.forceStatus = true;
            preparation.status = initStatus;
            const std::int32_t status = save.Run(preparation);
            save.ExpectReleased();
            if (initStatus >= 1) {
                EXPECT_EQ(status, RESULT_OK);
                EXPECT_EQ(save.FileSize(), CompleteSize(kind));
            } else {
                EXPECT_EQ(status, initStatus);
                EXPECT_EQ(save.redirects.Operations(), 0);
                EXPECT_FALSE(save.memory.HasFile(kName));
            }
        }
    }
}

// The title scratch, then the three separation buffers: a failure ends the save with
// RESULT_NO_MEMORY, leaving the file empty or with its header alone.
TEST(SaveFaults, EveryAllocationFailingInTurn) {
    if (!SCT_OWN_ALLOCATION) GTEST_SKIP() << "ThreadSanitizer owns the allocation functions";
    for (const Kind& kind : kKinds) {
        for (std::int64_t k = 1;; ++k) {
            SCOPED_TRACE(std::string(kind.name) + ", allocation " + std::to_string(k));
            Save save(kind);
            gAllocations = {true, false, k, 0};
            const std::int32_t status = save.Run();
            const std::int64_t made = gAllocations.count;
            gAllocations = {};
            save.ExpectReleased();
            EXPECT_EQ(save.redirects.Opens(), 1);
            if (made < k) {
                EXPECT_EQ(status, RESULT_OK);
                EXPECT_EQ(made, 4);
                EXPECT_EQ(save.FileSize(), CompleteSize(kind));
                break;
            }
            EXPECT_EQ(status, RESULT_NO_MEMORY);
            EXPECT_EQ(made, k);  // nothing is taken after a failed allocation
            EXPECT_EQ(save.FileSize(), k == 1 ? 0u : 2048u);
        }
    }
}

}  // namespace
