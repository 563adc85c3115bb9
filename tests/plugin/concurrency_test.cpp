// One Codec shared by many threads, each loading, probing and saving its own images at the
// same time: every result must equal the one the same request gave on its own. Run under
// ThreadSanitizer it also shows that the requests share no mutable state.
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec.h"
#include "platform/kernel/bitmap.h"
#include "platform/kernel/callbacks.h"
#include "platform/kernel/memory_stream.h"
#include "tests/support/sct_bytes.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::Interfaces;
namespace Platform = Tessarine::Platform;

constexpr int kThreads = 12;
constexpr int kRounds = 100;

// What one thread's requests gave.
struct Results {
    // One run adds eight statuses in a fixed order: five loads, the setup of the bitmap to save,
    // the save and the probe.
    std::vector<std::int32_t> statuses;
    std::vector<SctTest::Bytes> outputs;  // loaded bitmaps' pixels, saved files
    std::vector<FILEINFO> infos;
    int openStreams = 0;  // left open when the requests were done

    // The information records are compared by the six fields named here; a difference in another
    // field goes unnoticed. Their counts are compared first, because the loop uses one index for
    // both vectors.
    bool operator==(const Results& other) const {
        if (statuses != other.statuses || outputs != other.outputs ||
            openStreams != other.openStreams || infos.size() != other.infos.size())
            return false;
        for (std::size_t i = 0; i < infos.size(); ++i) {
            const FILEINFO& a = infos[i];
            const FILEINFO& b = other.infos[i];
            if (a.Format != b.Format || a.Width != b.Width || a.Height != b.Height ||
                a.BitsPerPixel != b.BitsPerPixel || a.XResolution != b.XResolution ||
                a.YResolution != b.YResolution)
                return false;
        }
        return true;
    }
};

// A thread's own images: files of every kind to load, and a bitmap to save. Sizes and
// samples differ from thread to thread.
struct Work {
    std::vector<SctTest::Bytes> files;
    std::int32_t saveWidth, saveHeight, saveView;

    explicit Work(int thread) {
        // The thread number shifts every sample by 29 per thread, modulo 256. Thread 11 adds 319,
        // which is 63 after the cast, and no two of the twelve threads get the same shift. A row
        // that strayed into another thread's image would therefore show.
        const SctTest::SampleFn sample = [thread](std::int32_t line, std::int32_t s,
                                                  std::int32_t i) {
            return static_cast<std::uint8_t>(line * 13 + s * 71 + i * 5 + thread * 29);
        };
        const struct {
            std::uint8_t separations;
            std::int32_t pad;
        } kinds[] = {{1, 0}, {3, 0}, {4, 0}, {3, 1}, {4, 1}};
        for (const auto& kind : kinds) {
            SctTest::HeaderFields fields;
            fields.separations = kind.separations;
            // Lines run from 6 to 9 and repeat every four threads, but the width of 40 to 51
            // pixels is different for each thread.
            fields.lines = 6 + thread % 4;
            fields.pixels = 40 + thread;
            files.push_back(SctTest::MakeFile(fields, kind.pad, sample));
        }
        saveWidth = 30 + thread % 5;
        saveHeight = 4 + thread % 3;
        saveView = thread % 2;
    }

    // Apart from the codec, a run works on local objects and only reads its Work, so the Codec is
    // the one object here that the threads use in common. The steps depend on each other: the
    // probe at the end reads the file that the save has just written.
    Results Run(Codec& codec) const {
        Results results;
        Platform::MemoryRedirects memory;
        for (std::size_t f = 0; f < files.size(); ++f) {
            // The name has room for one digit, so this works for up to ten files; there are five.
            const std::u16string name = u"in" + std::u16string(1, u'0' + f) + u".sct";
            memory.SetFileView(name, files[f]);
            Platform::ScopedBitmap bitmap;
            FILEINFO info;
            LOADDISPATCH load;
            load.pszFile = name.c_str();
            load.pRedirects = &memory;
            load.pBitmap = bitmap.get();
            load.pFileInfo = &info;
            load.pfnCallback = Platform::StoreRowCallback;
            results.statuses.push_back(codec.fltLoad(&load));
            // The pixels are copied out because the bitmap lives only until the end of this pass.
            results.outputs.emplace_back(bitmap->pBits, bitmap->pBits + bitmap->uBitsSize);
        }

        Platform::ScopedBitmap bitmap;
        // Must come before the fill, which takes the pixel memory and its size from the bitmap.
        results.statuses.push_back(KernelMethods::T_InitBitmap(bitmap.get(), bitmap->uStructSize,
                                                               saveWidth, saveHeight, 24));
        for (std::uint64_t i = 0; i < bitmap->uBitsSize; ++i)
            bitmap->pBits[i] = static_cast<std::uint8_t>(i * 3 + saveWidth * 17);
        bitmap->ViewPerspective = saveView;
        SAVEDISPATCH save;
        save.pszFile = u"out.sct";
        save.pRedirects = &memory;
        save.pBitmap = bitmap.get();
        save.nBits = 24;
        save.SaveFileInit = Platform::SaveFileInit;
        save.SaveFileClean = Platform::SaveFileClean;
        results.statuses.push_back(codec.fltSave(&save));
        const auto saved = memory.FileBytes(u"out.sct");
        results.outputs.emplace_back(saved.begin(), saved.end());

        FILEINFO info;
        INFODISPATCH probe;
        probe.fd = memory.Open(u"out.sct", OpenMode::OpenExisting, OpenAccess::Read,
                               OpenSharing::ShareRead);
        probe.pRedirects = &memory;
        probe.pInfo = &info;
        results.statuses.push_back(codec.fltInfo(&probe));
        memory.Close(probe.fd);
        results.infos.push_back(info);
        // Counted after the probe's stream is closed, so whatever is still open was left by a load
        // or the save.
        results.openStreams = memory.OpenStreams();
        return results;
    }
};

TEST(Concurrency, OneCodecOnManyThreadsGivesTheSequentialResults) {
    Codec codec;
    std::vector<Work> work;
    std::vector<Results> expected;
    for (int t = 0; t < kThreads; ++t) {
        work.emplace_back(t);
        // The expected results come from runs made one after another, before any thread starts.
        expected.push_back(work.back().Run(codec));
        // Equality alone would also hold if every run failed in the same way, so the expected
        // results must be successes first.
        for (const std::int32_t status : expected.back().statuses)
            ASSERT_EQ(status, RESULT_OK) << "thread " << t;
        ASSERT_EQ(expected.back().openStreams, 0) << "thread " << t;
    }

    // Each thread writes only its own element, so the counters need no lock; they are read after
    // the joins.
    std::vector<int> mismatches(kThreads, 0);
    // The count must match the number of threads started, or those that arrive would wait forever.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The number t is captured by value because the loop goes on changing it. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();  // all threads begin together
            for (int round = 0; round < kRounds; ++round)
                if (!(work[t].Run(codec) == expected[t])) ++mismatches[t];
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
