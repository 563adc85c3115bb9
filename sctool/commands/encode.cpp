// sctool encode: saves an image through the codec from a bitmap without storage whose rows
// are decoded from the input on demand, one at a time, as the saver asks for them.
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/sct_writer.h"
#include "host/kernel.h"
#include "imageio/image_io.h"
#include "imageio/pixels.h"
#include "imageio/registry.h"
#include "platform/kernel/bitmap.h"
#include "platform/kernel/callbacks.h"
#include "platform/text/utf.h"
#include "sct/layout.h"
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
    ReaderOptions reader;              // the memory an input may take beyond a row
    std::optional<std::string> title;  // --title
    double xDpi = 0.0;                 // --dpi; 0 for the source's
    double yDpi = 0.0;
    bool toolkitSaver = false;
};

// The title field is 80 bytes.
constexpr std::size_t kTitleBytes = 80;

// The title the toolkit's saver gives a file: its name, or 80 spaces when the name leaves no
// room for a NUL.
std::string SaverTitle(const std::string& name) {
    return name.size() < kTitleBytes ? name : std::string(kTitleBytes, ' ');
}

// `title` cut to 80 bytes, not within a UTF-8 sequence.
std::string CutTitle(const std::string& title) {
    std::size_t end = kTitleBytes;
    while (end > 0 && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80) --end;
    return title.substr(0, end);
}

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
    // The format's own writer, for what the toolkit's saver cannot carry; null on its path.
    std::unique_ptr<Tessarine::Kernel::Codecs::SctWriter> writer_;
    Tessarine::Kernel::Codecs::SctImage image_;
    std::string title_;
    std::u16string wideName_;

    // Decides between the toolkit's saver and the writer, with the title and resolution kept.
    std::optional<Outcome> ChooseWriter();
    Outcome RunSaver();
    Outcome RunWriter();
    Outcome Finish(std::int32_t status);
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
    if (HasAlpha(shape)) Note(in, "the alpha channel is dropped");
    if (auto refused = ChooseWriter()) return refused;
    if (reader_->droppedTransparency()) Note(in, "the transparent colour is dropped");
    if (width % 2 != 0) {
        Note(in,
             "the width is odd: the file has no pad bytes, as this codec writes every file, "
             "and readers that expect a pad byte behind each run of an odd width may refuse it");
    }
    rows_.samples.reset(new (std::nothrow) std::uint8_t[shape.SamplesPerRow()]);
    if (rows_.samples == nullptr) return Failed(outcome_, in, "out of memory for a row");

    const std::string& out = target_.path;
    wideName_ = Platform::Utf8ToUtf16(out);
    std::string error;
    if (!OpenOutput(output_, out, target_.batch, error)) return Failed(outcome_, out, error);
    // The saver does not look at T_GetBitmapRow's result, but it stops at a short write: so a
    // broken input ends the save at its first bad row, not after Height lines of zeros.
    stream_ = std::make_unique<SctOutputStream>(output_.fd(), rows_.failed);
    if (writer_ != nullptr) {
        image_.Width = width;
        image_.Height = static_cast<std::int32_t>(shape.height);
        const std::int32_t status = writer_->Open(*stream_, wideName_.c_str(), image_);
        if (status != RESULT_OK) return Finish(status);
        return std::nullopt;
    }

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
    return std::nullopt;
}

