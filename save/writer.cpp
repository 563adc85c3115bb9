/*
 * Writes a file in three stages that share one WriteState: the open checks the values, takes the
 * line buffer and puts out the header, each row is rearranged into that buffer and written as one
 * run, and the close compares the rows written with the lines promised. The status field keeps the
 * order: 0 means not yet opened, RESULT_OK lets rows through, and a failure stays to be returned
 * by later row and close calls.
 */
#include "save/writer.h"

#include <exception>

#include "host/status.h"

namespace Tessarine::Kernel::Codecs::Sct {

using namespace Interfaces;

WriteState::~WriteState() noexcept(false) {
    if (stream == nullptr) return;
    const StreamHandle open = stream;
    stream = nullptr;
    CloseThenRelease(*io, open, uncaughtWhenHeld, [](ReleaseSteps&) {});
}

std::int32_t SctWriteOpen(WriteState& state, KernelCodecsRedirects& io, const char16_t* fileName,
                          const HeaderValues& values) {
    if (state.status != 0) return state.status = RESULT_INVALID_PARAMETER;  // opened once only
    std::uint8_t header[kHeaderSize];
    if (fileName == nullptr || !MakeHeader(values, header))
        return state.status = RESULT_INVALID_PARAMETER;
    const std::uint64_t lineBytes =
        std::uint64_t{values.separations} * static_cast<std::uint64_t>(values.pixels);
    // Taken before Open, so a lack of memory leaves an existing file of that name untruncated.
    if (!(state.line = AllocateZeroed(lineBytes))) return state.status = RESULT_NO_MEMORY;
    state.io = &io;
    state.uncaughtWhenHeld = std::uncaught_exceptions();
    state.pixels = values.pixels;
    state.lines = values.lines;
    state.separations = values.separations;
    state.stream = io.Open(fileName, OpenMode::CreateOrTruncate, OpenAccess::ReadWrite,
                           OpenSharing::ShareWrite);
    if (state.stream == nullptr) return state.status = RESULT_CREATE_FAILED;
    io.Seek(state.stream, 0, SeekOrigin::Begin);
    if (!WriteRun(io, state.stream, header, kHeaderSize)) return state.status = RESULT_WRITE_FAILED;
    return state.status = RESULT_OK;
}

std::int32_t SctWriteRow(WriteState& state, const std::uint8_t* row) {
    if (state.status != RESULT_OK)
        return state.status == 0 ? RESULT_INVALID_PARAMETER : state.status;
    // A row too many fails the whole write: the status is kept, so SctWriteClose reports it too.
    if (row == nullptr || state.rowsWritten >= state.lines)
        return state.status = RESULT_INVALID_PARAMETER;
    const auto pixels = static_cast<std::size_t>(state.pixels);
    MakeLine(row, pixels, state.separations, state.line.get());
    if (!WriteRun(*state.io, state.stream, state.line.get(),
                  state.separations * std::uint64_t{pixels}))
        return state.status = RESULT_WRITE_FAILED;
    ++state.rowsWritten;
    return RESULT_OK;
}

std::int32_t SctWriteClose(WriteState& state) {
    if (state.stream != nullptr) {
        const StreamHandle stream = state.stream;
        // Cleared before Close, so that if Close throws, the destructor finds no stream and does
        // not close it a second time.
        state.stream = nullptr;
        state.io->Close(stream);
    }
    state.line.reset();
    // Too few rows are a failure as well, since the header already states the full line count.
    if (state.status == RESULT_OK && state.rowsWritten != state.lines)
        state.status = RESULT_INVALID_PARAMETER;
    return state.status == 0 ? RESULT_INVALID_PARAMETER : state.status;
}

}  // namespace Tessarine::Kernel::Codecs::Sct
