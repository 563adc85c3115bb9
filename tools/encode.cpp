// sctool encode: saves an image through the codec from a bitmap without storage whose rows
// are decoded from the input on demand, one at a time, as the saver asks for them.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/status.h"
#include "host/kernel.h"
#include "kernels/line_kernels.h"
#include "platform/kernel/bitmap.h"
#include "platform/kernel/callbacks.h"
#include "platform/kernel/file_stream.h"
#include "platform/text/utf.h"
#include "tools/commands.h"
#include "tools/image_io.h"
#include "tools/status_text.h"

namespace Sctool {
namespace {

namespace Host = Tessarine::Kernel::Codecs::Interfaces;
namespace Platform = Tessarine::Platform;
namespace LineKernels = Tessarine::Kernel::Codecs::LineKernels;
using Tessarine::Kernel::Codecs::RESULT_CREATE_FAILED;
using Tessarine::Kernel::Codecs::RESULT_OK;
using Tessarine::Kernel::Codecs::RESULT_READ_FAILED;
using Tessarine::Kernel::Codecs::RESULT_WRITE_FAILED;

struct RowSource {
    ImageReader* reader = nullptr;
    ImageShape shape;
    std::unique_ptr<std::uint8_t[]> samples;
    std::int32_t nextRow = 0;
    bool failed = false;
    std::string error;
};

// Samples of `Channels` channels to the bitmap's pixels of blue, green, red; alpha is
// dropped. The stride is a constant so that the compiler can vectorise the shuffle.
template <std::size_t Channels>
void ToBgr(const std::uint8_t* samples, std::size_t pixels, std::uint8_t* out) {
    for (std::size_t i = 0; i < pixels; ++i) {
        if constexpr (Channels <= 2) {
            out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = samples[Channels * i];
        } else {
            out[3 * i] = samples[Channels * i + 2];
            out[3 * i + 1] = samples[Channels * i + 1];
            out[3 * i + 2] = samples[Channels * i];
        }
    }
}

void ToBgr(const std::uint8_t* samples, int channels, std::size_t pixels, std::uint8_t* out) {
    switch (channels) {
    case 1: ToBgr<1>(samples, pixels, out); break;
    case 2: ToBgr<2>(samples, pixels, out); break;
    case 3: LineKernels::ReverseTriples(samples, out, pixels); break;
    default: ToBgr<4>(samples, pixels, out); break;
    }
}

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
    ToBgr(source.samples.get(), source.shape.channels, pixels, buffer);
    std::memset(buffer + 3 * pixels, 0, bytes - 3 * pixels);  // the row's padding
    ++source.nextRow;
    return RESULT_OK;
}

// The host's file streams, except that nothing more is stored once the input has failed.
// The saver does not look at T_GetBitmapRow's result, but it stops at a short write: so a
// broken input ends the save at its first bad row, not after Height lines of zeros.
class StoppableRedirects final : public Host::KernelCodecsRedirects {
public:
    StoppableRedirects(Platform::FileRedirects& files, const bool& stop)
        : files_(files), stop_(stop) {}

    Host::StreamHandle Open(const char16_t* pszFile, std::int32_t nMode, std::int32_t nAccess,
                            std::int32_t nSharing) override {
        return files_.Open(pszFile, nMode, nAccess, nSharing);
    }
    std::uint32_t Read(Host::StreamHandle hStream, void* pDestination,
                       std::int32_t nCount) override {
        return files_.Read(hStream, pDestination, nCount);
    }
    std::uint32_t Write(Host::StreamHandle hStream, const void* pSource,
                        std::int32_t nCount) override {
        return stop_ ? 0 : files_.Write(hStream, pSource, nCount);
    }
    std::int64_t Seek(Host::StreamHandle hStream, std::int64_t nOffset,
                      std::int32_t nOrigin) override {
        return files_.Seek(hStream, nOffset, nOrigin);
    }
    void Close(Host::StreamHandle hStream) override { files_.Close(hStream); }

private:
    Platform::FileRedirects& files_;
    const bool& stop_;
};

// Large enough that the input is read in few, big reads. Page-aligned: on some processors
// the kernel copies into a buffer that starts a few bytes past a page boundary, as a large
// malloc block does, several times more slowly.
constexpr std::size_t kInputBuffer = 1 << 20;
constexpr std::size_t kPageSize = 4096;
// The output's: a quarter of the writes of the default, and still within a core's cache.
constexpr std::size_t kOutputBuffer = 1 << 18;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
struct MemoryFree {
    void operator()(char* memory) const { std::free(memory); }
};

}  // namespace