std::optional<Outcome> Encode::ChooseWriter() {
    const std::string& in = source_.path;
    const ImageShape& shape = rows_.shape;
    const ImageMetadata& metadata = reader_->metadata();
    const std::uint8_t separations = shape.cmyk ? 4 : shape.channels <= 2 ? 1 : 3;
    std::optional<std::string> title = settings_.title;
    if (!title && !metadata.title.empty()) {
        title = metadata.title;
        if (title->size() > kTitleBytes) {
            *title = CutTitle(*title);
            Warning(in, "the title is longer than the 80 bytes an SCT title holds: cut to \"" +
                            *title + "\" (--title TEXT gives another)");
        }
    }
    double xDpi = settings_.xDpi;
    double yDpi = settings_.yDpi;
    std::uint8_t units = Tessarine::Kernel::Codecs::Sct::kUnitsInches;
    if (xDpi <= 0.0 && metadata.xDpi > 0.0 && metadata.yDpi > 0.0) {
        xDpi = metadata.xDpi;
        yDpi = metadata.yDpi;
        // A resolution per centimetre was most likely a size in millimetres: kept so.
        if (metadata.metric) units = Tessarine::Kernel::Codecs::Sct::kUnitsMillimetres;
    }
    const bool kept = title || xDpi > 0.0;
    if (settings_.toolkitSaver) {
        if (shape.cmyk) {
            return Failed(outcome_, in,
                          "a CMYK image cannot go through the toolkit's saver, which writes "
                          "three colour separations: leave out --toolkit-saver to keep its inks");
        }
        if (kept) Note(in, "the toolkit's saver keeps neither the title nor the resolution");
        return std::nullopt;
    }
    // An RGB image with nothing more to keep gives the toolkit's saver's very bytes.
    if (separations == 3 && !kept) return std::nullopt;
    writer_ = std::make_unique<Tessarine::Kernel::Codecs::SctWriter>();
    title_ = title ? *title : SaverTitle(target_.path);
    image_.SeparationCount = separations;
    image_.XResolution = xDpi;
    image_.YResolution = yDpi;
    image_.Units = units;
    image_.Title = reinterpret_cast<const std::uint8_t*>(title_.data());
    image_.TitleLength = static_cast<std::int32_t>(title_.size());
    return std::nullopt;
}

Outcome Encode::Run() { return writer_ != nullptr ? RunWriter() : RunSaver(); }

Outcome Encode::RunWriter() {
    const std::string& in = source_.path;
    RowProgress progress(target_, in, rows_.shape.height);
    const ImageShape& shape = rows_.shape;
    const int channels = shape.channels;
    const int separations = image_.SeparationCount;
    std::unique_ptr<std::uint8_t[]> pixels(
        new (std::nothrow) std::uint8_t[std::uint64_t{shape.width} * separations]);
    if (pixels == nullptr) return Failed(outcome_, in, "out of memory for a row");
    std::int32_t status = RESULT_OK;
    for (std::uint32_t y = 0; y < shape.height && status == RESULT_OK; ++y) {
        if (!reader_->ReadRow(rows_.samples.get())) {
            rows_.failed = true;
            rows_.error = reader_->error();
            break;
        }
        const std::uint8_t* from = rows_.samples.get();
        if (channels == separations) {
            std::memcpy(pixels.get(), from, std::size_t{shape.width} * separations);
        } else {  // alpha dropped
            for (std::size_t x = 0; x < shape.width; ++x)
                std::memcpy(pixels.get() + x * separations, from + x * channels, separations);
        }
        status = writer_->WriteRow(pixels.get());
        ++rows_.nextRow;
        progress.Done(static_cast<std::uint64_t>(rows_.nextRow));
    }
    progress.End();
    ShowNotes();
    if (rows_.failed) return Failed(outcome_, in, rows_.error);
    if (status == RESULT_OK) status = writer_->Close();
    return Finish(status);
}

Outcome Encode::RunSaver() {
    const std::string& in = source_.path;
    RowProgress progress(target_, in, rows_.shape.height);
    rows_.progress = &progress;
    // The name as given becomes the file's title.
    Host::SAVEDISPATCH request;
    request.pszFile = wideName_.c_str();
    request.pRedirects = stream_.get();
    request.pBitmap = &bitmap_;
    request.nBits = 24;
    request.SaveFileInit = Platform::SaveFileInit;
    request.SaveFileClean = Platform::SaveFileClean;
    const std::int32_t status = Tessarine::Kernel::Codecs::Codec().fltSave(&request);
    progress.End();
    ShowNotes();
    if (rows_.failed) return Failed(outcome_, in, rows_.error);
    if (rows_.nextRow != bitmap_.Height && status == RESULT_OK) {
        return Failed(outcome_, in,
                      "the saver fetched " + std::to_string(rows_.nextRow) + " of " +
                          std::to_string(bitmap_.Height) + " rows");
    }
    return Finish(status);
}

