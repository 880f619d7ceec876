/*
 * Turns tables of Spec into CLI11 registrations and help texts, and reads what the parser
 * collected back as plain text. The expected path runs through five steps: prepare() rewrites the
 * raw arguments, add() registers every spec on a CLI11 command, the caller parses, collect()
 * gathers every occurrence into a Given by long name, and check() applies the rules that need the
 * whole line. After that, unsigned_value() and number_value() read typed values and report
 * failures through invalid(). help_text() builds the short and long help from the same specs
 * through line_of() and section().
 */
#include "app/sound/options.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>

#include "engine/params/tables.hpp"
#include "engine/util/number_text.hpp"

namespace corvalune::app::opts {

namespace {

// Positionals are skipped, so a positional's key never matches a "--name" argument.
const Spec* by_long(std::span<const Spec> specs, std::string_view name) {
    for (const Spec& s : specs)
        if (!s.positional && s.long_name == name) return &s;
    return nullptr;
}

// A spec with no short name (0) never matches, so the character after a hyphen finds only real
// short names.
const Spec* by_short(std::span<const Spec> specs, char name) {
    for (const Spec& s : specs)
        if (!s.positional && s.short_name != 0 && s.short_name == name) return &s;
    return nullptr;
}

// CLI11's name string: "-o,--output" for an option, the bare key for a positional, which CLI11
// then treats as positional.
std::string cli11_names(const Spec& spec) {
    if (spec.positional) return std::string(spec.long_name);
    std::string names;
    if (spec.short_name != 0) {
        names += '-';
        names += spec.short_name;
        names += ',';
    }
    names += "--";
    names += spec.long_name;
    return names;
}

// Comma-separated choice names, as in "draft, regular, final"; an empty list gives an empty
// string.
std::string joined(std::span<const Choice> choices) {
    std::string out;
    for (const Choice& c : choices) {
        if (!out.empty()) out += ", ";
        out += c.name;
    }
    return out;
}

// The value written as the argument after `option`: refused when missing or,
// unless the option allows it, when it begins with a hyphen ("-" alone is a
// value, as it is everywhere on a command line).
std::optional<Error> detached_fault(const Spec& spec, std::span<const std::string> args, std::size_t next) {
    // next is the index just after the option, so it runs past the end when the option is the last
    // argument.
    if (next >= args.size()) {
        return Error{"a value is required for '" + display(spec) + "' but none was supplied"};
    }
    const std::string& value = args[next];
    // The size check lets "-" alone through as a value. With hyphen_values, "-5" is accepted too.
    if (!spec.hyphen_values && value.size() > 1 && value[0] == '-') {
        return Error{"'" + value + "' is not a value for '" + display(spec) +
                     "': a value that begins with '-' must be joined to its option, as in --" +
                     std::string(spec.long_name) + "=" + value};
    }
    return std::nullopt;
}

// Left column of a help line: "-o, --output <OUTPUT>", "    --set <KEY=VALUE>", "<INPUT>".
std::string left(const Spec& spec) {
    if (spec.positional) return "<" + std::string(spec.value_name) + ">";
    // With no short name, four spaces take the place of "-o, ", so every long name starts in the
    // same column.
    std::string out = spec.short_name != 0 ? std::string{'-', spec.short_name, ',', ' '} : std::string(4, ' ');
    out += "--";
    out += spec.long_name;
    if (!spec.flag()) out += " <" + std::string(spec.value_name) + ">";
    return out;
}

struct Line {
    std::string left;
    std::string help;                  // one-line form: help, default, values
    std::vector<std::string> details;  // long form: paragraphs under the option
};

// The short form joins help, default and possible values into one string, each part after a space
// only when something precedes it. The long form keeps them as separate paragraphs, and choices
// become a "- name: help" list with one line per value.
Line line_of(const Spec& spec, bool long_form) {
    Line line{left(spec), std::string(spec.help), {}};
    const std::string fallback = spec.fallback ? "[default: " + std::string(*spec.fallback) + "]" : "";
    if (!long_form) {
        if (!fallback.empty()) line.help += (line.help.empty() ? "" : " ") + fallback;
        if (!spec.choices.empty()) {
            line.help += (line.help.empty() ? "" : " ") + ("[possible values: " + joined(spec.choices) + "]");
        }
        return line;
    }
    if (!spec.help.empty()) line.details.emplace_back(spec.help);
    if (!fallback.empty()) line.details.push_back(fallback);
    if (!spec.choices.empty()) {
        std::string values = "Possible values:";
        for (const Choice& c : spec.choices) {
            values += "\n- ";
            values += c.name;
            if (!c.help.empty()) values += ": " + std::string(c.help);
        }
        line.details.push_back(values);
    }
    return line;
}

// Short form: each left column is padded to the widest one plus two spaces. For example, "-o,
// --output <OUTPUT>" (21 characters) next to "<INPUT>" (7) puts 16 spaces after "<INPUT>". Long
// form: the left column stands alone, and each paragraph follows it indented by 10 spaces.
// Paragraphs are separated by a blank line, and options are separated by one too.
void section(std::string& out, std::string_view title, const std::vector<Line>& lines, bool long_form) {
    // An empty section prints nothing, not even its title.
    if (lines.empty()) return;
    out += "\n";
    out += title;
    out += ":\n";
    std::size_t width = 0;
    for (const Line& l : lines) width = std::max(width, l.left.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& l = lines[i];
        if (!long_form) {
            out += "  " + l.left;
            // A line without help gets no trailing padding.
            if (!l.help.empty()) out += std::string(width - l.left.size() + 2, ' ') + l.help;
            out += "\n";
            continue;
        }
        if (i > 0) out += "\n";
        out += "  " + l.left + "\n";
        for (std::size_t p = 0; p < l.details.size(); ++p) {
            if (p > 0) out += "\n";
            std::string_view text = l.details[p];
            // A paragraph holding '\n' is split so that every line gets the indent. A trailing
            // newline leaves an empty view, which ends the loop without adding an empty line.
            while (!text.empty()) {
                const std::size_t end = text.find('\n');
                out += std::string(10, ' ');
                out += text.substr(0, end);
                out += "\n";
                if (end == std::string_view::npos) break;
                text.remove_prefix(end + 1);
            }
        }
    }
}

}  // namespace

// Unlike left(), this leaves out the short name, so messages always name the long form.
std::string display(const Spec& spec) {
    if (spec.positional) return "<" + std::string(spec.value_name) + ">";
    std::string out = "--" + std::string(spec.long_name);
    if (!spec.flag()) out += " <" + std::string(spec.value_name) + ">";
    return out;
}

// An option absent from the map, or present with no occurrences, counts as 0.
std::size_t Given::count(std::string_view name) const {
    const auto it = values.find(name);
    return it == values.end() ? 0 : it->second.size();
}

// Takes the first occurrence when there are several; check() refuses repeats of non-repeatable
// options beforehand. An option given zero times falls back to its default.
std::optional<std::string> Given::one(const Spec& spec) const {
    const auto it = values.find(spec.long_name);
    if (it != values.end() && !it->second.empty()) return it->second.front();
    if (spec.fallback) return std::string(*spec.fallback);
    return std::nullopt;
}

// Returns a copy, so callers can keep it after the Given is gone.
std::vector<std::string> Given::all(std::string_view name) const {
    const auto it = values.find(name);
    return it == values.end() ? std::vector<std::string>{} : it->second;
}

void add(CLI::App& command, std::span<const Spec> specs) {
    for (const Spec& spec : specs) {
        if (spec.flag()) {
            // TakeAll keeps every occurrence of a flag, so collect() can count them.
            command.add_flag(cli11_names(spec))->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
            continue;
        }
        // One value per occurrence, every occurrence kept: counting and typed
        // reading are done afterwards, by check() and the command's reader.
        command.add_option(cli11_names(spec))
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->allow_extra_args(false);
    }
}

// A spec that CLI11 does not know is left out of the Given entirely. Positionals are looked up by
// their bare key, and options by "--" plus the long name, matching cli11_names().
Given collect(const CLI::App& command, std::span<const Spec> specs) {
    Given given;
    for (const Spec& spec : specs) {
        const std::string name = spec.positional ? std::string(spec.long_name) : "--" + std::string(spec.long_name);
        const CLI::Option* option = command.get_option_no_throw(name);
        if (option == nullptr) continue;
        std::vector<std::string>& out = given.values[std::string(spec.long_name)];
        if (spec.flag()) {
            // A flag becomes one empty string per occurrence, so count() reports how many times it
            // was given.
            out.assign(option->count(), std::string());
        } else {
            out = option->results();
        }
    }
    return given;
}

// The output holds the same arguments, except that joined values ("--name=value", "-o=value") are
// split into two arguments. Options that are not known, and flags, are copied unchanged.
Result<std::vector<std::string>> prepare(std::span<const Spec> specs, std::span<const std::string> args) {
    std::vector<std::string> out;
    // One more than the input, because splitting a joined value adds one argument.
    out.reserve(args.size() + 1);
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // From "--" on, everything is copied unchanged by the final loop, "--" included.
        if (arg == "--") break;
        if (arg.size() > 2 && arg.starts_with("--")) {
            const std::size_t equals = arg.find('=');
            // Without '=', the name is the whole rest of the argument. With "--output=x", equals
            // is 8, so the name is the 6 characters "output".
            const Spec* spec = by_long(specs, std::string_view(arg).substr(2, equals == std::string::npos ? arg.npos : equals - 2));
            if (spec != nullptr && spec->flag() && equals != std::string::npos) {
                return Error{"the flag '" + display(*spec) + "' takes no value, but '" + arg.substr(equals + 1) +
                             "' was given"};
            }
            if (spec == nullptr || spec->flag()) {
                out.push_back(arg);
            } else if (equals != std::string::npos) {
                out.push_back(arg.substr(0, equals));
                out.push_back(arg.substr(equals + 1));
            } else {
                if (auto fault = detached_fault(*spec, args, i + 1)) return *fault;
                out.push_back(arg);
                // Consumes the value as well, so the loop does not read it again as an option.
                out.push_back(args[++i]);
            }
            continue;
        }
        out.push_back(arg);
        // Positionals, "-" and empty arguments pass through as they are.
        if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') continue;
        // A cluster of short flags, possibly ending in an option whose value is
        // the rest of the argument or the next argument.
        for (std::size_t j = 1; j < arg.size(); ++j) {
            const Spec* spec = by_short(specs, arg[j]);
            if (spec == nullptr) break;
            if (spec->flag()) continue;
            if (j + 1 == arg.size()) {
                if (auto fault = detached_fault(*spec, args, i + 1)) return *fault;
                out.push_back(args[++i]);
            } else if (arg[j + 1] == '=') {
                // "-o=out.flac": the value is what follows the sign.
                out.back() = arg.substr(0, j + 1);
                out.push_back(arg.substr(j + 2));
            }
            break;
        }
    }
    for (; i < args.size(); ++i) out.push_back(args[i]);
    return out;
}

