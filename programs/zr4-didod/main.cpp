// zr4-didod: the board's pins as a service.
#include <cstdio>
#include <optional>
#include <string>

#include "config.h"
#include "daemon.h"
#include "service_options.h"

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
    int status = 0;
    const std::optional<zr4::protocol::Service_Options> options =
        zr4::protocol::Parse_Service_Options(argc, argv, "zr4-didod", USAGE,
                                             zr4::protocol::DEFAULT_CONFIG, status);
    if (!options) {
        return status;
    }
    const std::string& path = options->config;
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
    if (options->check_only) {
        return 0;
    }
    zr4::didod::Daemon daemon(path, std::move(config));
    return daemon.Run();
}
