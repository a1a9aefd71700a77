// The service programs' log lines: the journal's priority prefix when
// standard error is the journal, the program's name otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "log.h"

namespace {

using zr4::log::Format;
using zr4::log::Is_Journal_Stream;
using zr4::log::Level;

TEST(Log, LinesCarryTheLevelForTheJournalAndTheNameOtherwise)
{
    // level is the line's level, journal is whether standard error is the journal, and expected is
    // the exact line.
    struct Case {
        Level level;
        bool journal;
        const char* expected;
    };
    // Journal lines start with the syslog priority in angle brackets (error 3, warning 4, info 6,
    // debug 7) and carry no name; other lines start with the program's name and a colon, with no
    // level.
    const Case cases[] = {
        {Level::error, true, "<3>lost zr4-didod\n"},
        {Level::warning, true, "<4>lost zr4-didod\n"},
        {Level::info, true, "<6>lost zr4-didod\n"},
        {Level::debug, true, "<7>lost zr4-didod\n"},
        {Level::error, false, "zr4-dido-web: lost zr4-didod\n"},
        {Level::info, false, "zr4-dido-web: lost zr4-didod\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Format(c.level, "lost zr4-didod", "zr4-dido-web", c.journal), c.expected);
    }
    // An empty name gives a line with no prefix at all.
    EXPECT_EQ(Format(Level::info, "bare", "", false), "bare\n");
}

TEST(Log, TheJournalIsRecognisedByTheDeviceAndInodeOfTheDescriptor)
{
    char path[] = "/tmp/zr4-log-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    // The expected value is the descriptor's device and inode in decimal, joined by a colon.
    const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    // Same device with the next inode number is another file, so it must not match.
    const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    EXPECT_TRUE(Is_Journal_Stream(mine.c_str(), fd));
    EXPECT_FALSE(Is_Journal_Stream(other.c_str(), fd));
    EXPECT_FALSE(Is_Journal_Stream(nullptr, fd));
    EXPECT_FALSE(Is_Journal_Stream("", fd));
    // A missing, empty or unparsable value never matches.
    EXPECT_FALSE(Is_Journal_Stream("garbage", fd));
    close(fd);
    // mkstemp leaves the file behind, so it is removed here.
    unlink(path);
}

} // namespace
