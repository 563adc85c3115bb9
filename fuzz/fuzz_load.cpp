// The load of the input as a file, as it is and with each separation count forced in, into
// a bitmap the loader sets up and into one the host has already set up. A model of the
// loader says which status the file must give and which bytes every row must hold.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "codec/codec.h"
#include "fuzz/harness.h"
#include "platform/kernel/bitmap.h"
#include "platform/kernel/callbacks.h"
#include "platform/kernel/memory_stream.h"
#include "sct/data_area.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::Interfaces;
namespace Platform = Tessarine::Platform;

constexpr char16_t kName[] = u"fuzz.sct";
// Low host limits, so a header that claims a huge image is refused by T_InitBitmap at once, and
// one the loader may set up is loaded in milliseconds under the sanitizers.
constexpr std::int64_t kMaxSide = 2048;
constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 20;
// A bitmap the host set up itself puts no limit on the header's counts: the loader sizes its lines
// by the header, even when it claims no line, and delivers every line it claims, each one built
// again by the model. Unbounded, a file of 1 KB claiming millions of lines took half a minute;
// with the host's own side limit and as many samples as its byte limit, no longer than the
// loader's own bitmaps.
constexpr std::int64_t kMaxHostAllocatedLines = kMaxSide;
constexpr std::int64_t kMaxHostAllocatedSamples = static_cast<std::int64_t>(kMaxBytes);

// What the loader must do with a file: its status, and for a load that reaches the data
// area the counts that shape every line.
struct Expectation {
    std::int32_t status = RESULT_OK;
    bool countsRead = false;  // the header was read up to both count texts
    std::int64_t lines = 0;
    std::int64_t pixels = 0;
    std::int32_t separations = 0;
    std::int32_t bitsPerPixel = 0;
    std::uint64_t pad = 0;
};

Expectation Expect(std::span<const std::uint8_t> file, const BitmapHandle& bitmap) {
    Expectation e;
    const std::size_t size = file.size();
    if (size < 1026 || file[1025] == 0 || size < 1028) return {RESULT_READ_FAILED};
    if (file[1026] != 0 || file[1027] == 0) return {RESULT_READ_FAILED};
    e.separations = file[1025];
    if (e.separations != 1 && e.separations != 3 && e.separations != 4) return {RESULT_BAD_FORMAT};
    e.bitsPerPixel = e.separations == 1 ? 8 : e.separations == 3 ? 24 : 32;
    if (size < 1080) return {RESULT_READ_FAILED};
    e.lines = SctFuzz::CountTextValue(file.data() + 1057);
    e.pixels = SctFuzz::CountTextValue(file.data() + 1069);
    e.countsRead = true;
    constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
    if (e.lines < std::numeric_limits<std::int32_t>::min() || e.lines > kInt32Max || e.pixels < 0 ||
        e.pixels >= kInt32Max) {
        e.status = RESULT_BAD_FORMAT;
        return e;
    }
    if (!bitmap.Flags.Allocated) {
        // The kernel's own answer, asked of a bitmap that takes no storage.
        BitmapHandle probe;
        probe.Flags.NoStorage = true;
        e.status = KernelMethods::T_InitBitmap(&probe, probe.uStructSize,
                                               static_cast<std::int32_t>(e.pixels),
                                               static_cast<std::int32_t>(e.lines), e.bitsPerPixel);
        if (e.status != RESULT_OK) return e;
    }
    e.pad = static_cast<std::uint64_t>(Tessarine::Kernel::Codecs::Sct::PadCount(
        static_cast<std::int64_t>(size) - 2048, e.lines, e.pixels, e.separations));
    return e;
}

// The loader's line buffers as the model keeps them: zeroed, then filled by reads from a
// stream that starts at the data area and stops at the end of the file.
class LineModel {
public:
    LineModel(std::span<const std::uint8_t> file, const Expectation& e)
        : file_(file), e_(e), run_(static_cast<std::size_t>(e.pixels) + e.pad) {
        for (auto& buffer : runs_) buffer.assign(run_, 0);
    }

    // Reads the next line and gives the first bytes the row callback must see.
    std::vector<std::uint8_t> NextRow() {
        for (std::int32_t s = 0; s < e_.separations; ++s) Read(runs_[s]);
        std::vector<std::uint8_t> row;
        row.reserve(run_ * static_cast<std::size_t>(e_.separations));
        const auto& r = runs_;
        for (std::size_t i = 0; i < run_; ++i) {
            if (e_.separations == 1) {
                row.push_back(r[0][i]);
            } else if (e_.separations == 3) {
                row.insert(row.end(), {r[2][i], r[1][i], r[0][i]});
            } else {
                row.insert(row.end(), {static_cast<std::uint8_t>(255 - r[2][i]),
                                       static_cast<std::uint8_t>(255 - r[1][i]),
                                       static_cast<std::uint8_t>(255 - r[0][i]),
                                       static_cast<std::uint8_t>(255 - r[3][i])});
            }
        }
        return row;
    }

private:
    void Read(std::vector<std::uint8_t>& buffer) {
        const std::size_t available = position_ < file_.size() ? file_.size() - position_ : 0;
        const std::size_t count = std::min(run_, available);
        std::copy_n(file_.begin() + static_cast<std::ptrdiff_t>(position_), count, buffer.begin());
        position_ += count;
    }

    std::span<const std::uint8_t> file_;
    Expectation e_;
    std::size_t run_;
    std::size_t position_ = 2048;
    std::array<std::vector<std::uint8_t>, 4> runs_;
};

