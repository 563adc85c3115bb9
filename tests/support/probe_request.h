// One information request through Codec::fltInfo, as the host makes it: the host opens a view
// of the bytes, hands it over behind a recording stream, and closes it afterwards.
#pragma once

#include <cstdint>
#include <functional>

#include "host/kernel.h"
#include "platform/kernel/memory_stream.h"
#include "tests/support/entry_point.h"
#include "tests/support/recording_redirects.h"
#include "tests/support/sct_bytes.h"

namespace SctTest {

struct ProbeRequest {
    Tessarine::Platform::MemoryRedirects memory;
    RecordingRedirects redirects{memory};
    Tessarine::Kernel::Codecs::Interfaces::FILEINFO info;  // pInfo; set it to see what is kept
    int openStreamsAfter = -1;  // streams open when fltInfo returned: the host's one, still open
    // Changes the request record just before fltInfo gets it (e.g. a field set to null).
    std::function<void(Tessarine::Kernel::Codecs::Interfaces::INFODISPATCH&)> editRequest;
    // fltInfo, or another entry point, which must refuse the record.
    EntryPoint entry = &Tessarine::Kernel::Codecs::Codec::fltInfo;

    // fltInfo's status, or what it raised, raised again.
    std::int32_t Run(const Bytes& file);
};

}  // namespace SctTest
