// A minimal host: probes an SCT file, loads it into a bitmap and prints what it got. It treats
// the file as a stranger's: a header can claim any size, so the load is bounded.
// Usage: probe_and_load [--max-bytes N] FILE.sct
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec/codec.h"
#include "codec/status.h"
#include "host/kernel.h"
#include "platform/kernel/bitmap.h"
#include "platform/kernel/callbacks.h"
#include "platform/kernel/file_stream.h"
#include "platform/text/utf.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::Interfaces;
namespace Platform = Tessarine::Platform;

// Status codes from the host or the colour engine may be outside the plug-in's table.
int Fail(const char* step, std::int32_t status) {
    const char* name = ResultName(status);
    if (name != nullptr)
        std::fprintf(stderr, "probe_and_load: %s failed: %s (%d)\n", step, name, int(status));
    else
        std::fprintf(stderr, "probe_and_load: %s failed: status %d\n", step, int(status));
    return 1;
}

// For the information request the host opens the stream and closes it again.
class OpenStream {
public:
    OpenStream(KernelCodecsRedirects& redirects, const char16_t* name)
        : redirects_(redirects),
          handle_(redirects.Open(name, OpenMode::OpenExisting, OpenAccess::Read,
                                 OpenSharing::ShareRead)) {}
    ~OpenStream() {
        if (handle_ != nullptr) redirects_.Close(handle_);
    }
    OpenStream(const OpenStream&) = delete;
    OpenStream& operator=(const OpenStream&) = delete;
    StreamHandle get() const { return handle_; }

private:
    KernelCodecsRedirects& redirects_;
    StreamHandle handle_;
};

void PrintFirstPixel(const BitmapHandle& bitmap) {
    const std::uint8_t* row = Platform::BitmapRow(bitmap, 0);
    if (row == nullptr || bitmap.Width <= 0) return;
    switch (bitmap.BitsPerPixel) {
    case 8: std::printf("first pixel: grey %u\n", unsigned(row[0])); break;
    // Order 1 keeps blue, green, red.
    case 24:
        std::printf("first pixel: red %u, green %u, blue %u\n", unsigned(row[2]), unsigned(row[1]),
                    unsigned(row[0]));
        break;
    default:
        std::printf("first pixel bytes:");
        for (int i = 0; i < bitmap.BitsPerPixel / 8; ++i) std::printf(" %u", unsigned(row[i]));
        std::printf("\n");
        break;
    }
}

// The bitmap storage this host grants one file by default.
constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t{256} << 20;

int Usage() {
    std::fprintf(stderr, "usage: probe_and_load [--max-bytes N] FILE.sct\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t maxBytes = kDefaultMaxBytes;
    int next = 1;
    if (argc == 4 && std::strcmp(argv[1], "--max-bytes") == 0) {
        char* end = nullptr;
        maxBytes = std::strtoull(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0') return Usage();
        next = 3;
    } else if (argc != 2) {
        return Usage();
    }
    const std::u16string name = Platform::Utf8ToUtf16(argv[next]);
    Platform::FileRedirects redirects;
    Codec codec;

    FILEINFO info;
    std::int64_t length = 0;
    {
        OpenStream stream(redirects, name.c_str());
        if (stream.get() == nullptr) return Fail("open", RESULT_OPEN_FAILED);
        INFODISPATCH request;
        request.fd = stream.get();
        request.pRedirects = &redirects;
        request.pInfo = &info;
        const std::int32_t status = codec.fltInfo(&request);
        if (status != RESULT_OK) return Fail("probe", status);
        length = redirects.Seek(stream.get(), 0, SeekOrigin::End);
    }
    std::printf("format: %d\n", int(info.Format));
    std::printf("width: %d\n", int(info.Width));
    std::printf("height: %d\n", int(info.Height));
    std::printf("bits per pixel: %d\n", int(info.BitsPerPixel));
    std::printf("resolution: %d x %d ppi\n", int(info.XResolution), int(info.YResolution));

    // A 2 KB file may claim a vast image, and the loader delivers every row the header claims:
    // its memory and time follow the claim, not the file. The kernel refuses a bitmap over its
    // limits, so the load ends before any line; a file too short for the samples it claims is
    // refused here (four separations are reported as 24 bits, so this counts three a pixel).
    Platform::SetBitmapLimits({Platform::BitmapLimits{}.maxSide, maxBytes});
    const std::uint64_t samples =
        std::uint64_t(info.Width) * std::uint64_t(info.Height) * (info.BitsPerPixel == 8 ? 1u : 3u);
    if (length < 2048 || std::uint64_t(length - 2048) < samples) {
        std::fprintf(stderr,
                     "probe_and_load: refused: the header claims %d x %d pixels, the file holds "
                     "%lld bytes\n",
                     int(info.Width), int(info.Height), static_cast<long long>(length));
        return 1;
    }

    // The loader sets the bitmap up; the kernel's callback stores each row it delivers.
    Platform::ScopedBitmap bitmap;
    LOADDISPATCH request;
    request.pszFile = name.c_str();
    request.pRedirects = &redirects;
    request.pBitmap = bitmap.get();
    request.pFileInfo = &info;
    request.pfnCallback = Platform::StoreRowCallback;
    const std::int32_t status = codec.fltLoad(&request);
    if (status != RESULT_OK) return Fail("load", status);

    std::printf("loaded: %d x %d, %d bits per pixel\n", int(bitmap->Width), int(bitmap->Height),
                int(bitmap->BitsPerPixel));
    PrintFirstPixel(*bitmap);
    return 0;
}
