// The command line every program of the service takes: --config FILE,
// --check-config, -h/--help and --version, nothing else.
#pragma once

#include <optional>
#include <string>

namespace zr4::protocol {

struct Service_Options {
    std::string config;      // the configuration file
    bool check_only = false; // --check-config
};

// Reads argv; for -h, --help, --version and a bad argument it has printed
// what they call for and gives the exit status (0 or 1) instead.
std::optional<Service_Options> Parse_Service_Options(int argc, char** argv, const char* program,
                                                     const char* usage, std::string default_config,
                                                     int& exit_status);

// What --check-config prints on standard output for a sound configuration,
// "configuration OK: PATH"; the exit status for it (0, or 1 when standard
// output could not be written).
int Report_Config_Ok(const std::string& path);

} // namespace zr4::protocol
