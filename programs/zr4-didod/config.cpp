#include "config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <set>
#include <string_view>
#include <sys/un.h>
#include <unistd.h>

#include <ini.h>

namespace zr4::didod {

using namespace protocol;
using ini::Number_Into;
using ini::Path_Into;
using ini::Quoted;

namespace {

// A key's handler: stores `value` for the pin with index `pin` (-1 outside
// pin sections) or says what is wrong with it.
using Key_Handler = std::optional<std::string> (*)(Config& config, int pin, std::string_view value);

struct Key_Rule {
    const char* key;
    Key_Handler apply;
};

std::optional<std::string> Account_Into(std::string& field, std::string_view value)
{
    if (value.empty() || value.size() > 32 ||
        value.find_first_of(" \t:/") != std::string_view::npos) {
        return "not a user or group name: " + Quoted(value);
    }
    field = value;
    return std::nullopt;
}

// [daemon]
constexpr Key_Rule DAEMON_KEYS[] = {
    {"socket",
     [](Config& c, int, std::string_view v) {
         return Path_Into(c.socket, v, sizeof(sockaddr_un::sun_path) - 1);
     }},
    {"group", [](Config& c, int, std::string_view v) { return Account_Into(c.group, v); }},
    {"user", [](Config& c, int, std::string_view v) { return Account_Into(c.user, v); }},
    {"runtime_dir",
     [](Config& c, int, std::string_view v) { return Path_Into(c.runtime_dir, v, 4000); }},
    {"poll_ms",
     [](Config& c, int, std::string_view v) { return Number_Into(c.poll_ms, v, 1, 1000); }},
};

Pin_Config& Pin_Of(Config& c, int pin)
{
    return c.pins.at(static_cast<std::size_t>(pin));
}

// [pin NN]
constexpr Key_Rule PIN_KEYS[] = {
    {"name",
     [](Config& c, int pin, std::string_view v) -> std::optional<std::string> {
         if (!Valid_Pin_Name(v)) {
             return "a name is 1 to 32 of a-z 0-9 _ - and not a number: " + Quoted(v);
         }
         Pin_Of(c, pin).name = v;
         return std::nullopt;
     }},
    {"device_class",
     [](Config& c, int pin, std::string_view v) -> std::optional<std::string> {
         if (!Input_Device_Class(v) && !Output_Device_Class(v)) {
             return "not a Home Assistant binary_sensor or switch device class: " + Quoted(v);
         }
         Pin_Of(c, pin).device_class = v;
         return std::nullopt;
     }},
    {"direction",
     [](Config& c, int pin, std::string_view v) -> std::optional<std::string> {
         if (v != "in" && v != "out") {
             return "direction is in or out: " + Quoted(v);
         }
         Pin_Of(c, pin).direction = v == "in" ? ZR4DIDO_INPUT : ZR4DIDO_OUTPUT;
         return std::nullopt;
     }},
    {"initial", [](Config& c, int pin,
                   std::string_view v) { return Number_Into(Pin_Of(c, pin).initial, v, 0, 1); }},
    {"debounce_ms",
     [](Config& c, int pin, std::string_view v) {
         return Number_Into(Pin_Of(c, pin).debounce_ms, v, 0, 60000);
     }},
    {"safe",
     [](Config& c, int pin, std::string_view v) -> std::optional<std::string> {
         const std::optional<Safe_Level> level = Parse_Safe_Level(v);
         if (!level) {
             return "not 0, 1 or hold: " + Quoted(v);
         }
         Pin_Of(c, pin).safe = *level;
         return std::nullopt;
     }},
};

// [modbus]: the face parses its own keys (modbus_config.h).
std::optional<std::string> Modbus_Into(Config& c, const char* key, std::string_view v)
{
    std::string error;
    if (!Set_Modbus_Key(c.modbus, key, std::string(v).c_str(), error)) {
        return error;
    }
    return std::nullopt;
}

constexpr Key_Rule MODBUS_KEYS[] = {
    {"listen", [](Config& c, int, std::string_view v) { return Modbus_Into(c, "listen", v); }},
    {"allow", [](Config& c, int, std::string_view v) { return Modbus_Into(c, "allow", v); }},
    {"max_clients",
     [](Config& c, int, std::string_view v) { return Modbus_Into(c, "max_clients", v); }},
    {"idle_timeout_ms",
     [](Config& c, int, std::string_view v) { return Modbus_Into(c, "idle_timeout_ms", v); }},
    {"watchdog_ms",
     [](Config& c, int, std::string_view v) { return Modbus_Into(c, "watchdog_ms", v); }},
};

struct Section_Rule {
    const char* name; // "pin" stands for every "pin NN"
    bool per_pin;
    const Key_Rule* keys;
    std::size_t key_count;
};

template <std::size_t N>
constexpr Section_Rule Section(const char* name, bool per_pin, const Key_Rule (&keys)[N])
{
    return {name, per_pin, keys, N};
}

constexpr Section_Rule SECTIONS[] = {
    Section("daemon", false, DAEMON_KEYS),
    Section("pin", true, PIN_KEYS),
    Section("modbus", false, MODBUS_KEYS),
};

struct Parse_State {
    Config config;
    int line = 0; // the line inih is on
    std::optional<Config_Error> error;
    int headers = 0;              // section headers read so far
    int headers_seen = 0;         // ... when the last key came
    std::string section;          // canonical name of the current section
    std::set<std::string> closed; // sections left behind
    std::map<std::string, int> section_lines;
    int modbus_header = 0; // the line of [modbus], which may hold no key

