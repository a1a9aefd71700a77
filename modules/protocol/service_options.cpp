#include "service_options.h"

#include <cstdio>
#include <string_view>

namespace zr4::protocol {

std::optional<Service_Options> Parse_Service_Options(int argc, char** argv, const char* program,
                                                     const char* usage, std::string default_config,
                                                     int& exit_status)
{
    Service_Options options{std::move(default_config)};
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--config" && i + 1 < argc) {
            options.config = argv[++i];
        } else if (arg.substr(0, 9) == "--config=") {
            options.config = arg.substr(9);
        } else if (arg == "--check-config") {
            options.check_only = true;
        } else if (arg == "-h" || arg == "--help") {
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

int Report_Config_Ok(const std::string& path)
{
    std::printf("configuration OK: %s\n", path.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace zr4::protocol