// Checks run in a fixed order: repeats, then UTF-8 and fixed lists, then conflicts, then missing
// required arguments. The first failing group decides the message. Only values actually given are
// checked, never a default.
Status check(std::span<const Spec> specs, const Given& given) {
    for (const Spec& spec : specs) {
        if (!spec.repeatable && given.count(spec.long_name) > 1) {
            return Error{"the argument '" + display(spec) + "' cannot be used more than once"};
        }
    }
    for (const Spec& spec : specs) {
        for (const std::string& value : given.all(spec.long_name)) {
            if (spec.text && !tables::valid_utf8(value)) {
                return Error{"the value given for '" + display(spec) + "' is not valid UTF-8 text"};
            }
            if (!spec.choices.empty() &&
                std::none_of(spec.choices.begin(), spec.choices.end(),
                             [&](const Choice& c) { return c.name == value; })) {
                return invalid(spec, value, "expected one of " + joined(spec.choices));
            }
        }
    }
    for (const Spec& spec : specs) {
        // A conflict is checked from the spec that names it. A conflicts name matching no spec is
        // ignored.
        if (spec.conflicts.empty() || given.count(spec.long_name) == 0) continue;
        const Spec* other = by_long(specs, spec.conflicts);
        if (other != nullptr && given.count(other->long_name) > 0) {
            return Error{"the argument '" + display(spec) + "' cannot be used with '" + display(*other) + "'"};
        }
    }
    std::string missing;
    // Missing options are listed before missing positionals, and every missing one is named in a
    // single message.
    for (const bool positional : {false, true}) {
        for (const Spec& spec : specs) {
            if (spec.positional != positional || !spec.required || given.count(spec.long_name) > 0) continue;
            missing += missing.empty() ? "" : ", ";
            missing += display(spec);
        }
    }
    if (!missing.empty()) return Error{"the following required arguments were not provided: " + missing};
    return Status::success();
}

