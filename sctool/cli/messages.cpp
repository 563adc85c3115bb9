/*
 * Prints the tool's messages to stderr, one whole line at a time under a shared mutex. Each
 * printer takes the lock, erases a progress line that is showing, then writes its own text. A
 * progress line ends without a newline, so a flag under the same mutex records that it is still on
 * the screen. Quiet silences warnings, notes, summaries and progress, while failures and usage
 * errors still print and return the exit status for their caller to pass on.
 */
#include "sctool/cli/messages.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "sctool/cli/json.h"

namespace Sctool {
namespace {

std::atomic<bool> gQuiet{false};
std::mutex gStderr;
bool gProgressShown = false;  // under gStderr

// Under gStderr: the progress line goes before a message takes its place.
void ClearProgress() {
    if (!gProgressShown) return;
    std::fputs("\r\033[K", stderr);
    gProgressShown = false;
}

void Print(std::string_view file, const char* kind, const std::string& message) {
    const std::string name = DisplayName(file);
    const std::lock_guard lock(gStderr);
    ClearProgress();
    std::fprintf(stderr, "sctool: %s: %s%s\n", name.c_str(), kind, EscapeControls(message).c_str());
}

}  // namespace

void SetQuiet(bool quiet) { gQuiet = quiet; }
bool Quiet() { return gQuiet; }

int UsageError(const std::string& message) {
    const std::lock_guard lock(gStderr);
    ClearProgress();
    std::fprintf(stderr, "sctool: %s\nTry 'sctool --help' for more information.\n",
                 EscapeControls(message).c_str());
    return kExitUsage;
}

int Failure(std::string_view file, const std::string& message) {
    Print(file, "", message);
    return kExitFailure;
}

void Warning(std::string_view file, const std::string& message) {
    if (!Quiet()) Print(file, "warning: ", message);
}

void Note(std::string_view file, const std::string& message) {
    if (!Quiet()) Print(file, "note: ", message);
}

void Say(const std::string& message) {
    if (Quiet()) return;
    const std::lock_guard lock(gStderr);
    ClearProgress();
    std::fprintf(stderr, "sctool: %s\n", EscapeControls(message).c_str());
}

// Quiet is read once, here: SetQuiet has to run before a Progress is made to silence it.
Progress::Progress(std::chrono::milliseconds delay)
    : enabled_(!Quiet() && ::isatty(STDERR_FILENO) != 0),
      next_(std::chrono::steady_clock::now() + delay) {}

Progress::~Progress() {
    if (!enabled_) return;
    const std::lock_guard lock(gStderr);
    ClearProgress();
}

bool Progress::Due() {
    if (!enabled_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return false;
    // Counted from now, not from the old deadline, so a late call is not followed by a burst of
    // redraws.
    next_ = now + std::chrono::milliseconds(200);
    return true;
}

void Progress::Show(const std::string& text) {
    const std::lock_guard lock(gStderr);
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    std::fflush(stderr);
    gProgressShown = true;
}

// Division rounds down: 2 of 3 gives 200 / 3, "66%". A total of 0 counts as finished, which also
// avoids dividing by zero.
std::string Percent(std::uint64_t done, std::uint64_t total) {
    const std::uint64_t percent = total == 0 ? 100 : done * 100 / total;
    return std::to_string(percent) + "%";
}

}  // namespace Sctool
