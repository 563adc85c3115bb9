// sctool info: probes each file as a host does and prints what the codec reports, what the
// header says and how much of the image the data area holds.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/status.h"
#include "sct/layout.h"
#include "sct/separations.h"
#include "sctool/cli/json.h"
#include "sctool/cli/messages.h"
#include "sctool/cli/status_text.h"
#include "sctool/commands/commands.h"
#include "sctool/run/info_json.h"
#include "sctool/run/probe_file.h"

namespace Sctool {
namespace {

namespace Sct = Tessarine::Kernel::Codecs::Sct;
using Tessarine::Kernel::Codecs::RESULT_OK;
using Tessarine::Kernel::Codecs::RESULT_OPEN_FAILED;

std::string DpiText(double value) {
    if (!std::isfinite(value)) return "?";
    char text[48];
    std::snprintf(text, sizeof text, "%.3f", RoundedDpi(value));
    std::string out = text;
    if (out.find('.') != std::string::npos) {
        out.erase(out.find_last_not_of('0') + 1);
        if (out.back() == '.') out.pop_back();
    }
    return out == "-0" ? "0" : out;
}

// What the text listing adds when the data area is not simply whole.
std::string DataAreaNote(const ProbedFile& file) {
    if (HeaderCutShort(file)) return DescribeMissingLines(file);
    // An empty image has no layout to speak of; the audit names its fault.
    if (file.audit.problem == Sct::AuditProblem::NoLines ||
        file.audit.problem == Sct::AuditProblem::NoPixels)
        return {};
    if (file.layout.layout == Sct::Layout::Ambiguous) {
        std::string note = DescribeReadings(file);
        if (!file.dataArea.complete) {
            note += "; the codec reads " + std::to_string(file.dataArea.linesPresent) + " of " +
                    std::to_string(file.info.Height) + " lines";
        }
        return note;
    }
    if (!file.dataArea.complete) {
        return "data area ends early: " + std::to_string(file.dataArea.linesPresent) + " of " +
               std::to_string(file.info.Height) + " lines";
    }
    return {};
}

std::string Size(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.8g", value);
    return text;
}

void PrintText(const std::string& name, const Listing& listing) {
    const ProbedFile& file = listing.probed;
    const auto& info = file.info;
    const auto& record = file.header;
    std::string line = name + ": " + std::to_string(info.Width) + " x " +
                       std::to_string(info.Height) + ", " +
                       Sct::DescribeSeparations(record.header.SeparationCount).description + ", " +
                       DpiText(record.xDpi) + " x " + DpiText(record.yDpi) + " dpi, " +
                       Size(record.widthValue) + " x " + Size(record.heightValue) + " " +
                       UnitsName(record.units) + ", title " + QuotedText(file.title);
    if (const std::string note = DataAreaNote(file); !note.empty()) line += " (" + note + ")";
    std::printf("%s\n", line.c_str());
}

Listing List(const Source& source, std::uint64_t maxMemory, bool check) {
    Listing listing;
    SctInput input;
    if (!input.Open(source.path, maxMemory, listing.error)) return listing;
    listing = ListProbed(ProbeFile(input));
    const ProbedFile& file = listing.probed;
    // A walk meets files of every kind: one not named as SCT is not a failure.
    if (file.opened && file.status != RESULT_OK)
        listing.skipped = !source.named && !HasSctExtension(source.path);
    // The probe reads the header only: an audit reads every byte once.
    if (listing.error.empty() && listing.problem.empty() && check)
        listing.problem = input.ReadThrough(file.size);
    return listing;
}

constexpr Option kOptions[] = {
    {"json", 0, nullptr, "one JSON object per file, failures included, on standard output"},
    {"check", 0, nullptr,
     "exit 1 also when a file lacks lines, fits no layout, has a header an audit refuses, or "
     "cannot be read through"},
    {"recursive", 'r', nullptr, "walk the directories given"},
    {"dereference", 'L', nullptr, "with -r: follow symbolic links (a walk passes over them)"},
    {"max-memory", 0, "SIZE", "the most standard input may hold (default 1G)"},
};

int Run(const Arguments& arguments) {
    if (arguments.files.empty()) return UsageError("info: no file given");
    int exitStatus = kExitSuccess;
    std::uint64_t maxMemory = 0;
    if (!ReadMaxMemory(arguments, "info", maxMemory, exitStatus)) return exitStatus;
    const auto sources = ExpandSources(arguments.files, arguments.Has("recursive"),
                                       arguments.Has("dereference"), "info", nullptr, exitStatus);
    if (!sources) return exitStatus;
    const bool json = arguments.Has("json");
    const bool check = arguments.Has("check");
    bool failed = false;
    for (const Source& source : *sources) {
        if (!source.error.empty()) {  // a directory the walk could not read
            failed = true;
            if (json) {
                std::fputs(("{\"file\": " + JsonString(source.path) +
                            ", \"message\": " + JsonString(source.error) + "}\n")
                               .c_str(),
                           stdout);
            } else {
                Failure(source.path, source.error);
            }
            continue;
        }
        const Listing listing = List(source, maxMemory, check);
        if (!listing.error.empty() && !listing.skipped) failed = true;
        const ProbedFile& file = listing.probed;
        const bool listed = listing.error.empty();
        if (listed && check &&
            (!file.dataArea.complete || !listing.problem.empty() ||
             file.layout.layout == Sct::Layout::Ambiguous ||
             file.layout.layout == Sct::Layout::Short))
            failed = true;
        if (json) {
            std::fputs((InfoJson(source.path, listing) + "\n").c_str(), stdout);
        } else if (listing.skipped) {
            Note(source.path, "skipped: " + listing.error);
        } else if (!listing.error.empty()) {
            Failure(source.path, listing.error);
        } else {
            PrintText(DisplayName(source.path), listing);
            if (!listing.problem.empty()) {
                if (check) {
                    Failure(source.path, listing.problem);
                } else {
                    Warning(source.path, listing.problem);
                }
            }
        }
    }
    return failed ? kExitFailure : kExitSuccess;
}

}  // namespace

const Command kInfo{
    "info", "info [OPTIONS] FILE...",
    "Prints the size, colour model, depth, resolution, physical size and title of each SCT\n"
    "file, and whether its data area holds every line. FILE may be - for standard input.\n"
    "Failures go to standard error; the exit status is 1 when any file failed.",
    kOptions, Run};

}  // namespace Sctool
