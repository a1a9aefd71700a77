#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zr4::common {

// How much a caller forgives around the digits. Configuration files and
// protocol fields take digits only; ZR4_DIDO's command line also takes the
// leading blanks and the sign that strtol(3) takes, as it always has.
enum class Number_Syntax : std::uint8_t { digits, blanks_and_sign };

// A whole decimal number within [low, high] with nothing after it; leading
// zeros stay decimal ("04" is 4).
std::optional<long> Parse_Number(std::string_view text, long low, long high,
                                 Number_Syntax syntax = Number_Syntax::digits);

} // namespace zr4::common
