/*
 * Turns zr4-didoctl's command line into an Invocation holding the JSON request for the daemon, and
 * turns the daemon's replies and events into output lines. Parse_Command_Line splits the arguments
 * into a command, options and operands and checks each option against OPTIONS. Build then makes
 * the request for the command and applies the command's options to it. Any helper can reject an
 * argument by throwing Bad_Arguments through Fail; only Parse_Command_Line catches it and turns it
 * into `error`. The output functions read fields through Member, which yields null for a missing
 * field or a non-object, so a reply lacking fields prints "?" or "-" instead of failing.
 */
#include "ctl.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "pins.h"
#include "requests.h"

namespace zr4::didoctl {

namespace {

namespace request = protocol::request;

// Thrown by Fail from any depth of the parsing helpers and caught only in Parse_Command_Line,
// which copies the message into `error`.
struct Bad_Arguments {
    std::string message;
};

// Never returns, so callers can use a checked value right after the check without an else branch.
[[noreturn]] void Fail(std::string message)
{
    throw Bad_Arguments{std::move(message)};
}

// A pin as the daemon takes it: its number, or a name it will look up.
request::Pin Pin_Argument(const std::string& text)
{
    // A pin given as one of its texts (01-04, 11-14) is sent as its number. Any other text passes
    // only a form check here; whether the name is configured is left to the daemon.
    const int index = protocol::Index_Of_Text(text);
    if (index >= 0) {
        return protocol::Number_Of_Index(index);
    }
    if (!protocol::Valid_Pin_Name(text)) {
        Fail("unknown pin '" + text + "' (01-04, 11-14 or a configured name)");
    }
    return text;
}

long Positive(const std::string& option, const std::string& value)
{
    // The range is 1 to INT32_MAX, so zero, negative or oversized values for -n, --idle-timeout
    // and --timeout are all refused with the option named.
    const std::optional<long> number = protocol::Parse_Number(value, 1, INT32_MAX);
    if (!number) {
        Fail(option + " takes a whole number from 1 to " + std::to_string(INT32_MAX) + ": '" +
             value + "'");
    }
    return *number;
}

// set and mode: PIN=VALUE operands, each turned into an entry of the
// request by `entry_of`, which says false when VALUE is bad.
template <typename Entry, typename Entry_Of>
std::vector<Entry> Assignments(const char* command, const std::vector<std::string>& operands,
                               const char* form, const char* values, Entry_Of entry_of)
{
    // An empty operand list fails, so set and mode always send at least one entry.
    if (operands.empty()) {
        Fail(std::string(command) + " needs " + form);
    }
    std::vector<Entry> entries;
    for (const std::string& operand : operands) {
        // The split is at the first '=', so in "01=1=1" the value is "1=1", which entry_of then
        // rejects.
        const std::size_t equals = operand.find('=');
        if (equals == std::string::npos) {
            Fail("expected " + std::string(form) + ": '" + operand + "'");
        }
        // Entry is value-initialized, so any field that entry_of leaves unset keeps its default.
        Entry entry{};
        entry.pin = Pin_Argument(operand.substr(0, equals));
        // entry_of gets the entry with its pin already filled in, and only has to set the value
        // fields.
        if (!entry_of(operand.substr(equals + 1), entry)) {
            Fail(std::string(values) + ": '" + operand + "'");
        }
        entries.push_back(entry);
    }
    return entries;
}

std::vector<request::Level_Entry> Level_Entries(const char* command,
                                                const std::vector<std::string>& operands)
{
    return Assignments<request::Level_Entry>(
        command, operands, "PIN=LEVEL", "a level is 0 or 1",
        [](const std::string& level, request::Level_Entry& entry) {
            // The level is written before the value is checked; this does no harm, because a false
            // return makes Assignments fail.
            entry.level = level == "1" ? 1 : 0;
            return level == "0" || level == "1";
        });
}

Json Mode_Request(const std::vector<std::string>& operands)
{
    return request::Mode(Assignments<request::Mode_Entry>(
        protocol::command::MODE, operands, "PIN=in|out|out:LEVEL",
        "a mode is in, out, out:0 or out:1",
        [](const std::string& mode, request::Mode_Entry& entry) {
            // "out:0" and "out:1" set direction out and the level. "out" sets only the direction,
            // leaving the level at its default. "in" gives in. Any other text gives in too but
            // returns false, so it is refused.
            const bool level = mode == "out:0" || mode == "out:1";
            entry.direction = level || mode == "out" ? "out" : "in";
            if (level) {
                entry.level = mode == "out:1" ? 1 : 0;
            }
            return level || mode == "in" || mode == "out";
        }));
}

std::vector<request::Pin> Pin_List(const std::vector<std::string>& operands)
{
    std::vector<request::Pin> pins;
    // Each operand goes through Pin_Argument, so one unknown pin fails the whole list. With no
    // operands the list is empty, which get and mon both accept.
    std::transform(operands.begin(), operands.end(), std::back_inserter(pins), Pin_Argument);
    return pins;
}

Json Wait_Request(const std::vector<std::string>& operands)
{
    // Exactly two operands are needed: the pin, then the condition.
    if (operands.size() != 2) {
        Fail("wait needs PIN and rising, falling, high or low");
    }
    // The condition is only validated here; its text is sent to the daemon as typed.
    if (!protocol::Parse_Condition(operands[1])) {
        Fail("wait for rising, falling, high or low, not '" + operands[1] + "'");
    }
    return request::Wait(Pin_Argument(operands[0]), operands[1]);
}

// pulse PIN=LEVEL MS: the pin and level as set takes them. The duration's
// bounds are the daemon's; they are checked here too to name the operand.
Json Pulse_Request(const std::vector<std::string>& operands)
{
    if (operands.size() != 2) {
        Fail("pulse needs PIN=LEVEL and MS");
    }
    // The first operand goes through the same parsing as set, with the same messages. front()
    // always exists, because Assignments returns one entry for its one operand or throws.
    const request::Level_Entry entry =
        Level_Entries(protocol::command::PULSE, {operands[0]}).front();
    // For example, "pulse 01=1 0" fails here and names the "0" operand, so the daemon never sees
    // it.
    const std::optional<long> ms = protocol::Parse_Number(operands[1], 1, protocol::MAX_PULSE_MS);
    if (!ms) {
        Fail("a pulse lasts 1 to " + std::to_string(protocol::MAX_PULSE_MS) + " ms: '" +
             operands[1] + "'");
    }
    return request::Pulse(entry.pin, entry.level, *ms);
}

// pulses PIN: the pin's count, as get has it; pulses PIN=N: a preset.
Json Pulses_Request(const std::vector<std::string>& operands)
{
    if (operands.size() != 1) {
        Fail("pulses needs PIN or PIN=COUNT");
    }
    const std::string& operand = operands[0];
    const std::size_t equals = operand.find('=');
    // With no '=' this is a plain get of that one pin.
    if (equals == std::string::npos) {
        return request::Get({Pin_Argument(operand)});
    }
    const request::Pin pin = Pin_Argument(operand.substr(0, equals));
    // A preset count runs from 0 to UINT32_MAX, so 0 resets the counter.
    const std::optional<long> count =
        protocol::Parse_Number(operand.substr(equals + 1), 0, UINT32_MAX);
    if (!count) {
        Fail("a count is a whole number from 0 to 4294967295: '" + operand + "'");
    }
    return request::Preset(pin, *count);
}

// Options and the commands that take them.
struct Option_Rule {
    const char* name;
    const char* command; // nullptr: any command
    bool takes_value;
};

// Options with a null command are allowed with any command. The others must match inv.command,
// which Parse_Command_Line checks before Build runs. takes_value decides whether the next
// argument, or the text after '=', is read as the option's value.
constexpr Option_Rule OPTIONS[] = {
    {"--socket", nullptr, true}, {"--json", nullptr, false},      {"--help", nullptr, false},
    {"-h", nullptr, false},      {"--version", nullptr, false},   {"--edge", "mon", true},
    {"-n", "mon", true},         {"--idle-timeout", "mon", true}, {"--timeout", "wait", true},
    {"-v", "get", false},        {"--verbose", "get", false},
};

void Build(Invocation& inv, const std::vector<std::pair<std::string, std::string>>& options,
           const std::vector<std::string>& operands)
{
    // The request is built first because --edge and --timeout are written into it afterwards. A
    // command not matched here ends in "unknown command".
    if (inv.command == protocol::command::GET) {
        inv.request = request::Get(Pin_List(operands));
    } else if (inv.command == protocol::command::SET) {
        inv.request = request::Set(Level_Entries(protocol::command::SET, operands));
    } else if (inv.command == protocol::command::MODE) {
        inv.request = Mode_Request(operands);
    } else if (inv.command == protocol::command::PULSE) {
        inv.request = Pulse_Request(operands);
    } else if (inv.command == protocol::command::MON) {
        inv.request = request::Mon(Pin_List(operands));
    } else if (inv.command == PULSES_COMMAND) {
        inv.request = Pulses_Request(operands);
    } else if (inv.command == protocol::command::WAIT) {
        inv.request = Wait_Request(operands);
    } else if (inv.command == protocol::command::UNLATCH) {
        if (operands.size() != 1) {
            Fail("unlatch needs one PIN");
        }
        inv.request = request::Unlatch(Pin_Argument(operands[0]));
    } else if (inv.command == protocol::command::STATUS) {
        if (!operands.empty()) {
            Fail("status takes no operands");
        }
        inv.request = request::Status();
    } else {
        Fail("unknown command '" + inv.command + "'");
    }
    // --socket, --json, --help and --version were already handled by Parse_Command_Line and fall
    // through this loop untouched. Each remaining option was already checked to belong to this
    // command.
    for (const auto& [name, value] : options) {
        if (name == "--edge") {
            if (!protocol::Parse_Edge(value)) {
                Fail("--edge takes rising, falling or both: '" + value + "'");
            }
            // The edge text is validated and then stored in the request as typed.
            inv.request[protocol::key::EDGE] = value;
        } else if (name == "-n") {
            inv.count = Positive(name, value);
        } else if (name == "--idle-timeout") {
            inv.idle_timeout_ms = Positive(name, value);
        } else if (name == "--timeout") {
            inv.request[protocol::key::TIMEOUT_MS] = Positive(name, value);
        } else if (name == "-v" || name == "--verbose") {
            inv.verbose = true;
        }
    }
}

} // namespace

Invocation Parse_Command_Line(const std::vector<std::string>& arguments, std::string& error)
{
    Invocation inv;
    try {
        std::vector<std::pair<std::string, std::string>> options;
        std::vector<std::string> operands;
        // After "--" every argument is treated as an operand, even one starting with '-'.
        bool only_operands = false;
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            const std::string& arg = arguments[i];
            // A lone "-" and any argument not starting with '-' count as operands. The first of
            // them becomes the command, so options may come before or after it.
            if (only_operands || arg.size() < 2 || arg[0] != '-') {
                if (inv.command.empty()) {
                    inv.command = arg;
                } else {
                    operands.push_back(arg);
                }
                continue;
            }
            if (arg == "--") {
                only_operands = true;
                continue;
            }
            // In "--socket=/run/x" the name is "--socket"; without '=' the whole argument is the
            // name.
            const std::size_t equals = arg.find('=');
            const std::string name = arg.substr(0, equals);
            const Option_Rule* rule =
                std::find_if(std::begin(OPTIONS), std::end(OPTIONS),
                             [&](const Option_Rule& candidate) { return name == candidate.name; });
            if (rule == std::end(OPTIONS)) {
                Fail("unknown option '" + name + "'");
            }
            std::string value;
            if (rule->takes_value) {
                if (equals != std::string::npos) {
                    value = arg.substr(equals + 1);
                } else if (i + 1 < arguments.size()) {
                    // The next argument is taken as the value even if it starts with '-'.
                    value = arguments[++i];
                } else {
                    Fail(name + " needs a value");
                }
            } else if (equals != std::string::npos) {
                Fail(name + " takes no value");
            }
            options.emplace_back(name, value);
        }
        // Help and version are looked for only after every option has parsed, so an unknown option
        // still fails first. They come before the command check, so "--help" alone works.
        for (const auto& [name, value] : options) {
            if (name == "--help" || name == "-h") {
                inv.action = Invocation::Action::help;
                return inv;
            }
            if (name == "--version") {
                inv.action = Invocation::Action::version;
                return inv;
            }
        }
        if (inv.command.empty()) {
            Fail("no command (get, set, mode, pulse, pulses, mon, wait, status or unlatch)");
        }
        // For example, "get --edge both" fails with "--edge is an option of mon".
        for (const auto& [name, value] : options) {
            if (name == "--socket") {
                inv.socket = value;
            } else if (name == "--json") {
                inv.json = true;
            } else {
                for (const Option_Rule& rule : OPTIONS) {
                    if (name == rule.name && rule.command != nullptr &&
                        inv.command != rule.command) {
                        Fail(name + " is an option of " + rule.command);
                    }
                }
            }
        }
        // This catches an empty value such as "--socket=".
        if (inv.socket.empty()) {
            Fail("--socket needs a path");
        }
        Build(inv, options, operands);
    } catch (const Bad_Arguments& bad) {
        error = bad.message;
    }
    return inv;
}

