/*
 * Shared helpers of the socket protocol: checks for pin names and Home Assistant device classes,
 * turning pin text into an index, word tables for edges and wait conditions, the two time texts,
 * and JSON parsing and printing. Parse_Json wraps the library parser with a callback that tracks
 * the keys of each open object by depth, and discards the whole value when a key repeats. Apart
 * from that callback's local state, the functions keep nothing between calls.
 */
#include "protocol.h"

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <ctime>
#include <set>
#include <vector>

namespace zr4::protocol {

bool Valid_Pin_Name(std::string_view name)
{
    // A leading '-' is refused before the loop. For example, "-x" and "12" (all digits) are
    // refused, while "a1" and "door_2" are accepted.
    if (name.empty() || name.size() > MAX_NAME || name.front() == '-') {
        return false;
    }
    bool all_digits = true;
    for (const char c : name) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit && !(c >= 'a' && c <= 'z') && c != '_' && c != '-') {
            return false;
        }
        all_digits = all_digits && digit;
    }
    return !all_digits;
}

bool Input_Device_Class(std::string_view word)
{
    // Home Assistant's binary_sensor device classes, each between spaces.
    constexpr std::string_view CLASSES =
        " battery battery_charging carbon_monoxide cold connectivity door garage_door gas heat"
        " light lock moisture motion moving occupancy opening plug power presence problem running"
        " safety smoke sound tamper update vibration window ";
    // A word with a space could match across two entries. Without spaces, a match can never start
    // at index 0 or end at the final space, so at - 1 and at + size() stay in range.
    if (word.empty() || word.find(' ') != std::string_view::npos) {
        return false;
    }
    for (std::size_t at = CLASSES.find(word); at != std::string_view::npos;
         at = CLASSES.find(word, at + 1)) {
        // Only whole entries count. For example, "garage" is found inside "garage_door" but is
        // followed by '_', and no other match follows, so it is refused.
        if (CLASSES[at - 1] == ' ' && CLASSES[at + word.size()] == ' ') {
            return true;
        }
    }
    return false;
}

bool Output_Device_Class(std::string_view word)
{
    return word == "outlet" || word == "switch";
}

int Index_Of_Text(std::string_view text)
{
    // More than two characters is refused before parsing, so "011" fails. "01" gives 1, which is
    // index 0; "11" gives index 4; "5" and "0" are numbers with no pin, so the result is -1.
    if (text.size() > 2) {
        return -1;
    }
    const std::optional<long> number = Parse_Number(text, 0, 99);
    return number ? Index_Of_Number(static_cast<int>(*number)) : -1;
}

int Find_Pin(std::string_view text, const Pin_Names& names)
{
    const int index = Index_Of_Text(text);
    // Numbers are tried first. Valid names are never all digits, so a name cannot hide a number.
    if (index >= 0) {
        return index;
    }
    for (int i = 0; i < pins::PIN_COUNT; ++i) {
        // Unnamed pins hold "", and that is skipped so an empty text never matches them.
        if (!names[static_cast<std::size_t>(i)].empty() &&
            names[static_cast<std::size_t>(i)] == text) {
            return i;
        }
    }
    return -1;
}

const char* Edge_Word(Edge_Kind kind)
{
    switch (kind) {
    case Edge_Kind::rising: return "rising";
    case Edge_Kind::falling: return "falling";
    // both breaks to the return after the switch, so the function returns on every path.
    // Condition_Word uses the same pattern for low.
    case Edge_Kind::both: break;
    }
    return "both";
}

namespace {

// The value of `Enum` whose word is `word`.
template <typename Enum, std::size_t N>
std::optional<Enum> Parse_Word(std::string_view word, const Enum (&values)[N],
                               const char* (*word_of)(Enum))
{
    // A linear search; the string_view compares by content against each value's word.
    const Enum* found = std::find_if(std::begin(values), std::end(values),
                                     [&](Enum value) { return word == word_of(value); });
    return found == std::end(values) ? std::nullopt : std::optional<Enum>(*found);
}

} // namespace

std::optional<Edge_Kind> Parse_Edge(std::string_view word)
{
    static constexpr Edge_Kind KINDS[] = {Edge_Kind::rising, Edge_Kind::falling, Edge_Kind::both};
    return Parse_Word(word, KINDS, &Edge_Word);
}

const char* Condition_Word(Condition condition)
{
    switch (condition) {
    case Condition::rising: return "rising";
    case Condition::falling: return "falling";
    case Condition::high: return "high";
    case Condition::low: break;
    }
    return "low";
}

std::optional<Condition> Parse_Condition(std::string_view word)
{
    static constexpr Condition CONDITIONS[] = {Condition::rising, Condition::falling,
                                               Condition::high, Condition::low};
    return Parse_Word(word, CONDITIONS, &Condition_Word);
}

std::string Format_Time(std::int64_t seconds, long nanoseconds)
{
    char text[40];
    // The nanoseconds are zero-padded to nine digits: 5 s and 42 ns give "5.000000042".
    std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(seconds), nanoseconds);
    return text;
}

Parsed_Json Parse_Json(std::string_view text)
{
    Parsed_Json parsed;
    // The keys met so far in each object still open, by the depth of its
    // keys (the parser reports an object's start one level above them).
    std::vector<std::set<std::string>> keys;
    // object_start comes at depth d, while that object's keys come at d + 1. So for
    // {"a":{"b":1,"b":2}}, the inner start at depth 1 clears keys[2] and the second "b" fails to
    // insert. Each object clears its own set, so [{"a":1},{"a":1}] is accepted.
    const Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& value) {
        const auto level = static_cast<std::size_t>(depth);
        if (event == Json::parse_event_t::object_start) {
            keys.resize(std::max(keys.size(), level + 2));
            keys[level + 1].clear();
        } else if (event == Json::parse_event_t::key && !parsed.duplicate_key &&
                   !keys.at(level).insert(value.get<std::string>()).second) {
            parsed.duplicate_key = value.get<std::string>();
        }
        return true;
    };
    // With exceptions off, text that is not JSON comes back discarded.
    parsed.value = Json::parse(text, check, false);
    if (parsed.duplicate_key) {
        // Any repeated key, at any depth, discards the whole value, not just the object that holds
        // it.
        parsed.value = Json(Json::value_t::discarded);
    }
    return parsed;
}

std::string Rfc3339_Time(std::int64_t seconds, long nanoseconds)
{
    const auto whole = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // The fraction and the Z go right after the strftime text, at offset n.
    std::snprintf(text + n, sizeof text - n, ".%09ldZ", nanoseconds);
    return text;
}

std::string To_Line(const Json& message)
{
    // -1 means no indentation, so the message stays on one line. Text that is not UTF-8 is
    // replaced instead of throwing.
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace zr4::protocol
