// Load and save throughput. Each case runs whole requests through the codec, the memory
// streams (the file as a view, never copied) and the stand-in kernel's bitmaps and row
// callback, and is set against a memcpy of the image's bytes measured in the same run; and
// the stand-in streams alone: file reads, mapped and buffered, and one-byte writes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "codec/status.h"
#include "host/kernel.h"
#include "platform/kernel/bitmap.h"
#include "platform/kernel/callbacks.h"
#include "platform/kernel/file_stream.h"
#include "platform/kernel/memory_stream.h"
#include "platform/text/utf.h"
#include "sct/layout.h"
#include "sct/separations.h"
#include "tests/support/sct_bytes.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::Interfaces;
namespace Platform = Tessarine::Platform;
namespace Sct = Tessarine::Kernel::Codecs::Sct;

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr char16_t kLoadName[] = u"load.sct";
constexpr char16_t kSaveName[] = u"save.sct";

// Samples without pattern, the same in every run.
void FillSamples(std::uint8_t* data, std::size_t size, std::uint64_t seed) {
    std::uint64_t state = seed * 0x9E3779B97F4A7C15u + 1;
    for (std::size_t i = 0; i < size; i += sizeof state) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(data + i, &state, std::min(sizeof state, size - i));
    }
}

// A complete SCT file without pad bytes.
Bytes MakeSctFile(std::int32_t width, std::int32_t height, std::uint8_t separations) {
    SctTest::HeaderFields fields;
    fields.title = "";
    fields.lines = height;
    fields.pixels = width;
    fields.separations = separations;
    fields.mask1 = separations == 4 ? 15 : 7;
    Bytes file = SctTest::MakeHeader(fields);
    const std::size_t samples = std::size_t(width) * std::size_t(height) * separations;
    file.resize(Sct::kHeaderSize + samples);
    FillSamples(file.data() + Sct::kDataOffset, samples, separations);
    return file;
}

// Two buffers for a memcpy of `bytes`, their pages in memory. glibc's memcpy, on some
// processors, is an order of magnitude slower when the target lies a few bytes past the source
// modulo a page; half a page apart keeps clear of that.
class CopyBuffers {
public:
    explicit CopyBuffers(std::size_t bytes)
        : bytes_(bytes), source_(bytes + kPage, 1), target_(bytes + 2 * kPage, 0) {}
    void Copy() {
        std::memcpy(Aligned(target_) + kPage / 2, Aligned(source_), bytes_);
        benchmark::ClobberMemory();
    }

private:
    static constexpr std::size_t kPage = 4096;
    static std::uint8_t* Aligned(Bytes& bytes) {
        const auto address = reinterpret_cast<std::uintptr_t>(bytes.data());
        return bytes.data() + (kPage - address % kPage) % kPage;
    }
    std::size_t bytes_;
    Bytes source_;
    Bytes target_;
};

// Each case's figures for the summary: one per repetition, from its run of the most
// iterations (the library's first, short runs only estimate how many to make).
struct Figures {
    std::int64_t iterations = 0;
    double bytesPerSecond = 0;  // of the fastest iteration; 0 where it means nothing
    double value = 0;           // what the case is judged by: vs_memcpy, or ns a write
};
std::map<std::string, std::vector<Figures>>& Summary() {
    static std::map<std::string, std::vector<Figures>> summary;
    return summary;
}

// The image of each case, for its label and the summary.
std::map<std::string, std::string>& Images() {
    static std::map<std::string, std::string> images;
    return images;
}

void Record(const std::string& name, const Figures& run) {
    std::vector<Figures>& kept = Summary()[name];
    if (!kept.empty() && run.iterations < kept.front().iterations) return;
    if (!kept.empty() && run.iterations > kept.front().iterations) kept.clear();
    kept.push_back(run);
}

// The last-level cache of the processor the cases run on, and where that figure came from.
struct CacheSize {
    std::size_t bytes;
    std::string source;
};

// "32768K" as sysfs writes it.
std::size_t ParseCacheSize(const std::string& text) {
    std::size_t end = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(text, &end);
    } catch (const std::exception&) {
        return 0;
    }
    const char unit = end < text.size() ? text[end] : ' ';
    const int shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : 0;
    return static_cast<std::size_t>(value) << shift;
}