    void Fail(int at, std::string message)
    {
        if (!error || at < error->line) {
            error = Config_Error{at, std::move(message)};
        }
    }
};

// "pin 11", "pin 1", "pin 01": the pin's index, or -1.
int Pin_Of_Section(std::string_view section)
{
    constexpr std::string_view PREFIX = "pin ";
    if (section.substr(0, PREFIX.size()) != PREFIX) {
        return -1;
    }
    return Index_Of_Text(section.substr(PREFIX.size()));
}

const Section_Rule* Find_Section(std::string_view section, int& pin)
{
    pin = -1;
    for (const Section_Rule& rule : SECTIONS) {
        if (rule.per_pin) {
            pin = Pin_Of_Section(section);
            if (pin >= 0) {
                return &rule;
            }
        } else if (section == rule.name) {
            return &rule;
        }
    }
    return nullptr;
}

int On_Key(void* user, const char* section_text, const char* key_text, const char* value_text)
{
    auto& state = *static_cast<Parse_State*>(user);
    const std::string_view key = key_text;
    int pin = -1;
    const Section_Rule* rule = Find_Section(section_text, pin);
    if (rule == nullptr) {
        state.Fail(state.line, std::string("unknown section [") + section_text + "]");
        return 0;
    }
    const std::string section = rule->per_pin ? Pin_Section(pin) : rule->name;
    // A header between two keys starts a section, even one spelled as the
    // one before it ("[pin 1]" after "[pin 01]").
    if (section != state.section || state.headers != state.headers_seen) {
        state.headers_seen = state.headers;
        if (!state.section.empty()) {
            state.closed.insert(state.section);
        }
        state.section = section;
        if (state.closed.count(section) != 0) {
            state.Fail(state.line, "[" + section + "] given twice (also at line " +
                                       std::to_string(state.section_lines[section]) + ")");
            return 0;
        }
        state.section_lines[section] = state.line;
    }
    const Key_Rule* found = nullptr;
    for (std::size_t i = 0; i < rule->key_count; ++i) {
        if (key == rule->keys[i].key) {
            found = &rule->keys[i];
        }
    }
    if (found == nullptr) {
        state.Fail(state.line, "unknown key '" + std::string(key) + "' in [" + section + "]");
        return 0;
    }
    const std::string where = section + "/" + std::string(key);
    if (state.config.lines.count(where) != 0) {
        state.Fail(state.line, "'" + std::string(key) + "' given twice in [" + section + "]");
        return 0;
    }
    state.config.lines[where] = state.line;
    if (std::optional<std::string> problem = found->apply(state.config, pin, value_text)) {
        state.Fail(state.line, std::string(key) + ": " + *problem);
        return 0;
    }
    return 1;
}

// What no single key can say: rules between keys.
void Check_Together(Parse_State& state)
{
    const Config& c = state.config;
    std::map<std::string, int> owners;
    for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
        const Pin_Config& pin = c.pins.at(static_cast<std::size_t>(i));
        const std::string section = Pin_Section(i);
        if (!pin.name.empty()) {
            const auto [owner, fresh] = owners.emplace(pin.name, i);
            if (!fresh) {
                state.Fail(c.Line_Of(section, "name"), "name '" + pin.name + "' is already pin " +
                                                           Text_Of_Index(owner->second) + "'s");
            }
        }
        if (pin.initial >= 0 && pin.direction != ZR4DIDO_OUTPUT) {
            state.Fail(c.Line_Of(section, "initial"), "initial is for pins with direction = out");
        }
        if (!pin.device_class.empty() && pin.direction >= 0 &&
            !(pin.direction == ZR4DIDO_INPUT ? Input_Device_Class
                                             : Output_Device_Class)(pin.device_class)) {
            state.Fail(c.Line_Of(section, "device_class"),
                       "device_class " + pin.device_class + " is for " +
                           (pin.direction == ZR4DIDO_INPUT ? "outputs" : "inputs"));
        }
        if (pin.direction == ZR4DIDO_OUTPUT && pin.initial < 0) {
            state.Fail(c.Line_Of(section, "direction"),
                       "an output needs initial = 0 or 1 (its level after boot)");
        }
    }
    // The section switches the face on even without a key, so that a
    // [modbus] left without listen is an error and not silence.
    if (state.modbus_header > 0) {
        state.config.modbus.enabled = true;
    }
    state.config.modbus.safe = state.config.Safe();
    std::string error;
    if (!Finish_Modbus_Config(state.config.modbus, error)) {
        state.Fail(state.modbus_header, error);
    }
}

// Hands inih one line at a time, counting them, so that handlers know the
// line they are on; a line too long for inih is an error of that line.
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
    const auto found = lines.find(section + "/" + key);
    return found == lines.end() ? 0 : found->second;
}

