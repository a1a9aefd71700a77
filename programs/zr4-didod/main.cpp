// zr4-didod: the board's pins as a service.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>

#include "config.h"
#include "daemon.h"
#include "service_options.h"

namespace {

constexpr zr4::protocol::Service_Program PROGRAM = {
    .name = "zr4-didod",
    .summary = "Serves the ZR4 board's eight digital I/O lines to zr4-didoctl and other\n"
               "clients over a Unix socket; runs in the foreground, logs to standard error.",
    .default_config = zr4::protocol::DEFAULT_CONFIG,
};

// The configuration as read at the start, and the file kept open: opened
// while the daemon is still root, so that a reload after the privilege drop
// can read a file only root may open (zr4-didod(8)).
struct Start {
    int config_fd = -1;
    zr4::didod::Config config;
};

bool Load(const std::string& path, Start& start, std::string& message)
{
    start.config_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (start.config_fd < 0) {
        message = path + ": " + std::strerror(errno);
        return false;
    }
    return zr4::didod::Check_Config(start.config_fd, path, start.config, message);
}

} // namespace

int main(int argc, char** argv)
{
    return zr4::protocol::Run_Service(
        PROGRAM, argc, argv, &Load, [](const std::string& path, Start& start) {
            zr4::didod::Daemon daemon(path, start.config_fd, std::move(start.config));
            return daemon.Run();
        });
}
