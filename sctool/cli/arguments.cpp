/*
 * Turns the words after a command's name into an Arguments, prints help from the same option
 * tables, and reads sizes and bounded numbers out of option values. ReadArguments looks each
 * option up through Find and stores it under the table's own name, which Has and Value later
 * search for. The result points into the Command and views its option names, so both must outlive
 * it. Values stay plain text here; a command passes them to ParseSize or ParseNumber itself.
 */
#include "sctool/cli/arguments.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "sctool/cli/messages.h"

namespace Sctool {
namespace {

constexpr Option kQuiet{"quiet", 'q', nullptr, "show no warnings, notes or progress"};
constexpr Option kHelp{"help", 'h', nullptr, "show this help and exit"};

// A nonzero letter selects matching by letter and the name is ignored; with 0 the name decides.
// The command's own tables are searched before kQuiet and kHelp, so an option declared there under
// the same name or letter wins.
const Option* Find(const Command& command, std::string_view name, char letter) {
    for (const auto options : {command.options, command.shared})
        for (const Option& option : options)
            if (letter != 0 ? option.letter == letter : option.name == name) return &option;
    for (const Option* option : {&kQuiet, &kHelp})
        if (letter != 0 ? option->letter == letter : option->name == name) return option;
    return nullptr;
}

int Unknown(const Command& command, std::string_view argument) {
    return UsageError(std::string(command.name) + ": unknown option '" + std::string(argument) +
                      "'");
}

int NeedsValue(const Command& command, const Option& option) {
    return UsageError(std::string(command.name) + ": --" + std::string(option.name) +
                      " needs a value (" + option.value + ")");
}

}  // namespace

bool Arguments::Has(std::string_view option) const {
    for (const auto& [name, value] : given)
        if (name == option) return true;
    return false;
}

// The loop runs to the end, so a repeated option keeps its last value: --size=1 --size=2 gives
// "2". An option that takes no value yields an empty string, not nullopt.
std::optional<std::string> Arguments::Value(std::string_view option) const {
    std::optional<std::string> found;
    for (const auto& [name, value] : given)
        if (name == option) found = value;
    return found;
}

std::optional<int> ReadArguments(const Command& command,
                                 std::span<const std::string_view> arguments, Arguments& out) {
    out = Arguments{};
    out.command = &command;
    bool optionsEnd = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        // The size test also makes an empty argument a file. A word such as "-5" counts as option
        // letters unless "--" came before it.
        if (optionsEnd || argument == "-" || argument.size() < 2 || argument.front() != '-') {
            out.files.emplace_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnd = true;
            continue;
        }
        // The value of an option that takes one: behind "=", the rest of the letters, or next.
        auto takeValue = [&](std::string_view attached,
                             bool hasAttached) -> std::optional<std::string> {
            // An attached value may be empty: "--name=" gives "" and doesn't take the next word.
            // Otherwise the next word is consumed whatever it looks like, even "-q", and advancing
            // the captured i keeps the outer loop from reading it again.
            if (hasAttached) return std::string(attached);
            if (i + 1 >= arguments.size()) return std::nullopt;
            return std::string(arguments[++i]);
        };
        if (argument.substr(0, 2) == "--") {
            const std::string_view body = argument.substr(2);
            // Only the first "=" splits, so "--name=a=b" has the value "a=b". Without one, find
            // gives npos and the substr below takes the whole body as the name.
            const auto equals = body.find('=');
            const std::string_view name = body.substr(0, equals);
            const Option* option = Find(command, name, 0);
            if (option == nullptr) return Unknown(command, argument);
            if (option->value == nullptr) {
                if (equals != std::string_view::npos) return Unknown(command, argument);
                out.given.emplace_back(option->name, std::string());
                continue;
            }
            // When there is no "=", the start must be body.size(), an empty tail: npos + 1 would
            // wrap to 0 and pass the whole body.
            const auto value =
                takeValue(body.substr(equals == body.npos ? body.size() : equals + 1),
                          equals != std::string_view::npos);
            if (!value) return NeedsValue(command, *option);
            out.given.emplace_back(option->name, *value);
            continue;
        }
        // Letters are taken one by one until one needs a value, which swallows the rest of the
        // word: if r takes none and n takes one, "-rn5" gives r, then n with "5". An "=" here is
        // part of the value.
        for (std::size_t k = 1; k < argument.size(); ++k) {
            const Option* option = Find(command, {}, argument[k]);
            if (option == nullptr) return Unknown(command, std::string("-") + argument[k]);
            if (option->value == nullptr) {
                out.given.emplace_back(option->name, std::string());
                continue;
            }
            const auto value = takeValue(argument.substr(k + 1), k + 1 < argument.size());
            if (!value) return NeedsValue(command, *option);
            out.given.emplace_back(option->name, *value);
            break;
        }
    }
    // Tested only after every word has been read, so an unknown option beside --help still ends in
    // a usage error. The quiet setting changes only when the command is going to run.
    if (out.Has("help")) {
        PrintHelp(command);
        return kExitSuccess;
    }
    SetQuiet(out.Has("quiet"));
    return std::nullopt;
}

void PrintHelp(const Command& command) {
    std::printf("Usage: sctool %s\n\n%s\n\nOptions:\n", command.usage, command.summary);
    auto print = [](const Option& option) {
        // Four spaces stand in for "-x, ", which keeps the long names in one column.
        std::string left = option.letter != 0 ? std::string("-") + option.letter + ", " : "    ";
        left += "--" + std::string(option.name);
        if (option.value != nullptr) left += std::string(" ") + option.value;
        std::printf("  %-26s %s\n", left.c_str(), option.help);
    };
    for (const Option& option : command.options) print(option);
    for (const Option& option : command.shared) print(option);
    print(kQuiet);
    print(kHelp);
}

std::optional<std::uint64_t> ParseSize(std::string_view text) {
    std::uint64_t value = 0;
    // For an unsigned target from_chars accepts no sign and no leading space, and reports an error
    // for empty text or a number beyond 64 bits.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data()) return std::nullopt;
    std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
    // K, KB and KiB all mean 1024: a memory limit counts in binary units however it is spelt.
    if (unit.size() == 3 && (unit[1] == 'i' || unit[1] == 'I') &&
        (unit[2] == 'B' || unit[2] == 'b'))
        unit.remove_suffix(2);
    // Both spellings shrink to the bare letter: "64MB" leaves "M", shift 20, 67108864 bytes. A
    // lone "B" is not a unit, so "5B" is refused.
    if (unit.size() == 2 && (unit[1] == 'B' || unit[1] == 'b')) unit.remove_suffix(1);
    int shift = 0;
    if (unit.empty()) {
        shift = 0;
    } else if (unit.size() == 1) {
        switch (unit[0]) {
        case 'k':
        case 'K': shift = 10; break;
        case 'm':
        case 'M': shift = 20; break;
        case 'g':
        case 'G': shift = 30; break;
        case 't':
        case 'T': shift = 40; break;
        default: return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    // Checked before shifting, since an unsigned shift drops high bits silently: 16777215T fits,
    // 16777216T would be 2^64 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
    return value << shift;
}

std::optional<std::int64_t> ParseNumber(std::string_view text, std::int64_t low,
                                        std::int64_t high) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text, so "12x" and "+5" are refused; both bounds are
    // inclusive.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (value < low || value > high) return std::nullopt;
    return value;
}

}  // namespace Sctool
