// sctool decode: loads an SCT file through the codec into a bitmap without storage, and
// writes each row to the output as the loader delivers it, so memory stays one row wide.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "platform/color/engine_settings.h"
#include "platform/kernel/bitmap.h"
#include "sct/data_area.h"
#include "sct/header_reader.h"
#include "sct/layout.h"
#include "sct/separations.h"
#include "sctool/cli/arguments.h"
#include "sctool/cli/messages.h"
#include "sctool/cli/status_text.h"
#include "sctool/commands/commands.h"
#include "sctool/commands/convert.h"
#include "sctool/run/batch.h"
#include "sctool/run/cmyk_profile.h"
#include "sctool/run/output_file.h"
#include "sctool/run/probe_file.h"
#include "sctool/run/read_plan.h"
#include "sctool/run/sct_input.h"

namespace Sctool {
namespace {

using namespace Tessarine::ImageIo;

namespace Host = Tessarine::Kernel::Codecs::Interfaces;
namespace Platform = Tessarine::Platform;
namespace Sct = Tessarine::Kernel::Codecs::Sct;
namespace Color = Tessarine::ColorConversion;
using Tessarine::Kernel::Codecs::RESULT_OK;

struct DecodeSettings {
    bool partial = false;
    std::optional<std::int32_t> layout;  // pad bytes a run, when a reading was chosen
    int pngLevel = -1;
    int threads = 0;  // a writer's own threads; a batch of several at once gives each one
    TiffCompression tiffCompression = TiffCompression::Lzw;
    std::uint64_t maxMemory = std::uint64_t{1} << 30;
    // CMYK: --rgb converts even to a format that keeps inks; --cmyk keeps them in any that can.
    bool rgb = false;
    bool cmyk = false;
    CmykProfile profile;
    std::vector<std::uint8_t> srgbProfile;  // the tag of a TIFF converted through a profile
};

// What the row callback needs: where rows go and which row comes next.
struct RowSink {
    ImageWriter* writer = nullptr;      // started; null when the plan expects no rows
    ImageShape shape;                   // of the output
    bool grey = false;                  // the file has one separation
    bool inks = false;                  // rows are the engine's ink amounts, kept as such
    std::int32_t loadBitsPerPixel = 0;  // of the bitmap the loader sets up for the file
    std::unique_ptr<std::uint8_t[]> samples;
    std::int32_t nextRow = 0;
    bool failed = false;
    bool writeFailed = false;  // the fault is the output's, not the input's
    std::string error;
    RowProgress* progress = nullptr;
};

bool DepthFits(const RowSink& sink, std::int32_t bitsPerPixel) {
    return bitsPerPixel == sink.loadBitsPerPixel;
}

// Rows arrive as the host's bitmap holds them: 8-bit grey levels, or pixels of blue, green,
// red (and a fourth byte for 32 bits).
void ConvertRow(const std::uint8_t* row, std::int32_t bitsPerPixel, const ImageShape& shape,
                std::uint8_t* out) {
    const std::size_t width = shape.width;
    if (shape.cmyk) {
        // The engine passes each pixel's inks as yellow, magenta, cyan, black.
        for (std::size_t i = 0; i < width; ++i) {
            out[4 * i] = row[4 * i + 2];
            out[4 * i + 1] = row[4 * i + 1];
            out[4 * i + 2] = row[4 * i];
            out[4 * i + 3] = row[4 * i + 3];
        }
    } else if (bitsPerPixel == 8 && shape.channels == 1) {
        std::memcpy(out, row, width);
    } else if (bitsPerPixel == 8) {
        for (std::size_t i = 0; i < width; ++i)
            out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = row[i];
    } else if (bitsPerPixel == 32) {
        Pixels::BgrxToRgb(row, width, out);
    } else {
        Pixels::ReverseTriples(row, out, width);
    }
}

std::int32_t DeliverRow(Host::FILEINFO*, Host::BitmapHandle* bitmap, std::uint8_t* buffer,
                        std::uint32_t, std::int32_t row, std::int32_t, void* userData) {
    auto& sink = *static_cast<RowSink*>(userData);
    // Rows out of order or outside the image are not ours to place; the count at the end
    // tells whether every row came.
    if (sink.failed || sink.writer == nullptr || row != sink.nextRow ||
        row >= static_cast<std::int32_t>(sink.shape.height))
        return 0;
    if (row == 0 && (bitmap->Width != static_cast<std::int32_t>(sink.shape.width) ||
                     !DepthFits(sink, bitmap->BitsPerPixel))) {
        sink.failed = true;
        sink.error = "the loader set up a bitmap of " + std::to_string(bitmap->Width) +
                     " pixels a row at " + std::to_string(bitmap->BitsPerPixel) +
                     " bits per pixel, which does not match the header";
        return 0;
    }
    ConvertRow(buffer, bitmap->BitsPerPixel, sink.shape, sink.samples.get());
    if (!sink.writer->WriteRow(sink.samples.get())) {
        sink.failed = sink.writeFailed = true;
        sink.error = sink.writer->error();
        return 0;
    }
    ++sink.nextRow;
    sink.progress->Done(static_cast<std::uint64_t>(sink.nextRow));
    return 1;
}

// A file a walk found that is neither SCT nor named as one: a decode skips it, so it claims
// no output name.
bool WalkSkips(const Source& source) {
    if (source.named || HasSctExtension(source.path)) return false;
    SctInput input;
    std::string error;
    if (!input.Open(source.path, 0, error)) return false;
    const ProbedFile probed = ProbeFile(input);
    return probed.opened && probed.status != RESULT_OK;
}

constexpr const char* kIsSct = "it is an SCT file, which decode never replaces";

// Decodes an SCT file into `target` in `format`. A file a walk found that is not SCT is
// skipped, unless its name says it is one.
class Decode final : public Conversion {
public:
    Decode(const Source& source, const Target& target, ImageFormat format, DecodeSettings& settings)
        : source_(source), target_(target), format_(format), settings_(settings) {}