struct Run {
    const Expectation* expectation;
    LineModel* model;
    SctFuzz::CheckedRedirects* redirects;
    FILEINFO* info;
    BitmapHandle* bitmap;
    std::int64_t rows = 0;
};

std::int32_t CheckRow(FILEINFO* pFileInfo, BitmapHandle* pBitmap, std::uint8_t* pBuffer,
                      std::uint32_t uFlags, std::int32_t nRow, std::int32_t nLines,
                      void* pUserData) {
    Run& run = *static_cast<Run*>(pUserData);
    const Expectation& e = *run.expectation;
    FUZZ_CHECK(pFileInfo == run.info && pBitmap == run.bitmap && pBuffer != nullptr);
    FUZZ_CHECK(e.countsRead && nRow == run.rows && nRow < e.lines && nLines == 1);
    std::uint32_t flags = 3;
    if (nRow == 0) flags |= 4;
    if (nRow == e.lines - 1) flags |= 8;
    FUZZ_CHECK(uFlags == flags);
    FUZZ_CHECK(run.redirects->OpenStreams() == 1);
    FUZZ_CHECK(SctFuzz::Engine().live == (e.separations == 4 ? 1 : 0));
    FUZZ_CHECK(pBitmap->ViewPerspective == 1 && pBitmap->Order == 1);
    const std::vector<std::uint8_t> expected = run.model->NextRow();
    FUZZ_CHECK(std::equal(expected.begin(), expected.end(), pBuffer));
    ++run.rows;
    // The kernel's callback copies a whole bitmap row out of the buffer.
    return Platform::StoreRowCallback(pFileInfo, pBitmap, pBuffer, uFlags, nRow, nLines, nullptr);
}

void Load(std::span<const std::uint8_t> file, bool preallocated) {
    Platform::ScopedBitmap bitmap;
    if (preallocated) {
        // A small bitmap of the depth the last byte picks: it may be narrower or wider than
        // the file, and of another depth.
        static constexpr std::int32_t kDepths[] = {8, 24, 32};
        const std::int32_t depth = kDepths[file.empty() ? 0 : file.back() % 3];
        FUZZ_CHECK(KernelMethods::T_InitBitmap(bitmap.get(), bitmap->uStructSize, 5, 3, depth) ==
                   RESULT_OK);
        bitmap->ViewPerspective = 0;
    }
    const BitmapHandle before = *bitmap;
    const Expectation e = Expect(file, *bitmap);
    if (preallocated && e.countsRead && e.status == RESULT_OK &&
        (e.lines > kMaxHostAllocatedLines ||
         std::max<std::int64_t>(e.lines, 1) * (e.pixels + 1) * e.separations >
             kMaxHostAllocatedSamples))
        return;

    Platform::MemoryRedirects memory;
    memory.SetFileView(kName, file);
    SctFuzz::CheckedRedirects redirects(memory);
    FILEINFO info;
    LineModel model(file, e.countsRead && e.status == RESULT_OK ? e : Expectation{});
    Run run{&e, &model, &redirects, &info, bitmap.get()};
    const SctFuzz::EngineCounts engineBefore = SctFuzz::Engine();

    LOADDISPATCH request;
    request.pszFile = kName;
    request.pRedirects = &redirects;
    request.pBitmap = bitmap.get();
    request.pFileInfo = &info;
    request.pfnCallback = CheckRow;
    request.pUserData = &run;
    const std::int32_t status = Codec().fltLoad(&request);

    FUZZ_CHECK(status == e.status);
    FUZZ_CHECK(redirects.OpenCalls() == 1 && redirects.Closes() == 1);
    FUZZ_CHECK(redirects.OpenStreams() == 0);
    const SctFuzz::EngineCounts& engine = SctFuzz::Engine();
    FUZZ_CHECK(engine.live == 0);
    const int inits = engine.inits - engineBefore.inits;
    FUZZ_CHECK(engine.frees - engineBefore.frees == inits);
    FUZZ_CHECK(inits == (status == RESULT_OK && e.separations == 4 ? 1 : 0));

    if (status != RESULT_OK) {
        FUZZ_CHECK(run.rows == 0);
        return;
    }
    FUZZ_CHECK(run.rows == std::max<std::int64_t>(e.lines, 0));
    FUZZ_CHECK(engine.converts - engineBefore.converts == (e.separations == 4 ? run.rows : 0));
    FUZZ_CHECK(bitmap->Flags.Allocated && bitmap->ViewPerspective == 1 && bitmap->Order == 1);
    if (preallocated) {
        FUZZ_CHECK(bitmap->pBits == before.pBits && bitmap->Width == before.Width &&
                   bitmap->Height == before.Height && bitmap->BitsPerPixel == before.BitsPerPixel);
    } else {
        FUZZ_CHECK(bitmap->Width == e.pixels && bitmap->Height == e.lines &&
                   bitmap->BitsPerPixel == e.bitsPerPixel);
    }
}

void LoadBoth(std::span<const std::uint8_t> file) {
    Load(file, false);
    Load(file, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool limited = (Platform::SetBitmapLimits({kMaxSide, kMaxBytes}), true);
    (void)limited;
    const std::span<const std::uint8_t> input(data, size);
    LoadBoth(input);
    if (size <= 1025) return 0;
    std::vector<std::uint8_t> variant(input.begin(), input.end());
    for (const std::uint8_t separations : {1, 3, 4}) {
        if (input[1025] == separations) continue;
        variant[1025] = separations;
        LoadBoth(variant);
    }
    return 0;
}
