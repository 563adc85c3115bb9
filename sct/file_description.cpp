/*
 * Gathers what a stream tells about its image without reading the lines: ReadHeader runs first,
 * the title and the length are taken whether or not it passed, and the data area, layout and audit
 * are worked out only for a header that passed.
 */
#include "sct/file_description.h"

#include <algorithm>

namespace Tessarine::Kernel::Codecs::Sct {

FileDescription DescribeFile(Interfaces::KernelCodecsRedirects& io,
                             Interfaces::StreamHandle stream) {
    FileDescription file;
    // The depth is set as soon as the separation count passes, so it can be filled in even when a
    // later field fails.
    file.status = ReadHeader(io, stream, file.header, &file.info.BitsPerPixel);
    if (file.status == RESULT_OK) {
        const SCTHEADER& header = file.header.header;
        file.info.Height = static_cast<std::int32_t>(header.LineCount);
        file.info.Width = static_cast<std::int32_t>(header.PixelsPerLine);
        file.info.XResolution = file.header.xResolution;
        file.info.YResolution = file.header.yResolution;
        file.info.Format = kFormatNumber;
    }
    file.titleLength = std::max(ReadTitle(io, stream, file.titleBytes), 0);
    file.size = io.Seek(stream, 0, Interfaces::SeekOrigin::End);
    if (file.status != RESULT_OK) return file;
    const SCTHEADER& header = file.header.header;
    // A header cut short has no data area, not one of negative length.
    const std::int64_t dataBytes = std::max<std::int64_t>(file.size - kDataOffset, 0);
    file.dataArea =
        DescribeDataArea(dataBytes, header.LineCount, header.PixelsPerLine, header.SeparationCount);
    // Takes the length unclamped, so a stream that ends inside the header comes out as Short even
    // when the header promises no lines.
    file.layout = FitLayout(file.size - kDataOffset, header.LineCount, header.PixelsPerLine,
                            header.SeparationCount);
    file.audit = AuditHeader(file.header);
    return file;
}

}  // namespace Tessarine::Kernel::Codecs::Sct
