// The skeleton every configuration file is read with (modules/ini/key_table.h),
// on a file of its own: a plain section, a family of sections ([item N]),
// rows on the whole configuration and on an item's part of it.
#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "key_table.h"

namespace {

using zr4::ini::File_Rules;
using zr4::ini::Key_Row;
using zr4::ini::Read_Log;
using zr4::ini::Repeats;
using zr4::ini::Section;

// Checks the configuration reader against one Sample. MAIN_KEYS fill the whole Sample from [main].
// ITEM_KEYS fill a single Item, which Item_Index and Item_Of pick out from an "[item N]" header.
// Read passes a string through fmemopen into Read_Table with the SECTIONS table. Each reading test
// then checks either the filled fields with the line numbers kept in the Read_Log, or the first
// error's line and message under one Repeats rule.
struct Item {
    int size = 0;
};

struct Sample {
    int count = 0;
    bool loud = false;
    std::array<Item, 3> items;
};

// Each row pairs a key with a setter that parses the value text into the Sample. count takes only
// 1 to 9, which is why the fault cases "12" and "0" fail, and loud takes "yes" or "no".
constexpr Key_Row<Sample> MAIN_KEYS[] = {
    {"count",
     [](Sample& s, std::string_view v) { return zr4::ini::Number_Into(s.count, v, 1, 9); }},
    {"loud",
     [](Sample& s, std::string_view v) { return zr4::ini::Switch_Into(s.loud, v, "yes", "no"); }},
};

constexpr Key_Row<Item> ITEM_KEYS[] = {
    {"size",
     [](Item& item, std::string_view v) { return zr4::ini::Number_Into(item.size, v, 0, 5); }},
};

// "1", "2", "3": items 0 to 2.
int Item_Index(std::string_view rest)
{
    // Only a single digit from 1 to 3 maps to an index, so "2" gives 1, while "4" or "12" gives
    // -1, which the fault cases show reported as an unknown section.
    return rest.size() == 1 && rest[0] >= '1' && rest[0] <= '3' ? rest[0] - '1' : -1;
}

std::string Item_Name(int index)
{
    // The inverse of Item_Index: index 1 gives "item 2".
    return "item " + std::to_string(index + 1);
}

Item& Item_Of(Sample& s, int index)
{
    // at() throws on an index past the array, so a wrong mapping fails loudly instead of writing
    // past items.
    return s.items.at(static_cast<std::size_t>(index));
}

// The first entry is one plain section; the second is a family whose members share ITEM_KEYS and
// each reach their own Item through Item_Of.
const Section<Sample> SECTIONS[] = {
    zr4::ini::Section_Of<Sample>({"main"}, MAIN_KEYS),
    zr4::ini::Section_Of({"item ", &Item_Index, &Item_Name}, ITEM_KEYS, &Item_Of),
};

Read_Log Read(const std::string& text, Sample& sample, const File_Rules& rules = {})
{
    // fmemopen reads the string's bytes in place, so text must outlive the stream, which is closed
    // before Read returns; the const_cast only satisfies its non-const buffer parameter, as mode
    // "r" does not write.
    std::FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (in == nullptr) {
        ADD_FAILURE() << "fmemopen";
        // An empty log lets the test go on to its own checks after the recorded failure.
        return {};
    }
    Read_Log log = zr4::ini::Read_Table<Sample>(in, rules, SECTIONS, sample);
    std::fclose(in);
    return log;
}

TEST(Key_Table, RowsFillTheirPart)
{
    Sample s;
    const Read_Log log = Read("; a sample\n[main]\ncount = 3\nloud = yes\n[item 2]\nsize = 4\n", s);
    ASSERT_FALSE(log.error) << log.error->message;
    EXPECT_EQ(s.count, 3);
    EXPECT_TRUE(s.loud);
    EXPECT_EQ(s.items[1].size, 4);
    EXPECT_EQ(s.items[0].size, 0);
    EXPECT_EQ(log.lines.at("main/count"), 3);
    EXPECT_EQ(log.lines.at("item 2/size"), 6);
    // Only section headers are recorded, not the comment line, so there are two.
    ASSERT_EQ(log.headers.size(), 2u);
    EXPECT_EQ(log.headers[1].line, 5);
    EXPECT_EQ(log.headers[1].text, "[item 2]");
}

struct Fault {
    const char* what;
    std::string text;
    Repeats repeats;
    int line;
    std::string message;
};

// gtest then names a failing case by its label rather than dumping the struct's bytes.
void PrintTo(const Fault& fault, std::ostream* out)
{
    *out << fault.what;
}

class Key_Table_Faults : public testing::TestWithParam<Fault> {};

TEST_P(Key_Table_Faults, TheFirstFaultWithItsLine)
{
    const Fault& fault = GetParam();
    File_Rules rules;
    rules.repeats = fault.repeats;
    Sample s;
    const Read_Log log = Read(fault.text, s, rules);
    ASSERT_TRUE(log.error);
    EXPECT_EQ(log.error->line, fault.line);
    EXPECT_EQ(log.error->message, fault.message);
}

const Fault FAULTS[] = {
    {"a row's message", "[main]\n\ncount = 12\n", Repeats::refused, 3,
     "count: not a whole number from 1 to 9: '12'"},
    {"a row's message in a family", "[item 3]\nsize = x\n", Repeats::refused, 2,
     "size: not a whole number from 0 to 5: 'x'"},
    {"unknown key", "[main]\ncount = 1\ncolour = red\n", Repeats::refused, 3,
     "unknown key 'colour' in [main]"},
    {"a key of another section", "[item 1]\ncount = 1\n", Repeats::refused, 2,
     "unknown key 'count' in [item 1]"},
    {"unknown section", "[main]\n[other]\nx = 1\n", Repeats::refused, 3, "unknown section [other]"},
    {"no such member of the family", "[item 4]\nsize = 1\n", Repeats::refused, 2,
     "unknown section [item 4]"},
    {"key before any section", "count = 1\n", Repeats::refused, 1, "unknown section []"},
    {"duplicate key", "[main]\ncount = 1\nloud = no\ncount = 2\n", Repeats::allowed, 4,
     "'count' given twice in [main]"},
    {"duplicate key across two headers", "[main]\ncount = 1\n[main]\ncount = 2\n", Repeats::allowed,
     4, "'count' given twice in [main]"},
    {"a section left and given again", "[main]\ncount = 1\n[item 1]\nsize = 1\n[main]\nloud = no\n",
     Repeats::refused, 6, "[main] given twice (also at line 2)"}, // its first key's line
    {"a second header", "[main]\ncount = 1\n[item 1]\n", Repeats::one_section, 3,
     "a second section (the first at line 1)"},
    {"syntax", "[main]\ncount\n", Repeats::refused, 2, "expected [section] or key = value"},
    // inih goes on after a fault: the message is the first fault's, not the last.
    {"the first of several faults", "[main]\ncolour = red\nshade = blue\ncount = 0\n",
     Repeats::refused, 2, "unknown key 'colour' in [main]"},
    {"a syntax fault after a value fault", "[main]\ncount = 0\nbroken\n", Repeats::refused, 2,
     "count: not a whole number from 1 to 9: '0'"},
    {"overlong line", "[main]\n; " + std::string(300, 'x') + "\ncount = 1\n", Repeats::refused, 2,
     "line longer than 198 bytes"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Key_Table_Faults, testing::ValuesIn(FAULTS));

TEST(Key_Table, RepeatedSectionsUnderEachRule)
{
    const std::string text = "[main]\ncount = 1\n[item 1]\nsize = 1\n[main]\nloud = yes\n";
    // The text goes back to [main] after [item 1]; only Repeats::allowed reads it through, so loud
    // is checked only then.
    for (const Repeats repeats : {Repeats::allowed, Repeats::refused, Repeats::one_section}) {
        File_Rules rules;
        rules.repeats = repeats;
        Sample s;
        const Read_Log log = Read(text, s, rules);
        EXPECT_EQ(log.error.has_value(), repeats != Repeats::allowed) << static_cast<int>(repeats);
        if (repeats == Repeats::allowed) {
            EXPECT_TRUE(s.loud);
        }
    }
}

TEST(Key_Table, TheFilesWords)
{
    File_Rules rules;
    // This replaces the default syntax message, and switching off twice_names_section drops the "
    // in [main]" suffix from the duplicate-key message.
    rules.syntax = "expected [main] or key = value";
    rules.twice_names_section = false;
    Sample s;
    Read_Log log = Read("[main]\ncount = 1\ncount = 1\n", s, rules);
    ASSERT_TRUE(log.error);
    EXPECT_EQ(log.error->message, "'count' given twice");
    log = Read("[main]\nnothing\n", s, rules);
    ASSERT_TRUE(log.error);
    EXPECT_EQ(log.error->message, "expected [main] or key = value");
}

TEST(Key_Table, OffOrNumber)
{
    struct Case {
        const char* text;
        std::optional<int> value;
    };
    // 0 is kept as off and 100 to 3600000 as given; anything below or above those bounds, or
    // empty, signed or in exponent form, yields nullopt.
    const Case cases[] = {{"0", 0},
                          {"100", 100},
                          {"3600000", 3600000},
                          {"99", std::nullopt},
                          {"3600001", std::nullopt},
                          {"", std::nullopt},
                          {"-1", std::nullopt},
                          {"+100", std::nullopt},
                          {"1e3", std::nullopt}};
    for (const Case& c : cases) {
        EXPECT_EQ(zr4::ini::Off_Or_Number(c.text, 100, 3600000), c.value) << c.text;
    }
}

} // namespace
