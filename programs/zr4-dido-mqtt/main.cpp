// zr4-dido-mqtt: the board's pins on an MQTT broker, through zr4-didod.
#include <clocale>
#include <cstdio>
#include <optional>
#include <string>

#include <mosquitto.h>

#include "bridge.h"
#include "bridge_config.h"
#include "service_options.h"

namespace {

constexpr zr4::protocol::Service_Program PROGRAM = {
    .name = "zr4-dido-mqtt",
    .summary = "Publishes the ZR4 board's pins, as zr4-didod serves them, to an MQTT broker\n"
               "and carries out commands from it; runs in the foreground, logs to standard\n"
               "error.",
    .default_config = zr4::mqtt::DEFAULT_CONFIG,
};

// mosquitto_lib_init runs before the Bridge is built, and mosquitto_lib_cleanup runs only after
// the inner block has destroyed it, so the library outlives the bridge. The config is moved into
// the bridge, which leaves the caller's object moved-from.
int Serve(const std::string& path, zr4::mqtt::Bridge_Config& config)
{
    mosquitto_lib_init();
    int status = 0;
    {
        zr4::mqtt::Bridge bridge(path, std::move(config));
        status = bridge.Run();
    }
    mosquitto_lib_cleanup();
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    return zr4::protocol::Run_Service(PROGRAM, argc, argv, &zr4::mqtt::Load_Config, &Serve);
}