    std::optional<Outcome> Probe() override;
    std::optional<Outcome> Plan() override;
    Outcome Run() override;

private:
    Outcome Refuse(const char* reason, const std::string& message) {
        outcome_.reason = reason;
        return Failed(outcome_, source_.path, message);
    }
    // What the engine makes of the file's rows.
    Color::EngineSettings EngineFor() const;

    const Source source_;
    const Target target_;
    const ImageFormat format_;
    DecodeSettings& settings_;
    Outcome outcome_;
    SctInput input_;
    ProbedFile probed_;
    ReadPlan reading_;
    bool cmykFile_ = false;
    OutputFile output_;
    std::unique_ptr<ImageWriter> writer_;
    RowSink sink_;
};

std::optional<Outcome> Decode::Probe() {
    const std::string& in = source_.path;
    const std::string& out = target_.path;
    const bool same = SameFile(in, out);
    // Given alone, an input named as its own output is refused as that, not as an SCT file.
    if (!(same && !target_.batch) && ProbesAsSct(out)) {
        Outcome refused = Failed({}, out, kIsSct);
        refused.reason = "exists";
        return refused;
    }
    if (same) return Failed(outcome_, in, "the input and the output are the same file");
    std::string error;
    if (!input_.Open(in, settings_.maxMemory, error)) return Failed(outcome_, in, error);
    probed_ = ProbeFile(input_);
    if (!probed_.opened)
        return Failed(outcome_, in,
                      std::string("cannot open: ") + std::strerror(probed_.openError));
    if (probed_.status != RESULT_OK) {
        const ProbeFailure failure = DescribeProbeFailure(probed_);
        outcome_.status = probed_.status;
        Outcome refused = Failed(outcome_, in,
                                 failure.what + ": " + StatusLabel(probed_.status) +
                                     (failure.reason.empty() ? "" : ": " + failure.reason));
        if (!source_.named && !HasSctExtension(in)) {
            refused.status.reset();
            refused.reason = "not-sct";
            refused.skipped = true;
            refused.message = "skipped: not an SCT file";
        }
        return refused;
    }
    return std::nullopt;
}

std::optional<Outcome> Decode::Plan() {
    const std::string& in = source_.path;
    const Host::FILEINFO& info = probed_.info;
    reading_ = PlanReading(probed_, settings_.partial, settings_.layout);
    if (reading_.refusal != nullptr) return Refuse(reading_.refusal, reading_.message);

    const Sct::SeparationKind kind =
        Sct::DescribeSeparations(probed_.header.header.SeparationCount);
    sink_.grey = kind.channels == 1;
    sink_.loadBitsPerPixel = kind.loadBitsPerPixel;
    cmykFile_ = probed_.header.header.SeparationCount == 4;
    // A TIFF keeps the separations unless --rgb; a PAM only with --cmyk, since most of its
    // readers take four channels for RGBA.
    sink_.inks = cmykFile_ && WritesCmyk(format_) &&
                 (settings_.cmyk || (!settings_.rgb && format_ == *FormatFromName("tif")));
    const auto channels =
        sink_.inks ? std::optional<int>(4) : ChannelsWritten(format_, kind.channels);
    if (!channels) {
        return Failed(outcome_, in,
                      std::string(sink_.grey ? "a grey" : "a colour") + " image (" +
                          std::to_string(info.BitsPerPixel) +
                          " bits per pixel) cannot be written as " + FormatName(format_) +
                          ": use " + FormatList(Role::Written, Shown::Extension, kind.channels));
    }
    sink_.shape = ImageShape{static_cast<std::uint32_t>(info.Width),
                             static_cast<std::uint32_t>(info.Height), *channels, sink_.inks};
    sink_.samples.reset(new (std::nothrow) std::uint8_t[sink_.shape.SamplesPerRow()]);
    if (sink_.samples == nullptr)
        return Failed(outcome_, in, "out of memory for a row of the output");

    const std::string& out = target_.path;
    std::string error;
    if (!OpenOutput(output_, out, target_.batch, error)) return Failed(outcome_, out, error);
    if (output_.stream() == nullptr)
        return Failed(outcome_, out, std::string("cannot write: ") + std::strerror(errno));
    writer_ = MakeImageWriter(format_, output_.stream());
    WriteOptions options;
    options.xResolution = info.XResolution;
    options.yResolution = info.YResolution;
    options.xDpi = probed_.header.xDpi;
    options.yDpi = probed_.header.yDpi;
    // A size in millimetres comes back in millimetres: per centimetre where the format can say.
    options.metric = probed_.header.units == Sct::kUnitsMillimetres;
    options.title = probed_.title;
    options.tiffCompression = settings_.tiffCompression;
    options.pngLevel = settings_.pngLevel;
    options.threads = settings_.threads;
    if (cmykFile_ && !sink_.inks && EngineFor().output == Color::CmykOutput::Managed) {
        options.srgb = true;
        options.iccProfile = settings_.srgbProfile;
    }
    // A bitmap the host refuses ends the load before any row: that refusal is the failure,
    // not whatever the output format makes of the size.
    if (reading_.hostRefuses) return std::nullopt;
    if (!writer_->Start(sink_.shape, options)) return Failed(outcome_, out, writer_->error());
    sink_.writer = writer_.get();
    return std::nullopt;
}

Outcome Decode::Run() {
    const std::string& in = source_.path;
    const std::string& out = target_.path;
    const Host::FILEINFO& info = probed_.info;
    RowProgress progress(target_, in, sink_.shape.height);
    sink_.progress = &progress;
    // No storage: the loader's T_InitBitmap sets size and depth within the host's limits,
    // and every row goes through DeliverRow.
    Host::BitmapHandle bitmap;
    bitmap.Flags.Allocated = false;
    bitmap.Flags.NoStorage = true;
    Host::FILEINFO fileInfo = info;
    input_.StartLoad();
    LoadStream load(input_.redirects(), probed_.size, reading_.streamLength);
    Host::LOADDISPATCH request;
    request.pszFile = input_.hostName();
    request.pRedirects = &load;
    request.pBitmap = &bitmap;
    request.pFileInfo = &fileInfo;
    request.pfnCallback = DeliverRow;
    request.pUserData = &sink_;
    // The engine's settings are the calling thread's: a batch's jobs each set their own.
    Color::SetEngineSettings(EngineFor());
    const std::int32_t status = Tessarine::Kernel::Codecs::Codec().fltLoad(&request);
    progress.End();
    if (status != RESULT_OK) {
        outcome_.status = status;
        const std::string what =
            reading_.hostRefuses ? HostRefusal(probed_) : StatusReason(Operation::Load, status);
        return Failed(outcome_, in, what + ": " + StatusLabel(status));
    }
    // The codec takes a read that came up short for zeros: a conversion with one is no success.
    if (const std::string failure = input_.ReadFailure(load, probed_.size); !failure.empty())
        return Refuse("read-error", failure);
    if (sink_.failed) return Failed(outcome_, sink_.writeFailed ? out : in, sink_.error);
    if (sink_.nextRow != info.Height) {
        return Failed(outcome_, in,
                      "the loader delivered " + std::to_string(sink_.nextRow) + " of " +
                          std::to_string(info.Height) + " rows");
    }
    std::string error;
    if (!writer_->Finish()) return Failed(outcome_, out, writer_->error());
    if (!output_.Commit(error)) return Failed(outcome_, out, error);
    if (!reading_.stray.empty()) Warning(in, reading_.stray);
    if (!reading_.missing.empty()) {
        outcome_.partial = true;
        Warning(in, reading_.missing);
    }
    outcome_.ok = true;
    outcome_.output = out;
    outcome_.bytes = output_.size();
    return outcome_;
}

Color::EngineSettings Decode::EngineFor() const {
    if (!cmykFile_) return {};
    if (sink_.inks) return {Color::CmykOutput::Inks, {}};
    const std::string& profile = settings_.profile.Path();
    if (profile.empty()) return {Color::CmykOutput::Uncalibrated, {}};
    return {Color::CmykOutput::Managed, profile};
}

// The formats written, as -f takes them, and as the summary names them.
const char* FormatHelp() {
    static const std::string help =
        FormatList(Role::Written, Shown::Choice) + "; by OUT's extension when not given";
    return help.c_str();
}

const char* Summary() {
    static const std::string summary = [] {
        std::vector<std::string> names;
        for (const FormatRow& row : Formats()) {
            if (row.make == nullptr) continue;
            const bool greyOnly = !Takes(row.writes, 3) && !Takes(row.writes, 4);
            names.push_back(std::string(row.name) + (greyOnly ? " (grey only)" : ""));
        }
        return "Writes SCT images as " + JoinAsList(names) +
               ", in the format OUT's\n"
               "extension names. IN may be - for standard input, OUT - for standard\n"
               "output (with -f). A file that lacks samples is refused unless --partial.";
    }();
    return summary.c_str();
}

const Option kOptions[] = {
    {"format", 'f', "FORMAT", FormatHelp()},
    {"partial", 0, nullptr, "write a file that lacks lines as the codec delivers it, with zeros"},
    {"layout", 0, "KIND", "unpadded or padded: the reading of a data area that fits neither"},
    {"png-level", 0, "N", "PNG compression from 0 (fastest) to 9 (smallest); the default is 2"},
    {"tiff-compression", 0, "KIND", "none, lzw (the default) or deflate"},
    {"max-memory", 0, "SIZE", "the most standard input may hold (default 1G)"},
    {"cmyk-profile", 0, "FILE",
     "the CMYK profile a CMYK file is converted to sRGB through: a file, default (the one "
     "Ghostscript installs) or none (an uncalibrated formula); default when not given"},
    {"rgb", 0, nullptr, "CMYK to TIFF: write converted RGB rather than the separations"},
    {"cmyk", 0, nullptr, "CMYK to PAM or TIFF: write the separations (PAM: TUPLTYPE CMYK)"},
};

// --cmyk for a format that cannot keep inks: the usage error's exit status.
std::optional<int> RefuseCmykFormat(const DecodeSettings& settings, ImageFormat format) {
    if (!settings.cmyk || WritesCmyk(format)) return std::nullopt;
    std::vector<std::string> names;
    for (const FormatRow& row : Formats())
        if (WritesCmyk(ImageFormat(row))) names.emplace_back(row.extensions.front());
    return UsageError(std::string("decode: --cmyk needs a format that keeps inks (") +
                      JoinAsList(names) + "), not " + FormatName(format));
}

int Run(const Arguments& arguments) {
    DecodeSettings settings;
    settings.partial = arguments.Has("partial");
    if (const auto value = arguments.Value("layout")) {
        if (*value == "unpadded") {
            settings.layout = 0;
        } else if (*value == "padded") {
            settings.layout = 1;
        } else {
            return UsageError("decode: --layout takes unpadded or padded, not '" + *value + "'");
        }
    }
    int exitStatus = kExitSuccess;
    if (!ReadMaxMemory(arguments, "decode", settings.maxMemory, exitStatus)) return exitStatus;
    if (const auto value = arguments.Value("png-level")) {
        const auto level = ParseNumber(*value, 0, 9);
        if (!level) return UsageError("decode: --png-level takes a number from 0 to 9");
        settings.pngLevel = static_cast<int>(*level);
    }
    if (const auto value = arguments.Value("tiff-compression")) {
        if (*value == "none") {
            settings.tiffCompression = TiffCompression::None;
        } else if (*value == "lzw") {
            settings.tiffCompression = TiffCompression::Lzw;
        } else if (*value == "deflate") {
            settings.tiffCompression = TiffCompression::Deflate;
        } else {
            return UsageError("decode: --tiff-compression takes none, lzw or deflate, not '" +
                              *value + "'");
        }
    }
    settings.rgb = arguments.Has("rgb");
    settings.cmyk = arguments.Has("cmyk");
    if (settings.rgb && settings.cmyk)
        return UsageError("decode: --rgb and --cmyk exclude each other");
    if (const auto exit = settings.profile.Read(arguments)) return *exit;
    settings.srgbProfile = Color::SrgbProfileBytes();
    std::optional<ImageFormat> format;
    if (const auto value = arguments.Value("format")) {
        format = FormatFromName(*value);
        if (!format)
            return UsageError("decode: unknown format '" + *value +
                              "': " + FormatList(Role::Written, Shown::Choice));
    }

    ConversionCommand command;
    command.name = "decode";
    command.files = "IN.sct OUT";
    command.checkOne = [&](const std::string&, const std::string& out) -> std::optional<int> {
        // decode -f tif a.sct b.sct, a glob of two scans, would turn the second into a TIFF.
        if (HasSctExtension(out)) {
            return UsageError("decode: '" + out +
                              "' is named as an SCT file, and decode writes none: give an OUT "
                              "of another name, or -o DIR to convert several files");
        }
        if (!format && out == "-")
            return UsageError("decode: writing to standard output needs -f FORMAT");
        if (!format) format = FormatFromExtension(out);
        if (!format) {
            return UsageError("decode: cannot tell the format of '" + out + "': use " +
                              FormatList(Role::Written, Shown::Extensions) + ", or -f FORMAT");
        }
        if (out == "-" && ::isatty(STDOUT_FILENO) != 0)
            return UsageError("decode: refusing to write image bytes to a terminal");
        return RefuseCmykFormat(settings, *format);
    };
    command.checkBatch = [&]() -> std::optional<int> {
        if (!format) return UsageError("decode: -o DIR needs -f FORMAT");
        return RefuseCmykFormat(settings, *format);
    };
    command.skips = WalkSkips;
    command.outputExtension = [&] { return std::string(ExtensionOf(*format)); };
    command.startBatch = [&](const BatchOptions& batch) {
        // Files at once share the cores: a PNG writer of each takes its share of them.
        if (batch.jobs > 1) settings.threads = std::max(1, HardwareThreads() / batch.jobs);
    };
    command.make = [&](const Source& source, const Target& target) {
        return std::make_unique<Decode>(source, target, *format, settings);
    };
    return RunConversions(arguments, command);
}

}  // namespace

const Command kDecode{
    "decode",  "decode [OPTIONS] IN.sct OUT\n       sctool decode [OPTIONS] -o DIR -f FORMAT IN...",
    Summary(), kOptions,
    Run,       kBatchOptions};

}  // namespace Sctool
