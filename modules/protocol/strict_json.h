// JSON read from outside, where a key given twice in one object is an error
// rather than the last one winning: {"level":0,"level":1} asks for two
// things at once, and the answer to it should not hang on a parser's habit.
#pragma once

#include <string>
#include <string_view>

#include "protocol.h"

namespace zr4::protocol {

// As Json::parse(text, nullptr, false): a discarded value (is_discarded())
// when `text` is not one JSON value, or when an object in it, at any depth,
// has a key twice; then `repeated` (when given) holds that key, or "" for
// text that is not JSON.
Json Parse_Strict(std::string_view text, std::string* repeated = nullptr);

} // namespace zr4::protocol
