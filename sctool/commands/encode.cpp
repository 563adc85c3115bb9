// sctool encode: saves an image through the codec from a bitmap without storage whose rows
// are decoded from the input on demand, one at a time, as the saver asks for them.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "host/kernel.h"
#include "platform/kernel/bitmap.h"
#include "platform/kernel/callbacks.h"
#include "platform/text/utf.h"
#include "sctool/commands/commands.h"
#include "imageio/pixels.h"
#include "imageio/registry.h"
#include "sctool/cli/messages.h"
#include "sctool/run/output_file.h"
#include "sctool/run/sct_output.h"
#include "sctool/cli/status_text.h"

namespace Sctool {
namespace {

using namespace Tessarine::ImageIo;

namespace Host = Tessarine::Kernel::Codecs::Interfaces;
namespace Platform = Tessarine::Platform;
using Tessarine::Kernel::Codecs::RESULT_OK;
using Tessarine::Kernel::Codecs::RESULT_READ_FAILED;
using Tessarine::Kernel::Codecs::RESULT_WRITE_FAILED;

struct EncodeSettings {
    ReaderOptions reader;        // the memory an input may take beyond a row
    bool progress = false;       // a progress line for this one file
    bool makeDirectory = false;  // a batch makes the directories its outputs go to
};

struct RowSource {
    ImageReader* reader = nullptr;
    ImageShape shape;
    std::unique_ptr<std::uint8_t[]> samples;
    std::int32_t nextRow = 0;
    bool failed = false;
    std::string error;
    Progress* progress = nullptr;
    const std::string* name = nullptr;
};

// pfnRowSource: T_GetBitmapRow asks for row `row` in `bytes` bytes.
std::int32_t ProduceRow(void* context, std::int32_t row, std::uint8_t* buffer,
                        std::uint32_t bytes) {
    auto& source = *static_cast<RowSource*>(context);
    if (source.failed) {
        std::memset(buffer, 0, bytes);
        return RESULT_READ_FAILED;
    }
    if (row != source.nextRow) {
        // The input is read front to back; a row twice or out of turn cannot be had.
        source.failed = true;
        source.error = "the saver asked for row " + std::to_string(row) + " where row " +
                       std::to_string(source.nextRow) + " was due";
        std::memset(buffer, 0, bytes);
        return RESULT_READ_FAILED;
    }
    if (!source.reader->ReadRow(source.samples.get())) {
        source.failed = true;
        source.error = source.reader->error();
        std::memset(buffer, 0, bytes);
        return RESULT_READ_FAILED;
    }
    const std::size_t fits = bytes / 3;
    const std::size_t pixels = source.shape.width < fits ? source.shape.width : fits;
    Pixels::ToBgr(source.samples.get(), source.shape.channels, pixels, buffer);
    std::memset(buffer + 3 * pixels, 0, bytes - 3 * pixels);  // the row's padding
    ++source.nextRow;
    if (source.progress != nullptr) {
        source.progress->Update([&] {
            return "sctool: " + *source.name + ": " + Percent(source.nextRow, source.shape.height);
        });
    }
    return RESULT_OK;
}

// Large enough that the input is read in few, big reads. Page-aligned: on some processors
// the kernel copies into a buffer that starts a few bytes past a page boundary, as a large
// malloc block does, several times more slowly.
constexpr std::size_t kInputBuffer = 1 << 20;
constexpr std::size_t kPageSize = 4096;

struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file != stdin) std::fclose(file);
    }
};
struct MemoryFree {
    void operator()(char* memory) const { std::free(memory); }
};

