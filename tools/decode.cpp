// sctool decode: loads an SCT file through the codec into a bitmap without storage, and
// writes each row to the output as the loader delivers it, so memory stays one row wide.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/status.h"
#include "host/kernel.h"
#include "kernels/line_kernels.h"
#include "platform/kernel/file_stream.h"
#include "platform/text/utf.h"
#include "tools/commands.h"
#include "tools/image_io.h"
#include "tools/output_file.h"
#include "tools/probe_file.h"
#include "tools/status_text.h"

namespace Sctool {
namespace {

namespace Host = Tessarine::Kernel::Codecs::Interfaces;
namespace LineKernels = Tessarine::Kernel::Codecs::LineKernels;
using Tessarine::Kernel::Codecs::RESULT_BAD_FORMAT;
using Tessarine::Kernel::Codecs::RESULT_OK;
using Tessarine::Kernel::Codecs::RESULT_OPEN_FAILED;
using Tessarine::Kernel::Codecs::RESULT_READ_FAILED;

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
};

bool DepthFits(const RowSink& sink, std::int32_t bitsPerPixel) {
    return sink.grey ? bitsPerPixel == 8 : bitsPerPixel == 24 || bitsPerPixel == 32;
}

// Four-byte pixels of blue, green, red and a fourth byte to red, green, blue.
void BgrxToRgb(const std::uint8_t* row, std::size_t width, std::uint8_t* out) {
    for (std::size_t i = 0; i < width; ++i) {
        out[3 * i] = row[4 * i + 2];
        out[3 * i + 1] = row[4 * i + 1];
        out[3 * i + 2] = row[4 * i];
    }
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
        BgrxToRgb(row, width, out);
    } else {
        LineKernels::ReverseTriples(row, out, width);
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
    return 1;
}

}  // namespace

int RunDecode(std::span<const std::string_view> arguments) {
    std::vector<std::string> names;
    if (!FileArguments("decode", arguments, names)) return kExitUsage;
    if (names.size() != 2) return UsageError("decode needs two files: IN.sct OUT");
    const std::string& in = names[0];
    const std::string& out = names[1];
    const auto format = FormatFromExtension(out);
    if (!format) {
        return UsageError("decode: cannot tell the format of '" + out +
                          "': use .png, .ppm, .pgm or .pam");
    }

    Tessarine::Platform::FileRedirects redirects;
    const ProbedFile probed = ProbeFile(redirects, in);
    if (!probed.opened)
        return Failure(in, std::string("cannot open: ") + std::strerror(probed.openError));
    if (probed.status != RESULT_OK) {
        const ProbeFailure failure = DescribeProbeFailure(probed);
        return Failure(in, failure.what + (failure.reason.empty() ? "" : ": " + failure.reason) +
                               ": " + StatusLabel(probed.status));
    }
    const Host::FILEINFO& info = probed.info;
    if (info.Width <= 0 || info.Height <= 0) {
        return Failure(in, "the image is empty (" + std::to_string(info.Width) + " x " +
                               std::to_string(info.Height) + " pixels): nothing to write");
    }
    // The loader fills in rows the file lacks; a host that writes them would pass off made-up
    // pixels, and a small file claiming a huge image would write gigabytes.
    if (const std::string missing = DescribeMissingLines(probed); !missing.empty())
        return Failure(in, missing);

    RowSink sink;
    sink.grey = info.BitsPerPixel == 8;
    if (*format == ImageFormat::Pgm && !sink.grey) {
        return Failure(in, "a colour image (" + std::to_string(info.BitsPerPixel) +
                               " bits per pixel) cannot be written as PGM: use .ppm, .pam or .png");
    }
    sink.shape =
        ImageShape{static_cast<std::uint32_t>(info.Width), static_cast<std::uint32_t>(info.Height),
                   sink.grey && *format != ImageFormat::Ppm ? 1 : 3};
    sink.samples.reset(new (std::nothrow) std::uint8_t[sink.shape.SamplesPerRow()]);
    if (sink.samples == nullptr) return Failure(in, "out of memory for a row of the output");

    OutputFile output;
    if (!output.Create(out))
        return Failure(out, std::string("cannot create a file beside it: ") + std::strerror(errno));
    const auto writer = MakeImageWriter(*format, output.file());
    sink.writer = writer.get();
    sink.options.xResolution = info.XResolution;
    sink.options.yResolution = info.YResolution;

    // No storage: the loader's T_InitBitmap sets size and depth within the host's limits,
    // and every row goes through DeliverRow.
    Host::BitmapHandle bitmap;
    bitmap.Flags.Allocated = false;
    bitmap.Flags.NoStorage = true;
    Host::FILEINFO fileInfo = info;
    const std::u16string wideName = Tessarine::Platform::Utf8ToUtf16(in);
    Host::LOADDISPATCH request;
    request.pszFile = wideName.c_str();
    request.pRedirects = &redirects;
    request.pBitmap = &bitmap;
    request.pFileInfo = &fileInfo;
    request.pfnCallback = DeliverRow;
    request.pUserData = &sink;
    Tessarine::Kernel::Codecs::Codec codec;
    const std::int32_t status = codec.fltLoad(&request);

    if (status != RESULT_OK) {
        std::string what = StatusReason(Operation::Load, status);
        // The loader's own header failures come before it sets up the bitmap; any other
        // failure with the bitmap still unallocated is T_InitBitmap's.
        const bool headerFailure = status == RESULT_OPEN_FAILED || status == RESULT_READ_FAILED ||
                                   status == RESULT_BAD_FORMAT;
        if (!bitmap.Flags.Allocated && !headerFailure) {
            what = "the host refused a bitmap of " + std::to_string(info.Width) + " x " +
                   std::to_string(info.Height) + " pixels (over its limits)";
        }
        return Failure(in, what + ": " + StatusLabel(status));
    }
    if (sink.failed) return Failure(sink.writeFailed ? out : in, sink.error);
    if (sink.nextRow != info.Height) {
        return Failure(in, "the loader delivered " + std::to_string(sink.nextRow) + " of " +
                               std::to_string(info.Height) + " rows");
    }
    if (!writer->Finish()) return Failure(out, writer->error());
    if (!output.Commit())
        return Failure(out, std::string("cannot put the file in place: ") + std::strerror(errno));
    return kExitSuccess;
}

}  // namespace Sctool