int RunEncode(std::span<const std::string_view> arguments) {
    std::vector<std::string> names;
    if (!FileArguments("encode", arguments, names)) return kExitUsage;
    if (names.size() != 2) return UsageError("encode needs two files: IN OUT.sct");
    const std::string& in = names[0];
    const std::string& out = names[1];

    // The stream's buffer, declared first so that it outlives the stream.
    const std::unique_ptr<char, MemoryFree> inputBuffer(
        static_cast<char*>(std::aligned_alloc(kPageSize, kInputBuffer)));
    const std::unique_ptr<std::FILE, FileCloser> input(std::fopen(in.c_str(), "rb"));
    if (input == nullptr) return Failure(in, std::string("cannot open: ") + std::strerror(errno));
    if (inputBuffer != nullptr) std::setvbuf(input.get(), inputBuffer.get(), _IOFBF, kInputBuffer);
    std::string error;
    const auto reader = OpenImageReader(input.get(), error);
    if (reader == nullptr) return Failure(in, error);

    RowSource source;
    source.reader = reader.get();
    source.shape = reader->shape();
    const ImageShape& shape = source.shape;
    const auto maxSide = Platform::GetBitmapLimits().maxSide;
    if (shape.width > maxSide || shape.height > maxSide) {
        return Failure(in, "the image is " + std::to_string(shape.width) + " x " +
                               std::to_string(shape.height) + " pixels, over the limit of " +
                               std::to_string(maxSide) + " pixels a side");
    }
    if (HasAlpha(shape.channels)) Note(in, "the alpha channel is dropped");
    if (reader->droppedTransparency()) Note(in, "the transparent colour is dropped");
    source.samples.reset(new (std::nothrow) std::uint8_t[shape.SamplesPerRow()]);
    if (source.samples == nullptr) return Failure(in, "out of memory for a row");

    // A 24-bit bitmap in blue, green, red order with row 0 at the top, whose rows come from
    // the input as T_GetBitmapRow asks for them.
    const auto width = static_cast<std::int32_t>(shape.width);
    const auto height = static_cast<std::int32_t>(shape.height);
    Host::BitmapHandle bitmap;
    bitmap.Width = width;
    bitmap.Height = height;
    bitmap.BitsPerPixel = 24;
    bitmap.BytesPerLine = Platform::BytesPerLineFor(width, 24);
    bitmap.Order = 1;
    bitmap.ViewPerspective = 1;
    bitmap.Flags.Allocated = true;
    bitmap.Flags.NoStorage = true;
    bitmap.pfnRowSource = ProduceRow;
    bitmap.pRowSourceContext = &source;

    Platform::FileRedirects::Options fileOptions;
    fileOptions.replaceOnCommit = true;
    fileOptions.bufferSize = kOutputBuffer;
    Platform::FileRedirects files(fileOptions);
    StoppableRedirects redirects(files, source.failed);
    // The name as given becomes the file's title.
    const std::u16string wideName = Platform::Utf8ToUtf16(out);
    Host::SAVEDISPATCH request;
    request.pszFile = wideName.c_str();
    request.pRedirects = &redirects;
    request.pBitmap = &bitmap;
    request.nBits = 24;
    request.SaveFileInit = Platform::SaveFileInit;
    request.SaveFileClean = Platform::SaveFileClean;
    Tessarine::Kernel::Codecs::Codec codec;
    const std::int32_t status = codec.fltSave(&request);

    if (source.failed) {
        files.Discard();
        return Failure(in, source.error);
    }
    if (status != RESULT_OK) {
        std::string what = StatusReason(Operation::Save, status);
        if ((status == RESULT_CREATE_FAILED || status == RESULT_WRITE_FAILED) &&
            files.LastError() != 0)
            what += std::string(" (") + std::strerror(files.LastError()) + ")";
        files.Discard();
        return Failure(out, what + ": " + StatusLabel(status));
    }
    if (source.nextRow != height) {
        files.Discard();
        return Failure(in, "the saver fetched " + std::to_string(source.nextRow) + " of " +
                               std::to_string(height) + " rows");
    }
    if (!files.Commit()) {
        const int cause = files.LastError();
        return Failure(out, std::string("cannot put the file in place") +
                                (cause != 0 ? std::string(": ") + std::strerror(cause) : ""));
    }
    return kExitSuccess;
}

}  // namespace Sctool