Outcome EncodeFile(const Source& source, const std::string& out, const EncodeSettings& settings) {
    const std::string& in = source.path;
    Outcome outcome;
    if (SameFile(in, out)) return Failed(outcome, in, "the input and the output are the same file");

    // The stream's buffer, declared first so that it outlives the stream.
    const std::unique_ptr<char, MemoryFree> inputBuffer(
        static_cast<char*>(std::aligned_alloc(kPageSize, kInputBuffer)));
    const std::unique_ptr<std::FILE, FileCloser> input(in == "-" ? stdin
                                                                 : std::fopen(in.c_str(), "rb"));
    if (input == nullptr)
        return Failed(outcome, in, std::string("cannot open: ") + std::strerror(errno));
    if (inputBuffer != nullptr) std::setvbuf(input.get(), inputBuffer.get(), _IOFBF, kInputBuffer);
    std::string error;
    const auto reader = OpenImageReader(input.get(), error, settings.reader);
    if (reader == nullptr) return Failed(outcome, in, error);
    // What the input's library warned of, as it opened and then as its rows were read.
    std::size_t notesShown = 0;
    const auto showNotes = [&] {
        for (; notesShown < reader->notes().size(); ++notesShown)
            Note(in, reader->notes()[notesShown]);
    };
    showNotes();

    RowSource rows;
    rows.reader = reader.get();
    rows.shape = reader->shape();
    rows.name = &in;
    const ImageShape& shape = rows.shape;
    const auto maxSide = Platform::GetBitmapLimits().maxSide;
    if (shape.width > maxSide || shape.height > maxSide) {
        return Failed(outcome, in,
                      "the image is " + std::to_string(shape.width) + " x " +
                          std::to_string(shape.height) + " pixels, over the limit of " +
                          std::to_string(maxSide) + " pixels a side");
    }
    const auto width = static_cast<std::int32_t>(shape.width);
    const auto height = static_cast<std::int32_t>(shape.height);
    const std::uint32_t bytesPerLine = Platform::BytesPerLineFor(width, 24);
    if (bytesPerLine == 0)
        return Failed(outcome, in, "a row of the image is too long for a bitmap");
    if (HasAlpha(shape.channels)) Note(in, "the alpha channel is dropped");
    if (reader->droppedTransparency()) Note(in, "the transparent colour is dropped");
    if (width % 2 != 0) {
        Note(in,
             "the width is odd: the file has no pad bytes, as this codec writes every file, "
             "and readers that expect a pad byte behind each run of an odd width may refuse it");
    }
    rows.samples.reset(new (std::nothrow) std::uint8_t[shape.SamplesPerRow()]);
    if (rows.samples == nullptr) return Failed(outcome, in, "out of memory for a row");

    // A 24-bit bitmap in blue, green, red order with row 0 at the top, whose rows come from
    // the input as T_GetBitmapRow asks for them.
    Host::BitmapHandle bitmap;
    bitmap.Width = width;
    bitmap.Height = height;
    bitmap.BitsPerPixel = 24;
    bitmap.BytesPerLine = bytesPerLine;
    bitmap.Order = 1;
    bitmap.ViewPerspective = 1;
    bitmap.Flags.Allocated = true;
    bitmap.Flags.NoStorage = true;
    bitmap.pfnRowSource = ProduceRow;
    bitmap.pRowSourceContext = &rows;

    OutputFile output;
    if (!OpenOutput(output, out, settings.makeDirectory, error)) return Failed(outcome, out, error);
    // The saver does not look at T_GetBitmapRow's result, but it stops at a short write: so a
    // broken input ends the save at its first bad row, not after Height lines of zeros.
    SctOutputStream stream(output.fd(), rows.failed);
    std::unique_ptr<Progress> progress;
    if (settings.progress) progress = std::make_unique<Progress>();
    rows.progress = progress.get();

    // The name as given becomes the file's title.
    const std::u16string wideName = Platform::Utf8ToUtf16(out);
    Host::SAVEDISPATCH request;
    request.pszFile = wideName.c_str();
    request.pRedirects = &stream;
    request.pBitmap = &bitmap;
    request.nBits = 24;
    request.SaveFileInit = Platform::SaveFileInit;
    request.SaveFileClean = Platform::SaveFileClean;
    const std::int32_t status = Tessarine::Kernel::Codecs::Codec().fltSave(&request);
    progress.reset();
    outcome.status = status;
    showNotes();

    if (rows.failed) return Failed(outcome, in, rows.error);
    if (status != RESULT_OK) {
        std::string what = StatusReason(Operation::Save, status);
        if (status == RESULT_WRITE_FAILED && stream.error() != 0)
            what += std::string(" (") + std::strerror(stream.error()) + ")";
        return Failed(outcome, out, what + ": " + StatusLabel(status));
    }
    if (stream.error() != 0)
        return Failed(outcome, out, std::string("cannot write: ") + std::strerror(stream.error()));
    if (rows.nextRow != height) {
        return Failed(outcome, in,
                      "the saver fetched " + std::to_string(rows.nextRow) + " of " +
                          std::to_string(height) + " rows");
    }
    if (!output.Commit(error)) return Failed(outcome, out, error);
    outcome.ok = true;
    outcome.output = out;
    outcome.bytes = output.size();
    return outcome;
}

