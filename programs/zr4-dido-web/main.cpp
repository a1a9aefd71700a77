// zr4-dido-web: the board in a browser, and Prometheus metrics. An
// unprivileged client of zr4-didod's socket and an HTTP server, in one
// thread around one event loop (modules/loop: the signals, the daemon link,
// the server); passwords are checked on threads of their own
// (verifier_pool.h).
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "daemon_session.h"
#include "event_loop.h"
#include "log.h"
#include "service_options.h"
#include "signal_source.h"
#include "web_server.h"
#include "web_setup.h"

namespace {

constexpr zr4::protocol::Service_Program PROGRAM = {
    .name = "zr4-dido-web",
    .summary = "Serves the ZR4 board's pins as a web panel, an HTTP API and Prometheus\n"
               "metrics, as a client of zr4-didod; runs in the foreground, logs to\n"
               "standard error.",
    .default_config = zr4::web::DEFAULT_CONFIG,
    .check_help = "check the configuration (and the files it names) and exit:\n"
                  "                   0 sound, 1 not",
};

int Serve(const std::string& path, const zr4::web::Web_Setup& setup)
{
    using namespace zr4::web;
    namespace log = zr4::log;
    const Web_Config& config = setup.config;
    zr4::loop::Event_Loop loop;
    zr4::protocol::Daemon_Session link(config.socket, config.lease_ms);
    Web_Server server(setup, link);
    // SIGHUP: the files are read again; a bad one is refused and the
    // configuration in use stays.
    zr4::loop::Signal_Source signals(
        [&] {
            Web_Setup fresh;
            std::string error;
            if (!Load_Web_Setup(path, fresh, error)) {
                log::Error("reload refused, configuration kept: " + error);
                return;
            }
            server.Reload(fresh);
        },
        [&](int signal) {
            log::Info(std::string("stopping on SIG") + sigabbrev_np(signal));
            loop.Stop();
        });
    std::string error;
    if (!signals.Ok()) {
        error = std::string("signalfd: ") + std::strerror(errno);
    }
    if (!error.empty() || !server.Start(error)) {
        log::Error(error);
        return 1;
    }
    link.on_event = [&](const Json& event) { server.On_Edge(event); };
    link.on_up = [&] {
        log::Info("connected to zr4-didod at " + config.socket);
        server.On_Daemon_Up();
    };
    link.on_log = [](const std::string& line) { log::Warning(line); };
    link.on_down = [&](const std::string& why) {
        log::Warning("lost zr4-didod: " + why + "; trying again");
        server.On_Daemon_Down(why);
    };
    log::Info(
        "listening on " + server.Url() + (config.read_only ? " (read-only)" : "") +
        (setup.users != nullptr ? " (users: " + std::to_string(setup.users->Count()) + ")" : ""));
    loop.Add(signals);
    loop.Add(link);
    loop.Add(server);
    loop.Run();
    server.Stop();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return zr4::protocol::Run_Service(PROGRAM, argc, argv, &zr4::web::Load_Web_Setup, &Serve);
}