std::string Usage()
{
    return "Usage: zr4-didoctl [--socket PATH] [--json] COMMAND ...\n"
           "\n"
           "  get [-v] [PIN...]                  direction and level (all eight pins if none);\n"
           "                                     -v: the pulse count, and an input's frequency,\n"
           "                                     high and low times and latch\n"
           "  set PIN=LEVEL...                   drive outputs, all at once\n"
           "  mode PIN=in|out|out:LEVEL...       change directions\n"
           "  pulse PIN=LEVEL MS                 drive an output, back after MS ms\n"
           "  pulses PIN[=COUNT]                 the pin's pulse count; =COUNT presets it\n"
           "  mon [PIN...] [--edge rising|falling|both] [-n COUNT] [--idle-timeout MS]\n"
           "                                     one line per debounced edge\n"
           "  wait PIN rising|falling|high|low [--timeout MS]\n"
           "                                     return when it happens\n"
           "  status                             daemon version, uptime, clients, edge and pulse\n"
           "                                     counts, counters\n"
           "  unlatch PIN                        clear an input's latch\n"
           "\n"
           "PIN is 01-04, 11-14 or a name from the daemon's configuration; LEVEL is 0 or 1.\n"
           "--socket PATH   the daemon's socket (default " +
           std::string(protocol::DEFAULT_SOCKET) +
           ")\n"
           "--json          one JSON object per output line\n"
           "-h, --help      this text;  --version  the version\n"
           "\n"
           "Exit status: 0 done, 1 bad arguments, unknown pin or refused request,\n"
           "2 timeout, 3 no daemon or no permission on the socket.\n";
}

