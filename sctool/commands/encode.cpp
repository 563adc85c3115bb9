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
#include "imageio/image_io.h"
#include "imageio/pixels.h"
#include "imageio/registry.h"
#include "platform/kernel/bitmap.h"
#include "platform/kernel/callbacks.h"
#include "platform/text/utf.h"
#include "sctool/cli/messages.h"
#include "sctool/cli/status_text.h"
#include "sctool/commands/commands.h"
#include "sctool/commands/convert.h"
#include "sctool/run/output_file.h"
#include "sctool/run/sct_output.h"

namespace Sctool {
namespace {

using namespace Tessarine::ImageIo;

namespace Host = Tessarine::Kernel::Codecs::Interfaces;
namespace Platform = Tessarine::Platform;
using Tessarine::Kernel::Codecs::RESULT_OK;
using Tessarine::Kernel::Codecs::RESULT_READ_FAILED;
using Tessarine::Kernel::Codecs::RESULT_WRITE_FAILED;

struct EncodeSettings {
    ReaderOptions reader;  // the memory an input may take beyond a row
};

struct RowSource {
    ImageReader* reader = nullptr;
    ImageShape shape;
    std::unique_ptr<std::uint8_t[]> samples;
    std::int32_t nextRow = 0;
    bool failed = false;
    std::string error;
    RowProgress* progress = nullptr;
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
    source.progress->Done(static_cast<std::uint64_t>(source.nextRow));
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

// Encodes an image into the SCT file `target`.
class Encode final : public Conversion {
public:
    Encode(const Source& source, const Target& target, const EncodeSettings& settings)
        : source_(source), target_(target), settings_(settings) {}

    std::optional<Outcome> Probe() override;
    std::optional<Outcome> Plan() override;
    Outcome Run() override;

private:
    // What the input's library warned of, as it opened and then as its rows were read.
    void ShowNotes() {
        for (; notesShown_ < reader_->notes().size(); ++notesShown_)
            Note(source_.path, reader_->notes()[notesShown_]);
    }

