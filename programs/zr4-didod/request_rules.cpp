/*
 * Field readers and refusals shared by the request handlers: a malformed or out-of-range field
 * throws a Refusal with an error code and message, which the caller turns into an error reply. An
 * absent field is not refused: number and text fields come back empty, and array fields come back
 * as a shared empty array. Pins resolve by number through the pin table or by configured name, and
 * writes ask the context for the board lock's turn.
 */
#include "request_rules.h"

#include "pin_table.h"
#include "pins.h"

namespace zr4::didod::request {

using namespace protocol;

[[noreturn]] void Refuse(const char* code, std::string message)
{
    throw Refusal{code, std::move(message)};
}

Json Ok()
{
    Json reply = Json::object();
    reply[key::OK] = true;
    return reply;
}

const Json* Field(const Json& request, const char* name)
{
    const auto found = request.find(name);
    return found == request.end() ? nullptr : &*found;
}

std::optional<std::int64_t> Number_Field(const Json& request, const char* name, std::int64_t low,
                                         std::int64_t high)
{
    const Json* value = Field(request, name);
    if (value == nullptr) {
        return std::nullopt;
    }
    // A non-integer or any value outside [low, high] is refused, with the range in the message:
    // for example, 9 against 0 to 7 gives "<name> must be a whole number from 0 to 7".
    if (!value->is_number_integer() || value->get<std::int64_t>() < low ||
        value->get<std::int64_t>() > high) {
        Refuse(error_code::BAD_REQUEST, std::string(name) + " must be a whole number from " +
                                            std::to_string(low) + " to " + std::to_string(high));
    }
    return value->get<std::int64_t>();
}

std::optional<std::string> Text_Field(const Json& request, const char* name)
{
    const Json* value = Field(request, name);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        Refuse(error_code::BAD_REQUEST, std::string(name) + " must be a string");
    }
    return value->get<std::string>();
}

const Json& Array_Field(const Json& request, const char* name)
{
    // It is static, so the reference returned for an absent field outlives the call.
    static const Json EMPTY = Json::array();
    const Json* value = Field(request, name);
    if (value == nullptr) {
        return EMPTY;
    }
    if (!value->is_array()) {
        Refuse(error_code::BAD_REQUEST, std::string(name) + " must be an array");
    }
    return *value;
}

std::uint8_t Bit(int index)
{
    return static_cast<std::uint8_t>(1u << index);
}

bool Turn_Held(Request_Context& context)
{
    const Request_Context::Turn turn = context.Write_Turn();
    if (turn == Request_Context::Turn::given_up) {
        Refuse(error_code::BUSY_BOARD,
               "the board lock was held by another program; nothing written");
    }
    // Waiting gives false, and the caller then makes no write and answers null, so it is served
    // again later.
    return turn == Request_Context::Turn::held;
}

int Pin_Field(const Json& request, const Service& service)
{
    const Json* pin = Field(request, key::PIN);
    if (pin == nullptr) {
        Refuse(error_code::BAD_REQUEST, "no pin");
    }
    return Resolve_Pin(*pin, service);
}

int Resolve_Pin(const Json& value, const Service& service)
{
    int index = -1;
    std::string shown;
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        shown = std::to_string(number);
        // A number outside 0-99 never reaches the table and keeps index -1, so it is refused below
        // as an unknown pin, shown as it was written.
        if (number >= 0 && number <= 99) {
            index = pins::Index_Of_Number(static_cast<int>(number));
        }
    } else if (value.is_string()) {
        shown = value.get<std::string>();
        index = Find_Pin(shown, service.Names());
    } else {
        Refuse(error_code::BAD_REQUEST, "a pin is a number or a name");
    }
    if (index < 0) {
        Refuse(error_code::UNKNOWN_PIN, "unknown pin '" + shown + "'");
    }
    return index;
}

} // namespace zr4::didod::request
