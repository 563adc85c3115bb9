// What sctool tells its user on stderr: failures, warnings and notes naming the file and the
// cause, and a progress line on a terminal. Safe from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace Sctool {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// -q: warnings, notes and progress are not shown.
void SetQuiet(bool quiet);
bool Quiet();

// "sctool: <message>" and a hint; returns kExitUsage.
int UsageError(const std::string& message);
// "sctool: <file>: <message>", the file's name escaped as DisplayName does; returns
// kExitFailure.
int Failure(std::string_view file, const std::string& message);
void Warning(std::string_view file, const std::string& message);
void Note(std::string_view file, const std::string& message);
// "sctool: <message>", unless quiet: a summary.
void Say(const std::string& message);

// A line on stderr that is rewritten in place, shown only on a terminal, not before `delay`
// has passed, and at most a few times a second. Messages printed meanwhile clear it first.
class Progress {
public:
    explicit Progress(std::chrono::milliseconds delay = std::chrono::milliseconds(1000));
    ~Progress();  // clears the line
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // `text` is made only when it will be shown.
    template <typename MakeText>
    void Update(MakeText&& text) {
        if (!Due()) return;
        Show(text());
    }

private:
    bool Due();
    void Show(const std::string& text);

    bool enabled_;
    std::chrono::steady_clock::time_point next_;
};

// "45%" of done out of total.
std::string Percent(std::uint64_t done, std::uint64_t total);

}  // namespace Sctool
