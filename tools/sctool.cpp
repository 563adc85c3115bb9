// sctool, a command-line host of the SCT codec: argument parsing and dispatch.
#include <clocale>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/commands.h"

#ifndef SCTOOL_VERSION
#define SCTOOL_VERSION "unknown"
#endif

namespace Sctool {
namespace {

constexpr const char* kHelp =
    "Usage: sctool COMMAND [ARGUMENTS]\n"
    "\n"
    "Reads and writes SCT (CT raster) images through the Tessarine SCT codec.\n"
    "\n"
    "Commands:\n"
    "  info [--json] FILE...  print the size, depth and resolution of each SCT file;\n"
    "                         --json prints one JSON object per line\n"
    "  decode IN.sct OUT      write an SCT image as OUT, in the format its extension\n"
    "                         names: .png, .ppm, .pgm (grey images only) or .pam\n"
    "  encode IN OUT.sct      write a PNG, PPM, PGM or PAM image (8 or 16 bits, grey\n"
    "                         or colour, alpha dropped) as a 24-bit SCT file\n"
    "\n"
    "Options:\n"
    "  --help                 show this help and exit\n"
    "  --version              show the version and exit\n"
    "\n"
    "OUT is written only once complete; on a failure an existing OUT is left as it was.\n"
    "Exit status: 0 on success, 1 on a failure, 2 on a usage error.\n";

struct Command {
    std::string_view name;
    int (*run)(std::span<const std::string_view>);
};
constexpr Command kCommands[] = {
    {"info", RunInfo},
    {"decode", RunDecode},
    {"encode", RunEncode},
};

}  // namespace

bool FileArguments(std::string_view command, std::span<const std::string_view> arguments,
                   std::vector<std::string>& names) {
    bool optionsEnd = false;
    for (const std::string_view argument : arguments) {
        if (!optionsEnd && argument == "--") {
            optionsEnd = true;
        } else if (!optionsEnd && argument.size() > 1 && argument.front() == '-') {
            UsageError(std::string(command) + ": unknown option '" + std::string(argument) + "'");
            return false;
        } else {
            names.emplace_back(argument);
        }
    }
    return true;
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "sctool: %s\nTry 'sctool --help' for more information.\n",
                 message.c_str());
    return kExitUsage;
}

int Failure(std::string_view file, const std::string& message) {
    std::fprintf(stderr, "sctool: %.*s: %s\n", static_cast<int>(file.size()), file.data(),
                 message.c_str());
    return kExitFailure;
}

void Note(std::string_view file, const std::string& message) {
    std::fprintf(stderr, "sctool: %.*s: note: %s\n", static_cast<int>(file.size()), file.data(),
                 message.c_str());
}

}  // namespace Sctool

int main(int argc, char** argv) {
    // As real hosts do; the codec must read its numbers the same in any locale.
    std::setlocale(LC_ALL, "");
    using namespace Sctool;

    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    if (arguments.empty()) return UsageError("no command given");
    const std::string_view first = arguments.front();
    if (first == "--help" || first == "-h" || first == "help") {
        std::fputs(kHelp, stdout);
        return kExitSuccess;
    }
    if (first == "--version") {
        std::printf("sctool %s\n", SCTOOL_VERSION);
        return kExitSuccess;
    }
    for (const Command& command : kCommands) {
        if (first != command.name) continue;
        const std::span<const std::string_view> rest(arguments.begin() + 1, arguments.end());
        for (const std::string_view argument : rest) {
            if (argument == "--") break;
            if (argument == "--help" || argument == "-h") {
                std::fputs(kHelp, stdout);
                return kExitSuccess;
            }
        }
        const int code = command.run(rest);
        if (std::fflush(stdout) != 0 && code == kExitSuccess) return kExitFailure;
        return code;
    }
    if (!first.empty() && first.front() == '-')
        return UsageError("unknown option '" + std::string(first) + "'");
    return UsageError("unknown command '" + std::string(first) + "'");
}
