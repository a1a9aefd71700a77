/*
 * Parses with the library's parser and a callback that keeps, for each open object, the keys seen
 * so far. The first key met twice in one object makes the whole value discarded.
 */
#include "strict_json.h"

#include <set>
#include <vector>

namespace zr4::protocol {

Json Parse_Strict(std::string_view text, std::string* repeated)
{
    // The keys of every object still open, innermost last.
    std::vector<std::set<std::string>> open;
    std::optional<std::string> twice;
    const Json::parser_callback_t note = [&](int /*depth*/, Json::parse_event_t event,
                                             Json& parsed) {
        switch (event) {
        // Each object gets a fresh key set, so the same key in a sibling or a nested object is not
        // a repeat.
        case Json::parse_event_t::object_start: open.emplace_back(); break;
        case Json::parse_event_t::object_end:
            if (!open.empty()) {
                open.pop_back();
            }
            break;
        case Json::parse_event_t::key:
            // Only the first repeat is kept: for {"a":1,"a":2,"b":3,"b":4}, repeated ends as "a".
            if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second && !twice) {
                twice = parsed.get<std::string>();
            }
            break;
        default: break;
        }
        return true;
    };
    Json value = Json::parse(text, note, false);
    if (repeated != nullptr) {
        // Cleared before either outcome, so it is left empty for sound text and for text that is
        // not JSON.
        repeated->clear();
    }
    if (twice && !value.is_discarded()) {
        if (repeated != nullptr) {
            *repeated = *twice;
        }
        return Json(Json::value_t::discarded);
    }
    return value;
}

} // namespace zr4::protocol
