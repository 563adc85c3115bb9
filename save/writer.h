// The writer of the files the saver cannot make: a header of any separation count, title and
// resolution, then the lines one row at a time, through the host's streams.
#pragma once

#include <cstdint>

#include "host/kernel.h"
#include "sct/header_writer.h"
#include "sct/stream_io.h"

namespace Tessarine::Kernel::Codecs::Sct {

// What a write holds from its open to its close. The stream is closed when the record goes,
// if the write did not close it; a host error raised by that Close while another is on its way
// out is dropped.
struct WriteState {
    Interfaces::KernelCodecsRedirects* io = nullptr;
    Interfaces::StreamHandle stream = nullptr;
    Buffer line;
    std::int32_t pixels = 0;
    std::int32_t lines = 0;
    std::int32_t rowsWritten = 0;
    std::uint8_t separations = 0;
    std::int32_t status = 0;   // RESULT_OK once open; the first failure after that
    int uncaughtWhenHeld = 0;  // std::uncaught_exceptions() at the open

    WriteState() = default;
    WriteState(const WriteState&) = delete;
    WriteState& operator=(const WriteState&) = delete;
    ~WriteState() noexcept(false);
};

// Checks the values, takes the line buffer, then creates the file and writes its header. Nothing
// is created for values the format cannot hold (RESULT_INVALID_PARAMETER) or without memory.
std::int32_t SctWriteOpen(WriteState& state, Interfaces::KernelCodecsRedirects& io,
                          const char16_t* fileName, const HeaderValues& values);
// The next row, as MakeLine takes it.
std::int32_t SctWriteRow(WriteState& state, const std::uint8_t* row);
// Closes the stream: RESULT_OK when the header and every line went out whole.
std::int32_t SctWriteClose(WriteState& state);

}  // namespace Tessarine::Kernel::Codecs::Sct
