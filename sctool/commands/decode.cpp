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
#include "platform/kernel/bitmap.h"
#include "sct/data_area.h"
#include "sct/header_reader.h"
#include "sct/layout.h"
#include "sctool/cli/arguments.h"
#include "sctool/run/batch.h"
#include "sctool/commands/commands.h"
#include "imageio/pixels.h"
#include "imageio/registry.h"
#include "sctool/cli/messages.h"
#include "sctool/run/output_file.h"
#include "sctool/run/probe_file.h"
#include "sctool/run/sct_input.h"
#include "sctool/cli/status_text.h"

namespace Sctool {
namespace {

using namespace Tessarine::ImageIo;

namespace Host = Tessarine::Kernel::Codecs::Interfaces;
namespace Platform = Tessarine::Platform;
namespace Sct = Tessarine::Kernel::Codecs::Sct;
using Tessarine::Kernel::Codecs::RESULT_BAD_FORMAT;
using Tessarine::Kernel::Codecs::RESULT_OK;
using Tessarine::Kernel::Codecs::RESULT_OPEN_FAILED;
using Tessarine::Kernel::Codecs::RESULT_READ_FAILED;

struct DecodeSettings {
    bool partial = false;
    std::optional<std::int32_t> layout;  // pad bytes a run, when a reading was chosen
    int pngLevel = -1;
    int threads = 0;  // a writer's own threads; a batch of several at once gives each one
    TiffCompression tiffCompression = TiffCompression::Lzw;
    std::uint64_t maxMemory = std::uint64_t{1} << 30;
    bool progress = false;       // a progress line for this one file
    bool makeDirectory = false;  // a batch makes the directories its outputs go to
};

// What the row callback needs: where rows go and which row comes next.
struct RowSink {
    ImageWriter* writer = nullptr;
    WriteOptions options;  // the writer starts with the first row
    ImageShape shape;      // of the output
    bool grey = false;     // the file has one separation
    std::unique_ptr<std::uint8_t[]> samples;
    std::int32_t nextRow = 0;
    bool failed = false;
    bool writeFailed = false;  // the fault is the output's, not the input's
    std::string error;
    Progress* progress = nullptr;
    const std::string* name = nullptr;
};

bool DepthFits(const RowSink& sink, std::int32_t bitsPerPixel) {
    return sink.grey ? bitsPerPixel == 8 : bitsPerPixel == 24 || bitsPerPixel == 32;
}

// Rows arrive as the host's bitmap holds them: 8-bit grey levels, or pixels of blue, green,
// red (and a fourth byte for 32 bits).
void ConvertRow(const std::uint8_t* row, std::int32_t bitsPerPixel, const ImageShape& shape,
                std::uint8_t* out) {
    const std::size_t width = shape.width;
    if (bitsPerPixel == 8 && shape.channels == 1) {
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
    if (sink.failed || row != sink.nextRow || row >= static_cast<std::int32_t>(sink.shape.height))
        return 0;
    if (row == 0 && (bitmap->Width != static_cast<std::int32_t>(sink.shape.width) ||
                     !DepthFits(sink, bitmap->BitsPerPixel))) {
        sink.failed = true;
        sink.error = "the loader set up a bitmap of " + std::to_string(bitmap->Width) +
                     " pixels a row at " + std::to_string(bitmap->BitsPerPixel) +
                     " bits per pixel, which does not match the header";
        return 0;
    }
    // The output starts with the first row, so that a file the loader refuses is reported as
    // such rather than as whatever the output format makes of its size.
    if (row == 0 && !sink.writer->Start(sink.shape, sink.options)) {
        sink.failed = sink.writeFailed = true;
        sink.error = sink.writer->error();
        return 0;
    }
    ConvertRow(buffer, bitmap->BitsPerPixel, sink.shape, sink.samples.get());
    if (!sink.writer->WriteRow(sink.samples.get())) {
        sink.failed = sink.writeFailed = true;
        sink.error = sink.writer->error();
        return 0;
    }
    ++sink.nextRow;
    if (sink.progress != nullptr) {
        sink.progress->Update([&] {
            return "sctool: " + *sink.name + ": " + Percent(sink.nextRow, sink.shape.height);
        });
    }
    return 1;
}

// A file a walk found that is neither SCT nor named as one: DecodeFile skips it, so it claims
// no output name.
bool WalkSkips(const Source& source) {
    if (source.named || HasSctExtension(source.path)) return false;
    SctInput input;
    std::string error;
    if (!input.Open(source.path, 0, error)) return false;
    const ProbedFile probed = ProbeFile(input);
    return probed.opened && probed.status != RESULT_OK;
}

// Decodes `in` into `out` in `format`. A file a walk found that is not SCT is skipped, unless
// its name says it is one.
Outcome DecodeFile(const Source& source, const std::string& out, ImageFormat format,
                   const DecodeSettings& settings) {
    const std::string& in = source.path;
    Outcome outcome;
    if (SameFile(in, out)) return Failed(outcome, in, "the input and the output are the same file");

    SctInput input;
    std::string error;
    if (!input.Open(in, settings.maxMemory, error)) return Failed(outcome, in, error);
    const ProbedFile probed = ProbeFile(input);
    if (!probed.opened)
        return Failed(outcome, in, std::string("cannot open: ") + std::strerror(probed.openError));
    if (probed.status != RESULT_OK) {
        const ProbeFailure failure = DescribeProbeFailure(probed);
        outcome.status = probed.status;
        outcome = Failed(outcome, in,
                         failure.what + ": " + StatusLabel(probed.status) +
                             (failure.reason.empty() ? "" : ": " + failure.reason));
        if (!source.named && !HasSctExtension(in)) {
            outcome.status.reset();
            outcome.reason = "not-sct";
            outcome.skipped = true;
            outcome.message = "skipped: not an SCT file";
        }
        return outcome;
    }
    const Host::FILEINFO& info = probed.info;
    const auto refuse = [&](const char* reason, const std::string& message) {
        outcome.reason = reason;
        return Failed(outcome, in, message);
    };
    const std::string audit = DescribeAudit(probed);
    if (probed.audit.problem == Sct::AuditProblem::MalformedText && !settings.partial)
        return refuse("bad-header", audit + " (--partial decodes it as the codec reads it)");
    if (info.Width <= 0 || info.Height <= 0) {
        const bool malformed = probed.audit.problem == Sct::AuditProblem::MalformedText;
        if (!audit.empty()) return refuse(malformed ? "bad-header" : "empty", audit);
        return refuse("empty", "the image is empty (" + std::to_string(info.Width) + " x " +
                                   std::to_string(info.Height) + " pixels): nothing to write");
    }
    if (probed.audit.problem == Sct::AuditProblem::TooManyPixels)
        return refuse("bad-header", audit);
    // The reading: the codec's, unless a layout was chosen; then the codec gets a stream of
    // exactly that layout's length, stray bytes left out and missing bytes as zeros.
    const Sct::SCTHEADER& header = probed.header.Header;
    const std::int64_t dataBytes = std::max<std::int64_t>(probed.size - Sct::kDataOffset, 0);
    std::int64_t streamLength = probed.size;
    std::string missing = DescribeMissingLines(probed);
    std::string stray;
    if (settings.layout && probed.layout.layout != Sct::Layout::Short) {
        const bool padded = *settings.layout == 1;
        const std::uint64_t wanted =
            padded ? probed.layout.paddedBytes : probed.layout.unpaddedBytes;
        streamLength = Sct::kDataOffset + static_cast<std::int64_t>(wanted);
        const Sct::DataArea area =
            Sct::DescribeDataAreaAs(dataBytes, header.LineCount, header.PixelsPerLine,
                                    header.SeparationCount, *settings.layout);
        missing = area.complete ? std::string()
                                : "only " + std::to_string(area.linesPresent) + " of " +
                                      Lines(header.LineCount) + " are present as " +
                                      (padded ? "padded" : "unpadded");
        if (static_cast<std::uint64_t>(dataBytes) > wanted) {
            stray = std::to_string(static_cast<std::uint64_t>(dataBytes) - wanted) +
                    " stray bytes after the " + (padded ? "padded" : "unpadded") +
                    " image are ignored";
        }
    } else if (probed.layout.layout == Sct::Layout::Ambiguous && !settings.partial) {
        return refuse("ambiguous", DescribeReadings(probed) +
                                       " (--layout unpadded or --layout padded chooses one; "
                                       "--partial keeps the codec's, padded)");
    } else if (probed.dataArea.pad != 0 &&
               static_cast<std::uint64_t>(dataBytes) < probed.layout.paddedBytes) {
        // The codec's reading of a file that lacks lines, with zeros for them: left to itself
        // it would repeat the bytes of the last line it read.
        streamLength = Sct::kDataOffset + static_cast<std::int64_t>(std::min<std::uint64_t>(
                                              probed.layout.paddedBytes, INT64_MAX / 2));
    }
    // The loader fills in rows the file lacks: written only when asked for, with a warning.
    // A chosen layout gives its zeros with a warning; a short file is refused in either.
    const bool chosen = settings.layout && probed.layout.layout != Sct::Layout::Short;
    const Platform::BitmapLimits limits = Platform::GetBitmapLimits();
    const std::uint64_t rowBytes = Platform::BytesPerLineFor(
        info.Width, Sct::LoadBitsPerPixel(probed.header.Header.SeparationCount));
    const bool overLimits = info.Width > limits.maxSide || info.Height > limits.maxSide ||
                            rowBytes == 0 ||
                            rowBytes * static_cast<std::uint64_t>(info.Height) > limits.maxBytes;
    // A hint of --partial for an image the host then refuses would only fail again.
    if (!missing.empty() && !settings.partial && !chosen && overLimits) {
        return refuse("incomplete", "the header claims " + std::to_string(info.Width) + " x " +
                                        std::to_string(info.Height) +
                                        " pixels, more than the host takes (sides up to " +
                                        std::to_string(limits.maxSide) + " pixels, " +
                                        ByteCount(limits.maxBytes) + " a bitmap)");
    }

    if (!missing.empty() && !settings.partial && !chosen)
        return refuse("incomplete", missing + " (--partial writes what there is)");

    RowSink sink;
    sink.grey = info.BitsPerPixel == 8;
    const auto channels = ChannelsWritten(format, sink.grey ? 1 : 3);
    if (!channels) {
        return Failed(outcome, in,
                      std::string(sink.grey ? "a grey" : "a colour") + " image (" +
                          std::to_string(info.BitsPerPixel) +
                          " bits per pixel) cannot be written as " + FormatName(format) + ": use " +
                          FormatList(Role::Written, Shown::Extension, sink.grey ? 1 : 3));
    }
    sink.shape = ImageShape{static_cast<std::uint32_t>(info.Width),
                            static_cast<std::uint32_t>(info.Height), *channels};
    sink.samples.reset(new (std::nothrow) std::uint8_t[sink.shape.SamplesPerRow()]);
    if (sink.samples == nullptr)
        return Failed(outcome, in, "out of memory for a row of the output");

    OutputFile output;
    if (!OpenOutput(output, out, settings.makeDirectory, error)) return Failed(outcome, out, error);
    if (output.stream() == nullptr)
        return Failed(outcome, out, std::string("cannot write: ") + std::strerror(errno));
    const auto writer = MakeImageWriter(format, output.stream());
    sink.writer = writer.get();
    sink.options.xResolution = info.XResolution;
    sink.options.yResolution = info.YResolution;
    sink.options.xDpi = probed.header.XDpi;
    sink.options.yDpi = probed.header.YDpi;
    sink.options.title = probed.title;
    sink.options.tiffCompression = settings.tiffCompression;
    sink.options.pngLevel = settings.pngLevel;
    sink.options.threads = settings.threads;
    std::unique_ptr<Progress> progress;
    if (settings.progress) progress = std::make_unique<Progress>();
    sink.progress = progress.get();
    sink.name = &in;

    // No storage: the loader's T_InitBitmap sets size and depth within the host's limits,
    // and every row goes through DeliverRow.
    Host::BitmapHandle bitmap;
    bitmap.Flags.Allocated = false;
    bitmap.Flags.NoStorage = true;
    Host::FILEINFO fileInfo = info;
    input.StartLoad();
    LoadStream load(input.redirects(), probed.size, streamLength);
    Host::LOADDISPATCH request;
    request.pszFile = input.hostName();
    request.pRedirects = &load;
    request.pBitmap = &bitmap;
    request.pFileInfo = &fileInfo;
    request.pfnCallback = DeliverRow;
    request.pUserData = &sink;
    const std::int32_t status = Tessarine::Kernel::Codecs::Codec().fltLoad(&request);
    progress.reset();
    if (status != RESULT_OK) {
        outcome.status = status;
        std::string what = StatusReason(Operation::Load, status);
        // The loader's own header failures come before it sets up the bitmap; any other
        // failure with the bitmap still unallocated is T_InitBitmap's.
        const bool headerFailure = status == RESULT_OPEN_FAILED || status == RESULT_READ_FAILED ||
                                   status == RESULT_BAD_FORMAT;
        if (!bitmap.Flags.Allocated && !headerFailure) {
            what = "the host refused a bitmap of " + std::to_string(info.Width) + " x " +
                   std::to_string(info.Height) + " pixels (over its limits)";
        }
        return Failed(outcome, in, what + ": " + StatusLabel(status));
    }
    // The codec takes a read that came up short for zeros: a conversion with one is no success.
    if (const std::string failure = input.ReadFailure(load, probed.size); !failure.empty())
        return refuse("read-error", failure);
    if (sink.failed) return Failed(outcome, sink.writeFailed ? out : in, sink.error);
    if (sink.nextRow != info.Height) {
        return Failed(outcome, in,
                      "the loader delivered " + std::to_string(sink.nextRow) + " of " +
                          std::to_string(info.Height) + " rows");
    }
    if (!writer->Finish()) return Failed(outcome, out, writer->error());
    if (!output.Commit(error)) return Failed(outcome, out, error);
    if (!stray.empty()) Warning(in, stray);
    if (!missing.empty()) {
        outcome.partial = true;
        Warning(in, missing);
    }
    outcome.ok = true;
    outcome.output = out;
    outcome.bytes = output.size();
    return outcome;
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
    {"output", 'o', "DIR", "convert every IN into DIR, under its name with the new extension"},
    {"recursive", 'r', nullptr, "with -o: walk the directories given, keeping their layout"},
    {"dereference", 'L', nullptr, "with -r: follow symbolic links (a walk passes over them)"},
    {"jobs", 'j', "N", "with -o: N conversions at once (default: the number of cores)"},
    {"no-clobber", 'n', nullptr, "skip an output that already exists, as cp -n"},
    {"verbose", 'v', nullptr, "a note for each output -n skips"},
    {"report", 0, "FILE", "with -o: one JSON object per input as it finishes"},
    {"partial", 0, nullptr, "write a file that lacks lines as the codec delivers it, with zeros"},
    {"layout", 0, "KIND", "unpadded or padded: the reading of a data area that fits neither"},
    {"png-level", 0, "N", "PNG compression from 0 (fastest) to 9 (smallest); the default is 2"},
    {"tiff-compression", 0, "KIND", "none, lzw (the default) or deflate"},
    {"max-memory", 0, "SIZE", "the most standard input may hold (default 1G)"},
};

constexpr const char* kIsSct = "it is an SCT file, which decode never replaces";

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
    if (const auto value = arguments.Value("max-memory")) {
        const auto size = ParseSize(*value);
        if (!size) return UsageError("decode: --max-memory takes a size such as 512M or 2G");
        settings.maxMemory = *size;
    }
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
    std::optional<ImageFormat> format;
    if (const auto value = arguments.Value("format")) {
        format = FormatFromName(*value);
        if (!format)
            return UsageError("decode: unknown format '" + *value +
                              "': " + FormatList(Role::Written, Shown::Choice));
    }

    if (const auto exit = RefuseBatchOptionsAlone(arguments, "decode")) return *exit;
    const auto directory = arguments.Value("output");
    if (!directory) {
        if (arguments.files.size() != 2) return UsageError("decode needs two files: IN.sct OUT");
        const std::string& in = arguments.files[0];
        const std::string& out = arguments.files[1];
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
        if (SkipsExisting(arguments, out)) return kExitSuccess;
        if (ProbesAsSct(out) && !SameFile(in, out)) return Failure(out, kIsSct);
        settings.progress = true;
        const Outcome outcome = DecodeFile({in, in, true}, out, *format, settings);
        if (!outcome.ok) return Failure(outcome.messageFile, outcome.message);
        return kExitSuccess;
    }

    if (!format) return UsageError("decode: -o DIR needs -f FORMAT");
    if (arguments.files.empty()) return UsageError("decode: no file given");
    for (const std::string& file : arguments.files)
        if (file == "-") return UsageError("decode: -o DIR takes files, not standard input");
    int exitStatus = kExitSuccess;
    const auto sources = ExpandSources(arguments.files, arguments.Has("recursive"),
                                       arguments.Has("dereference"), "decode", nullptr, exitStatus);
    if (!sources) return exitStatus;
    BatchOptions batch;
    if (!ReadBatchOptions(arguments, "decode", batch, exitStatus)) return exitStatus;
    batch.beforeStart = [&] { return PrepareOutputDirectory(*directory); };
    settings.makeDirectory = true;
    // Files at once share the cores: a PNG writer of each takes its share of them.
    if (batch.jobs > 1) settings.threads = std::max(1, HardwareThreads() / batch.jobs);
    std::vector<Job> jobs;
    for (const Source& source : *sources)
        jobs.push_back({source, OutputPath(*directory, source, ExtensionOf(*format)), {}});
    MarkClashes(jobs, WalkSkips);
    batch.skips = WalkSkips;
    return RunBatch(jobs, batch, [&](const Job& job) {
        if (ProbesAsSct(job.output)) {
            Outcome refused = Failed({}, job.output, kIsSct);
            refused.reason = "exists";
            return refused;
        }
        return DecodeFile(job.source, job.output, *format, settings);
    });
}

}  // namespace

const Command kDecode{
    "decode", "decode [OPTIONS] IN.sct OUT\n       sctool decode [OPTIONS] -o DIR -f FORMAT IN...",
    Summary(), kOptions, Run};

}  // namespace Sctool
