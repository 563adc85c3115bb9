// The interchange image readers on the raw input, as sctool encode opens a file: every row is
// read into a buffer of exactly its size, and a small image goes through the PNG writer and back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "imageio/png/png_io.h"
#include "imageio/registry.h"
#include "tests/support/allocation_hooks.h"

namespace ImageIo = Tessarine::ImageIo;

namespace {

#ifdef SCT_ALLOCATION_HOOKS
// No single allocation may be larger than the limits below allow, whatever the system would
// give: a reader that asks for gigabytes because a small file says so is a finding.
constexpr std::size_t kMaxAllocation = std::size_t{64} << 20;
void OnAllocation(const volatile void*, std::size_t size) { FUZZ_CHECK(size <= kMaxAllocation); }
void OnRelease(const volatile void*) {}
[[maybe_unused]] const int kHooked =
    __sanitizer_install_malloc_and_free_hooks(OnAllocation, OnRelease);
#endif

// An input may not make the harness hold more than this; the readers hold no more either.
constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 22;
constexpr std::uint64_t kMaxMemory = std::uint64_t{1} << 22;
// Images up to this many samples are written as PNG and read back.
constexpr std::uint64_t kMaxRoundTripSamples = std::uint64_t{1} << 16;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Every row, or none if a row fails; a failed row must say why.
bool ReadRows(ImageIo::ImageReader& reader, std::vector<std::uint8_t>& samples) {
    const ImageIo::ImageShape& shape = reader.shape();
    std::vector<std::uint8_t> row(static_cast<std::size_t>(shape.SamplesPerRow()));
    for (std::uint32_t y = 0; y < shape.height; ++y) {
        if (!reader.ReadRow(row.data())) {
            FUZZ_CHECK(!reader.error().empty());
            return false;
        }
        samples.insert(samples.end(), row.begin(), row.end());
    }
    return true;
}

// The rows written by the PNG writer, in blocks of a few rows, or CMYK by the PAM writer,
// come back as they were.
void CheckRoundTrip(const ImageIo::ImageShape& shape, const std::vector<std::uint8_t>& samples,
                    int level) {
    char* buffer = nullptr;
    std::size_t size = 0;
    {
        File out(open_memstream(&buffer, &size));
        FUZZ_CHECK(out != nullptr);
        // PNG holds no inks: those go through PAM, which keeps them as inks.
        const auto writer =
            shape.cmyk ? ImageIo::MakeImageWriter(*ImageIo::FormatFromName("pam"), out.get())
                       : ImageIo::MakePngWriter(out.get(), {1, 3});
        ImageIo::WriteOptions options;
        options.pngLevel = level;
        FUZZ_CHECK(writer->Start(shape, options));
        const std::size_t rowBytes = static_cast<std::size_t>(shape.SamplesPerRow());
        for (std::uint32_t y = 0; y < shape.height; ++y)
            FUZZ_CHECK(writer->WriteRow(samples.data() + y * rowBytes));
        FUZZ_CHECK(writer->Finish());
    }
    File in(fmemopen(buffer, size, "rb"));
    FUZZ_CHECK(in != nullptr);
    std::string error;
    const auto reader = ImageIo::OpenImageReader(in.get(), error, {kMaxMemory});
    FUZZ_CHECK(reader != nullptr);
    FUZZ_CHECK(reader->shape().width == shape.width && reader->shape().height == shape.height &&
               reader->shape().channels == shape.channels && reader->shape().cmyk == shape.cmyk);
    std::vector<std::uint8_t> back;
    FUZZ_CHECK(ReadRows(*reader, back));
    FUZZ_CHECK(back == samples);
    in.reset();
    std::free(buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;  // fmemopen takes no empty buffer
    File file(fmemopen(const_cast<std::uint8_t*>(data), size, "rb"));
    FUZZ_CHECK(file != nullptr);
    std::string error;
    const auto reader = ImageIo::OpenImageReader(file.get(), error, {kMaxMemory});
    if (reader == nullptr) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    FUZZ_CHECK(error.empty());
    const ImageIo::ImageShape shape = reader->shape();
    FUZZ_CHECK(shape.width > 0 && shape.height > 0);
    FUZZ_CHECK(shape.channels >= 1 && shape.channels <= 4);
    const int bits = reader->sourceBits();
    FUZZ_CHECK(bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16);

    if (shape.SamplesPerRow() > kMaxSamples / shape.height) return 0;
    const std::uint64_t samples = shape.SamplesPerRow() * shape.height;
    std::vector<std::uint8_t> rows;
    if (!ReadRows(*reader, rows)) return 0;
    if (samples <= kMaxRoundTripSamples)
        CheckRoundTrip(shape, rows, static_cast<int>(size % 11) - 1);
    return 0;
}
