// A file as a host sees it before a load, from one reading of its header: the probe's answer,
// the header as read, the title, the data area and what an audit refuses.
#pragma once

#include <cstdint>

#include "host/kernel.h"
#include "sct/data_area.h"
#include "sct/header_reader.h"
#include "sct/layout.h"

namespace Tessarine::Kernel::Codecs::Sct {

struct FileDescription {
    std::int32_t status = RESULT_OK;  // the probe's: RESULT_OK, RESULT_READ_FAILED or BAD_FORMAT
    Interfaces::FILEINFO info;        // as the information request fills it
    HeaderRecord header;              // every field read, or the fault
    std::uint8_t titleBytes[kTitle.length] = {};
    std::int32_t titleLength = 0;  // of the title up to its first NUL; 0 when unreadable
    std::int64_t size = -1;        // the stream's length
    // Once the header passed: the codec's reading of the data area, the layout its length fits
    // and what an audit refuses of the header.
    DataArea dataArea;
    LayoutFit layout;
    HeaderAudit audit;
};

// Reads the header of an open stream once, as the probe reads it, then the title and the
// stream's length. Only Seek and Read are used; the stream stays open.
FileDescription DescribeFile(Interfaces::KernelCodecsRedirects& io,
                             Interfaces::StreamHandle stream);

}  // namespace Tessarine::Kernel::Codecs::Sct
