// The header probe on the raw input, as a host's information request on an open stream.
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/codec.h"
#include "fuzz/harness.h"
#include "platform/kernel/memory_stream.h"
#include "sct/file_description.h"

namespace {

using namespace Tessarine::Kernel::Codecs;
using namespace Tessarine::Kernel::Codecs::Interfaces;

constexpr std::int32_t kUntouched = -12345;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    Tessarine::Platform::MemoryRedirects memory;
    SctFuzz::CheckedRedirects redirects(memory);

    FILEINFO info{kUntouched, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
    INFODISPATCH request;
    request.fd = redirects.Adopt(memory.OpenView(file));
    request.pRedirects = &redirects;
    request.pInfo = &info;
    const std::int32_t status = Codec().fltInfo(&request);

    // The host's stream stays open for the host to close; the probe opens nothing itself
    // and reads nothing beyond the parameter block's count texts.
    FUZZ_CHECK(redirects.OpenCalls() == 0 && redirects.Closes() == 0);
    FUZZ_CHECK(redirects.OpenStreams() == 1);
    FUZZ_CHECK(redirects.MaxReadEnd() <= 1080);
    redirects.Close(request.fd);

    FUZZ_CHECK(status == RESULT_OK || status == RESULT_READ_FAILED || status == RESULT_BAD_FORMAT);

    // A host's one reading of the header agrees with the probe, and keeps within the stream.
    {
        Tessarine::Platform::MemoryRedirects again;
        const StreamHandle stream = again.OpenView(file);
        const Sct::FileDescription described = Sct::DescribeFile(again, stream);
        again.Close(stream);
        FUZZ_CHECK(described.status == status);
        FUZZ_CHECK(described.size == static_cast<std::int64_t>(size));
        FUZZ_CHECK(described.titleLength >= 0 && described.titleLength <= 80);
        if (status == RESULT_OK) {
            FUZZ_CHECK(described.info.Width == info.Width && described.info.Height == info.Height);
            FUZZ_CHECK(described.info.XResolution == info.XResolution &&
                       described.info.YResolution == info.YResolution);
            FUZZ_CHECK(described.dataArea.linesPresent >= 0 &&
                       described.dataArea.linesPresent <= info.Height);
        }
    }
    // The separation count and mask come before any count text, so a stream that ends
    // before them is always a short read.
    if (size < 1028) FUZZ_CHECK(status == RESULT_READ_FAILED || status == RESULT_BAD_FORMAT);
    if (size < 82) FUZZ_CHECK(status == RESULT_READ_FAILED);

    if (status != RESULT_OK) {
        // Only the depth may have been set.
        FUZZ_CHECK(info.Format == kUntouched && info.Width == kUntouched &&
                   info.Height == kUntouched && info.XResolution == kUntouched &&
                   info.YResolution == kUntouched);
        FUZZ_CHECK(info.BitsPerPixel == kUntouched || info.BitsPerPixel == 8 ||
                   info.BitsPerPixel == 24);
        return 0;
    }
    FUZZ_CHECK(size >= 1080);
    FUZZ_CHECK(file[80] == 'C' && file[81] == 'T');
    FUZZ_CHECK(file[1024] <= 1);
    const std::uint8_t separations = file[1025];
    FUZZ_CHECK(separations == 1 || separations == 3 || separations == 4);
    FUZZ_CHECK(info.BitsPerPixel == (separations == 1 ? 8 : 24));
    FUZZ_CHECK(file[1026] == 0 && file[1027] != 0);
    FUZZ_CHECK(file[1028] == '+' && file[1042] == '+' && file[1056] == '+' && file[1068] == '+');
    FUZZ_CHECK(info.Format == 250);
    FUZZ_CHECK(info.Height == SctFuzz::CountTextValue(file.data() + 1057));
    FUZZ_CHECK(info.Width == SctFuzz::CountTextValue(file.data() + 1069));
    FUZZ_CHECK(info.Width >= 0 && info.Height >= 0);
    return 0;
}
