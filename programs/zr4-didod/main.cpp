// zr4-didod: the board's pins as a service.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>

#include "log.h"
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
    zr4::log::Start("zr4-didod");
    int status = 0;
    const std::optional<zr4::protocol::Service_Options> options =
        zr4::protocol::Parse_Service_Options(argc, argv, "zr4-didod", USAGE,
                                             zr4::protocol::DEFAULT_CONFIG, status);
    if (!options) {
        return status;
    }
    const std::string& path = options->config;
    // Opened while the daemon is still root and kept: a reload after the
    // privilege drop can read a file only root may open (zr4-didod(8)).
    const int config_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (config_fd < 0) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    zr4::didod::Config config;
    std::string message;
    if (!zr4::didod::Check_Config(config_fd, path, config, message)) {
        std::fprintf(stderr, "%s\n", message.c_str());
        return 1;
    }
    if (options->check_only) {
        return zr4::protocol::Report_Config_Ok(path);
    }
    zr4::didod::Daemon daemon(path, config_fd, std::move(config));
    return daemon.Run();
}
