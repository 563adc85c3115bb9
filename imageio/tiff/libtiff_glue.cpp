// libtiff's handlers and the procs over the caller's file.
#include "imageio/tiff/libtiff_glue.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <limits>
#include <mutex>

namespace Tessarine::ImageIo::Tiff {
namespace {

std::string Format(const char* format, va_list arguments) {
    char text[512];
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    if (length < 0) return "libtiff reported an error it could not format";
    return std::string(text, std::min(static_cast<std::size_t>(length), sizeof text - 1));
}

int OnError(TIFF*, void* messages, const char*, const char* format, va_list arguments) {
    auto& said = *static_cast<Messages*>(messages);
    if (said.error.empty()) said.error = Format(format, arguments);
    return 1;  // handled: not passed on to the process-wide handlers
}

int OnWarning(TIFF*, void* messages, const char*, const char* format, va_list arguments) {
    static_cast<Messages*>(messages)->Warn(Format(format, arguments));
    return 1;
}

// The handlers above belong to one handle. The few messages libtiff sends otherwise (before
// a handle exists, and from its older entry points) reach the process-wide handlers, which
// are set once to hand them to the messages of the call running on the same thread, or, on
// a thread where none runs, to the handlers that were there before.
thread_local Messages* tListening = nullptr;
TIFFErrorHandler gEarlierError = nullptr;
TIFFErrorHandler gEarlierWarning = nullptr;

void OnAnyError(const char* module, const char* format, va_list arguments) {
    if (tListening == nullptr) {
        if (gEarlierError != nullptr) gEarlierError(module, format, arguments);
    } else if (tListening->error.empty()) {
        tListening->error = Format(format, arguments);
    }
}

void OnAnyWarning(const char* module, const char* format, va_list arguments) {
    if (tListening != nullptr) {
        tListening->Warn(Format(format, arguments));
    } else if (gEarlierWarning != nullptr) {
        gEarlierWarning(module, format, arguments);
    }
}

}  // namespace

Listening::Listening(Messages& messages) : outer_(tListening) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        gEarlierError = TIFFSetErrorHandler(OnAnyError);
        gEarlierWarning = TIFFSetWarningHandler(OnAnyWarning);
    });
    messages.Clear();
    tListening = &messages;
}

Listening::~Listening() { tListening = outer_; }

OpenOptions::OpenOptions(Messages& messages, std::uint64_t limit)
    : options(TIFFOpenOptionsAlloc()) {
    if (options == nullptr) return;
    if (limit != 0) {
        const auto most = static_cast<std::uint64_t>(std::numeric_limits<tmsize_t>::max());
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(std::min(limit, most)));
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options, OnError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, OnWarning, &messages);
}

OpenOptions::~OpenOptions() {
    if (options != nullptr) TIFFOpenOptionsFree(options);
}

tmsize_t FileRead(thandle_t handle, void* buffer, tmsize_t size) {
    auto& h = *static_cast<FileHandle*>(handle);
    if (size <= 0) return 0;
    const std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(size), h.file);
    if (got < static_cast<std::size_t>(size) && std::ferror(h.file)) h.error = errno;
    return static_cast<tmsize_t>(got);
}

tmsize_t FileWrite(thandle_t handle, void* buffer, tmsize_t size) {
    auto& h = *static_cast<FileHandle*>(handle);
    if (size <= 0 || h.discard) return size;
    const std::size_t put = std::fwrite(buffer, 1, static_cast<std::size_t>(size), h.file);
    if (put < static_cast<std::size_t>(size)) h.error = errno;
    return static_cast<tmsize_t>(put);
}

toff_t FileSeek(thandle_t handle, toff_t offset, int whence) {
    auto& h = *static_cast<FileHandle*>(handle);
    constexpr auto kMaxOffset = static_cast<toff_t>(std::numeric_limits<off_t>::max());
    off_t target = static_cast<off_t>(offset);  // SEEK_CUR and SEEK_END move back this way too
    if (whence == SEEK_SET) {
        if (offset > kMaxOffset - static_cast<toff_t>(h.base)) return kBadOffset;
        target = h.base + static_cast<off_t>(offset);
    }
    if (fseeko(h.file, target, whence) != 0) {
        h.error = errno;
        return kBadOffset;
    }
    const off_t at = ftello(h.file);
    return at < h.base ? kBadOffset : static_cast<toff_t>(at - h.base);
}

toff_t FileSize(thandle_t handle) {
    auto& h = *static_cast<FileHandle*>(handle);
    const off_t at = ftello(h.file);
    if (at < 0 || fseeko(h.file, 0, SEEK_END) != 0) return 0;
    const off_t end = ftello(h.file);
    if (fseeko(h.file, at, SEEK_SET) != 0 || end < h.base) return 0;
    return static_cast<toff_t>(end - h.base);
}

// The file stays the caller's.
int CloseNothing(thandle_t) { return 0; }
int MapNothing(thandle_t, void**, toff_t*) { return 0; }
void UnmapNothing(thandle_t, void*, toff_t) {}

}  // namespace Tessarine::ImageIo::Tiff