Outcome Encode::Finish(std::int32_t status) {
    const std::string& out = target_.path;
    outcome_.status = status;
    if (status == Tessarine::Kernel::Codecs::RESULT_INVALID_PARAMETER && writer_ != nullptr) {
        char dpi[64];
        std::snprintf(dpi, sizeof dpi, "%g x %g", image_.XResolution, image_.YResolution);
        return Failed(outcome_, out,
                      std::string("the resolution of ") + dpi +
                          " dpi gives a physical size the header cannot state (--dpi N[xM] "
                          "gives another)");
    }
    if (status != RESULT_OK) {
        std::string what = StatusReason(Operation::Save, status);
        if (status == RESULT_WRITE_FAILED && stream_->error() != 0)
            what += std::string(" (") + std::strerror(stream_->error()) + ")";
        return Failed(outcome_, out, what + ": " + StatusLabel(status));
    }
    if (stream_->error() != 0)
        return Failed(outcome_, out,
                      std::string("cannot write: ") + std::strerror(stream_->error()));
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
    {"title", 0, "TEXT", "the title, at most 80 bytes, in place of the input's or OUT's name"},
    {"dpi", 0, "N[xM]",
     "the resolution the physical size is computed from, in place of the input's"},
    {"toolkit-saver", 0, nullptr,
     "write through the toolkit's saver, as any host of the codec does: three separations, "
     "its fixed physical size and OUT's name as the title"},
};

// "300" or "300x600": positive numbers of pixels per inch.
bool ParseDpi(const std::string& text, double& x, double& y) {
    auto number = [](std::string_view part, double& value) {
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        return error == std::errc{} && end == part.data() + part.size() && value > 0.0 &&
               value < 1e9;
    };
    const auto cross = text.find('x');
    const std::string_view all(text);
    if (cross == std::string::npos) return number(all, x) && number(all, y);
    return number(all.substr(0, cross), x) && number(all.substr(cross + 1), y);
}

const char* Summary() {
    static const std::string summary =
        "Writes a " + FormatList(Role::Read, Shown::Name) +
        " image as an SCT file that keeps what it holds:\n"
        "grey as one separation, RGB as three, CMYK inks (TIFF, PAM) as four (alpha dropped); its\n"
        "title (else OUT's name) and the physical size of its resolution (else fixed sizes); no\n"
        "pad bytes. An RGB image with neither a title nor a resolution, or any with\n"
        "--toolkit-saver, goes through the toolkit's saver. IN may be - for standard input (the\n"
        "format is told by its first bytes), OUT - for standard output.";
    return summary.c_str();
}

int Run(const Arguments& arguments) {
    EncodeSettings settings;
    int exitStatus = kExitSuccess;
    if (!ReadMaxMemory(arguments, "encode", settings.reader.maxMemory, exitStatus))
        return exitStatus;
    if (const auto value = arguments.Value("title")) {
        if (value->size() > kTitleBytes)
            return UsageError("encode: --title takes at most 80 bytes, not " +
                              std::to_string(value->size()));
        settings.title = *value;
    }
    if (const auto value = arguments.Value("dpi")) {
        if (!ParseDpi(*value, settings.xDpi, settings.yDpi))
            return UsageError(
                "encode: --dpi takes N or NxM pixels per inch, such as 300 or "
                "300x600, not '" +
                *value + "'");
    }
    settings.toolkitSaver = arguments.Has("toolkit-saver");
    if (settings.toolkitSaver && (settings.title || settings.xDpi > 0.0))
        return UsageError("encode: the toolkit's saver keeps no --title or --dpi");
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
