// Fields of the daemon's messages, read without trusting their types: a
// field that is missing or of another type reads as empty, 0 or false.
#pragma once

#include <cstdint>
#include <string>

#include "protocol.h"

namespace zr4::web {

using protocol::Json;
using protocol::Millis;

inline std::string Text_Of(const protocol::Json& message, const char* field)
{
    const auto found = message.find(field);
    return found != message.end() && found->is_string() ? found->get<std::string>() : "";
}

inline std::int64_t Integer_Of(const protocol::Json& message, const char* field)
{
    const auto found = message.find(field);
    return found != message.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

inline double Number_Of(const protocol::Json& message, const char* field)
{
    const auto found = message.find(field);
    return found != message.end() && found->is_number() ? found->get<double>() : 0;
}

inline bool Flag_Of(const protocol::Json& message, const char* field)
{
    const auto found = message.find(field);
    return found != message.end() && found->is_boolean() && found->get<bool>();
}

inline bool Ok(const protocol::Json& reply)
{
    return Flag_Of(reply, protocol::key::OK);
}

} // namespace zr4::web
