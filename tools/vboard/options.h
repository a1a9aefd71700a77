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

struct Options {
    const char* state_path = nullptr;
    const char* trace_path = nullptr;
    const char* dump_path = nullptr;
    std::vector<Register_Setting> settings;
    bool absent[sio_model::CHIP_COUNT] = {false, false};
    bool refuse_all = false;
    std::vector<std::uint16_t> refused_ports;
    char** program = nullptr; // PROGRAM and its arguments, null-terminated
};

enum class Parse_Outcome {
    run,     // `options` holds what to do
    help,    // --help: print the usage text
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

// "2e" or "4e" (any case, optional 0x): the chip at that address.
bool Parse_Chip_Address(const char* text, int& chip);

// A hexadecimal number up to `max`, with an optional 0x.
bool Parse_Hex(const char* text, unsigned max, unsigned& value);

} // namespace vboard
