// A minimal host: probes an SCT file, loads it into a bitmap and prints what it got.
// Usage: probe_and_load FILE.sct
#include <cstdint>
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: probe_and_load FILE.sct\n");
        return 2;
    }
    const std::u16string name = Platform::Utf8ToUtf16(argv[1]);
    Platform::FileRedirects redirects;
    Codec codec;

    FILEINFO info;
    {
        OpenStream stream(redirects, name.c_str());
        if (stream.get() == nullptr) return Fail("open", RESULT_OPEN_FAILED);
        INFODISPATCH request;
        request.fd = stream.get();
        request.pRedirects = &redirects;
        request.pInfo = &info;
        const std::int32_t status = codec.fltInfo(&request);
        if (status != RESULT_OK) return Fail("probe", status);
    }
    std::printf("format: %d\n", int(info.Format));
    std::printf("width: %d\n", int(info.Width));
    std::printf("height: %d\n", int(info.Height));
    std::printf("bits per pixel: %d\n", int(info.BitsPerPixel));
    std::printf("resolution: %d x %d ppi\n", int(info.XResolution), int(info.YResolution));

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
    // The loader does not examine T_InitBitmap's result: a bitmap the kernel refused has no rows.
    if (bitmap->Height > 0 && Platform::BitmapRow(*bitmap, 0) == nullptr) {
        std::fprintf(stderr, "probe_and_load: load failed: the kernel kept no pixels\n");
        return 1;
    }

    std::printf("loaded: %d x %d, %d bits per pixel\n", int(bitmap->Width), int(bitmap->Height),
                int(bitmap->BitsPerPixel));
    PrintFirstPixel(*bitmap);
    return 0;
}
