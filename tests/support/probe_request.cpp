#include "tests/support/probe_request.h"

#include "codec/codec.h"

namespace SctTest {

std::int32_t ProbeRequest::Run(const Bytes& file) {
    Tessarine::Kernel::Codecs::Interfaces::INFODISPATCH request;
    request.fd = memory.OpenView(file);
    request.pRedirects = &redirects;
    request.pInfo = &info;
    // The host closes its stream however fltInfo ends.
    struct HostClose {
        ProbeRequest& probe;
        Tessarine::Kernel::Codecs::Interfaces::StreamHandle fd;
        ~HostClose() {
            probe.openStreamsAfter = probe.memory.OpenStreams();
            probe.memory.Close(fd);
        }
    } close{*this, request.fd};
    return Tessarine::Kernel::Codecs::Codec().fltInfo(&request);
}

}  // namespace SctTest
