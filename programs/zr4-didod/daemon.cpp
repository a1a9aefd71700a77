#include "daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include "modbus_face.h"
#include "poller.h"
#include "signal_source.h"
#include "zr4dido.h"

namespace zr4::didod {

using protocol::Pin_Label;
using protocol::Pin_Number;

namespace {

constexpr const char* BOOT_ID_PATH = "/proc/sys/kernel/random/boot_id";
// In runtime_dir: the boot identity of the last boot defaults applied.
constexpr const char* BOOT_STAMP = "boot_id";

std::string First_Line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string Errno_Text()
{
    return std::strerror(errno);
}

} // namespace

Daemon::Daemon(std::string config_path, Config config)
    : config_path_(std::move(config_path)), config_(std::move(config))
{
    Take_Settings(config_);
}

Daemon::~Daemon()
{
    if (stamp_fd_ >= 0) {
        close(stamp_fd_);
    }
    modbus_ = nullptr;
    sources_.clear(); // the sockets and every client
    zr4dido_close(board_);
}

void Daemon::Log(const char* line)
{
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
}

void Daemon::Take_Settings(const Config& config)
{
    names_ = config.Names();
    for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
        tracker_.Set_Debounce(i, config.pins.at(static_cast<std::size_t>(i)).debounce_ms);
    }
}

template <typename Write> int Daemon::In_One_Turn(Write write)
{
    if (!turn_begun_) {
        zr4dido_lock_begin(board_);
        turn_begun_ = true;
    }
    // The first call waits for the turn if it has not come (first come,
    // first served: at most the turns queued ahead of it).
    const int result = write();
    Poll_Now();
    zr4dido_lock_end(board_);
    turn_begun_ = false;
    return result;
}

int Daemon::Set_Outputs(const int* pins, const int* levels, unsigned count)
{
    const int result =
        In_One_Turn([&] { return zr4dido_set_outputs(board_, pins, levels, count); });
    last_write_end_ = Now();
    return result;
}

int Daemon::Set_Direction(int pin, int direction, int level)
{
    return In_One_Turn([&] {
        if (direction == ZR4DIDO_INPUT) {
            return zr4dido_set_input(board_, pin);
        }
        if (level < 0) {
            int now_direction = 0;
            int now_level = 0;
            const int result = zr4dido_get(board_, pin, &now_direction, &now_level);
            if (result < 0 || now_direction == ZR4DIDO_OUTPUT) {
                return result; // already an output: left driving what it drives
            }
            level = ZR4DIDO_LOW;
        }
        return zr4dido_set_output(board_, pin, level);
    });
}

Poll_Result Daemon::Poll_Step()
{
    const int turn = turn_begun_ ? zr4dido_lock_poll(board_) : zr4dido_lock_begin(board_);
    turn_begun_ = true;
    if (turn == -EAGAIN) {
        return Poll_Result::waiting;
    }
    const bool ok = Poll_Now();
    zr4dido_lock_end(board_);
    turn_begun_ = false;
    return ok ? Poll_Result::done : Poll_Result::failed;
}

bool Daemon::Poll_Now()
{
    Sample sample;
    const int result = zr4dido_read_snapshot(board_, &sample.snapshot);
    if (result < 0) {
        if (!poll_failing_) {
            Log(std::string("reading the pins failed: ") + zr4dido_strerror(result));
        }
        poll_failing_ = true;
        return false;
    }
    if (poll_failing_) {
        Log("reading the pins works again");
        poll_failing_ = false;
    }
    sample.mono = Now();
    clock_gettime(CLOCK_REALTIME, &sample.real);
    tracker_.Update(sample, pending_);
    return true;
}

void Daemon::Deliver(Millis now)
{
    // Sources may write pins while they take the edges (and so add more);
    // those go out in the next round.
    std::vector<Edge> edges;
    edges.swap(pending_);
    for (const auto& source : sources_) {
        source->Polled(edges, now);
    }
}

