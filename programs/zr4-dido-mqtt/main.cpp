// zr4-dido-mqtt: the board's pins on an MQTT broker, through zr4-didod.
#include <clocale>
#include <cstdio>
#include <string>
#include <string_view>

#include <mosquitto.h>

#include "bridge.h"
#include "bridge_config.h"

#ifndef ZR4_DIDO_VERSION
#error "ZR4_DIDO_VERSION must be defined by the build"
#endif

namespace {

constexpr const char* USAGE =
    "Usage: zr4-dido-mqtt [--config FILE] [--check-config]\n"
    "\n"
    "Publishes the ZR4 board's pins, as zr4-didod serves them, to an MQTT broker\n"
    "and carries out commands from it; runs in the foreground, logs to standard\n"
    "error.\n"
    "\n"
    "  --config FILE    configuration (default /etc/zr4-dido/zr4-dido-mqtt.conf)\n"
    "  --check-config   check the configuration and exit: 0 sound, 1 not\n"
    "  -h, --help       this text\n"
    "  --version        the version\n";

} // namespace

int main(int argc, char** argv)
{
    std::string path = zr4::mqtt::DEFAULT_CONFIG;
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
            std::printf("zr4-dido-mqtt %s\n", ZR4_DIDO_VERSION);
            return 0;
        } else {
            std::fprintf(stderr, "zr4-dido-mqtt: bad argument '%s'\n%s", argv[i], USAGE);
            return 1;
        }
    }
    zr4::mqtt::Bridge_Config config;
    std::string message;
    if (!zr4::mqtt::Load_Config(path, config, message)) {
        std::fprintf(stderr, "%s\n", message.c_str());
        return 1;
    }
    if (check_only) {
        return 0;
    }
    mosquitto_lib_init();
    int status = 1;
    {
        zr4::mqtt::Bridge bridge(path, std::move(config));
        status = bridge.Run();
    }
    mosquitto_lib_cleanup();
    return status;
}
