#include "tools/probe_file.h"

#include <cerrno>

#include "codec/codec.h"
#include "platform/text/utf.h"
#include "sct/layout.h"
#include "tools/header_diagnosis.h"
#include "tools/status_text.h"

namespace Sctool {

namespace Host = Tessarine::Kernel::Codecs::Interfaces;

ProbedFile ProbeFile(Tessarine::Platform::FileRedirects& redirects, const std::string& name) {
    ProbedFile probed;
    const std::u16string wide = Tessarine::Platform::Utf8ToUtf16(name);
    const Host::StreamHandle stream =
        redirects.Open(wide.c_str(), Host::OpenMode::OpenExisting, Host::OpenAccess::Read,
                       Host::OpenSharing::ShareRead);
    if (stream == nullptr) {
        probed.openError = redirects.LastError() != 0 ? redirects.LastError() : ENOENT;
        return probed;
    }
    probed.opened = true;

    Host::INFODISPATCH request;
    request.fd = stream;
    request.pRedirects = &redirects;
    request.pInfo = &probed.info;
    Tessarine::Kernel::Codecs::Codec codec;
    probed.status = codec.fltInfo(&request);

    namespace Sct = Tessarine::Kernel::Codecs::Sct;
    probed.header.resize(static_cast<std::size_t>(Sct::kHeaderSize));
    redirects.Seek(stream, 0, Host::SeekOrigin::Begin);
    const std::uint32_t got = redirects.Read(stream, probed.header.data(),
                                             static_cast<std::int32_t>(probed.header.size()));
    probed.header.resize(got < probed.header.size() ? got : probed.header.size());
    probed.size = redirects.Seek(stream, 0, Host::SeekOrigin::End);
    redirects.Close(stream);
    return probed;
}

ProbeFailure DescribeProbeFailure(const ProbedFile& file) {
    ProbeFailure failure{StatusReason(Operation::Probe, file.status), {}};
    // The reason is only ours to give when our reading of the bytes agrees with the probe.
    HeaderDiagnosis diagnosis = DiagnoseHeader(file.header);
    if (diagnosis.status == file.status) failure.reason = std::move(diagnosis.reason);
    return failure;
}

}  // namespace Sctool
