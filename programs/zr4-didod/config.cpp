/*
 * Reads the daemon's INI configuration into a Config. Sections() ties the [daemon], [pin NN] and
 * [modbus] headers to key tables whose lambdas check one value each, store it, and return either a
 * problem text or nullopt. After all keys are read, Parse_Config copies every key's line number
 * into the Config and runs Check_Together for rules that span keys, so later errors can still
 * point at a line through Line_Of. Check_Config reads from a dup of an already open descriptor
 * into a fresh Config, and replaces the caller's config only when parsing and the user and group
 * lookups all succeed.
 */
#include "config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string_view>
#include <sys/un.h>
#include <unistd.h>

#include "input_meter.h"
#include "key_table.h"

namespace zr4::didod {

using namespace protocol;
using ini::Number_Into;
using ini::Path_Into;
using ini::Quoted;

namespace {

std::optional<std::string> Account_Into(std::string& field, std::string_view value)
{
    // A name of 1 to 32 characters with no space, tab, colon or slash; "dido:io", for example, is
    // refused. nullopt means accepted.
    if (value.empty() || value.size() > 32 ||
        value.find_first_of(" \t:/") != std::string_view::npos) {
        return "not a user or group name: " + Quoted(value);
    }
    field = value;
    return std::nullopt;
}

// latch_edge: rising, falling or both.
ini::Problem Edge_Into(Edge_Kind& field, std::string_view value)
{
    // Parse_Edge decides; on failure the field is left as it was.
    const std::optional<Edge_Kind> edge = Parse_Edge(value);
    if (!edge) {
        return "an edge is rising, falling or both: " + Quoted(value);
    }
    field = *edge;
    return std::nullopt;
}

// [daemon]
constexpr ini::Key_Row<Config> DAEMON_KEYS[] = {
    {"socket",
     [](Config& c, std::string_view v) {
         // One byte of sun_path is kept for the terminating NUL, so a longer path could not be
         // bound as a Unix socket.
         return Path_Into(c.socket, v, sizeof(sockaddr_un::sun_path) - 1);
     }},
    {"group", [](Config& c, std::string_view v) { return Account_Into(c.group, v); }},
    {"user", [](Config& c, std::string_view v) { return Account_Into(c.user, v); }},
    {"runtime_dir",
     [](Config& c, std::string_view v) { return Path_Into(c.runtime_dir, v, 4000); }},
    {"poll_ms", [](Config& c, std::string_view v) { return Number_Into(c.poll_ms, v, 1, 1000); }},
    {"state_dir", [](Config& c, std::string_view v) { return Path_Into(c.state_dir, v, 4000); }},
    {"counter_save_s",
     [](Config& c, std::string_view v) {
         // Unlike poll_ms, which starts at 1, counter_save_s accepts 0.
         return Number_Into(c.counter_save_s, v, 0, MAX_COUNTER_SAVE_S);
     }},
};

// [pin NN]
constexpr ini::Key_Row<Pin_Config> PIN_KEYS[] = {
    {"name",
     [](Pin_Config& pin, std::string_view v) -> ini::Problem {
         if (!Valid_Pin_Name(v)) {
             return "a name is 1 to 32 of a-z 0-9 _ - and not a number: " + Quoted(v);
         }
         pin.name = v;
         return std::nullopt;
     }},
    {"device_class",
     [](Pin_Config& pin, std::string_view v) -> ini::Problem {
         // Either list is accepted here; whether the class fits the pin's direction is checked in
         // Check_Together, since direction may come later in the section or not at all.
         if (!Input_Device_Class(v) && !Output_Device_Class(v)) {
             return "not a Home Assistant binary_sensor or switch device class: " + Quoted(v);
         }
         pin.device_class = v;
         return std::nullopt;
     }},
    {"direction",
     [](Pin_Config& pin, std::string_view v) -> ini::Problem {
         if (v != "in" && v != "out") {
             return "direction is in or out: " + Quoted(v);
         }
         pin.direction = v == "in" ? ZR4DIDO_INPUT : ZR4DIDO_OUTPUT;
         return std::nullopt;
     }},
    {"initial",
     [](Pin_Config& pin, std::string_view v) { return Number_Into(pin.initial, v, 0, 1); }},
    {"debounce_ms",
     [](Pin_Config& pin, std::string_view v) { return Number_Into(pin.debounce_ms, v, 0, 60000); }},
    {"safe", [](Pin_Config& pin, std::string_view v) { return Safe_Into(pin.safe, v); }},
    {"gate_ms",
     [](Pin_Config& pin, std::string_view v) {
         // The bounds come from Input_Meter's own limits.
         return Number_Into(pin.gate_ms, v, Input_Meter::MIN_GATE_MS, Input_Meter::MAX_GATE_MS);
     }},
    {"latch_edge",
     [](Pin_Config& pin, std::string_view v) { return Edge_Into(pin.latch_edge, v); }},
    {"pulse_edge",
     [](Pin_Config& pin, std::string_view v) { return Edge_Into(pin.pulse_edge, v); }},
};

Pin_Config& Pin_Of(Config& c, int index)
{
    // The index comes from Index_Of_Text via the section spec; at() throws on an index outside
    // pins.
    return c.pins.at(static_cast<std::size_t>(index));
}

Modbus_Config& Modbus_Of(Config& c, int /*instance*/)
{
    // The instance is ignored: every [modbus] section writes to the one c.modbus.
    return c.modbus;
}

const std::vector<ini::Section<Config>>& Sections()
{
    // Built once, on the first call.
    static const std::vector<ini::Section<Config>> SECTIONS = {
        ini::Section_Of<Config>({"daemon"}, DAEMON_KEYS),
        // [pin 11], [pin 1], [pin 01]
        ini::Section_Of({"pin ", &Index_Of_Text, &Pin_Section}, PIN_KEYS, &Pin_Of),
        ini::Section_Of({"modbus"}, Modbus_Keys(), &Modbus_Of),
    };
    return SECTIONS;
}

// What no single key can say: rules between keys.
void Check_Together(ini::Read_Log& log, Config& c)
{
    std::map<std::string, int> owners;
    for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
        const Pin_Config& pin = c.pins.at(static_cast<std::size_t>(i));
        const std::string section = Pin_Section(i);
        if (!pin.name.empty()) {
            // The first pin with a name keeps it; a later duplicate fails on its own name line,
            // naming the earlier pin as the owner.
            const auto [owner, fresh] = owners.emplace(pin.name, i);
            if (!fresh) {
                log.Fail(c.Line_Of(section, "name"), "name '" + pin.name + "' is already pin " +
                                                         Text_Of_Index(owner->second) + "'s");
            }
        }
        // These checks treat a negative initial as unset, so an initial given to an input, or with
        // no direction at all, fails.
        if (pin.initial >= 0 && pin.direction != ZR4DIDO_OUTPUT) {
            log.Fail(c.Line_Of(section, "initial"), "initial is for pins with direction = out");
        }
        // Checked only when both class and direction are given; the message names the kind of pin
        // the class belongs to.
        if (!pin.device_class.empty() && pin.direction >= 0 &&
            !(pin.direction == ZR4DIDO_INPUT ? Input_Device_Class
                                             : Output_Device_Class)(pin.device_class)) {
            log.Fail(c.Line_Of(section, "device_class"),
                     "device_class " + pin.device_class + " is for " +
                         (pin.direction == ZR4DIDO_INPUT ? "outputs" : "inputs"));
        }
        if (pin.direction == ZR4DIDO_OUTPUT && pin.initial < 0) {
            log.Fail(c.Line_Of(section, "direction"),
                     "an output needs initial = 0 or 1 (its level after boot)");
        }
    }
    // The section switches the face on even without a key, so that a
    // [modbus] left without listen is an error and not silence.
    const auto modbus =
        std::find_if(log.headers.begin(), log.headers.end(),
                     [](const ini::Header& h) { return h.text.starts_with("[modbus]"); });
    const int modbus_line = modbus == log.headers.end() ? 0 : modbus->line;
    if (modbus_line > 0) {
        c.modbus.enabled = true;
    }
    std::string error;
    // Runs whether or not the section was present, so its errors are reported at the header's line
    // or at 0.
    if (!Finish_Modbus_Config(c.modbus, error)) {
        log.Fail(modbus_line, error);
    }
}

} // namespace

