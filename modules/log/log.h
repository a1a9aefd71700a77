// The service programs' one logger. Lines go to standard error, one per
// call, with a level: under systemd (standard error connected to the
// journal, as $JOURNAL_STREAM says) as the "<N>" priority prefix of
// sd-daemon(3), so the journal files it at that priority and adds the
// program's name itself; otherwise after the program's name ("zr4-didod:
// listening on ...").
#pragma once

#include <string>
#include <string_view>

namespace zr4::log {

// syslog(3) priorities.
enum class Level : unsigned char { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// The program's name for the lines, and whether standard error goes to the
// journal; once, at the start of main().
void Start(const char* program);

// One line. Lines below `info` appear only after Show_Debug(true).
void Line(Level level, std::string_view text);
void Show_Debug(bool show);

inline void Error(std::string_view text)
{
    Line(Level::error, text);
}
inline void Warning(std::string_view text)
{
    Line(Level::warning, text);
}
inline void Notice(std::string_view text)
{
    Line(Level::notice, text);
}
inline void Info(std::string_view text)
{
    Line(Level::info, text);
}
inline void Debug(std::string_view text)
{
    Line(Level::debug, text);
}

// How a line is written, for the tests: the prefix and the text.
std::string Format(Level level, std::string_view text, const char* program, bool journal);

// Whether `journal_stream` (the value of $JOURNAL_STREAM, "DEVICE:INODE")
// names the file open as descriptor `fd`.
bool Is_Journal_Stream(const char* journal_stream, int fd);

} // namespace zr4::log