// sysfs first: it gives the cache as the cores that share it see it. sysconf can report a whole
// package's last level instead, of which one core reaches only its own part (384 MiB on a
// virtual machine here whose cores share 32 MiB).
CacheSize FindLastLevelCache() {
    const std::string base = "/sys/devices/system/cpu/cpu0/cache/index";
    int bestLevel = 0;
    std::size_t bestBytes = 0;
    for (int index = 0; index < 16; ++index) {
        std::ifstream levelFile(base + std::to_string(index) + "/level");
        std::ifstream typeFile(base + std::to_string(index) + "/type");
        std::ifstream sizeFile(base + std::to_string(index) + "/size");
        int level = 0;
        std::string type, size;
        if (!(levelFile >> level) || !(typeFile >> type) || !(sizeFile >> size)) continue;
        if (type == "Instruction") continue;
        const std::size_t bytes = ParseCacheSize(size);
        if (bytes > 0 && level > bestLevel) {
            bestLevel = level;
            bestBytes = bytes;
        }
    }
    if (bestBytes > 0)
        return {bestBytes,
                "L" + std::to_string(bestLevel) + " of /sys/devices/system/cpu/cpu0/cache"};
#ifdef _SC_LEVEL3_CACHE_SIZE
    if (const long bytes = ::sysconf(_SC_LEVEL3_CACHE_SIZE); bytes > 0)
        return {static_cast<std::size_t>(bytes), "sysconf(_SC_LEVEL3_CACHE_SIZE)"};
#endif
    return {std::size_t{32} << 20, "not reported: assumed"};
}

const CacheSize& LastLevelCache() {
    static const CacheSize cache = FindLastLevelCache();
    return cache;
}

// The large cases' images hold at least this many bytes, so that neither a case nor its memcpy
// can run from the cache, whatever cache the machine has.
std::size_t LargeImageBytes() { return 4 * LastLevelCache().bytes; }

// Images this large are loaded and saved from memory, not from the caches: the case and the
// memcpy each start with caches full of other bytes. Between the two, an image near the size
// of the last-level cache would otherwise find a varying part of itself still there.
constexpr std::size_t kColdImageBytes = std::size_t{1} << 20;

