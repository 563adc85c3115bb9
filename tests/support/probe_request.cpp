/*
 * Makes one information request on a memory view of the given bytes, with a local guard that
 * closes the view on return or exception.
 */
#include "tests/support/probe_request.h"

#include "codec/codec.h"

namespace SctTest {

std::int32_t ProbeRequest::Run(const Bytes& file) {
    using Tessarine::Kernel::Codecs::Interfaces::StreamHandle;
    // The host closes its stream however fltInfo ends.
    struct HostStream {
        ProbeRequest& probe;
        StreamHandle fd;
        ~HostStream() {
            probe.openStreamsAfter = probe.memory.OpenStreams();
            // Closing through memory keeps the host's own close out of the log of redirects.
            probe.memory.Close(fd);
        }
    } host{*this, memory.OpenView(file)};
    Tessarine::Kernel::Codecs::Interfaces::INFODISPATCH request;
    request.fd = host.fd;
    request.pRedirects = &redirects;
    request.pInfo = &info;
    if (editRequest) editRequest(request);
    return (Tessarine::Kernel::Codecs::Codec().*entry)(&request);
}

}  // namespace SctTest
