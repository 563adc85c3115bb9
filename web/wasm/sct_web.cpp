// The codec for JavaScript: a file's listing, a decode that hands each row to the page as the
// loader delivers it, and an encode through SctWriter. Bytes come in through the memory
// streams; every answer is a JSON text whose refusals are sctool's own words.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "codec/codec.h"
#include "codec/sct_writer.h"
#include "host/kernel.h"
#include "platform/color/engine_settings.h"
#include "platform/kernel/memory_stream.h"
#include "sct/header_reader.h"
#include "sct/separations.h"
#include "sctool/cli/json.h"
#include "sctool/cli/status_text.h"
#include "sctool/run/info_json.h"
#include "sctool/run/load_stream.h"
#include "sctool/run/probe_file.h"
#include "sctool/run/read_plan.h"

namespace {

namespace Codecs = Tessarine::Kernel::Codecs;
namespace Host = Tessarine::Kernel::Codecs::Interfaces;
namespace Platform = Tessarine::Platform;
namespace Sct = Tessarine::Kernel::Codecs::Sct;
namespace Color = Tessarine::ColorConversion;
using Codecs::RESULT_OK;
using namespace Sctool;

constexpr char16_t kName[] = u"input.sct";

// The answer of the last call, valid until the next.
std::string& Answer() {
    static std::string answer;
    return answer;
}

const char* Reply(std::string text) {
    Answer() = std::move(text);
    return Answer().c_str();
}

// A refusal: the codec's status when it gave one, sctool's reason word and message.
const char* Refusal(const char* reason, const std::string& message,
                    std::int32_t status = RESULT_OK) {
    std::string text = "{\"ok\": false, \"reason\": " + JsonString(reason);
    if (status != RESULT_OK)
        text += ", \"status\": " + std::to_string(status) +
                ", \"statusName\": " + JsonString(StatusName(status));
    return Reply(text + ", \"message\": " + JsonString(message) + "}");
}

ProbedFile Probe(Platform::MemoryRedirects& files, const std::uint8_t* bytes, std::size_t size) {
    files.SetFileView(kName, std::span<const std::uint8_t>(bytes, size));
    return ProbeStream(files, kName);
}

enum Mode : std::int32_t { kRgba = 0, kNative = 1 };

// Row `row` of `length` bytes at `data`, for the page to copy out before the next.
EM_JS(int, sct_web_take_row, (int row, const std::uint8_t* data, int length),
      { return Module["sctTakeRow"](row, data, length) ? 1 : 0; });

struct RowSink {
    Mode mode = kRgba;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t channels = 0;  // of a native row
    std::int32_t loadBitsPerPixel = 0;
    std::unique_ptr<std::uint8_t[]> row;  // made at row 0, once the host took the bitmap
    std::size_t rowBytes = 0;
    std::int32_t nextRow = 0;
    bool failed = false;
    std::string error;
};

// Rows come as the host's bitmap holds them: grey levels, blue-green-red, or (for CMYK through
// the engine's Inks mode) yellow, magenta, cyan, black.
void ConvertRow(const RowSink& sink, const std::uint8_t* in, std::uint8_t* out) {
    const auto width = static_cast<std::size_t>(sink.width);
    const int bits = sink.loadBitsPerPixel;
    if (sink.mode == kNative) {
        if (bits == 8) {
            std::memcpy(out, in, width);
        } else if (bits == 24) {
            for (std::size_t i = 0; i < width; ++i) {
                out[3 * i] = in[3 * i + 2];
                out[3 * i + 1] = in[3 * i + 1];
                out[3 * i + 2] = in[3 * i];
            }
        } else {
            for (std::size_t i = 0; i < width; ++i) {
                out[4 * i] = in[4 * i + 2];
                out[4 * i + 1] = in[4 * i + 1];
                out[4 * i + 2] = in[4 * i];
                out[4 * i + 3] = in[4 * i + 3];
            }
        }
        return;
    }
    for (std::size_t i = 0; i < width; ++i) {
        if (bits == 8) {
            out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = in[i];
        } else {
            const std::size_t step = bits == 24 ? 3 : 4;
            out[4 * i] = in[step * i + 2];
            out[4 * i + 1] = in[step * i + 1];
            out[4 * i + 2] = in[step * i];
        }
        out[4 * i + 3] = 255;
    }
}

std::int32_t DeliverRow(Host::FILEINFO*, Host::BitmapHandle* bitmap, std::uint8_t* buffer,
                        std::uint32_t, std::int32_t row, std::int32_t, void* userData) {
    auto& sink = *static_cast<RowSink*>(userData);
    if (sink.failed || row != sink.nextRow || row >= sink.height) return 0;
    if (row == 0 &&
        (bitmap->Width != sink.width || bitmap->BitsPerPixel != sink.loadBitsPerPixel)) {
        sink.failed = true;
        sink.error = "the loader set up a bitmap of " + std::to_string(bitmap->Width) +
                     " pixels a row at " + std::to_string(bitmap->BitsPerPixel) +
                     " bits per pixel, which does not match the header";
        return 0;
    }
    if (row == 0) {
        sink.rowBytes =
            static_cast<std::size_t>(sink.width) * static_cast<std::size_t>(sink.channels);
        sink.row.reset(new (std::nothrow) std::uint8_t[sink.rowBytes]);
        if (sink.row == nullptr) {
            sink.failed = true;
            sink.error = "out of memory for a row of the output";
            return 0;
        }
    }
    ConvertRow(sink, buffer, sink.row.get());
    if (sct_web_take_row(row, sink.row.get(), static_cast<int>(sink.rowBytes)) == 0) {
        sink.failed = true;
        sink.error = "the decode was stopped";
        return 0;
    }
    ++sink.nextRow;
    return 1;
}

// Engine settings for one load, restored after it whatever it returns.
class EngineOutput {
public:
    explicit EngineOutput(Color::CmykOutput output) : saved_(Color::GetEngineSettings()) {
        Color::EngineSettings settings;
        settings.output = output;
        Color::SetEngineSettings(settings);
    }
    ~EngineOutput() { Color::SetEngineSettings(saved_); }
    EngineOutput(const EngineOutput&) = delete;
    EngineOutput& operator=(const EngineOutput&) = delete;

private:
    Color::EngineSettings saved_;
};

// Where encode writes: its last file stays until the page has copied it.
Platform::MemoryRedirects& EncodedFiles() {
    static Platform::MemoryRedirects files;
    return files;
}

}  // namespace

