// zr4-dido-mqtt: the board's pins on an MQTT broker, through zr4-didod.
#include <clocale>
#include <cstdio>
#include <optional>
#include <string>

#include <mosquitto.h>

#include "log.h"
#include "bridge.h"
#include "bridge_config.h"
#include "service_options.h"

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
    zr4::log::Start("zr4-dido-mqtt");
    int status = 0;
    const std::optional<zr4::protocol::Service_Options> options =
        zr4::protocol::Parse_Service_Options(argc, argv, "zr4-dido-mqtt", USAGE,
                                             zr4::mqtt::DEFAULT_CONFIG, status);
    if (!options) {
        return status;
    }
    const std::string& path = options->config;
    zr4::mqtt::Bridge_Config config;
    std::string message;
    if (!zr4::mqtt::Load_Config(path, config, message)) {
        std::fprintf(stderr, "%s\n", message.c_str());
        return 1;
    }
    if (options->check_only) {
        return zr4::protocol::Report_Config_Ok(path);
    }
    mosquitto_lib_init();
    {
        zr4::mqtt::Bridge bridge(path, std::move(config));
        status = bridge.Run();
    }
    mosquitto_lib_cleanup();
    return status;
}
