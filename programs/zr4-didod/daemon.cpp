#include "daemon.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include "clock.h"
#include "log.h"
#include "modbus_face.h"
#include "poller.h"
#include "privileges.h"
#include "signal_source.h"
#include "zr4dido.h"

namespace zr4::didod {

Daemon::Daemon(std::string config_path, int config_fd, Config config)
    : config_path_(std::move(config_path)), config_fd_(config_fd), config_(std::move(config))
{
    Take_Settings(config_);
}

Daemon::~Daemon()
{
    if (config_fd_ >= 0) {
        close(config_fd_);
    }
    modbus_ = nullptr;
    sources_.clear(); // the sockets and every client; the board closes after them
}

void Daemon::Log(const char* line)
{
    log::Info(line);
}

void Daemon::Take_Settings(const Config& config)
{
    names_ = config.Names();
    device_classes_ = config.Device_Classes();
    for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
        board_.Tracker().Set_Debounce(i, config.pins.at(static_cast<std::size_t>(i)).debounce_ms);
        meter_.Set_Gate(i, config.pins.at(static_cast<std::size_t>(i)).gate_ms);
        meter_.Set_Latch_Edge(i, config.pins.at(static_cast<std::size_t>(i)).latch_edge);
    }
    Configure_Pulses(config);
}

Service_Counters Daemon::Counters() const
{
    Service_Counters counters;
    board_.Count(counters);
    counters.pulses_pending = writer_.Pulses_Pending();
    if (poller_ != nullptr) {
        counters.late_polls = poller_->Late_Polls();
    }
    if (modbus_ != nullptr) {
        counters.modbus_enabled = true;
        counters.modbus_clients = modbus_->Client_Count();
        counters.modbus = modbus_->Counters();
    }
    return counters;
}

Pin_Measure Daemon::Input_Measure(int index) const
{
    return meter_.Measure(index, common::Monotonic_Ms());
}

void Daemon::Deliver(Millis now)
{
    // Sources may write pins while they take the edges (and so add more);
    // those go out in the next round.
    std::vector<Edge> edges = board_.Take_Edges();
    pulses_.Count(edges, now);
    // Measured before the sources see them, so that an event carries the
    // measure its edge made.
    meter_.Update(edges, board_.Tracker().Latest().inputs, now);
    for (const auto& source : sources_) {
        source->Polled(edges, now);
    }
}

bool Daemon::Start_Up()
{
    // The socket's group is looked up before anything is touched.
    const group* socket_group = getgrnam(config_.group.c_str());
    if (socket_group == nullptr) {
        log::Error("no group " + config_.group);
        return false;
    }
    const gid_t gid = socket_group->gr_gid;

    if (!board_.Open()) {
        return false;
    }
    std::string error;
    const int listen_fd = Listen_Unix(config_.socket, gid, error);
    if (listen_fd < 0) {
        log::Error(error);
        return false;
    }
    socket_created_ = true;
    auto poller = std::make_unique<Poller>(Poller::Hooks{
        .poll = [this] { return board_.Poll_Step(config_.poll_ms); },
        .period_ms = [this] { return config_.poll_ms; },
        .edges_pending = [this] { return board_.Edges_Pending(); },
        .deliver = [this](Millis now) { Deliver(now); },
        .turn_due = [this] { return board_.Turn_Due(); },
    });
    Poller& first = *poller;
    poller_ = &first;
    sources_.push_back(std::move(poller));
    sources_.push_back(std::make_unique<Socket_Server>(listen_fd, *this));
    if (config_.modbus.enabled) {
        // Listens before privileges go, so that a port below 1024 can work.
        auto modbus = std::make_unique<Modbus_Face>(config_.modbus, *this);
        if (modbus->Start(error) != 0) {
            log::Error(error);
            return false;
        }
        modbus_ = modbus.get();
        sources_.push_back(std::move(modbus));
    }
    // Privileges go before any pin is set: a daemon that cannot drop them
    // changes nothing.
    if (!boot_defaults_.Prepare(config_.runtime_dir)) {
        return false;
    }
    Prepare_State_Dir(config_.state_dir, config_.user);
    if (!Drop_Privileges(config_.user) || !boot_defaults_.Apply(board_.Handle(), config_)) {
        return false;
    }
    pulses_.Load();
    if (!board_.Poll_Now()) {
        return false;
    }
    started_ = common::Monotonic_Ms();
    first.Start(started_);
    for (const auto& source : sources_) {
        loop_.Add(*source);
    }
    loop_.Add(writer_);
    loop_.Add(board_.Waiter());
    loop_.Add(pulses_.Saver());
    Log("listening on " + config_.socket + ", polling every " + std::to_string(config_.poll_ms) +
        " ms");
    return true;
}

