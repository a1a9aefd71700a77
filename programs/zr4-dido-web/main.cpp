// zr4-dido-web: the board in a browser, and Prometheus metrics. An
// unprivileged client of zr4-didod's socket and an HTTP server, in one
// thread around one poll(2); passwords are checked on threads of their own
// (verifier_pool.h).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <optional>
#include <vector>

#include "daemon_session.h"
#include "log.h"
#include "service_options.h"
#include "users.h"
#include "web_config.h"
#include "web_server.h"

#ifndef ZR4_DIDO_VERSION
#error "ZR4_DIDO_VERSION must be defined by the build"
#endif

namespace {

constexpr const char* USAGE =
    "Usage: zr4-dido-web [--config FILE] [--check-config]\n"
    "\n"
    "Serves the ZR4 board's pins as a web panel, an HTTP API and Prometheus\n"
    "metrics, as a client of zr4-didod; runs in the foreground, logs to\n"
    "standard error.\n"
    "\n"
    "  --config FILE    configuration (default /etc/zr4-dido/zr4-dido-web.conf)\n"
    "  --check-config   check the configuration (and the files it names) and exit:\n"
    "                   0 sound, 1 not\n"
    "  -h, --help       this text\n"
    "  --version        the version\n";

void Log(const std::string& line)
{
    zr4::log::Info(line);
}

// SIGTERM, SIGINT and SIGHUP end the program between two rounds of the loop.
int Signal_Fd()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

int Serve(const zr4::web::Web_Config& config, zr4::web::Users* users)
{
    using namespace zr4::web;
    const int signals = Signal_Fd();
    Daemon_Link link(config.socket, config.lease_ms);
    Web_Server server(config, users, link);
    std::string error;
    if (signals < 0 || !server.Start(error)) {
        Log(error);
        return 1;
    }
    link.on_event = [&](const Json& event) { server.On_Edge(event); };
    link.on_up = [&] {
        Log("connected to zr4-didod at " + config.socket);
        server.On_Daemon_Up();
    };
    link.on_log = [](const std::string& line) { Log(line); };
    link.on_down = [&](const std::string& why) {
        Log("lost zr4-didod: " + why + "; trying again");
        server.On_Daemon_Down(why);
    };
    Log("listening on " + server.Url() + (config.read_only ? " (read-only)" : "") +
        (users != nullptr ? " (users: " + std::to_string(users->Count()) + ")" : ""));
    for (;;) {
        Millis deadline = server.Next_Deadline();
        const Millis link_due = link.Next_Deadline();
        if (link_due >= 0 && link_due < deadline) {
            deadline = link_due;
        }
        std::vector<pollfd> fds = {{signals, POLLIN, 0}, {link.Fd(), 0, 0}};
        fds[1].events = link.Fd() >= 0 ? link.Poll_Events() : static_cast<short>(0);
        server.Add_Fds(fds);
        const Millis wait = std::max<Millis>(0, deadline - zr4::protocol::Monotonic_Ms());
        poll(fds.data(), fds.size(), static_cast<int>(std::min<Millis>(wait, 60000)));
        if ((fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            if (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                Log(std::string("stopping on ") + sigabbrev_np(static_cast<int>(info.ssi_signo)));
                break;
            }
        }
        if (fds[1].revents != 0) {
            link.Handle(fds[1].revents);
        }
        const Millis now = zr4::protocol::Monotonic_Ms();
        link.Tick(now);
        server.Run(fds.data() + 2, fds.size() - 2, now);
    }
    server.Stop();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    zr4::log::Start("zr4-dido-web");
    int status = 0;
    const std::optional<zr4::protocol::Service_Options> options =
        zr4::protocol::Parse_Service_Options(argc, argv, "zr4-dido-web", USAGE,
                                             zr4::web::DEFAULT_CONFIG, status);
    if (!options) {
        return status;
    }
    const std::string& path = options->config;
    zr4::web::Web_Config config;
    std::string error;
    if (!zr4::web::Load_Web_Config(path, config, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    zr4::web::Users users;
    if (!config.users_file.empty() && !users.Load(config.users_file, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (options->check_only) {
        return zr4::protocol::Report_Config_Ok(path);
    }
    return Serve(config, config.users_file.empty() ? nullptr : &users);
}
