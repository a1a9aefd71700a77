// zr4-didod's configuration file: INI, read with inih. Sections and keys are
// tables in config.cpp; a new section or key is a new row there.
#pragma once

#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "ini_file.h"
#include "modbus_config.h"
#include "protocol.h"
#include "zr4dido.h"

namespace zr4::didod {

using protocol::Pin_Names;

struct Pin_Config {
    std::string name; // "" for none
    // Home Assistant's device class for the pin (protocol.h), "" for none.
    std::string device_class;
    int direction = -1;  // ZR4DIDO_INPUT, ZR4DIDO_OUTPUT, or -1: left as it is
    int initial = -1;    // level an output drives from boot on; -1 for an input
    int debounce_ms = 0; // a change counts once stable this long
    // Where an output goes when a client's lease or the Modbus watchdog trips.
    Safe_Level safe = Safe_Level::low;
    // Which debounced edges count as the pin's pulses.
    protocol::Edge_Kind pulse_edge = protocol::Edge_Kind::rising;
    // The input meter (input_meter.h): the window its frequency is counted
    // over, and the edges that set the latch.
    int gate_ms = 1000;
    protocol::Edge_Kind latch_edge = protocol::Edge_Kind::rising;
};

// counter_save_s at the most: an hour, the most a power cut may lose.
constexpr int MAX_COUNTER_SAVE_S = 3600;

struct Config {
    std::string socket = protocol::DEFAULT_SOCKET;
    std::string group = "zr4-dido";
    std::string user = "zr4-dido";
    // Where the boot identity of the last boot defaults is kept.
    std::string runtime_dir = "/run/zr4-dido";
    int poll_ms = 10;
    // Where the pulse counters are kept (the counts file), and how often
    // they are saved after a change at the most (0: at every change).
    std::string state_dir = "/var/lib/zr4-dido";
    int counter_save_s = 10;
    std::array<Pin_Config, ZR4DIDO_PIN_COUNT> pins;
    // [modbus]; modbus.enabled once the section is there.
    Modbus_Config modbus;

    // The line of each key given, as "section/key" ("daemon/user",
    // "pin 11/name"), for messages about it.
    std::map<std::string, int> lines;

    Pin_Names Names() const;
    Pin_Names Device_Classes() const;
    Safe_Levels Safe() const;
    // The line of `key` of `section`, 0 when the file does not give it.
    int Line_Of(const std::string& section, const char* key) const;
};

// The section that holds pin `index`: "pin 11".
std::string Pin_Section(int index);

using ini::Config_Error;
using ini::Format_Error;

// Reads a configuration; the first error (lowest line) if it is not sound.
std::optional<Config_Error> Parse_Config(std::FILE* in, Config& config);

// Reads the file at `path` into `config`; on error `config` is untouched and
// `message` is "PATH:LINE: message" (or "PATH: message").
bool Load_Config(const std::string& path, Config& config, std::string& message);

// The user and group named by the configuration exist: the first that does
// not, as an error naming its line.
std::optional<Config_Error> Check_Accounts(const Config& config);

// What --check-config and a reload check: the file open as `fd` (read from
// its start; `path` names it in messages) is sound and its user and group
// exist. On error `config` is untouched and `message` says why.
bool Check_Config(int fd, const std::string& path, Config& config, std::string& message);

} // namespace zr4::didod
