// The pieces every configuration file of the service programs is read with:
// zr4-didod's, zr4-dido-mqtt's and zr4-dido-web's. Each program keeps its
// own keys and checks; the rules a value follows, the words of a refusal and
// the way to a file's lines are the same everywhere.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace zr4::ini {

// What is wrong with a value, or nothing.
using Problem = std::optional<std::string>;

// A value as a refusal quotes it: 'value'.
std::string Quoted(std::string_view value);

// A whole number from `low` to `high`.
Problem Number_Into(int& field, std::string_view value, long low, long high);

// An absolute path of at most `limit` bytes.
Problem Path_Into(std::string& field, std::string_view value, std::size_t limit);

// One of two words: `on` sets the field, `off` clears it.
Problem Switch_Into(bool& field, std::string_view value, const char* on, const char* off);

// Where a server listens: ADDRESS:PORT, an IPv6 address in brackets
// ("[::1]:502"). Addresses only, no host names: nothing is looked up.
struct Listen_Address {
    std::string host; // without brackets
    int port = 0;     // 0: any free port
    bool ipv6 = false;
};
std::optional<Listen_Address> Parse_Listen(std::string_view text);

// The address as the socket calls take it; returns its length.
socklen_t Socket_Address(const Listen_Address& address, sockaddr_storage& storage);

// 127.0.0.0/8 or ::1.
bool Is_Loopback(const Listen_Address& address);

struct Config_Error {
    int line = 0; // 0: the file as a whole
    std::string message;
};

// "PATH:LINE: message", or "PATH: message" for the file as a whole.
std::string Format_Error(const std::string& path, const Config_Error& error);

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Opens `path` for reading (close-on-exec); on failure a null file and
// "PATH: reason" in `message`.
File Open_Config(const std::string& path, std::string& message);

// Opens `path` and hands it to `parse`; on failure "PATH: reason" or
// "PATH:LINE: message" in `message`.
bool Load_File(const std::string& path, std::string& message,
               const std::function<std::optional<Config_Error>(std::FILE* in)>& parse);

// Gives inih (ini_parse_stream) one line at a time and counts them into
// `line`, so that a key's handler knows the line it is on. A line longer than
// inih's buffer is cut and reported to `fail` instead of being read as two;
// `on_header` sees each line that inih will take as a section header.
class Line_Reader {
public:
    using Header_Hook = std::function<void(std::string_view header)>;
    using Failure = std::function<void(int line, std::string message)>;

    Line_Reader(std::FILE* in, int& line, Failure fail, Header_Hook on_header = {});
    ~Line_Reader();
    Line_Reader(const Line_Reader&) = delete;
    Line_Reader& operator=(const Line_Reader&) = delete;

    // inih's reader: `self` is the Line_Reader.
    static char* Read(char* out, int size, void* self);

private:
    std::FILE* in_;
    int& line_;
    Failure fail_;
    Header_Hook on_header_;
    char* buffer_ = nullptr;
    std::size_t capacity_ = 0;
};

} // namespace zr4::ini
