/*
 * Parses command-line arguments against a table of options and reports the first failure as text.
 * ParseOptions takes the arguments in order, looks each up by exact name or alias, finds its value
 * and hands it to the option's callback; what is no option goes to the positional callback.
 * Nothing is rolled back on failure, so callbacks that ran earlier keep their effect. Action and
 * Flag build table entries, and OptionsHelp lays out the same table as text.
 */
#include "sim_core/options.h"

#include <algorithm>

namespace simcore {

namespace {

constexpr std::size_t kHelpColumn = 28;
// How far a mistyped name may be from an option (edits) to be suggested.
constexpr std::size_t kMinSuggestDistance = 2;
constexpr std::size_t kSuggestDistanceShare = 3;  // or a third of its length
constexpr std::size_t kMinPrefix = 3;             // "--r" is no abbreviation

// Edits (insert, delete, replace) from one name to the other.
std::size_t EditDistance(std::string_view a, std::string_view b)
{
    // row[j] is the distance from the part of a read so far to the first j characters of b; at the
    // start that part is empty, so it takes j inserts.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // Drop a's character, add b's, or keep or replace it from diagonal, the previous row's
            // value at j - 1. For "ab" to "b" the rows run 0 1, 1 1, 2 1, so the result is 1.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The option a mistyped name most likely meant, or nullptr.
const Option* Nearest(const std::vector<Option>& table, std::string_view name)
{
    const Option* best = nullptr;
    // One above the largest distance accepted, as the test below is strict: a 12-character name
    // allows max(2, 4) = 4 edits. Among equals the first in the table wins.
    std::size_t bestDistance = std::max(kMinSuggestDistance, name.size() / kSuggestDistanceShare) + 1;
    for (const Option& option : table) {
        // A prefix ends the search at once, whatever came closer before: "--ver" is 4 edits from
        // "--verbose", beyond its limit of 2, yet still finds it.
        if (name.size() >= kMinPrefix && option.name.compare(0, name.size(), name) == 0) {
            return &option;  // an abbreviation
        }
        const std::size_t distance = EditDistance(name, option.name);
        if (distance < bestDistance) {
            best = &option;
            bestDistance = distance;
        }
    }
    return best;
}

std::string Unknown(const std::vector<Option>& table, std::string_view name)
{
    std::string message = "unknown option " + ShownText(name);
    if (const Option* nearest = Nearest(table, name)) {
        message += "; did you mean " + nearest->name + "?";
    }
    return message + " (--help lists the options)";
}

const Option* Find(const std::vector<Option>& table, std::string_view name)
{
    for (const Option& option : table) {
        // An option may have an empty alias; without the check an empty argument would match it.
        if (name == option.name || (!option.alias.empty() && name == option.alias)) {
            return &option;
        }
    }
    return nullptr;
}

}  // namespace

std::string ShownText(std::string_view text)
{
    static constexpr char kHexDigits[] = "0123456789abcdef";
    constexpr unsigned char kFirstPrintable = 0x20;
    constexpr unsigned char kDelete = 0x7F;
    constexpr unsigned kNibble = 4;
    constexpr unsigned kLowNibble = 0xF;
    std::string shown;
    for (char c : text) {
        // Unsigned, because a plain char may be negative for bytes from 0x80 up; those pass
        // through unchanged, which keeps UTF-8 text whole.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\n':
            shown += "\\n";
            break;
        case '\r':
            shown += "\\r";
            break;
        case '\t':
            shown += "\\t";
            break;
        case '\\':
        case '\'':
            shown += '\\';
            shown += c;
            break;
        default:
            if (byte < kFirstPrintable || byte == kDelete) {
                shown += "\\x";
                shown += kHexDigits[byte >> kNibble];
                shown += kHexDigits[byte & kLowNibble];
            } else {
                shown += c;
            }
        }
    }
    return shown;
}

Applied ParseOptions(const std::vector<Option>& table, const std::vector<std::string>& args,
                     const std::function<Applied(const std::string&)>& positional)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        // Only names starting with "--" are split, at the first '=': "--out=a=b" gives the value
        // "a=b", while "-o=x" is looked up whole.
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const Option* option = Find(table, name);
        if (!option) {
            // A lone "-" and an empty argument count as positional; anything else with a leading
            // '-' must be in the table.
            if (name.rfind('-', 0) == 0 && name != "-") {
                return Applied::Fail(Unknown(table, name));
            }
            if (!positional) {
                return Applied::Fail("unexpected argument '" + ShownText(name) + "'");
            }
            if (auto taken = positional(args[i]); !taken) {
                return taken;
            }
            continue;
        }
        if (option->argument.empty()) {
            // An empty value still counts as given, so a flag written as "--name=" is refused too.
            if (value) {
                return Applied::Fail("option " + ShownText(name) + " takes no value");
            }
        } else if (!value) {
            if (i + 1 >= args.size()) {
                return Applied::Fail("option " + name + " needs a value (" + option->argument + ")");
            }
            // The next argument is taken as it stands, even if it starts with '-'; ++i keeps the
            // loop from reading it again as an option.
            value = args[++i];
        }
        if (auto applied = option->apply(value ? *value : std::string_view()); !applied) {
            // A flag has no value to name: the refusal names the option alone.
            return Applied::Fail(value ? "bad value '" + ShownText(*value) + "' for " + name + ": " + applied.why()
                                       : "option " + name + ": " + applied.why());
        }
    }
    return Applied::Ok({});
}

std::string OptionsHelp(const std::vector<Option>& table)
{
    std::string text;
    for (const Option& option : table) {
        std::string left = "  " + option.name + (option.argument.empty() ? "" : " " + option.argument);
        if (left.size() < kHelpColumn) {
            left.resize(kHelpColumn, ' ');
        } else {
            // A left part of 28 characters or more gets a single space, so its help starts further
            // right.
            left += ' ';
        }
        std::string help = option.help;
        for (std::size_t nl = help.find('\n'); nl != std::string::npos; nl = help.find('\n', nl + 1)) {
            help.insert(nl + 1, std::string(kHelpColumn, ' '));
        }
        text += left + help + "\n";
    }
    return text;
}

ValueParser<std::string> NonEmpty(std::string what)
{
    // Captures what by value, as the parser outlives this call.
    return [what](std::string_view text) -> Parsed<std::string> {
        if (text.empty()) {
            return Parsed<std::string>::Fail("expected " + what);
        }
        return Parsed<std::string>::Ok(std::string(text));
    };
}

Option Action(std::string name, std::string argument, std::string help,
              std::function<Applied(std::string_view value)> apply)
{
    return Option{std::move(name), std::move(argument), std::move(help), std::move(apply), {}};
}

Option Flag(std::string name, std::string help, bool& target, std::string alias)
{
    // The callback keeps this address, so target must outlive the option. It only sets true, so
    // repeating the flag changes nothing.
    bool* into = &target;
    return Option{std::move(name),
                  {},
                  std::move(help),
                  [into](std::string_view) -> Applied {
                      *into = true;
                      return Applied::Ok({});
                  },
                  std::move(alias)};
}

}  // namespace simcore
