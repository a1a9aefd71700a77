/*
 * Builds the JSON requests the clients send. Each builder puts the command under key::CMD with the
 * fields that command takes. Every pin goes through Pin_Value, so a board number travels as a JSON
 * number and typed text as a JSON string. Get and Mon share Pin_List, and With_Id adds an id to
 * any finished request.
 */
#include "requests.h"

#include <algorithm>
#include <iterator>

namespace zr4::protocol::request {

namespace {

Json Pin_Value(const Pin& pin)
{
    // std::visit writes whichever alternative the pin holds: Pin{12} becomes the number 12, while
    // Pin{std::string("12")} becomes the string "12", which the daemon resolves.
    return std::visit([](const auto& value) { return Json(value); }, pin);
}

Json Pin_List(const char* command, const std::vector<Pin>& pins)
{
    Json request = {{key::CMD, command}};
    // An empty list leaves the pins key out rather than sending an empty array; the header gives
    // that as all pins.
    if (!pins.empty()) {
        Json list = Json::array();
        std::transform(pins.begin(), pins.end(), std::back_inserter(list), Pin_Value);
        request[key::PINS] = list;
    }
    return request;
}

} // namespace

Json Get(const std::vector<Pin>& pins)
{
    return Pin_List(command::GET, pins);
}
Json Mon(const std::vector<Pin>& pins)
{
    return Pin_List(command::MON, pins);
}
Json Status()
{
    return {{key::CMD, command::STATUS}};
}

Json Set(const std::vector<Level_Entry>& entries)
{
    // Unlike Get and Mon, Set always sends the pins key, as an empty array when there are no
    // entries.
    Json pins = Json::array();
    std::transform(entries.begin(), entries.end(), std::back_inserter(pins),
                   [](const Level_Entry& entry) {
                       return Json{{key::PIN, Pin_Value(entry.pin)}, {key::LEVEL, entry.level}};
                   });
    return {{key::CMD, command::SET}, {key::PINS, pins}};
}

Json Set(const Pin& pin, int level)
{
    // One entry: Set(12, 1) gives the set command with a pins array holding the single pair of pin
    // 12 and level 1.
    return Set(std::vector<Level_Entry>{{pin, level}});
}

Json Mode(const std::vector<Mode_Entry>& entries)
{
    Json pins = Json::array();
    for (const Mode_Entry& entry : entries) {
        Json item = {{key::PIN, Pin_Value(entry.pin)}, {key::DIRECTION, entry.direction}};
        // The level goes in only when the entry has one. The direction text is sent as given,
        // unchecked.
        if (entry.level) {
            item[key::LEVEL] = *entry.level;
        }
        pins.push_back(item);
    }
    return {{key::CMD, command::MODE}, {key::PINS, pins}};
}

Json Pulse(const Pin& pin, int level, std::int64_t ms)
{
    return {
        {key::CMD, command::PULSE}, {key::PIN, Pin_Value(pin)}, {key::LEVEL, level}, {key::MS, ms}};
}

Json Wait(const Pin& pin, std::string_view until)
{
    return {{key::CMD, command::WAIT}, {key::PIN, Pin_Value(pin)}, {key::UNTIL, until}};
}

Json Preset(const Pin& pin, std::int64_t pulses)
{
    return {{key::CMD, command::PRESET}, {key::PIN, Pin_Value(pin)}, {key::PULSES, pulses}};
}

Json Lease(std::int64_t ms)
{
    return {{key::CMD, command::LEASE}, {key::MS, ms}};
}

Json Unlatch(const Pin& pin)
{
    return {{key::CMD, command::UNLATCH}, {key::PIN, Pin_Value(pin)}};
}

// The request is taken by value, so the caller's object is not changed. An id already present is
// overwritten.
Json With_Id(Json request, long id)
{
    request[key::ID] = id;
    return request;
}

} // namespace zr4::protocol::request