void EvictCaches() {
    static std::vector<std::uint64_t> other(
        std::max(std::size_t{128} << 20, 2 * LastLevelCache().bytes) / sizeof(std::uint64_t), 1);
    std::uint64_t sum = 0;
    for (const std::uint64_t word : other) sum += word;
    benchmark::DoNotOptimize(sum);
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Every iteration runs the case, which is what the library times, and then a memcpy of the
// image's bytes, timed apart: the two alternate, so that they meet the same caches and the
// same load on the machine. vs_memcpy is the fastest iteration of the case over the fastest
// memcpy: on a machine shared with other work, the fastest shows what the code costs, where
// the means also carry whatever else ran meanwhile.
template <typename Run>
void Measure(benchmark::State& state, const std::string& name, std::size_t imageBytes, Run run) {
    CopyBuffers copy(imageBytes);
    copy.Copy();
    auto fastestCase = Clock::duration::max();
    auto fastestCopy = Clock::duration::max();
    const bool cold = imageBytes >= kColdImageBytes;
    for (auto _ : state) {
        if (cold) EvictCaches();
        const auto start = Clock::now();
        run();
        const auto ran = Clock::now();
        if (cold) EvictCaches();
        const auto copyStart = Clock::now();
        copy.Copy();
        const auto copied = Clock::now();
        state.SetIterationTime(Seconds(ran - start));
        fastestCase = std::min(fastestCase, ran - start);
        fastestCopy = std::min(fastestCopy, copied - copyStart);
    }
    const double ratio = Seconds(fastestCase) / Seconds(fastestCopy);
    state.SetBytesProcessed(state.iterations() * std::int64_t(imageBytes));
    state.counters["vs_memcpy"] = ratio;
    if (const auto image = Images().find(name); image != Images().end())
        state.SetLabel(image->second);
    Record(name, {state.iterations(), double(imageBytes) / Seconds(fastestCase), ratio});
}

// The memcpy on its own, for its bytes per second.
void CopyBytes(benchmark::State& state, std::size_t bytes) {
    CopyBuffers copy(bytes);
    copy.Copy();
    for (auto _ : state) copy.Copy();
    state.SetBytesProcessed(state.iterations() * std::int64_t(bytes));
}

// Loads into a bitmap that has its storage already, as a host that loads many images of one
// size keeps it; StoreRowCallback copies each row in.
void Load(benchmark::State& state, const std::string& name, std::int32_t width, std::int32_t height,
          std::uint8_t separations) {
    const Bytes file = MakeSctFile(width, height, separations);
    Platform::MemoryRedirects redirects;
    redirects.SetFileView(kLoadName, file);
    Platform::ScopedBitmap bitmap;
    const std::int32_t bits = Sct::DescribeSeparations(separations).loadBitsPerPixel;
    if (KernelMethods::T_InitBitmap(bitmap.get(), sizeof(BitmapHandle), width, height, bits) !=
        RESULT_OK) {
        state.SkipWithError("T_InitBitmap refused the bitmap");
        return;
    }
    FILEINFO info;
    LOADDISPATCH request;
    request.pszFile = kLoadName;
    request.pRedirects = &redirects;
    request.pBitmap = bitmap.get();
    request.pFileInfo = &info;
    request.pfnCallback = Platform::StoreRowCallback;
    Codec codec;
    // The first load brings the bitmap's pages into memory.
    if (codec.fltLoad(&request) != RESULT_OK) {
        state.SkipWithError("the load failed");
        return;
    }
    std::int32_t worst = RESULT_OK;
    Measure(state, name, file.size() - Sct::kHeaderSize, [&] {
        const std::int32_t status = codec.fltLoad(&request);
        if (status != RESULT_OK) worst = status;
    });
    if (worst != RESULT_OK) state.SkipWithError("a load failed");
}

// Saves a 24-bit bitmap to a memory file whose bytes are kept from one save to the next.
void Save(benchmark::State& state, const std::string& name, std::int32_t width,
          std::int32_t height) {
    Platform::ScopedBitmap bitmap;
    if (KernelMethods::T_InitBitmap(bitmap.get(), sizeof(BitmapHandle), width, height, 24) !=
        RESULT_OK) {
        state.SkipWithError("T_InitBitmap refused the bitmap");
        return;
    }
    FillSamples(bitmap->pBits, bitmap->uBitsSize, 24);
    bitmap->Order = 1;
    const std::size_t imageBytes = 3 * std::size_t(width) * std::size_t(height);
    const std::size_t fileBytes = Sct::kHeaderSize + imageBytes;
    Platform::MemoryRedirects redirects;
    Bytes reserved;
    reserved.reserve(fileBytes);
    redirects.SetFile(kSaveName, std::move(reserved));
    SAVEDISPATCH request;
    request.pszFile = kSaveName;
    request.pRedirects = &redirects;
    request.pBitmap = bitmap.get();
    request.nBits = 24;
    request.SaveFileInit = Platform::SaveFileInit;
    request.SaveFileClean = Platform::SaveFileClean;
    Codec codec;
    // The first save brings the file's pages into memory.
    if (codec.fltSave(&request) != RESULT_OK ||
        redirects.FileBytes(kSaveName).size() != fileBytes) {
        state.SkipWithError("the save failed");
        return;
    }
    std::int32_t worst = RESULT_OK;
    Measure(state, name, imageBytes, [&] {
        const std::int32_t status = codec.fltSave(&request);
        if (status != RESULT_OK) worst = status;
    });
    if (worst != RESULT_OK) state.SkipWithError("a save failed");
}

struct Size {
    std::int32_t width;
    std::int32_t height;
};

std::string SizeName(Size size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// A large case's image: lines of 4096 pixels, so that a line costs what it always did, and as
// many of them as make LargeImageBytes, in whole 1024s and 4096 at the least.
Size LargeImage(std::size_t bytesPerPixel) {
    constexpr std::size_t kWidth = 4096, kStep = 1024;
    const std::size_t lineBytes = kWidth * bytesPerPixel;
    const std::size_t lines = (LargeImageBytes() + lineBytes * kStep - 1) / (lineBytes * kStep);
    return {std::int32_t{kWidth},
            static_cast<std::int32_t>(std::max<std::size_t>(lines, 4) * kStep)};
}

constexpr Size kSmall = {64, 64};
constexpr std::uint8_t kSeparationCounts[] = {1, 3, 4};

// What each case is judged by, and the goal where it has one (0: none).
struct Goal {
    const char* figure;
    double atMost;
};
const std::map<std::string, Goal>& Goals() {
    static const std::map<std::string, Goal> goals = {
        {"load/1sep/large", {"vs_memcpy", 1.05}}, {"load/3sep/large", {"vs_memcpy", 1.15}},
        {"load/4sep/large", {"vs_memcpy", 1.3}},  {"save/24bit/large", {"vs_memcpy", 1.3}},
        {"save/24bit/64x64", {"vs_memcpy", 10}},  {"write/1byte/memory", {"ns_a_write", 0}},
        {"write/1byte/file", {"ns_a_write", 0}},
    };
    return goals;
}

// The file reads go to SCT_BENCH_FILES, else TMPDIR, else /tmp.
std::string FilesDirectory() {
    for (const char* name : {"SCT_BENCH_FILES", "TMPDIR"})
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
    return "/tmp";
}

// Reads a large three-separation file from the page cache through FileRedirects as the loader
// does, a seek past the header and one Read per run, against a memcpy of its data.
void ReadFile(benchmark::State& state, const std::string& name, bool mapped, Size size) {
    const std::size_t runBytes = static_cast<std::size_t>(size.width);
    const std::size_t dataBytes = 3 * runBytes * static_cast<std::size_t>(size.height);
    const std::string path = FilesDirectory() + "/sct_bench_read." + std::to_string(::getpid());
    {
        Bytes data(Sct::kHeaderSize + dataBytes);
        FillSamples(data.data(), data.size(), 7);
        std::FILE* file = std::fopen(path.c_str(), "wb");
        const bool written =
            file != nullptr && std::fwrite(data.data(), 1, data.size(), file) == data.size();
        if (file == nullptr || std::fclose(file) != 0 || !written) {
            std::remove(path.c_str());
            state.SkipWithError(("cannot write " + path).c_str());
            return;
        }
    }
    Platform::FileRedirects::Options options;
    options.mapThreshold = mapped ? 1 : 0;
    options.mapTmpfs = true;
    Platform::FileRedirects files(options);
    const std::u16string wideName = Platform::Utf8ToUtf16(path);
    Bytes run(runBytes);
    bool complete = true;
    Measure(state, name, dataBytes, [&] {
        const StreamHandle stream = files.Open(wideName.c_str(), OpenMode::OpenExisting,
                                               OpenAccess::Read, OpenSharing::ShareRead);
        files.Seek(stream, Sct::kDataOffset, SeekOrigin::Begin);
        std::size_t got = 0;
        for (std::size_t i = 0; i < dataBytes / runBytes; ++i)
            got += files.Read(stream, run.data(), static_cast<std::int32_t>(runBytes));
        files.Close(stream);
        complete = complete && got == dataBytes;
    });
    std::remove(path.c_str());
    if (!complete) state.SkipWithError("a read came short");
}

// A save's header: 2,048 one-byte writes through the host interface, as the codec calls it.
constexpr int kHeaderWrites = 2048;

void MeasureWrites(benchmark::State& state, const std::string& name,
                   KernelCodecsRedirects& redirects, StreamHandle stream, bool reopen) {
    KernelCodecsRedirects* io = &redirects;
    benchmark::DoNotOptimize(io);  // a call through the interface, not one the compiler sees
    const std::uint8_t byte = 0x55;
    std::uint64_t stored = 0;
    auto fastest = Clock::duration::max();
    for (auto _ : state) {
        const auto start = Clock::now();
        if (reopen)
            stream = io->Open(kSaveName, OpenMode::CreateOrTruncate, OpenAccess::ReadWrite,
                              OpenSharing::ShareWrite);
        io->Seek(stream, 0, SeekOrigin::Begin);
        for (int i = 0; i < kHeaderWrites; ++i) stored += io->Write(stream, &byte, 1);
        if (reopen) io->Close(stream);
        fastest = std::min(fastest, Clock::now() - start);
    }
    if (stored != std::uint64_t{kHeaderWrites} * std::uint64_t(state.iterations()))
        state.SkipWithError("a write was refused");
    const double perWrite = Seconds(fastest) * 1e9 / kHeaderWrites;
    state.counters["ns_per_write"] = perWrite;
    Record(name, {state.iterations(), 0, perWrite});
}

// Into a memory file that keeps its capacity, created anew each time as a save does.
void WriteMemory(benchmark::State& state, const std::string& name) {
    Platform::MemoryRedirects redirects;
    Bytes reserved;
    reserved.reserve(kHeaderWrites);
    redirects.SetFile(kSaveName, std::move(reserved));
    MeasureWrites(state, name, redirects, nullptr, true);
}

// Into a file stream's buffer; the seek that starts each header writes the last one out, to
// /dev/null so that the file system costs nothing.
void WriteFile(benchmark::State& state, const std::string& name) {
    Platform::FileRedirects files;
    const StreamHandle stream = files.Open(u"/dev/null", OpenMode::OpenExisting,
                                           OpenAccess::ReadWrite, OpenSharing::ShareWrite);
    if (stream == nullptr) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    MeasureWrites(state, name, files, stream, false);
    files.Close(stream);
}

void RegisterCases() {
    for (const bool large : {true, false}) {
        const std::string sizeName = large ? "large" : SizeName(kSmall);
        std::vector<std::size_t> copies;
        for (const std::uint8_t separations : kSeparationCounts) {
            const Size size = large ? LargeImage(separations) : kSmall;
            const std::size_t bytes =
                std::size_t(size.width) * std::size_t(size.height) * separations;
            copies.push_back(bytes);
            const std::string name = "load/" + std::to_string(separations) + "sep/" + sizeName;
            Images()[name] = SizeName(size);
            benchmark::RegisterBenchmark(name.c_str(), Load, name, size.width, size.height,
                                         separations)
                ->UseManualTime();
        }
        const Size size = large ? LargeImage(3) : kSmall;
        const std::string name = "save/24bit/" + sizeName;
        Images()[name] = SizeName(size);
        benchmark::RegisterBenchmark(name.c_str(), Save, name, size.width, size.height)
            ->UseManualTime();
        for (const std::size_t bytes : copies) {
            const std::string copy = "memcpy/" + std::to_string(bytes);
            benchmark::RegisterBenchmark(copy.c_str(), CopyBytes, bytes)->UseRealTime();
        }
    }
    for (const bool mapped : {true, false}) {
        const std::string name = std::string("read/file/") + (mapped ? "mapped" : "buffered");
        Images()[name] = SizeName(LargeImage(3));
        benchmark::RegisterBenchmark(name.c_str(), ReadFile, name, mapped, LargeImage(3))
            ->UseManualTime();
    }
    benchmark::RegisterBenchmark("write/1byte/memory", WriteMemory, "write/1byte/memory");
    benchmark::RegisterBenchmark("write/1byte/file", WriteFile, "write/1byte/file");
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One line a case, for people and for scripts/bench.sh, which reads the lines that start with
// "summary", and the "cache" line before them.
void PrintSummary() {
    if (Summary().empty()) return;
    const CacheSize& cache = LastLevelCache();
    std::fprintf(stderr, "\n%-7s last-level cache %zu MiB (%s); large images at least %zu MiB\n",
                 "cache", cache.bytes >> 20, cache.source.c_str(), LargeImageBytes() >> 20);
    std::fprintf(stderr, "%-7s %-22s %-10s %9s %8s %8s %4s  %-11s %s\n", "", "case", "figure",
                 "best GB/s", "best", "median", "runs", "image", "goal");
    for (const auto& [name, runs] : Summary()) {
        std::vector<double> values;
        double fastest = 0;
        for (const Figures& run : runs) {
            values.push_back(run.value);
            fastest = std::max(fastest, run.bytesPerSecond);
        }
        const auto goal = Goals().find(name);
        const char* figure = goal != Goals().end() ? goal->second.figure : "vs_memcpy";
        const double best = *std::min_element(values.begin(), values.end());
        char limit[40] = "-";
        if (goal != Goals().end() && goal->second.atMost > 0) {
            std::snprintf(limit, sizeof limit, "<= %g %s", goal->second.atMost,
                          best <= goal->second.atMost ? "met" : "short");
        }
        const auto image = Images().find(name);
        std::fprintf(stderr, "%-7s %-22s %-10s %9.2f %8.2f %8.2f %4zu  %-11s %s\n", "summary",
                     name.c_str(), figure, fastest / 1e9, best, Median(values), values.size(),
                     image != Images().end() ? image->second.c_str() : "-", limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RegisterCases();
    benchmark::RunSpecifiedBenchmarks();
    PrintSummary();
    benchmark::Shutdown();
    return 0;
}
