// sctool's commands, each given the arguments behind its name.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Sctool {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

int RunInfo(std::span<const std::string_view> arguments);
int RunDecode(std::span<const std::string_view> arguments);
int RunEncode(std::span<const std::string_view> arguments);

// Collects the file names among a command's arguments; "--" ends the options. False, after a
// usage message, on an option the command does not know.
bool FileArguments(std::string_view command, std::span<const std::string_view> arguments,
                   std::vector<std::string>& names);
// Prints "sctool: <message>" and a hint to stderr; returns kExitUsage.
int UsageError(const std::string& message);
// Prints "sctool: <file>: <message>" to stderr; returns kExitFailure.
int Failure(std::string_view file, const std::string& message);
void Note(std::string_view file, const std::string& message);

}  // namespace Sctool
