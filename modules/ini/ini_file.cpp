/*
 * Implements the helpers shared by the configuration files: value checks that return a refusal
 * message or nothing, listen-address parsing and conversion to socket addresses, file opening and
 * error formatting, and a line reader for inih. Load_File opens through Open_Config, runs the
 * caller's parser and turns its Config_Error into a message with Format_Error. Line_Reader::Read
 * is handed to inih together with the reader object. It grows its own getline buffer, counts lines
 * into the caller's counter, and reports over-long lines before inih sees them.
 */
#include "ini_file.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "number.h"

namespace zr4::ini {

std::string Quoted(std::string_view value)
{
    std::string quoted = "'";
    return quoted.append(value).append("'");
}

Problem Number_Into(int& field, std::string_view value, long low, long high)
{
    // Digits mode refuses a leading minus whatever `low` is.
    const std::optional<long> number = common::Parse_Number(value, low, high);
    if (!number) {
        return "not a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
               ": " + Quoted(value);
    }
    field = static_cast<int>(*number);
    return std::nullopt;
}

Problem Path_Into(std::string& field, std::string_view value, std::size_t limit)
{
    // Only the first byte is checked: any value starting with '/' passes, and the limit counts
    // bytes.
    if (value.empty() || value.front() != '/') {
        return "not an absolute path: " + Quoted(value);
    }
    if (value.size() > limit) {
        return "path longer than " + std::to_string(limit) + " bytes";
    }
    field = value;
    return std::nullopt;
}

Problem Switch_Into(bool& field, std::string_view value, const char* on, const char* off)
{
    if (value != on && value != off) {
        return std::string(on) + " or " + off + ": " + Quoted(value);
    }
    field = value == on;
    return std::nullopt;
}

std::optional<Listen_Address> Parse_Listen(std::string_view text)
{
    Listen_Address address;
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // Example: for "[::1]:502", close is 4, substr(4, 2) is "]:", the host is "::1" and the
        // port is "502". "[::1]" alone or "[::1]x" is refused.
        if (close == std::string_view::npos || text.substr(close, 2) != "]:") {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        address.ipv6 = true;
    } else {
        // rfind takes the last colon, so an unbracketed "::1:80" splits into host "::1" with ipv6
        // false. It then fails as IPv4 below.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    address.host = host;
    unsigned char bytes[sizeof(in6_addr)];
    // Only a literal address of the chosen family passes. The buffer is sized for IPv6, so it fits
    // either family.
    if (inet_pton(address.ipv6 ? AF_INET6 : AF_INET, address.host.c_str(), bytes) != 1) {
        return std::nullopt;
    }
    // An empty port, or one with blanks or a sign, is refused.
    const std::optional<long> number = common::Parse_Number(port, 0, 65535);
    if (!number) {
        return std::nullopt;
    }
    address.port = static_cast<int>(*number);
    return address;
}

socklen_t Socket_Address(const Listen_Address& address, sockaddr_storage& storage)
{
    storage = sockaddr_storage{};
    const auto port = htons(static_cast<std::uint16_t>(address.port));
    if (address.ipv6) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = port;
        inet_pton(AF_INET6, address.host.c_str(), &in6.sin6_addr);
        std::memcpy(&storage, &in6, sizeof in6);
        return sizeof in6;
    }
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_port = port;
    inet_pton(AF_INET, address.host.c_str(), &in4.sin_addr);
    std::memcpy(&storage, &in4, sizeof in4);
    return sizeof in4;
}

bool Is_Loopback(const Listen_Address& address)
{
    if (address.ipv6) {
        in6_addr bytes{};
        return inet_pton(AF_INET6, address.host.c_str(), &bytes) == 1 &&
               IN6_IS_ADDR_LOOPBACK(&bytes);
    }
    in_addr bytes{};
    return inet_pton(AF_INET, address.host.c_str(), &bytes) == 1 &&
           (ntohl(bytes.s_addr) >> 24) == 127;
}

std::string Format_Error(const std::string& path, const Config_Error& error)
{
    if (error.line > 0) {
        return path + ":" + std::to_string(error.line) + ": " + error.message;
    }
    return path + ": " + error.message;
}

File Open_Config(const std::string& path, std::string& message)
{
    // The glibc 'e' in "re" opens the file with close-on-exec.
    File in(std::fopen(path.c_str(), "re"), &std::fclose);
    if (!in) {
        message = path + ": " + std::strerror(errno);
    }
    return in;
}

bool Load_File(const std::string& path, std::string& message,
               const std::function<std::optional<Config_Error>(std::FILE* in)>& parse)
{
    const File in = Open_Config(path, message);
    if (!in) {
        return false;
    }
    // The file closes when `in` leaves scope, on both the error and the success path.
    if (std::optional<Config_Error> error = parse(in.get())) {
        message = Format_Error(path, *error);
        return false;
    }
    return true;
}

Line_Reader::Line_Reader(std::FILE* in, int& line, Failure fail, Header_Hook on_header)
    : in_(in), line_(line), fail_(std::move(fail)), on_header_(std::move(on_header))
{
}

Line_Reader::~Line_Reader()
{
    std::free(buffer_);
}

char* Line_Reader::Read(char* out, int size, void* self)
{
    auto& r = *static_cast<Line_Reader*>(self);
    // getline reuses and grows buffer_ across calls; the destructor frees it.
    const ssize_t length = getline(&r.buffer_, &r.capacity_, r.in_);
    // End of file or a read error ends inih's loop. A size below 2 leaves no room for the line
    // feed and the terminator.
    if (length < 0 || size < 2) {
        return nullptr;
    }
    ++r.line_;
    std::string_view text(r.buffer_, static_cast<std::size_t>(length));
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    const std::size_t start = text.find_first_not_of(" \t");
    // The hook sees the header from its first non-blank byte, without its newline and before any
    // cutting.
    if (start != std::string_view::npos && text[start] == '[' && r.on_header_) {
        r.on_header_(text.substr(start));
    }
    // Example: size 200 leaves room for 198 bytes, so a 250-byte line is reported and its first
    // 198 bytes are passed on.
    const auto room = static_cast<std::size_t>(size - 2); // line feed, terminator
    if (text.size() > room) {
        r.fail_(r.line_, "line longer than " + std::to_string(room) + " bytes");
        text = text.substr(0, room);
    }
    std::memcpy(out, text.data(), text.size());
    // The line feed is put back after the cut, so every line handed on ends the same way.
    out[text.size()] = '\n';
    out[text.size() + 1] = '\0';
    return out;
}

} // namespace zr4::ini