namespace {

std::string Text(const Json& value)
{
    // Any non-string, a missing field included, prints as "-".
    return value.is_string() ? value.get<std::string>() : "-";
}

std::string Number_Text(const Json& value)
{
    // Numbers print as their JSON text; anything else prints as "?".
    return value.is_number() ? protocol::To_Line(value) : "?";
}

std::string Pin_Text(const Json& value)
{
    // Only an integer is formatted as a pin's text; a fraction or a missing field gives "?".
    if (!value.is_number_integer()) {
        return "?";
    }
    return common::Text_Of_Number(value.get<int>());
}

const Json& Member(const Json& object, const char* name)
{
    // MISSING is a static null, so the returned reference stays valid after the call.
    static const Json MISSING;
    if (!object.is_object()) {
        return MISSING;
    }
    const auto found = object.find(name);
    return found == object.end() ? MISSING : *found;
}

// The counters of `status`, those the reply has.
void Counter_Lines(const Json& reply, std::vector<std::string>& lines)
{
    const auto number = [&reply](const char* name) { return Number_Text(Member(reply, name)); };
    // Each group of counters is printed only when its leading key is present; any companion field
    // that is missing shows as "?".
    if (reply.contains(protocol::key::POLLS)) {
        lines.push_back("polls: " + number(protocol::key::POLLS) + " (" +
                        number(protocol::key::POLLS_FAILED) + " failed), last " +
                        number(protocol::key::POLL_LAST_US) + " us, total " +
                        number(protocol::key::POLL_TOTAL_US) + " us");
    }
    if (reply.contains(protocol::key::LATE_POLLS)) {
        lines.push_back("late polls: " + number(protocol::key::LATE_POLLS));
    }
    if (reply.contains(protocol::key::LEASES)) {
        lines.push_back("leases: " + number(protocol::key::LEASES) + " (" +
                        number(protocol::key::LEASE_TRIPS) + " trips)");
    }
    if (reply.contains(protocol::key::PULSES_PENDING)) {
        lines.push_back("pulses pending: " + number(protocol::key::PULSES_PENDING));
    }
    const Json& modbus = Member(reply, protocol::key::MODBUS);
    if (modbus.is_object()) {
        // Anything other than an enabled field that is exactly true prints "modbus: off". The
        // return ends the function, since modbus is the last group.
        if (Member(modbus, protocol::key::ENABLED) != true) {
            lines.emplace_back("modbus: off");
            return;
        }
        std::string exceptions;
        // Gives one " CODE:N" per code in MODBUS_EXCEPTION_CODES, with "?" for a code the reply
        // lacks.
        for (const char* code : protocol::MODBUS_EXCEPTION_CODES) {
            exceptions.append(" ").append(code).append(":").append(
                Number_Text(Member(Member(modbus, protocol::key::EXCEPTIONS), code)));
        }
        lines.push_back("modbus: " + Number_Text(Member(modbus, protocol::key::CLIENTS)) +
                        " clients, " + Number_Text(Member(modbus, protocol::key::REQUESTS)) +
                        " requests, exceptions" + exceptions + ", watchdog trips " +
                        Number_Text(Member(modbus, protocol::key::WATCHDOG_TRIPS)));
    }
}

// In JSON output, these fields are copied only with verbose and only when the pin has them.
constexpr const char* MEASURE_KEYS[] = {protocol::key::PULSES, protocol::key::FREQUENCY_HZ,
                                        protocol::key::HIGH_MS, protocol::key::LOW_MS,
                                        protocol::key::LATCHED};

// " frequency_hz=10.00 high_ms=25 low_ms=75 latched=1" for a pin the
// daemon measures (an input), "" for one it does not.
std::string Measure_Text(const Json& pin)
{
    const Json& hz = Member(pin, protocol::key::FREQUENCY_HZ);
    // A pin with no frequency field, or with a null one, counts as not measured. A field holding a
    // non-number still prints, as "?".
    if (hz.is_null()) {
        return "";
    }
    char frequency[32] = "?";
    if (hz.is_number()) {
        std::snprintf(frequency, sizeof frequency, "%.2f", hz.get<double>());
    }
    const Json& latched = Member(pin, protocol::key::LATCHED);
    return std::string(" ") + protocol::key::FREQUENCY_HZ + "=" + frequency + " " +
           protocol::key::HIGH_MS + "=" + Number_Text(Member(pin, protocol::key::HIGH_MS)) + " " +
           protocol::key::LOW_MS + "=" + Number_Text(Member(pin, protocol::key::LOW_MS)) + " " +
           protocol::key::LATCHED + "=" +
           (latched.is_boolean() ? (latched == true ? "1" : "0") : "?");
}

// " pulses=N" for a pin the daemon counts, "" from one that does not.
std::string Pulses_Text(const Json& pin)
{
    const Json& pulses = Member(pin, protocol::key::PULSES);
    return pulses.is_null() ? ""
                            : std::string(" ") + protocol::key::PULSES + "=" + Number_Text(pulses);
}

} // namespace

