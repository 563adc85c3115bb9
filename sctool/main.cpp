// sctool, a command-line host of the SCT codec: it only dispatches to the commands.
#include <sys/resource.h>

#include <cerrno>
#include <clocale>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imageio/registry.h"
#include "sctool/commands/commands.h"
#include "sctool/run/interrupt.h"
#include "sctool/cli/messages.h"

#ifndef SCTOOL_VERSION
#define SCTOOL_VERSION "unknown"
#endif

namespace {

constexpr const char* kHelp =
    "Usage: sctool COMMAND [OPTIONS] [FILES]\n"
    "\n"
    "Reads and writes SCT (CT raster) images through the Tessarine SCT codec.\n"
    "\n"
    "Commands:\n"
    "  info FILE...           the size, colour model, resolution, title and completeness of\n"
    "                         each SCT file (--json for JSON lines)\n"
    "  decode IN.sct OUT      write an SCT image as {written}, by OUT's extension\n"
    "  encode IN OUT.sct      write a {read} image as an SCT file\n"
    "\n"
    "decode and encode convert many files with -o DIR (and -r for directories, -j N at once).\n"
    "'sctool COMMAND --help' shows a command's options. - is standard input or output.\n"
    "\n"
    "  --help                 show this help and exit\n"
    "  --version              show the version and exit\n"
    "\n"
    "An output is written only once complete; on a failure an existing file is left as it was.\n"
    "Exit status: 0 on success, 1 on a failure, 2 on a usage error.\n";

// kHelp with the formats of the image library's registry in place of {written} and {read}.
std::string Help() {
    namespace ImageIo = Tessarine::ImageIo;
    std::string help = kHelp;
    for (const auto& [mark, role] : {std::pair{"{written}", ImageIo::Role::Written},
                                     std::pair{"{read}", ImageIo::Role::Read}}) {
        const std::string_view placeholder = mark;
        help.replace(help.find(placeholder), placeholder.size(),
                     ImageIo::FormatList(role, ImageIo::Shown::Name));
    }
    return help;
}

}  // namespace

int main(int argc, char** argv) {
    // As real hosts do; the codec must read its numbers the same in any locale.
    std::setlocale(LC_ALL, "");
#ifdef __GLIBC__
    // Buffers of an image held whole go back to the system when freed, so that a batch's
    // shared --max-memory bounds what the process holds, not what each thread's arena keeps.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
    using namespace Sctool;
    HandleInterrupts();
    // A batch of -j 1024 holds an input, an output and its directory open for each job.
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    if (arguments.empty()) return UsageError("no command given");
    const std::string_view first = arguments.front();
    if (first == "--help" || first == "-h" || first == "help") {
        std::fputs(Help().c_str(), stdout);
        return kExitSuccess;
    }
    if (first == "--version") {
        std::printf("sctool %s\n", SCTOOL_VERSION);
        return kExitSuccess;
    }
    for (const Command* command : {&kInfo, &kDecode, &kEncode}) {
        if (first != command->name) continue;
        Arguments parsed;
        const std::span<const std::string_view> rest(arguments.begin() + 1, arguments.end());
        if (const auto exit = ReadArguments(*command, rest, parsed)) return *exit;
        // A signal that came as the command ended still ends the process as the signal.
        const int code = EndRun(command->run(parsed));
        // What stdout holds is the run's result: one that did not reach its file is a failure.
        errno = 0;
        const bool flushed = std::fflush(stdout) == 0;
        const int cause = errno;
        if (!flushed || std::ferror(stdout) != 0) {
            Failure("standard output",
                    std::string("write error") +
                        (cause != 0 ? std::string(": ") + std::strerror(cause) : ""));
            return code == kExitSuccess ? kExitFailure : code;
        }
        return code;
    }
    if (!first.empty() && first.front() == '-')
        return UsageError("unknown option '" + std::string(first) + "'");
    return UsageError("unknown command '" + std::string(first) + "'");
}
