/*
 * Writes the program's log lines to standard error. Start records the name and whether descriptor
 * 2 is the journal's stream, Show_Debug lets debug lines through, and each Line is built by Format
 * and flushed at once. All of these settings live in one function-local Sink, so Start must run
 * before the first Line for lines to carry the right prefix.
 */
#include "log.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zr4::log {

namespace {

// A program has one standard error and one name: this is the program's
// state, set once in main(), not a library's.
struct Sink {
    const char* program = "";
    bool journal = false;
    bool debug = false;
};

Sink& The_Sink()
{
    static Sink sink;
    return sink;
}

} // namespace

bool Is_Journal_Stream(const char* journal_stream, int fd)
{
    if (journal_stream == nullptr) {
        return false;
    }
    // "DEVICE:INODE", both in decimal.
    char* end = nullptr;
    // Clearing errno here lets an overflow in either strtoull show as ERANGE; the second call
    // relies on it still being 0.
    errno = 0;
    const unsigned long long device = std::strtoull(journal_stream, &end, 10);
    if (end == journal_stream || *end != ':' || errno != 0) {
        return false;
    }
    const char* inode_text = end + 1;
    const unsigned long long inode = std::strtoull(inode_text, &end, 10);
    // "8:1234" gives device 8 and inode 1234, while "8:1234x" or "8:" is refused.
    if (end == inode_text || *end != '\0' || errno != 0) {
        return false;
    }
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

void Start(const char* program)
{
    The_Sink().program = program;
    The_Sink().journal = Is_Journal_Stream(std::getenv("JOURNAL_STREAM"), 2);
}

void Show_Debug(bool show)
{
    The_Sink().debug = show;
}

std::string Format(Level level, std::string_view text, const char* program, bool journal)
{
    std::string line;
    if (journal) {
        line.push_back('<');
        // The levels 3 to 7 become a single digit, so an error line reads "<3>text".
        line.push_back(static_cast<char>('0' + static_cast<int>(level)));
        line.push_back('>');
    } else if (program != nullptr && *program != '\0') {
        line = std::string(program) + ": ";
    }
    line += text;
    line += '\n';
    return line;
}

void Line(Level level, std::string_view text)
{
    const Sink& sink = The_Sink();
    // Only the debug level is held back; every other level is always written.
    if (level == Level::debug && !sink.debug) {
        return;
    }
    const std::string line = Format(level, text, sink.program, sink.journal);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace zr4::log