std::string Pin_Section(int index)
{
    return "pin " + Text_Of_Index(index);
}

namespace {

// One text field of every pin's section, in board order.
Pin_Names Per_Pin(const Config& config, std::string Pin_Config::*field)
{
    Pin_Names texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        texts.at(i) = config.pins.at(i).*field;
    }
    return texts;
}

} // namespace

Pin_Names Config::Names() const
{
    return Per_Pin(*this, &Pin_Config::name);
}

Pin_Names Config::Device_Classes() const
{
    return Per_Pin(*this, &Pin_Config::device_class);
}

Safe_Levels Config::Safe() const
{
    Safe_Levels safe{};
    for (std::size_t i = 0; i < safe.size(); ++i) {
        safe.at(i) = pins.at(i).safe;
    }
    return safe;
}

int Config::Line_Of(const std::string& section, const char* key) const
{
    // Lines are keyed as "section/key", e.g. "daemon/user".
    const auto found = lines.find(section + "/" + key);
    return found == lines.end() ? 0 : found->second;
}

std::optional<Config_Error> Parse_Config(std::FILE* in, Config& config)
{
    return ini::Parse_File<Config>(in, {}, Sections(), config, [](ini::Read_Log& log, Config& c) {
        // Copied before Check_Together runs, so that its Line_Of calls can find the keys.
        c.lines = log.lines;
        Check_Together(log, c);
    });
}

bool Load_Config(const std::string& path, Config& config, std::string& message)
{
    return ini::Load_File(path, message,
                          [&config](std::FILE* in) { return Parse_Config(in, config); });
}

std::optional<Config_Error> Check_Accounts(const Config& config)
{
    // Looked up in the system's account database; the error points at the line of the key that
    // named the account.
    if (getpwnam(config.user.c_str()) == nullptr) {
        return Config_Error{config.Line_Of("daemon", "user"), "no user " + config.user};
    }
    if (getgrnam(config.group.c_str()) == nullptr) {
        return Config_Error{config.Line_Of("daemon", "group"), "no group " + config.group};
    }
    return std::nullopt;
}

bool Check_Config(int fd, const std::string& path, Config& config, std::string& message)
{
    // A descriptor of its own, so that closing the stream leaves `fd` open.
    const int copy = dup(fd);
    const ini::File in(copy < 0 ? nullptr : fdopen(copy, "r"), &std::fclose);
    if (!in || lseek(fd, 0, SEEK_SET) != 0) {
        message = path + ": " + std::strerror(errno);
        // When fdopen failed, the copy is not owned by the stream and is closed here; otherwise
        // fclose closes it with the stream.
        if (copy >= 0 && !in) {
            close(copy);
        }
        return false;
    }
    // Parsed into a fresh Config, so a failure leaves the caller's config untouched.
    Config fresh;
    std::optional<Config_Error> error = Parse_Config(in.get(), fresh);
    if (!error) {
        error = Check_Accounts(fresh);
    }
    if (error) {
        message = Format_Error(path, *error);
        return false;
    }
    config = std::move(fresh);
    return true;
}

} // namespace zr4::didod
