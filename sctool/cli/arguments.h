// The one reader of sctool's command lines: each command declares its options, and gets its
// files and option values back, or a usage error. "--" ends the options; "-" is a file (the
// standard streams); options may be given in any order, as --name VALUE, --name=VALUE,
// -x VALUE or -xVALUE, and letters without values combine (-rn).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Sctool {

struct Option {
    std::string_view name;        // --name
    char letter = 0;              // -x, or 0 for none
    const char* value = nullptr;  // the value's name in the help, when it takes one
    const char* help = "";
};

struct Command {
    std::string_view name;
    const char* usage;    // "decode [OPTIONS] IN.sct OUT"
    const char* summary;  // what it does, for its --help
    std::span<const Option> options;
    int (*run)(const struct Arguments&);
    std::span<const Option> shared = {};  // what a group of commands shares, after its own
};

struct Arguments {
    const Command* command = nullptr;
    std::vector<std::string> files;
    std::vector<std::pair<std::string_view, std::string>> given;  // option names and values

    bool Has(std::string_view option) const;
    // The value given last, if the option was given.
    std::optional<std::string> Value(std::string_view option) const;
};

// Reads a command's arguments; -q and -h/--help are every command's. Returns the exit status
// when the command should not run: 0 after printing its help, kExitUsage after an error.
std::optional<int> ReadArguments(const Command& command,
                                 std::span<const std::string_view> arguments, Arguments& out);

void PrintHelp(const Command& command);

// "1073741824", "512K", "64MB", "1GiB", "2T" (powers of 1024): a size in bytes.
std::optional<std::uint64_t> ParseSize(std::string_view text);
// A whole number from `low` to `high`.
std::optional<std::int64_t> ParseNumber(std::string_view text, std::int64_t low, std::int64_t high);

}  // namespace Sctool
