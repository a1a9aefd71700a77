/*
 * Parses a bounded decimal long with std::from_chars, first skipping leading whitespace and one
 * plus sign when the syntax allows them.
 */
#include "number.h"

#include <cctype>
#include <charconv>
#include <system_error>

namespace zr4::common {

std::optional<long> Parse_Number(std::string_view text, long low, long high, Number_Syntax syntax)
{
    if (syntax == Number_Syntax::blanks_and_sign) {
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
            text.remove_prefix(1);
        }
        // from_chars takes a minus but no plus.
        if (text.size() > 1 && text.front() == '+' && text[1] != '-') {
            text.remove_prefix(1);
        }
    }
    // Any plus still here is refused: in digits mode, in "+-5", or a lone "+". A minus is refused
    // only in digits mode.
    if (text.empty() || text.front() == '+' ||
        (text.front() == '-' && syntax == Number_Syntax::digits)) {
        return std::nullopt;
    }
    long value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // stop != end refuses trailing text such as "12x". A value beyond long sets an error, so it is
    // refused like one outside [low, high].
    if (error != std::errc{} || stop != end || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

} // namespace zr4::common
