/*
 * Reads the command line shared by the service programs and turns each outcome into an exit
 * status. Start_Service starts the log under the program's name, builds the usage text and hands
 * it to Parse_Service_Options. That parse returns nothing when the program should end there,
 * leaving the status in exit_status. Check_Loaded then turns the result of loading the
 * configuration into a status, or into -1 to go on serving.
 */
#include "service_options.h"

#include "log.h"

#ifndef ZR4_DIDO_VERSION
#error "ZR4_DIDO_VERSION must be defined by the build"
#endif

#include <cstdio>
#include <string_view>

namespace zr4::protocol {

std::optional<Service_Options> Parse_Service_Options(int argc, char** argv, const char* program,
                                                     const char* usage, std::string default_config,
                                                     int& exit_status)
{
    Service_Options options{std::move(default_config)};
    // Later arguments win: a second --config replaces the first.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A --config given last has no value, so it fails both config tests and ends as a bad
        // argument.
        if (arg == "--config" && i + 1 < argc) {
            options.config = argv[++i];
        } else if (arg.substr(0, 9) == "--config=") {
            options.config = arg.substr(9);
        } else if (arg == "--check-config") {
            options.check_only = true;
        } else if (arg == "-h" || arg == "--help") {
            // Help and --version end the parse at once, whatever follows them.
            std::fputs(usage, stdout);
            exit_status = 0;
            return std::nullopt;
        } else if (arg == "--version") {
            std::printf("%s %s\n", program, ZR4_DIDO_VERSION);
            exit_status = 0;
            return std::nullopt;
        } else {
            std::fprintf(stderr, "%s: bad argument '%s'\n%s", program, argv[i], usage);
            exit_status = 1;
            return std::nullopt;
        }
    }
    return options;
}

std::string Usage_Text(const Service_Program& program)
{
    return std::string("Usage: ") + program.name + " [--config FILE] [--check-config]\n\n" +
           program.summary + "\n\n  --config FILE    configuration (default " +
           program.default_config + ")\n  --check-config   " + program.check_help +
           "\n  -h, --help       this text\n  --version        the version\n";
}

std::optional<Service_Options> Start_Service(const Service_Program& program, int argc, char** argv,
                                             int& exit_status)
{
    log::Start(program.name);
    // The usage string has to outlive the parse, which receives only its c_str().
    const std::string usage = Usage_Text(program);
    return Parse_Service_Options(argc, argv, program.name, usage.c_str(), program.default_config,
                                 exit_status);
}

int Check_Loaded(bool loaded, const std::string& message, const Service_Options& options)
{
    if (!loaded) {
        std::fprintf(stderr, "%s\n", message.c_str());
        return 1;
    }
    // -1 is no exit status: it tells Run_Service to go on and serve.
    return options.check_only ? Report_Config_Ok(options.config) : -1;
}

int Report_Config_Ok(const std::string& path)
{
    std::printf("configuration OK: %s\n", path.c_str());
    // A failed flush means the line may not have been written, so --check-config then ends with 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace zr4::protocol
