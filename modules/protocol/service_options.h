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

// A service program: its name, what it does (the usage text's paragraph,
// lines of at most 78 characters, no final line break), its configuration
// file when --config names none, and what --check-config checks (the rest of
// that option's line in the usage text).
struct Service_Program {
    const char* name;
    const char* summary;
    const char* default_config;
    const char* check_help = "check the configuration and exit: 0 sound, 1 not";
};

// The usage text of -h and --help.
std::string Usage_Text(const Service_Program& program);

// What every service program's main() does first: the program's name on its
// log lines, then the command line. Returns the options, or the exit status
// when the program ends there (-h, --help, --version, a bad argument).
std::optional<Service_Options> Start_Service(const Service_Program& program, int argc, char** argv,
                                             int& exit_status);

// Then the configuration: a bad one is reported on standard error (status 1);
// a sound one ends --check-config (its answer) and goes on otherwise (-1).
int Check_Loaded(bool loaded, const std::string& message, const Service_Options& options);

// main() of every service program: Start_Service, then `load(path, settings,
// message)` reads the configuration (and the files it names) into
// `settings`, true or false with the message; then Check_Loaded, and else
// `serve(path, settings)`, which gives the exit status.
template <typename Settings, typename Serve>
int Run_Service(const Service_Program& program, int argc, char** argv,
                bool (*load)(const std::string&, Settings&, std::string&), Serve serve)
{
    int status = 0;
    const std::optional<Service_Options> options = Start_Service(program, argc, argv, status);
    if (!options) {
        return status;
    }
    Settings settings;
    std::string message;
    status = Check_Loaded(load(options->config, settings, message), message, *options);
    return status >= 0 ? status : serve(options->config, settings);
}

} // namespace zr4::protocol
