#pragma once
// Command-line options as data: each option's names, value name, help text,
// default and accepted values are written once, and serve both the argument
// parser (CLI11) and the help texts. What the parser collects is the text of
// every occurrence of every option; typed reading happens afterwards, with
// this system's own messages, so that every refusal names the option and the
// value in a full sentence.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/result.hpp"

namespace CLI {
class App;
}

namespace corvalune::app::opts {

// One accepted value of an option with a fixed list, and its help (may be empty).
struct Choice {
    std::string_view name;
    std::string_view help;
};

struct Spec {
    // Short name without its hyphen ('o'), 0 when none.
    char short_name = 0;
    // Long name without hyphens ("output"); a positional's key ("input").
    std::string_view long_name{};
    // Shown as <VALUE_NAME>; empty for a flag.
    std::string_view value_name{};
    std::string_view help{};
    // The default, as text; parsed like a typed value when the option is absent.
    std::optional<std::string_view> fallback{};
    // A fixed list of accepted values, matched exactly.
    std::span<const Choice> choices{};
    bool positional = false;
    bool required = false;
    // May be given more than once; every occurrence is kept, in order.
    bool repeatable = false;
    // A value written as the next argument may begin with a hyphen ("-1").
    // For other options such an argument is refused, so that a forgotten value
    // is not silently filled with the next option; "--max-tail=-5" still works.
    bool hyphen_values = false;
    // Text values must be valid UTF-8; paths take any bytes.
    bool text = false;
    // The long name of an option that may not be given together with this one.
    std::string_view conflicts{};

    bool flag() const { return value_name.empty() && !positional; }
};

// "--output <OUTPUT>", "-v, --verbose" shortened to its long form, "<INPUT>".
std::string display(const Spec& spec);

// The texts the parser collected for each option (by long name), one per
// occurrence, in command-line order; flags collect an empty text.
class Given {
public:
    std::map<std::string, std::vector<std::string>, std::less<>> values;

    std::size_t count(std::string_view name) const;
    // The single value of an option, else its default; nullopt when neither.
    std::optional<std::string> one(const Spec& spec) const;
    std::vector<std::string> all(std::string_view name) const;
};

// Registers every option of specs on a CLI11 command.
void add(CLI::App& command, std::span<const Spec> specs);

// What the parser collected on a command for every option of specs.
Given collect(const CLI::App& command, std::span<const Spec> specs);

// The checks that need the whole command line: an option given twice (all
// but the repeatable ones), two options that conflict, a required option or
// argument that is missing (all missing ones named), a text value that is not
// valid UTF-8, a value that is not one of an option's fixed list.
Status check(std::span<const Spec> specs, const Given& given);

// Reading one value, with messages of the form
// "invalid value '{}' for '{}': {}".
Error invalid(const Spec& spec, std::string_view value, std::string_view reason);
// Plain decimal digits with an optional leading '+', from lo to hi.
Result<std::uint64_t> unsigned_value(const Spec& spec, std::string_view text, std::uint64_t lo, std::uint64_t hi);
// A decimal number or inf, infinity, nan in any letter case.
Result<double> number_value(const Spec& spec, std::string_view text);

// Readies a command's arguments (those after its name) for the parser. The
// parser takes the argument after an option as its value whatever it looks
// like; here a value written as its own argument is refused when it begins
// with a hyphen and the option does not take such values, and a missing value
// is refused with the option's name. "--name=" (an empty value) is handed on
// as the option and an empty argument, so that the parser does not take the
// next argument for it. Scanning stops at "--".
Result<std::vector<std::string>> prepare(std::span<const Spec> specs, std::span<const std::string> args);

// Help texts: a short one (one line per option) and a long one (each option's
// help on lines of its own, with the accepted values and their help).
struct Command {
    std::string_view usage;  // after the program's name: "render [OPTIONS] --output <OUTPUT> <INPUT>"
    std::string_view about;
    std::span<const Spec> specs;
    std::span<const Choice> commands;  // subcommands and their about texts
    bool version = false;              // has -V, --version
};
std::string help_text(std::string_view program, const Command& command, bool long_form);

}  // namespace corvalune::app::opts