std::string Pin_Line(const Json& pin, bool json, bool verbose)
{
    // The four base fields always appear, as null when the pin lacks them, so each line has the
    // same keys.
    if (json) {
        Json line = Json::object();
        for (const char* name : {protocol::key::PIN, protocol::key::NAME, protocol::key::DIRECTION,
                                 protocol::key::LEVEL}) {
            line[name] = Member(pin, name);
        }
        for (const char* name : MEASURE_KEYS) {
            if (verbose && pin.is_object() && pin.contains(name)) {
                line[name] = Member(pin, name);
            }
        }
        return protocol::To_Line(line);
    }
    // For example, pin 1 named "door" as an input at level 0 prints "01 door in 0", if
    // Text_Of_Number gives "01".
    return Pin_Text(Member(pin, protocol::key::PIN)) + " " +
           Text(Member(pin, protocol::key::NAME)) + " " +
           Text(Member(pin, protocol::key::DIRECTION)) + " " +
           Number_Text(Member(pin, protocol::key::LEVEL)) +
           (verbose ? Pulses_Text(pin) + Measure_Text(pin) : "");
}

std::string Pulses_Line(const Json& pin, bool json)
{
    if (json) {
        Json line = Json::object();
        for (const char* name : {protocol::key::PIN, protocol::key::NAME, protocol::key::PULSES}) {
            line[name] = Member(pin, name);
        }
        return protocol::To_Line(line);
    }
    return Pin_Text(Member(pin, protocol::key::PIN)) + " " +
           Text(Member(pin, protocol::key::NAME)) + " " +
           Number_Text(Member(pin, protocol::key::PULSES));
}

