// The information request: the header reader's result, as FILEINFO carries it.
#include "sct/probe.h"

#include "host/status.h"
#include "sct/header_reader.h"
#include "sct/layout.h"

namespace Tessarine::Kernel::Codecs::Sct {

std::int32_t SctInfo(const Interfaces::INFODISPATCH& request) {
    if (request.pRedirects == nullptr || request.pInfo == nullptr) return RESULT_INVALID_PARAMETER;
    Interfaces::FILEINFO& info = *request.pInfo;
    HeaderRecord record;
    // The reader writes BitsPerPixel straight into the caller's FILEINFO, while the rest lands in
    // the local record. Size, resolution and format are copied over only once the status is
    // RESULT_OK, so a refused header leaves the caller's earlier values in those fields.
    const std::int32_t status =
        ReadHeader(*request.pRedirects, request.fd, record, &info.BitsPerPixel);
    if (status != RESULT_OK) return status;
    info.Height = static_cast<std::int32_t>(record.header.LineCount);
    info.Width = static_cast<std::int32_t>(record.header.PixelsPerLine);
    info.XResolution = record.xResolution;
    info.YResolution = record.yResolution;
    info.Format = kFormatNumber;
    return RESULT_OK;
}

}  // namespace Tessarine::Kernel::Codecs::Sct
