// The helpers every program shares: each caller's number syntax, pin labels
// and the pins of a mask.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string_view>
#include <vector>

#include "number.h"
#include "pins.h"

namespace {

using zr4::common::Number_Syntax;
using zr4::common::Parse_Number;

// One input text and what each syntax must return for it, with nullopt meaning refused. Both are
// parsed within INT_MIN..INT_MAX.
struct Number_Case {
    std::string_view text;
    std::optional<long> digits;          // configuration files, the protocol
    std::optional<long> blanks_and_sign; // ZR4_DIDO's command line
};

TEST(Common_Number, EachSyntaxTakesWhatItsCallersTook)
{
    // The digits syntax takes plain decimal digits only. blanks_and_sign also takes leading blanks
    // and a single sign. Both refuse trailing text, hex prefixes and values outside the int range:
    // "2147483648" fails both, while "-2147483648" passes only where a sign is allowed.
    const Number_Case cases[] = {
        {"0", 0, 0},
        {"04", 4, 4}, // leading zeros stay decimal
        {"0011", 11, 11},
        {"+5", std::nullopt, 5},
        {"-5", std::nullopt, -5},
        {"  12", std::nullopt, 12},
        {"\t-3", std::nullopt, -3},
        {"+-5", std::nullopt, std::nullopt},
        {"-+5", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {" ", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"12 ", std::nullopt, std::nullopt}, // nothing after the digits
        {"1x", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"2147483647", 2147483647L, 2147483647L},
        {"2147483648", std::nullopt, std::nullopt},
        {"-2147483648", std::nullopt, -2147483648L},
        {"-2147483649", std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt},
    };
    for (const Number_Case& c : cases) {
        // Tags each failure with the row's text, because the loop alone would not show which case
        // failed.
        SCOPED_TRACE(std::string("text: '") + std::string(c.text) + "'");
        EXPECT_EQ(Parse_Number(c.text, INT_MIN, INT_MAX), c.digits);
        EXPECT_EQ(Parse_Number(c.text, INT_MIN, INT_MAX, Number_Syntax::blanks_and_sign),
                  c.blanks_and_sign);
    }
}

TEST(Common_Number, BoundsAreInclusive)
{
    EXPECT_EQ(Parse_Number("1", 1, 64), 1);
    EXPECT_EQ(Parse_Number("64", 1, 64), 64);
    EXPECT_EQ(Parse_Number("0", 1, 64), std::nullopt);
    EXPECT_EQ(Parse_Number("65", 1, 64), std::nullopt);
    // " -1" parses as -1 under blanks_and_sign and is then refused for lying below the lower bound
    // 0.
    EXPECT_EQ(Parse_Number(" -1", 0, 10, Number_Syntax::blanks_and_sign), std::nullopt);
}

TEST(Common_Pins, LabelsHaveTwoDigits)
{
    EXPECT_EQ(zr4::common::Text_Of_Number(1), "01");
    EXPECT_EQ(zr4::common::Text_Of_Number(14), "14");
}

TEST(Common_Pins, ForEachPinVisitsTheSetBitsInOrder)
{
    const struct {
        unsigned mask;
        std::vector<int> pins;
    } cases[] = {
        {0x00, {}},
        {0x01, {0}},
        {0x81, {0, 7}},
        {0xFF, {0, 1, 2, 3, 4, 5, 6, 7}},
        {0x1A5, {0, 2, 5, 7}}, // bits past the last pin are not pins
    };
    // The 0x1A5 row has bit 8 set, and only indices 0-7 are visited, so it yields the same pins as
    // 0xA5.
    for (const auto& c : cases) {
        std::vector<int> seen;
        zr4::common::For_Each_Pin(c.mask, [&](int index) { seen.push_back(index); });
        EXPECT_EQ(seen, c.pins) << "mask " << c.mask;
    }
}

} // namespace