std::string Event_Line(const Json& event, bool json)
{
    const Json& sec = Member(event, protocol::key::SEC);
    const Json& nsec = Member(event, protocol::key::NSEC);
    // Without integer sec and nsec the time is "?" in text output and null in JSON.
    std::string time = json ? "null" : "?";
    if (sec.is_number_integer() && nsec.is_number_integer()) {
        time = protocol::Format_Time(sec.get<std::int64_t>(), nsec.get<long>());
    }
    if (json) {
        // The time as an exact decimal number: a double would lose the
        // nanoseconds, so it is written as text ahead of the rest.
        Json rest = Json::object();
        for (const char* name : {protocol::key::PIN, protocol::key::NAME, protocol::key::EDGE,
                                 protocol::key::LEVEL, protocol::key::COUNT}) {
            rest[name] = Member(event, name);
        }
        // To_Line(rest) starts with '{'. Dropping it splices the time in as the first member,
        // written verbatim. rest always has all five members (null when absent), so the comma is
        // never followed by '}'.
        return "{\"time\":" + time + "," + protocol::To_Line(rest).substr(1);
    }
    return time + " " + Pin_Text(Member(event, protocol::key::PIN)) + " " +
           Text(Member(event, protocol::key::NAME)) + " " +
           Text(Member(event, protocol::key::EDGE));
}