std::optional<Config_Error> Parse_Config(std::FILE* in, Config& config)
{
    Parse_State state;
    ini::Line_Reader reader(
        in, state.line,
        [&state](int at, std::string message) { state.Fail(at, std::move(message)); },
        [&state](std::string_view header) {
            ++state.headers; // inih takes such a line as a section header
            if (header.substr(0, 8) == "[modbus]" && state.modbus_header == 0) {
                state.modbus_header = state.line;
            }
        });
    const int result = ini_parse_stream(&ini::Line_Reader::Read, &reader, &On_Key, &state);
    if (result > 0 && (!state.error || result < state.error->line)) {
        state.Fail(result, "expected [section] or key = value");
    } else if (result < 0) {
        state.Fail(0, "cannot be read");
    }
    if (std::ferror(in) != 0) {
        state.Fail(0, std::string("cannot be read: ") + std::strerror(errno));
    }
    if (!state.error) {
        Check_Together(state);
    }
    if (state.error) {
        return state.error;
    }
    config = std::move(state.config);
    return std::nullopt;
}

bool Load_Config(const std::string& path, Config& config, std::string& message)
{
    const ini::File in = ini::Open_Config(path, message);
    if (!in) {
        return false;
    }
    if (std::optional<Config_Error> error = Parse_Config(in.get(), config)) {
        message = Format_Error(path, *error);
        return false;
    }
    return true;
}

std::optional<Config_Error> Check_Accounts(const Config& config)
{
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
        if (copy >= 0 && !in) {
            close(copy);
        }
        return false;
    }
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
