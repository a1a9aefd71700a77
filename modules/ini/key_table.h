// The skeleton of every configuration file of the service programs: a file is
// a list of sections, a section a table with one row a key, and a row names
// its key and the one handler that takes its value. Read_Table reads a file
// against its sections under the rules all the files share: an unknown
// section or key, a key given twice and a refused value are errors that name
// their line, and the first of them (the lowest line) is the one reported.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ini_file.h"

namespace zr4::ini {

// A key's handler: stores `value` in `target`, or says what is wrong with it
// (the reader puts "KEY: " in front).
template <class Target> using Key_Handler = Problem (*)(Target& target, std::string_view value);

template <class Target> struct Key_Row {
    const char* key;
    Key_Handler<Target> apply;
};

// The row of `key`, or null.
template <class Target, class Rows>
const Key_Row<Target>* Find_Key(const Rows& rows, std::string_view key)
{
    const auto row = std::find_if(std::begin(rows), std::end(rows),
                                  [key](const Key_Row<Target>& r) { return key == r.key; });
    return row != std::end(rows) ? &*row : nullptr;
}

// "unknown key 'KEY' in [SECTION]".
std::string Unknown_Key(std::string_view key, std::string_view section);

// A whole number from `low` to `high`, or 0 (off); nothing when it is neither.
std::optional<int> Off_Or_Number(std::string_view value, long low, long high);

// A section by its name ("daemon"), or a family of sections ([pin NN]):
// names that start with `name` ("pin ") and whose rest `instance` takes
// (an index, -1 for none); `spelled` names an instance the one way messages
// and lines give it ("pin 01").
struct Section_Name {
    const char* name;
    int (*instance)(std::string_view rest) = nullptr;
    std::string (*spelled)(int instance) = nullptr;
};

// A section's rows, on the part of the file's configuration they fill:
// `Config` itself, or what `select` picks for the instance (a pin's).
template <class Config> struct Section {
    Section_Name name;
    // The handler of `key` applied to `value`: nothing when the section has
    // no such key, else the handler's answer.
    std::function<std::optional<Problem>(Config& config, int instance, std::string_view key,
                                         std::string_view value)>
        apply;
};

template <class Config, class Target, class Rows>
Section<Config> Section_Of(Section_Name name, const Rows& rows,
                           Target& (*select)(Config& config, int instance))
{
    const std::span<const Key_Row<Target>> view(rows);
    return {name,
            [view, select](Config& config, int instance, std::string_view key,
                           std::string_view value) -> std::optional<Problem> {
                const Key_Row<Target>* row = Find_Key<Target>(view, key);
                if (row == nullptr) {
                    return std::nullopt;
                }
                return row->apply(select(config, instance), value);
            }};
}

template <class Config> Config& Whole(Config& config, int /*instance*/)
{
    return config;
}

// A section whose rows fill the configuration itself.
template <class Config, class Rows> Section<Config> Section_Of(Section_Name name, const Rows& rows)
{
    return Section_Of<Config, Config>(name, rows, &Whole<Config>);
}

// What a section given again is.
enum class Repeats : std::uint8_t {
    allowed,
    // A section left and given again, even spelled otherwise ("[pin 1]"
    // after "[pin 01]"): "[SECTION] given twice (also at line N)".
    refused,
    // A second section header of any name, at its line: "a second section
    // (the first at line N)".
    one_section,
};

// The words and rules in which the files differ.
struct File_Rules {
    const char* syntax = "expected [section] or key = value"; // a line inih cannot read
    Repeats repeats = Repeats::refused;
    bool twice_names_section = true; // "'KEY' given twice in [SECTION]", or without " in ..."
};

struct Header {
    int line = 0;
    std::string text; // from its '['
};

// What reading a file found.
struct Read_Log {
    std::optional<Config_Error> error; // the first (lowest line)
    // The line of each key given, as "SECTION/KEY" ("daemon/user", "pin 11/name").
    std::map<std::string, int> lines;
    std::vector<Header> headers; // every line inih takes for a section header

    // Keeps the error of the lowest line.
    void Fail(int line, std::string message);
};

// The part of Read_Table that does not depend on the configuration's type:
// `apply` is asked for key `key` of `sections[section]`.
using Key_Sink = std::function<std::optional<Problem>(
    std::size_t section, int instance, std::string_view key, std::string_view value)>;
Read_Log Read_Keys(std::FILE* in, const File_Rules& rules, std::span<const Section_Name> sections,
                   const Key_Sink& apply);

// Reads `in` into `config` row by row. `config` holds whatever the keys up to
// an error stored: the caller takes it only when the log has no error.
template <class Config>
Read_Log Read_Table(std::FILE* in, const File_Rules& rules,
                    std::span<const Section<Config>> sections, Config& config)
{
    std::vector<Section_Name> names(sections.size());
    std::transform(sections.begin(), sections.end(), names.begin(),
                   [](const Section<Config>& section) { return section.name; });
    return Read_Keys(
        in, rules, names,
        [&](std::size_t section, int instance, std::string_view key, std::string_view value) {
            return sections[section].apply(config, instance, key, value);
        });
}

// Reads `in` into a fresh configuration and, when every key was sound, lets
// `check(log, fresh)` judge it as a whole (what no single key can say,
// through log.Fail). `config` gets it only when nothing was wrong: a file
// with an error changes nothing.
template <class Config, class Check>
std::optional<Config_Error> Parse_File(std::FILE* in, const File_Rules& rules,
                                       std::span<const Section<Config>> sections, Config& config,
                                       Check check)
{
    Config fresh;
    Read_Log log = Read_Table<Config>(in, rules, sections, fresh);
    if (!log.error) {
        check(log, fresh);
    }
    if (log.error) {
        return log.error;
    }
    config = std::move(fresh);
    return std::nullopt;
}

} // namespace zr4::ini
