#include "ini_file.h"

#include <cerrno>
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

std::string Format_Error(const std::string& path, const Config_Error& error)
{
    if (error.line > 0) {
        return path + ":" + std::to_string(error.line) + ": " + error.message;
    }
    return path + ": " + error.message;
}

File Open_Config(const std::string& path, std::string& message)
{
    File in(std::fopen(path.c_str(), "re"), &std::fclose);
    if (!in) {
        message = path + ": " + std::strerror(errno);
    }
    return in;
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
    const ssize_t length = getline(&r.buffer_, &r.capacity_, r.in_);
    if (length < 0 || size < 2) {
        return nullptr;
    }
    ++r.line_;
    std::string_view text(r.buffer_, static_cast<std::size_t>(length));
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    const std::size_t start = text.find_first_not_of(" \t");
    if (start != std::string_view::npos && text[start] == '[' && r.on_header_) {
        r.on_header_(text.substr(start));
    }
    const auto room = static_cast<std::size_t>(size - 2); // line feed, terminator
    if (text.size() > room) {
        r.fail_(r.line_, "line longer than " + std::to_string(room) + " bytes");
        text = text.substr(0, room);
    }
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\n';
    out[text.size() + 1] = '\0';
    return out;
}

} // namespace zr4::ini