Error invalid(const Spec& spec, std::string_view value, std::string_view reason) {
    return Error{"invalid value '" + std::string(value) + "' for '" + display(spec) + "': " + std::string(reason)};
}

// The reason is built once, so every refusal (empty, not a digit, overflow, out of range) shows
// the same range text.
Result<std::uint64_t> unsigned_value(const Spec& spec, std::string_view text, std::uint64_t lo, std::uint64_t hi) {
    const std::string reason = "expected a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return invalid(spec, text, reason);
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return invalid(spec, text, reason);
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // This keeps value * 10 + d within 64 bits. For example, with 1844674407370955161 so far,
        // a final 5 gives UINT64_MAX and is accepted, while a final 6 is refused.
        if (value > (UINT64_MAX - d) / 10) return invalid(spec, text, reason);
        value = value * 10 + d;
    }
    if (value < lo || value > hi) return invalid(spec, text, reason);
    return value;
}

Result<double> number_value(const Spec& spec, std::string_view text) {
    const std::optional<double> value = num::parse_double(text);
    if (!value) return invalid(spec, text, "expected a number");
    return *value;
}

// Layout: about text, a usage line, then Commands, Arguments and Options sections, with -h and -V
// appended after the specs' options.
std::string help_text(std::string_view program, const Command& command, bool long_form) {
    std::string out(command.about);
    out += "\n\nUsage: ";
    out += program;
    out += " ";
    out += command.usage;
    out += "\n";

    std::vector<Line> commands;
    for (const Choice& c : command.commands) commands.push_back({std::string(c.name), std::string(c.help), {}});
    if (!commands.empty()) {
        // Subcommands are listed on one line each in both forms.
        section(out, "Commands", commands, false);
    }
    std::vector<Line> arguments;
    std::vector<Line> options;
    for (const Spec& spec : command.specs) (spec.positional ? arguments : options).push_back(line_of(spec, long_form));
    // Only the short help of a command without subcommands points to the long form.
    const bool summary = long_form || !command.commands.empty();
    Line help{"-h, --help", summary ? "Print help" : "Print help (see more with '--help')", {}};
    if (long_form) help.details = {command.commands.empty() ? "Print help (see a summary with '-h')" : "Print help"};
    options.push_back(help);
    if (command.version) options.push_back({"-V, --version", "Print version", {"Print version"}});
    section(out, "Arguments", arguments, long_form);
    section(out, "Options", options, long_form);
    return out;
}

}  // namespace corvalune::app::opts
