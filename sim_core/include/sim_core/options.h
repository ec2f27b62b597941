// Command lines read from a table of options: each entry names an option,
// the argument it takes, its help line and where its value goes. One parser
// reads every program's command line (the boards, board86, canbus) from its
// table, and the help text is made from the same table, so the two cannot
// drift apart. An option is one entry:
//
//     simcore::Number("--tick-start", "N", "start value of the counter", config.tickStart, 0, 0xFFFFFFFF),
//
// `--name value` and `--name=value` are the same; every value goes through
// a parser that returns simcore::Parsed<T> (numbers through ParseNumber).
// A name may be a short one of a single dash, as can-utils' letters are
// ("-g 10"): its value is the next argument, never joined with '='.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sim_core/number.h"
#include "sim_core/parsed.h"

namespace simcore {

// What applying a value gives: nothing, or why the value is refused.
using Applied = Parsed<std::monostate>;

struct Option {
    std::string name;      // "--clock"
    std::string argument;  // what the value is, for the help and the errors ("virtual|realtime"); empty: a flag
    std::string help;      // one line; a '\n' continues it on the next, indented
    // Takes the value (empty for a flag) into the option's target.
    std::function<Applied(std::string_view value)> apply;
    std::string alias;  // a short spelling ("-h"), or empty
};

// A value as it may be shown inside a one-line message: control characters,
// quotes and backslashes escaped, everything else as given.
std::string ShownText(std::string_view text);

// The command line `args` (without the program's name) read against `table`.
// Arguments that are no option go to `positional` in order; without it they
// are refused. The reason names the option: "bad value 'x' for --cpu: ...".
Applied ParseOptions(const std::vector<Option>& table, const std::vector<std::string>& args,
                     const std::function<Applied(const std::string&)>& positional = nullptr);

// One line per option: name and argument in a column, then the help.
std::string OptionsHelp(const std::vector<Option>& table);

// --- the entries ---

// A parser of an option's value: text in, Parsed<T> out.
template <typename T>
using ValueParser = std::function<Parsed<T>(std::string_view)>;

// A number in decimal or 0x hexadecimal digits within [low, high]; `unit`
// ("milliseconds") is added to the reason of a refusal.
template <typename T>
ValueParser<T> NumberIn(std::uint64_t low, std::uint64_t high, std::string unit = {})
{
    return [low, high, unit](std::string_view text) -> Parsed<T> {
        auto n = ParseNumber(text, NumberForm::DecimalOrHex, low, high);
        if (!n) {
            return Parsed<T>::Fail(unit.empty() ? n.why() : n.why() + " (" + unit + ")");
        }
        return Parsed<T>::Ok(static_cast<T>(*n));
    };
}

// Any text but the empty one; the reason says "expected " + what.
ValueParser<std::string> NonEmpty(std::string what);

// One of a few words, each meaning a value ("expected a, b or c" otherwise).
template <typename T>
ValueParser<T> OneOf(std::vector<std::pair<std::string, T>> words)
{
    return [words](std::string_view text) -> Parsed<T> {
        std::string expected;
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (text == words[i].first) {
                return Parsed<T>::Ok(words[i].second);
            }
            expected += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i].first;
        }
        return Parsed<T>::Fail("expected " + expected);
    };
}

namespace detail {
template <typename T>
void Store(T& target, T value)
{
    target = std::move(value);
}
template <typename T>
void Store(std::optional<T>& target, T value)
{
    target = std::move(value);
}
template <typename T>
void Store(std::vector<T>& target, T value)  // an option that may repeat
{
    target.push_back(std::move(value));
}
template <typename T>
struct Element {
    using type = T;
};
template <typename T>
struct Element<std::optional<T>> {
    using type = T;
};
template <typename T>
struct Element<std::vector<T>> {
    using type = T;
};
}  // namespace detail

// An option whose value `parse` reads into `target` (a plain value, an
// optional one, or a vector that each use of the option adds to).
template <typename Target>
Option Value(std::string name, std::string argument, std::string help, Target& target,
             ValueParser<typename detail::Element<Target>::type> parse)
{
    Target* into = &target;
    return Option{std::move(name),
                  std::move(argument),
                  std::move(help),
                  [into, parse](std::string_view text) -> Applied {
                      auto value = parse(text);
                      if (!value) {
                          return Applied::Fail(value.why());
                      }
                      detail::Store(*into, *value);
                      return Applied::Ok({});
                  },
                  {}};
}

// A number option (see NumberIn).
template <typename Target>
Option Number(std::string name, std::string argument, std::string help, Target& target, std::uint64_t low,
              std::uint64_t high, std::string unit = {})
{
    return Value(std::move(name), std::move(argument), std::move(help), target,
                 NumberIn<typename detail::Element<Target>::type>(low, high, std::move(unit)));
}

// A word option; its argument in the help is the words joined by '|'.
template <typename T>
Option Choice(std::string name, std::string help, T& target, std::vector<std::pair<std::string, T>> words)
{
    std::string argument;
    for (const auto& word : words) {
        argument += (argument.empty() ? "" : "|") + word.first;
    }
    return Value(std::move(name), std::move(argument), std::move(help), target, OneOf<T>(std::move(words)));
}

// An option whose value `apply` takes itself (one that sets several fields).
Option Action(std::string name, std::string argument, std::string help,
              std::function<Applied(std::string_view value)> apply);

// An option without a value that sets `target`.
Option Flag(std::string name, std::string help, bool& target, std::string alias = {});

}  // namespace simcore