std::string Wait_Line(const Json& reply, bool json)
{
    // With --json every reply goes through Event_Line, so a level that already held gives null
    // edge and time fields.
    if (json || Member(reply, protocol::key::EDGE).is_string()) {
        return Event_Line(reply, json);
    }
    // A level that held already: no edge, so no time.
    const Json& level = Member(reply, protocol::key::LEVEL);
    std::string reached = "?";
    if (level.is_number_integer()) {
        // Any non-zero level reads as high.
        reached = level.get<int>() != 0 ? "high" : "low";
    }
    return "- " + Pin_Text(Member(reply, protocol::key::PIN)) + " " +
           Text(Member(reply, protocol::key::NAME)) + " " + reached;
}

std::vector<std::string> Status_Lines(const Json& reply, bool json)
{
    if (json) {
        // ok and id are dropped from a copy; every other field is printed as the daemon sent it.
        Json status = reply;
        status.erase(protocol::key::OK);
        status.erase(protocol::key::ID);
        return {protocol::To_Line(status)};
    }
    const Json& uptime = Member(reply, protocol::key::UPTIME_MS);
    char up[32] = "?";
    if (uptime.is_number_integer()) {
        // The uptime is split into seconds and milliseconds: 12345 ms prints as "12.345".
        const auto ms = uptime.get<std::int64_t>();
        std::snprintf(up, sizeof up, "%lld.%03lld", static_cast<long long>(ms / 1000),
                      static_cast<long long>(ms % 1000));
    }
    std::vector<std::string> lines = {
        "version: " + Text(Member(reply, protocol::key::VERSION)),
        "pid: " + Number_Text(Member(reply, protocol::key::PID)),
        "uptime: " + std::string(up) + " s",
        "poll period: " + Number_Text(Member(reply, protocol::key::POLL_MS)) + " ms",
        "clients: " + Number_Text(Member(reply, protocol::key::CLIENTS)) + " of " +
            Number_Text(Member(reply, protocol::key::MAX_CLIENTS)),
        "pin name direction level edges pulses",
    };
    const Json& pins = Member(reply, protocol::key::PINS);
    if (pins.is_array()) {
        // Each pin row is Pin_Line's non-verbose text followed by its edges and pulses, then the
        // measure fields for an input.
        std::transform(pins.begin(), pins.end(), std::back_inserter(lines), [](const Json& pin) {
            return Pin_Line(pin, false) + " " + Number_Text(Member(pin, protocol::key::EDGES)) +
                   " " + Number_Text(Member(pin, protocol::key::PULSES)) + Measure_Text(pin);
        });
    }
    Counter_Lines(reply, lines);
    return lines;
}

int Status_Of_Error(const Json& reply)
{
    const Json& code = Member(reply, protocol::key::CODE);
    // Only a string code equal to TIMEOUT gives EXIT_TIMEOUT; any other code, or none at all,
    // gives EXIT_REFUSED.
    return code.is_string() && code.get<std::string>() == protocol::error_code::TIMEOUT
               ? EXIT_TIMEOUT
               : EXIT_REFUSED;
}

} // namespace zr4::didoctl
