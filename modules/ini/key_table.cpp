/*
 * Drives inih over a configuration file and turns each key into a call of the caller's Key_Sink,
 * keeping the earliest error by line in a Read_Log. Read_Keys wires a Line_Reader to
 * ini_parse_stream, with On_Key as the handler and one Reader_State shared by both. The
 * Line_Reader counts lines and records section headers. On_Key resolves the section, applies the
 * File_Rules on repeated sections and keys, and hands the value to the sink. An empty answer from
 * the sink marks an unknown key, and a Problem marks a bad value.
 */
#include "key_table.h"

#include <cerrno>
#include <cstring>
#include <set>

#include <ini.h>

#include "number.h"

namespace zr4::ini {

std::string Unknown_Key(std::string_view key, std::string_view section)
{
    return "unknown key " + Quoted(key) + " in [" + std::string(section) + "]";
}

std::optional<int> Off_Or_Number(std::string_view value, long low, long high)
{
    // The parse starts at 0 so that 0 (off) passes even when low is above it; a nonzero value must
    // then reach low. With low 10 and high 100, "0" gives 0, "5" nothing and "50" gives 50.
    const std::optional<long> number = common::Parse_Number(value, 0, high);
    if (!number || (*number != 0 && *number < low)) {
        return std::nullopt;
    }
    return static_cast<int>(*number);
}

void Read_Log::Fail(int line, std::string message)
{
    if (!error || line < error->line) {
        error = Config_Error{line, std::move(message)};
    }
}

namespace {

struct Reader_State {
    const File_Rules& rules;
    std::span<const Section_Name> sections;
    const Key_Sink& apply;
    Read_Log log;
    int line = 0;                 // the line inih is on
    std::size_t headers_seen = 0; // section headers read when the last key came
    std::string section;          // the name of the current section, as messages give it
    std::set<std::string> closed; // sections left behind
    // The line on which each section was first entered, quoted by the "given twice" message.
    std::map<std::string, int> section_lines;
};

// The section named `text` and its instance (-1 outside a family), or null.
const Section_Name* Find_Section(std::span<const Section_Name> sections, std::string_view text,
                                 int& instance)
{
    for (const Section_Name& section : sections) {
        // instance is reset for each candidate, so a matching prefix whose instance function
        // refuses the rest leaves -1.
        instance = -1;
        if (section.instance == nullptr) {
            if (text == section.name) {
                return &section;
            }
            continue;
        }
        const std::string_view prefix = section.name;
        if (text.substr(0, prefix.size()) == prefix) {
            // The instance function gets the text after the prefix and refuses it with a negative
            // value.
            instance = section.instance(text.substr(prefix.size()));
            if (instance >= 0) {
                return &section;
            }
        }
    }
    instance = -1;
    return nullptr;
}

// Follows the sections under Repeats::refused; false when `section` was left
// before. A header between two keys starts a section, even one spelled as the
// one before it.
bool Enter(Reader_State& state, const std::string& section)
{
    if (section == state.section && state.log.headers.size() == state.headers_seen) {
        return true;
    }
    // Records the headers counted so far, so the next key of this section is taken as a
    // continuation.
    state.headers_seen = state.log.headers.size();
    if (!state.section.empty()) {
        state.closed.insert(state.section);
    }
    state.section = section;
    // Example: in "[a] ... [b] ... [a]", the first key of the second [a] fails, quoting the line
    // of [a]'s first key.
    if (state.closed.count(section) != 0) {
        state.log.Fail(state.line, "[" + section + "] given twice (also at line " +
                                       std::to_string(state.section_lines[section]) + ")");
        return false;
    }
    state.section_lines[section] = state.line;
    return true;
}

int On_Key(void* user, const char* section_text, const char* key_text, const char* value_text)
{
    auto& state = *static_cast<Reader_State*>(user);
    const std::string_view key = key_text;
    int instance = -1;
    const Section_Name* found = Find_Section(state.sections, section_text, instance);
    if (found == nullptr) {
        state.log.Fail(state.line, std::string("unknown section [") + section_text + "]");
        return 0;
    }
    // A family section is named by its instance's spelled form, so instances stay apart in
    // messages and in the duplicate check.
    const std::string section = found->instance != nullptr ? found->spelled(instance) : found->name;
    if (state.rules.repeats == Repeats::refused && !Enter(state, section)) {
        return 0;
    }
    const std::string where = section + "/" + std::string(key);
    // Keys are tracked by section and key across the whole file. A key repeated in a section
    // spelled again is therefore refused even when repeated sections are allowed.
    if (state.log.lines.count(where) != 0) {
        state.log.Fail(state.line, Quoted(key) + " given twice" +
                                       (state.rules.twice_names_section ? " in [" + section + "]"
                                                                        : std::string()));
        return 0;
    }
    // The sink learns the section by its position in `sections`.
    const auto index = static_cast<std::size_t>(found - state.sections.data());
    const std::optional<Problem> answer = state.apply(index, instance, key, value_text);
    if (!answer) {
        state.log.Fail(state.line, Unknown_Key(key, section));
        return 0;
    }
    // This is recorded before the value is checked, so a refused value still counts for the "given
    // twice" test.
    state.log.lines[where] = state.line;
    if (*answer) {
        state.log.Fail(state.line, std::string(key) + ": " + **answer);
        return 0;
    }
    return 1;
}

} // namespace

Read_Log Read_Keys(std::FILE* in, const File_Rules& rules, std::span<const Section_Name> sections,
                   const Key_Sink& apply)
{
    Reader_State state{rules, sections, apply, {}, 0, 0, {}, {}, {}};
    Line_Reader reader(
        in, state.line,
        [&state](int at, std::string message) { state.log.Fail(at, std::move(message)); },
        [&state](std::string_view header) {
            std::vector<Header>& headers = state.log.headers;
            headers.push_back({state.line, std::string(header)});
            // Under one_section, the second header and each later one is reported at its own line;
            // Fail keeps the earliest.
            if (state.rules.repeats == Repeats::one_section && headers.size() > 1) {
                state.log.Fail(state.line, "a second section (the first at line " +
                                               std::to_string(headers.front().line) + ")");
            }
        });
    const int result = ini_parse_stream(&Line_Reader::Read, &reader, &On_Key, &state);
    if (result > 0) {
        // inih returns the first line on which a handler returned 0 or the syntax failed. A
        // message already logged for that line stays, because Fail replaces only for an earlier
        // line, so rules.syntax appears only for lines no handler reported.
        state.log.Fail(result, rules.syntax);
    } else if (result < 0) {
        // A negative result is reported for the file as a whole.
        state.log.Fail(0, "cannot be read");
    }
    // A read error from getline looks like end of file to inih, so the stream's error flag is
    // checked separately.
    if (std::ferror(in) != 0) {
        state.log.Fail(0, std::string("cannot be read: ") + std::strerror(errno));
    }
    return std::move(state.log);
}

} // namespace zr4::ini