extern "C" {

// The JSON object sctool info --json prints for these bytes, under `name`.
EMSCRIPTEN_KEEPALIVE const char* sct_web_info(const std::uint8_t* bytes, std::size_t size,
                                              const char* name) {
    Platform::MemoryRedirects files;
    return Reply(InfoJson(name, ListProbed(Probe(files, bytes, size))));
}

// Decodes as sctool decode does, without its output: the same refusals, the same reading of
// a file that lacks lines or fits no layout. `layout` is -1 (the codec's), 0 unpadded or 1
// padded. Each row goes to Module.sctTakeRow; the answer tells how it ended.
EMSCRIPTEN_KEEPALIVE const char* sct_web_decode(const std::uint8_t* bytes, std::size_t size,
                                                std::int32_t mode, std::int32_t partial,
                                                std::int32_t layout) {
    Platform::MemoryRedirects files;
    const ProbedFile probed = Probe(files, bytes, size);
    if (probed.status != RESULT_OK) {
        const ProbeFailure failure = DescribeProbeFailure(probed);
        return Refusal("bad-format",
                       failure.what + ": " + StatusLabel(probed.status) +
                           (failure.reason.empty() ? "" : ": " + failure.reason),
                       probed.status);
    }
    const Host::FILEINFO& info = probed.info;
    const Sct::SCTHEADER& header = probed.header.header;
    const ReadPlan plan =
        PlanReading(probed, partial != 0, layout >= 0 ? std::optional(layout) : std::nullopt);
    if (plan.refusal != nullptr) return Refusal(plan.refusal, plan.message);

    const Sct::SeparationKind kind = Sct::DescribeSeparations(header.SeparationCount);
    RowSink sink;
    sink.mode = mode == kNative ? kNative : kRgba;
    sink.width = info.Width;
    sink.height = info.Height;
    // Native CMYK keeps its four inks; sctool's channels are what it writes, RGB for CMYK.
    sink.channels = sink.mode == kRgba ? 4 : header.SeparationCount == 4 ? 4 : kind.channels;
    sink.loadBitsPerPixel = kind.loadBitsPerPixel;

    // Ink amounts for a native CMYK row; the uncalibrated formula for rgba.
    EngineOutput engine(sink.mode == kNative ? Color::CmykOutput::Inks
                                             : Color::CmykOutput::Uncalibrated);
    LoadStream load(files, probed.size, plan.streamLength);
    Host::BitmapHandle bitmap;
    bitmap.Flags.Allocated = false;
    bitmap.Flags.NoStorage = true;
    Host::FILEINFO fileInfo = info;
    Host::LOADDISPATCH request;
    request.pszFile = kName;
    request.pRedirects = &load;
    request.pBitmap = &bitmap;
    request.pFileInfo = &fileInfo;
    request.pfnCallback = DeliverRow;
    request.pUserData = &sink;
    const std::int32_t status = Codecs::Codec().fltLoad(&request);
    if (status != RESULT_OK) {
        const std::string what =
            plan.hostRefuses ? HostRefusal(probed) : StatusReason(Operation::Load, status);
        return Refusal("load-failed", what + ": " + StatusLabel(status), status);
    }
    if (sink.failed) return Refusal("load-failed", sink.error);
    if (sink.nextRow != info.Height) {
        return Refusal("load-failed", "the loader delivered " + std::to_string(sink.nextRow) +
                                          " of " + std::to_string(info.Height) + " rows");
    }
    std::string text =
        "{\"ok\": true, \"channels\": " + std::to_string(sink.channels) + ", \"warnings\": [";
    if (!plan.stray.empty()) text += JsonString(plan.stray);
    if (!plan.missing.empty()) text += (plan.stray.empty() ? "" : ", ") + JsonString(plan.missing);
    text += "]";
    if (!plan.missing.empty()) text += ", \"partial\": true";
    return Reply(text + "}");
}

// Writes an SCT file of `rows` (height rows of width pixels of `separations` bytes: grey,
// red-green-blue, or cyan-magenta-yellow-black ink amounts) through SctWriter. The answer
// holds the file's place and length in the heap, valid until the next call.
EMSCRIPTEN_KEEPALIVE const char* sct_web_encode(const std::uint8_t* rows, std::int32_t width,
                                                std::int32_t height, std::int32_t separations,
                                                const std::uint8_t* title, std::int32_t titleLength,
                                                double xDpi, double yDpi) {
    Platform::MemoryRedirects& files = EncodedFiles();
    Codecs::SctImage image;
    image.Width = width;
    image.Height = height;
    image.SeparationCount = static_cast<std::uint8_t>(separations);
    image.XResolution = xDpi;
    image.YResolution = yDpi;
    image.Title = title;
    image.TitleLength = titleLength;
    const auto failed = [](std::int32_t status) {
        return Refusal(
            "encode-failed",
            std::string(StatusReason(Operation::Save, status)) + ": " + StatusLabel(status),
            status);
    };
    std::int32_t status = RESULT_OK;
    {
        Codecs::SctWriter writer;
        status = writer.Open(files, kName, image);
        if (status != RESULT_OK) return failed(status);
        const std::size_t rowBytes =
            static_cast<std::size_t>(width) * static_cast<std::size_t>(separations);
        for (std::int32_t row = 0; row < height; ++row) {
            status = writer.WriteRow(rows + static_cast<std::size_t>(row) * rowBytes);
            if (status != RESULT_OK) return failed(status);
        }
        status = writer.Close();
        if (status != RESULT_OK) return failed(status);
    }
    const auto file = files.FileBytes(kName);
    return Reply("{\"ok\": true, \"pointer\": " +
                 std::to_string(reinterpret_cast<std::uintptr_t>(file.data())) +
                 ", \"length\": " + std::to_string(file.size()) + "}");
}

// Frees the file of the last encode, once the page has its copy.
EMSCRIPTEN_KEEPALIVE void sct_web_release() { EncodedFiles().SetFile(kName, {}); }

}  // extern "C"
