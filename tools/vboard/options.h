// vboard's command line: what to run and how the board starts out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sio_model.h"

namespace vboard {

// One --set: ADDR:LDN:REG=VALUE, hexadecimal, LDN "g" for global registers.
struct Register_Setting {
    int chip;
    std::uint8_t ldn;
    std::uint8_t reg;
    std::uint8_t value;
};

// One --pin: PIN=in:LEVEL, PIN=out:LEVEL or PIN=LEVEL; or one --wave:
// PIN=HZ[:COUNT[:DUTY]], which keeps the direction.
enum class Pin_Direction { keep, input, output };

struct Pin_Setting {
    int index; // the pin's index in the board's pin map (zr4dido_pin)
    Pin_Direction direction;
    std::uint8_t level;                 // 0 low, 1 high
    std::uint64_t wave_millihertz = 0;  // --wave: the frequency; 0 for --pin
    std::uint32_t wave_count = 0;       // --wave: periods, 0 until changed
    std::uint8_t wave_duty_percent = 0; // --wave: high part of a period, 1-99
};

constexpr unsigned WAVE_DEFAULT_DUTY = 50;
constexpr unsigned WAVE_MAX_DUTY = 99;

struct Options {
    const char* state_path = nullptr;
    const char* trace_path = nullptr;
    const char* dump_path = nullptr;
    std::vector<Register_Setting> settings;
    std::vector<Pin_Setting> pins; // --pin and --wave, in the order given
    bool show = false;             // --show: print the pins as ZR4_DIDO -all does
    bool show_wires = false;       // --show-wires: that, and each pin's wire and latch
    bool all_zero = false;         // --all-zero: a new board has every register at 0
    bool absent[sio_model::CHIP_COUNT] = {false, false};
    bool refuse_all = false;
    std::vector<std::uint16_t> refused_ports;
    // PROGRAM and its arguments, null-terminated; null when there is none:
    // then only --state with --set, --pin and --show are allowed.
    char** program = nullptr;
};

enum class Parse_Outcome {
    run,     // `options` holds what to do
    help,    // -h or --help: print the usage text
    version, // --version
    invalid, // `error` says what is wrong
};

struct Parse_Result {
    Parse_Outcome outcome = Parse_Outcome::run;
    Options options;
    std::string error;
};

Parse_Result Parse_Options(int argc, char** argv);

// The --help text.
extern const char* const USAGE;

bool Parse_Setting(const char* text, Register_Setting& setting, std::string& error);

// The value of --pin; false with a one-line `error` naming the option.
bool Parse_Pin(const char* text, Pin_Setting& pin, std::string& error);

// The value of --wave; false with a one-line `error` naming the option.
bool Parse_Wave(const char* text, Pin_Setting& pin, std::string& error);

// "2e" or "4e" (any case, optional 0x): the chip at that address.
bool Parse_Chip_Address(const char* text, int& chip);

// A hexadecimal number up to `max`, with an optional 0x.
bool Parse_Hex(const char* text, unsigned max, unsigned& value);

} // namespace vboard