    const Source source_;
    const Target target_;
    const EncodeSettings& settings_;
    Outcome outcome_;
    // The stream's buffer, declared first so that it outlives the stream, and the stream the
    // reader.
    std::unique_ptr<char, MemoryFree> inputBuffer_;
    std::unique_ptr<std::FILE, FileCloser> input_;
    std::unique_ptr<ImageReader> reader_;
    std::size_t notesShown_ = 0;
    RowSource rows_;
    Host::BitmapHandle bitmap_;
    OutputFile output_;
    std::unique_ptr<SctOutputStream> stream_;
};

std::optional<Outcome> Encode::Probe() {
    const std::string& in = source_.path;
    if (SameFile(in, target_.path))
        return Failed(outcome_, in, "the input and the output are the same file");
    inputBuffer_.reset(static_cast<char*>(std::aligned_alloc(kPageSize, kInputBuffer)));
    input_.reset(in == "-" ? stdin : std::fopen(in.c_str(), "rb"));
    if (input_ == nullptr)
        return Failed(outcome_, in, std::string("cannot open: ") + std::strerror(errno));
    if (inputBuffer_ != nullptr)
        std::setvbuf(input_.get(), inputBuffer_.get(), _IOFBF, kInputBuffer);
    std::string error;
    reader_ = OpenImageReader(input_.get(), error, settings_.reader);
    if (reader_ == nullptr) return Failed(outcome_, in, error);
    ShowNotes();
    return std::nullopt;
}

std::optional<Outcome> Encode::Plan() {
    const std::string& in = source_.path;
    rows_.reader = reader_.get();
    rows_.shape = reader_->shape();
    const ImageShape& shape = rows_.shape;
    const auto maxSide = Platform::GetBitmapLimits().maxSide;
    if (shape.width > maxSide || shape.height > maxSide) {
        return Failed(outcome_, in,
                      "the image is " + std::to_string(shape.width) + " x " +
                          std::to_string(shape.height) + " pixels, over the limit of " +
                          std::to_string(maxSide) + " pixels a side");
    }
    const auto width = static_cast<std::int32_t>(shape.width);
    const std::uint32_t bytesPerLine = Platform::BytesPerLineFor(width, 24);
    if (bytesPerLine == 0)
        return Failed(outcome_, in, "a row of the image is too long for a bitmap");
    if (HasAlpha(shape.channels)) Note(in, "the alpha channel is dropped");
    if (reader_->droppedTransparency()) Note(in, "the transparent colour is dropped");
    if (width % 2 != 0) {
        Note(in,
             "the width is odd: the file has no pad bytes, as this codec writes every file, "
             "and readers that expect a pad byte behind each run of an odd width may refuse it");
    }
    rows_.samples.reset(new (std::nothrow) std::uint8_t[shape.SamplesPerRow()]);
    if (rows_.samples == nullptr) return Failed(outcome_, in, "out of memory for a row");

    // A 24-bit bitmap in blue, green, red order with row 0 at the top, whose rows come from
    // the input as T_GetBitmapRow asks for them.
    bitmap_.Width = width;
    bitmap_.Height = static_cast<std::int32_t>(shape.height);
    bitmap_.BitsPerPixel = 24;
    bitmap_.BytesPerLine = bytesPerLine;
    bitmap_.Order = 1;
    bitmap_.ViewPerspective = 1;
    bitmap_.Flags.Allocated = true;
    bitmap_.Flags.NoStorage = true;
    bitmap_.pfnRowSource = ProduceRow;
    bitmap_.pRowSourceContext = &rows_;

    const std::string& out = target_.path;
    std::string error;
    if (!OpenOutput(output_, out, target_.batch, error)) return Failed(outcome_, out, error);
    // The saver does not look at T_GetBitmapRow's result, but it stops at a short write: so a
    // broken input ends the save at its first bad row, not after Height lines of zeros.
    stream_ = std::make_unique<SctOutputStream>(output_.fd(), rows_.failed);
    return std::nullopt;
}

Outcome Encode::Run() {
    const std::string& in = source_.path;
    const std::string& out = target_.path;
    RowProgress progress(target_, in, rows_.shape.height);
    rows_.progress = &progress;
    // The name as given becomes the file's title.
    const std::u16string wideName = Platform::Utf8ToUtf16(out);
    Host::SAVEDISPATCH request;
    request.pszFile = wideName.c_str();
    request.pRedirects = stream_.get();
    request.pBitmap = &bitmap_;
    request.nBits = 24;
    request.SaveFileInit = Platform::SaveFileInit;
    request.SaveFileClean = Platform::SaveFileClean;
    const std::int32_t status = Tessarine::Kernel::Codecs::Codec().fltSave(&request);
    progress.End();
    outcome_.status = status;
    ShowNotes();

    if (rows_.failed) return Failed(outcome_, in, rows_.error);
    if (status != RESULT_OK) {
        std::string what = StatusReason(Operation::Save, status);
        if (status == RESULT_WRITE_FAILED && stream_->error() != 0)
            what += std::string(" (") + std::strerror(stream_->error()) + ")";
        return Failed(outcome_, out, what + ": " + StatusLabel(status));
    }
    if (stream_->error() != 0)
        return Failed(outcome_, out,
                      std::string("cannot write: ") + std::strerror(stream_->error()));
    if (rows_.nextRow != bitmap_.Height) {
        return Failed(outcome_, in,
                      "the saver fetched " + std::to_string(rows_.nextRow) + " of " +
                          std::to_string(bitmap_.Height) + " rows");
    }
    std::string error;
    if (!output_.Commit(error)) return Failed(outcome_, out, error);
    outcome_.ok = true;
    outcome_.output = out;
    outcome_.bytes = output_.size();
    return outcome_;
}

// The images encode reads, by their names, for a walk.
bool TakesImage(const std::string& path) { return NamesReadFormat(path); }

constexpr Option kOptions[] = {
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
    int exitStatus = kExitSuccess;
    if (!ReadMaxMemory(arguments, "encode", settings.reader.maxMemory, exitStatus))
        return exitStatus;
    ConversionCommand command;
    command.name = "encode";
    command.files = "IN OUT.sct";
    command.checkOne = [](const std::string&, const std::string& out) -> std::optional<int> {
        if (out != "-" && !HasSctExtension(out)) {
            return UsageError(
                "encode writes SCT files only: OUT must end in .sct or .ct, or be "
                "- for standard output, not '" +
                out + "'");
        }
        return std::nullopt;
    };
    command.take = TakesImage;
    command.outputExtension = [] { return std::string(".sct"); };
    // One --max-memory for the whole batch: conversions wait for room rather than add up.
    std::optional<MemoryBudget> budget;
    command.startBatch = [&](const BatchOptions&) {
        budget.emplace(settings.reader.maxMemory);
        settings.reader.budget = &*budget;
    };
    command.make = [&](const Source& source, const Target& target) {
        return std::make_unique<Encode>(source, target, settings);
    };
    return RunConversions(arguments, command);
}

}  // namespace

const Command kEncode{
    "encode",  "encode [OPTIONS] IN OUT.sct\n       sctool encode [OPTIONS] -o DIR IN...",
    Summary(), kOptions,
    Run,       kBatchOptions};

}  // namespace Sctool