bool Daemon::Prepare_Boot_Defaults()
{
    boot_id_ = First_Line(BOOT_ID_PATH);
    const std::string stamp = config_.runtime_dir + "/" + BOOT_STAMP;
    if (boot_id_.empty()) {
        Log(std::string("cannot read ") + BOOT_ID_PATH + "; boot defaults not applied");
        return true;
    }
    if (First_Line(stamp) == boot_id_) {
        Log("started again within this boot: directions and levels left as they are");
        return true;
    }
    // Opened now, while the runtime folder is writable; written once the
    // defaults are applied, so that a start that fails before applies them
    // again.
    stamp_fd_ = open(stamp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (stamp_fd_ < 0) {
        Log("cannot keep the boot identity in " + stamp + ": " + Errno_Text());
        return false;
    }
    return true;
}

bool Daemon::Apply_Boot_Defaults()
{
    if (stamp_fd_ < 0) {
        return true; // not the first start in this boot
    }
    std::string applied;
    for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
        const Pin_Config& pin = config_.pins.at(static_cast<std::size_t>(i));
        int result = 0;
        if (pin.direction == ZR4DIDO_INPUT) {
            result = zr4dido_set_input(board_, Pin_Number(i));
            applied.append(" ").append(Pin_Label(i)).append("=in");
        } else if (pin.direction == ZR4DIDO_OUTPUT) {
            result = zr4dido_set_output(board_, Pin_Number(i), pin.initial);
            applied.append(" ")
                .append(Pin_Label(i))
                .append("=out:")
                .append(std::to_string(pin.initial));
        }
        if (result < 0) {
            Log("boot defaults: pin " + Pin_Label(i) + ": " + zr4dido_strerror(result));
            return false;
        }
    }
    const std::string text = boot_id_ + "\n";
    const bool kept =
        ftruncate(stamp_fd_, 0) == 0 &&
        pwrite(stamp_fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
        fsync(stamp_fd_) == 0;
    const int error = errno;
    close(stamp_fd_);
    stamp_fd_ = -1;
    if (!kept) {
        Log("cannot keep the boot identity in " + config_.runtime_dir + "/" + BOOT_STAMP + ": " +
            std::strerror(error));
        return false;
    }
    Log("first start in this boot: boot defaults applied:" + (applied.empty() ? " none" : applied));
    return true;
}

bool Daemon::Drop_Privileges()
{
    if (config_.user == "root") {
        return true;
    }
    const passwd* user = getpwnam(config_.user.c_str());
    if (user == nullptr) {
        Log("no user " + config_.user);
        return false;
    }
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    const bool already =
        uid != 0 && getuid() == uid && geteuid() == uid && getgid() == gid && getegid() == gid;
    if (!already && (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
        Log("cannot drop privileges to " + config_.user + ": " + Errno_Text());
        return false;
    }
    if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid ||
        (uid != 0 && setuid(0) == 0)) {
        Log("privileges to " + config_.user + " not dropped for good");
        return false;
    }
    Log("running as " + config_.user);
    return true;
}

bool Daemon::Start_Up()
{
    // The socket's group is looked up before anything is touched.
    const group* socket_group = getgrnam(config_.group.c_str());
    if (socket_group == nullptr) {
        Log("no group " + config_.group);
        return false;
    }
    const gid_t gid = socket_group->gr_gid;

    board_ = zr4dido_open();
    if (board_ == nullptr) {
        Log(errno == EPERM ? "cannot open the board: no permission for the I/O ports 0x2E/0x2F "
                             "(root or CAP_SYS_RAWIO needed)"
                           : std::string("cannot open the board: ") + zr4dido_strerror(errno));
        return false;
    }
    std::string error;
    const int listen_fd = Listen_Unix(config_.socket, gid, error);
    if (listen_fd < 0) {
        Log(error);
        return false;
    }
    socket_created_ = true;
    auto poller = std::make_unique<Poller>(Poller::Hooks{
        .poll = [this] { return Poll_Step(); },
        .period_ms = [this] { return config_.poll_ms; },
        .edges_pending = [this] { return !pending_.empty(); },
        .deliver = [this](Millis now) { Deliver(now); },
    });
    Poller& first = *poller;
    sources_.push_back(std::move(poller));
    sources_.push_back(std::make_unique<Socket_Server>(listen_fd, *this));
    if (config_.modbus.enabled) {
        // Listens before privileges go, so that a port below 1024 can work.
        auto modbus = std::make_unique<Modbus_Face>(config_.modbus, *this);
        if (modbus->Start(error) != 0) {
            Log(error);
            return false;
        }
        modbus_ = modbus.get();
        sources_.push_back(std::move(modbus));
    }
    // Privileges go before any pin is set: a daemon that cannot drop them
    // changes nothing.
    if (!Prepare_Boot_Defaults() || !Drop_Privileges() || !Apply_Boot_Defaults()) {
        return false;
    }
    if (!Poll_Now()) {
        return false;
    }
    started_ = Now();
    first.Start(started_);
    for (const auto& source : sources_) {
        loop_.Add(*source);
    }
    Log("listening on " + config_.socket + ", polling every " + std::to_string(config_.poll_ms) +
        " ms");
    return true;
}

int Daemon::Run()
{
    std::signal(SIGPIPE, SIG_IGN);
    auto signals = std::make_unique<Signal_Source>([this] { Reload(); },
                                                   [this](int signal) {
                                                       Log(std::string("stopping on SIG") +
                                                           sigabbrev_np(signal));
                                                       loop_.Stop();
                                                   });
    if (!signals->Ok()) {
        Log("signalfd: " + Errno_Text());
        return 1;
    }
    if (!Start_Up()) {
        sd_notify(0, "STATUS=start-up failed");
        Remove_Socket();
        return 1;
    }
    loop_.Add(*signals);
    sources_.push_back(std::move(signals));
    sd_notifyf(0, "READY=1\nSTATUS=serving %s", config_.socket.c_str());

    loop_.Run();

    sd_notify(0, "STOPPING=1");
    Remove_Socket();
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

void Daemon::Reload()
{
    Config fresh;
    std::string message;
    if (!Load_Config(config_path_, fresh, message)) {
        Log("reload refused, configuration kept: " + message);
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
        config_.pins.at(i).debounce_ms = fresh.pins.at(i).debounce_ms;
    }
    config_.poll_ms = fresh.poll_ms;
    // The Modbus face takes everything but its listen address at once.
    std::string modbus_note;
    if (fresh.modbus.enabled != config_.modbus.enabled) {
        modbus_note = "; [modbus] added or removed: applies at the next start";
    } else if (modbus_ != nullptr) {
        modbus_->Reconfigure(fresh.modbus); // logs a listen change it cannot take
        config_.modbus = fresh.modbus;
        modbus_note = "; [modbus] and safe levels";
    }
    Take_Settings(config_);
    Log("reloaded: names, debounce times, poll period " + std::to_string(config_.poll_ms) + " ms" +
        modbus_note +
        (restart_needed ? "; socket, user, group, runtime_dir, direction and initial apply at the "
                          "next start (direction and initial at the next boot)"
                        : ""));
    sd_notify(0, "READY=1");
}

} // namespace zr4::didod
