// zr4-didod: the board's pins as a service.
#include <cstdio>
#include <string>
#include <string_view>

#include "config.h"
#include "daemon.h"

#ifndef ZR4_DIDO_VERSION
#error "ZR4_DIDO_VERSION must be defined by the build"
#endif

namespace {

constexpr const char* USAGE =
    "Usage: zr4-didod [--config FILE] [--check-config]\n"
    "\n"
    "Serves the ZR4 board's eight digital I/O lines to zr4-didoctl and other\n"
    "clients over a Unix socket; runs in the foreground, logs to standard error.\n"
    "\n"
    "  --config FILE    configuration (default /etc/zr4-dido/zr4-didod.conf)\n"
    "  --check-config   check the configuration and exit: 0 sound, 1 not\n"
    "  -h, --help       this text\n"
    "  --version        the version\n";

} // namespace

int main(int argc, char** argv)
{
    std::string path = zr4::protocol::DEFAULT_CONFIG;
    bool check_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--config" && i + 1 < argc) {
            path = argv[++i];
        } else if (arg.substr(0, 9) == "--config=") {
            path = arg.substr(9);
        } else if (arg == "--check-config") {
            check_only = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("zr4-didod %s\n", ZR4_DIDO_VERSION);
            return 0;
        } else {
            std::fprintf(stderr, "zr4-didod: bad argument '%s'\n%s", argv[i], USAGE);
            return 1;
        }
    }
    zr4::didod::Config config;
    std::string message;
    if (!zr4::didod::Load_Config(path, config, message)) {
        std::fprintf(stderr, "%s\n", message.c_str());
        return 1;
    }
    if (const auto error = zr4::didod::Check_Accounts(config)) {
        std::fprintf(stderr, "%s\n", zr4::didod::Format_Error(path, *error).c_str());
        return 1;
    }
    if (check_only) {
        return 0;
    }
    zr4::didod::Daemon daemon(path, std::move(config));
    return daemon.Run();
}