int Daemon::Run()
{
    loop::Signal_Source signals([this] { Reload(); },
                                [this](int signal) {
                                    Log(std::string("stopping on SIG") + sigabbrev_np(signal));
                                    loop_.Stop();
                                });
    if (!signals.Ok()) {
        log::Error(std::string("signalfd: ") + std::strerror(errno));
        return 1;
    }
    if (!Start_Up()) {
        sd_notify(0, "STATUS=start-up failed");
        Remove_Socket();
        return 1;
    }
    loop_.Add(signals);
    sd_notifyf(0, "READY=1\nSTATUS=serving %s", config_.socket.c_str());

    loop_.Run();

    sd_notify(0, "STOPPING=1");
    Remove_Socket();
    writer_.End_Pulses();
    Save_Pulses();
    Log("stopped");
    return 0;
}

void Daemon::Remove_Socket()
{
    modbus_ = nullptr;
    sources_.clear(); // closes the sockets and every connection
    if (socket_created_) {
        // Fails once privileges are dropped (the folder is root's); the next
        // start replaces the stale file.
        unlink(config_.socket.c_str());
    }
}

bool Daemon::Read_Config(Config& fresh, std::string& message)
{
    const int fd = open(config_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(config_fd_);
        config_fd_ = fd;
        return Check_Config(config_fd_, config_path_, fresh, message);
    }
    const int error = errno;
    // Unreadable for the user the daemon now runs as: the file it opened as
    // root will do, if it is still the one at the path (edited in place).
    struct stat now {};
    struct stat kept {};
    if (error == EACCES && stat(config_path_.c_str(), &now) == 0 && fstat(config_fd_, &kept) == 0 &&
        now.st_dev == kept.st_dev && now.st_ino == kept.st_ino) {
        return Check_Config(config_fd_, config_path_, fresh, message);
    }
    message = config_path_ + ": " + std::strerror(error);
    if (error == EACCES) {
        message += " (replaced since it was last read, by a file " + config_.user +
                   " may not read: make it readable by group " + config_.group +
                   ", or restart the daemon)";
    }
    return false;
}

void Daemon::Reload()
{
    Config fresh;
    std::string message;
    if (!Read_Config(fresh, message)) {
        log::Warning("reload refused, configuration kept: " + message);
        return;
    }
    sd_notify(0, "RELOADING=1");
    // Only names, debounce times and the poll period change while running.
    bool restart_needed = fresh.socket != config_.socket || fresh.user != config_.user ||
                          fresh.group != config_.group || fresh.runtime_dir != config_.runtime_dir;
    for (std::size_t i = 0; i < fresh.pins.size(); ++i) {
        restart_needed = restart_needed ||
                         fresh.pins.at(i).direction != config_.pins.at(i).direction ||
                         fresh.pins.at(i).initial != config_.pins.at(i).initial;
        config_.pins.at(i).name = fresh.pins.at(i).name;
        config_.pins.at(i).device_class = fresh.pins.at(i).device_class;
        config_.pins.at(i).debounce_ms = fresh.pins.at(i).debounce_ms;
        config_.pins.at(i).safe = fresh.pins.at(i).safe;
        config_.pins.at(i).pulse_edge = fresh.pins.at(i).pulse_edge;
        config_.pins.at(i).gate_ms = fresh.pins.at(i).gate_ms;
        config_.pins.at(i).latch_edge = fresh.pins.at(i).latch_edge;
    }
    config_.poll_ms = fresh.poll_ms;
    config_.counter_save_s = fresh.counter_save_s;
    // The Modbus face takes everything but its listen address at once.
    std::string modbus_note;
    if (fresh.modbus.enabled != config_.modbus.enabled) {
        modbus_note = "; [modbus] added or removed: applies at the next start";
    } else if (modbus_ != nullptr) {
        modbus_->Reconfigure(fresh.modbus,
                             common::Monotonic_Ms()); // logs a listen change it cannot take
        config_.modbus = fresh.modbus;
        modbus_note = "; [modbus] and safe levels";
    }
    Take_Settings(config_);
    Log("reloaded: names, debounce times, poll period " + std::to_string(config_.poll_ms) + " ms" +
        modbus_note +
        (restart_needed ? "; socket, user, group, runtime_dir, direction and initial apply at the "
                          "next start (direction and initial at the next boot)"
                        : "") +
        Pulses_Reload_Note(fresh));
    sd_notify(0, "READY=1");
}

void Daemon::Configure_Pulses(const Config& config)
{
    std::array<protocol::Edge_Kind, ZR4DIDO_PIN_COUNT> edges{};
    for (std::size_t i = 0; i < edges.size(); ++i) {
        edges.at(i) = config.pins.at(i).pulse_edge;
    }
    pulses_.Configure(config.counter_save_s, edges, common::Monotonic_Ms());
}

std::string Daemon::Pulses_Reload_Note(const Config& fresh) const
{
    return "; pulse_edge, counter_save_s " + std::to_string(config_.counter_save_s) + " s" +
           (fresh.state_dir != config_.state_dir ? "; state_dir applies at the next start" : "");
}

void Daemon::Save_Pulses()
{
    // Edges the stop's own writes made, or that no source took yet.
    std::vector<Edge> edges = board_.Take_Edges();
    pulses_.Count(edges, common::Monotonic_Ms());
    pulses_.Stop();
}

} // namespace zr4::didod