// The images encode reads, by their names, for a walk.
bool TakesImage(const std::string& path) { return NamesReadFormat(path); }

constexpr Option kOptions[] = {
    {"output", 'o', "DIR", "encode every IN into DIR, under its name with .sct"},
    {"recursive", 'r', nullptr, "with -o: walk the directories given, keeping their layout"},
    {"dereference", 'L', nullptr, "with -r: follow symbolic links (a walk passes over them)"},
    {"jobs", 'j', "N", "with -o: N conversions at once (default: the number of cores)"},
    {"no-clobber", 'n', nullptr, "skip an output that already exists, as cp -n"},
    {"verbose", 'v', nullptr, "a note for each output -n skips"},
    {"report", 0, "FILE", "with -o: one JSON object per input as it finishes"},
    {"max-memory", 0, "SIZE",
     "the most an input holds at once: an interlaced PNG, TIFF strips, a TIFF turned or from "
     "a pipe (default 1G)"},
};

const char* Summary() {
    static const std::string summary =
        "Writes a " + FormatList(Role::Read, Shown::Name) +
        " image (grey or colour, alpha dropped)\n"
        "as an SCT file of three separations, as this codec writes every file: the fixed physical\n"
        "size the codec writes whatever the input's resolution, no pad bytes, and OUT's name as\n"
        "the title. IN may be - for standard input (the format is told by its first bytes), OUT\n"
        "- for standard output.";
    return summary.c_str();
}

int Run(const Arguments& arguments) {
    EncodeSettings settings;
    if (const auto value = arguments.Value("max-memory")) {
        const auto size = ParseSize(*value);
        if (!size) return UsageError("encode: --max-memory takes a size such as 512M or 2G");
        settings.reader.maxMemory = *size;
    }
    if (const auto exit = RefuseBatchOptionsAlone(arguments, "encode")) return *exit;
    const auto directory = arguments.Value("output");
    if (!directory) {
        if (arguments.files.size() != 2) return UsageError("encode needs two files: IN OUT.sct");
        const std::string& in = arguments.files[0];
        const std::string& out = arguments.files[1];
        if (out != "-" && !HasSctExtension(out)) {
            return UsageError(
                "encode writes SCT files only: OUT must end in .sct or .ct, or be "
                "- for standard output, not '" +
                out + "'");
        }
        if (SkipsExisting(arguments, out)) return kExitSuccess;
        settings.progress = true;
        const Outcome outcome = EncodeFile({in, in, true}, out, settings);
        if (!outcome.ok) return Failure(outcome.messageFile, outcome.message);
        return kExitSuccess;
    }
    if (arguments.files.empty()) return UsageError("encode: no file given");
    for (const std::string& file : arguments.files)
        if (file == "-") return UsageError("encode: -o DIR takes files, not standard input");
    int exitStatus = kExitSuccess;
    const auto sources =
        ExpandSources(arguments.files, arguments.Has("recursive"), arguments.Has("dereference"),
                      "encode", TakesImage, exitStatus);
    if (!sources) return exitStatus;
    BatchOptions batch;
    if (!ReadBatchOptions(arguments, "encode", batch, exitStatus)) return exitStatus;
    batch.beforeStart = [&] { return PrepareOutputDirectory(*directory); };
    settings.makeDirectory = true;
    // One --max-memory for the whole batch: conversions wait for room rather than add up.
    MemoryBudget budget(settings.reader.maxMemory);
    settings.reader.budget = &budget;
    std::vector<Job> jobs;
    for (const Source& source : *sources)
        jobs.push_back({source, OutputPath(*directory, source, ".sct"), {}});
    MarkClashes(jobs);
    return RunBatch(jobs, batch,
                    [&](const Job& job) { return EncodeFile(job.source, job.output, settings); });
}

}  // namespace

const Command kEncode{"encode",
                      "encode [OPTIONS] IN OUT.sct\n       sctool encode [OPTIONS] -o DIR IN...",
                      Summary(), kOptions, Run};

}  // namespace Sctool
