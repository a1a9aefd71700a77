#include "daemon.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <limits>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include "clock.h"
#include "modbus_face.h"
#include "poller.h"
#include "safe_levels.h"
#include "log.h"
#include "signal_source.h"
#include "zr4dido.h"

namespace zr4::didod {

using protocol::Number_Of_Index;
using protocol::Text_Of_Index;

namespace {

constexpr const char* BOOT_ID_PATH = "/proc/sys/kernel/random/boot_id";
// In runtime_dir: the boot identity of the last boot defaults applied.
constexpr const char* BOOT_STAMP = "boot_id";
// How soon a write of safe levels or of a pulse's revert that failed is
// tried again.
constexpr Millis RETRY_MS = 100;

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

// The first line of the boot stamp at `path` into `line` ("" when there is
// no file). False, with `error`, for anything but a regular file: opening a
// FIFO or a device could block start-up for ever.
bool Read_Stamp(const std::string& path, std::string& line, std::string& error)
{
    line.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return true;
        }
        error = path + (errno == ELOOP ? ": not a regular file (remove it)" : ": " + Errno_Text());
        return false;
    }
    struct stat info {};
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    char text[128] = {};
    const ssize_t n = regular ? read(fd, text, sizeof text - 1) : 0;
    close(fd);
    if (!regular) {
        error = path + ": not a regular file (remove it)";
        return false;
    }
    line.assign(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    line.erase(std::min(line.find('\n'), line.size()));
    return true;
}

// No capability left in any set, the ambient one included.
bool Drop_Capabilities()
{
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, data) != 0) {
        return false;
    }
    __user_cap_data_struct left[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, left) != 0) {
        return false;
    }
    const bool any_left = std::any_of(std::begin(left), std::end(left), [](const auto& word) {
        return word.effective != 0 || word.permitted != 0 || word.inheritable != 0;
    });
    return !any_left && prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_SYS_RAWIO, 0, 0) != 1;
}

// The process has no supplementary group but, at most, `gid`.
bool Only_Group(gid_t gid)
{
    gid_t groups[64];
    const int count = getgroups(64, groups);
    return count == 0 || (count == 1 && groups[0] == gid);
}

} // namespace

// The reverts of pulses and the retry of safe levels, due on the clock.
class Daemon::Timers final : public Pin_Source {
public:
    explicit Timers(Daemon& daemon) : daemon_(daemon) {}
    void Add_Fds(std::vector<pollfd>& /*fds*/) override {}
    void Handle(const pollfd& /*fd*/, Millis /*now*/) override {}
    Millis Next_Deadline() const override { return daemon_.Next_Timer(); }
    void Tick(Millis now) override { daemon_.Run_Timers(now); }

private:
    Daemon& daemon_;
};

Daemon::Daemon(std::string config_path, int config_fd, Config config)
    : config_path_(std::move(config_path)), config_fd_(config_fd), config_(std::move(config))
{
    Take_Settings(config_);
}

Daemon::~Daemon()
{
    if (stamp_fd_ >= 0) {
        close(stamp_fd_);
    }
    if (config_fd_ >= 0) {
        close(config_fd_);
    }
    modbus_ = nullptr;
    sources_.clear(); // the sockets and every client
    zr4dido_close(board_);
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
    if (!turn_kept_) {
        zr4dido_lock_end(board_);
        turn_begun_ = false;
    }
    return result;
}

int Daemon::Turn_Step()
{
    const int turn = turn_begun_ ? zr4dido_lock_poll(board_) : zr4dido_lock_begin(board_);
    turn_begun_ = true;
    return turn;
}

bool Daemon::Write_Turn(std::uint64_t& ticket)
{
    if (turn_kept_) {
        return true; // a write within another's turn (safe levels among the timers)
    }
    if (ticket == 0) {
        ticket = ++tickets_;
        writes_waiting_.push_back(ticket);
    }
    if (writes_waiting_.front() != ticket) {
        return false;
    }
    // The turn the poller may have begun serves as well: it is the same
    // handle's place in line.
    const int turn = Turn_Step();
    if (turn == -EAGAIN) {
        return false;
    }
    // Any other failure goes on to the write, which reports it.
    writes_waiting_.pop_front();
    ticket = 0;
    turn_kept_ = true;
    return true;
}

void Daemon::End_Write_Turn()
{
    if (!turn_kept_) {
        return;
    }
    turn_kept_ = false;
    zr4dido_lock_end(board_);
    turn_begun_ = false;
}

void Daemon::Drop_Write(std::uint64_t ticket)
{
    std::erase(writes_waiting_, ticket);
    if (writes_waiting_.empty() && turn_begun_ && !turn_kept_) {
        // Nobody left to use the turn this place in line would bring.
        zr4dido_lock_end(board_);
        turn_begun_ = false;
    }
}

int Daemon::Set_Outputs(const int* pins, const int* levels, unsigned count)
{
    const int result =
        In_One_Turn([&] { return zr4dido_set_outputs(board_, pins, levels, count); });
    last_write_end_ = common::Monotonic_Ms();
    if (result == 0) {
        // The newest write decides: pending reverts of these pins, and safe
        // levels still to be retried, are off.
        unsigned mask = 0;
        for (unsigned i = 0; i < count; ++i) {
            mask |= 1U << zr4dido_pin_index(pins[i]);
        }
        pulses_.Cancel(mask);
        if (timer_ticket_ == 0) {
            safe_retry_at_ = -1;
        } // else safe levels asked for after this write wait in line behind it
    }
    return result;
}

int Daemon::Pulse(int pin, int level, Millis ms, Millis now)
{
    const int result = Set_Outputs(&pin, &level, 1);
    if (result == 0) {
        pulses_.Start(zr4dido_pin_index(pin), level != 0 ? 0 : 1, now + ms);
    }
    return result;
}

Millis Daemon::Next_Timer() const
{
    if (timer_ticket_ != 0) {
        return timer_retry_at_; // waiting for the lock's turn
    }
    const Millis pulse = pulses_.Next_Due();
    if (pulse < 0 || (safe_retry_at_ >= 0 && safe_retry_at_ < pulse)) {
        return safe_retry_at_;
    }
    return pulse;
}

void Daemon::Run_Timers(Millis now)
{
    const Millis pulse = pulses_.Next_Due();
    // A place in line taken must be used (or left) even when a write made
    // meanwhile has cancelled what it was for.
    if ((pulse < 0 || pulse > now) && (safe_retry_at_ < 0 || now < safe_retry_at_) &&
        timer_ticket_ == 0) {
        return;
    }
    if (!Write_Turn(timer_ticket_)) {
        timer_retry_at_ = now + TURN_RETRY_MS; // the reverts stay due meanwhile
        return;
    }
    for (const Pulse_Table::Revert& revert : pulses_.Take_Due(now)) {
        const int pin = Number_Of_Index(revert.index);
        const int result =
            In_One_Turn([&] { return zr4dido_set_outputs(board_, &pin, &revert.level, 1); });
        last_write_end_ = common::Monotonic_Ms();
        if (result == -EPERM) {
            Log("pulse of " + Text_Of_Index(revert.index) +
                ": not an output any more; its revert is dropped");
        } else if (result < 0) {
            Log("pulse of " + Text_Of_Index(revert.index) +
                ": revert failed: " + zr4dido_strerror(result) + "; retrying");
            pulses_.Start(revert.index, revert.level, now + RETRY_MS);
        }
    }
    if (safe_retry_at_ >= 0 && now >= safe_retry_at_) {
        Log("lease: " + Drive_Safe_Levels());
    }
    End_Write_Turn();
}

void Daemon::End_Pulses()
{
    const std::vector<Pulse_Table::Revert> reverts =
        pulses_.Take_Due(std::numeric_limits<Millis>::max());
    // Safe levels of a lease that tripped while another program held the
    // lock are still owed too.
    const bool safe_due = safe_retry_at_ >= 0;
    if (reverts.empty() && !safe_due) {
        return;
    }
    // The loop has ended, so the turn is waited for here, but not for ever:
    // another program may hold the lock for as long as it likes.
    const Millis give_up = common::Monotonic_Ms() + protocol::MAX_WRITE_WAIT_MS;
    int turn = Turn_Step();
    while (turn == -EAGAIN && common::Monotonic_Ms() < give_up) {
        usleep(static_cast<useconds_t>(TURN_RETRY_MS * 1000));
        turn = Turn_Step();
    }
    const std::string too_long = "the board lock's turn did not come within " +
                                 std::to_string(protocol::MAX_WRITE_WAIT_MS) + " ms";
    if (turn == -EAGAIN) {
        zr4dido_lock_end(board_);
        turn_begun_ = false;
        if (!reverts.empty()) {
            std::string left;
            for (const Pulse_Table::Revert& revert : reverts) {
                left.append(" ").append(Text_Of_Index(revert.index));
            }
            Log("stopping: pulses not ended, " + too_long + ":" + left +
                " left at their pulse level");
        }
        if (safe_due) {
            Log("stopping: safe levels not written, " + too_long);
        }
        return;
    }
    // Any other failure goes on to the write, which reports it. The pins
    // are read first: one made an input meanwhile is left alone, and the
    // others still get their revert in one write.
    Poll_Now();
    const zr4dido_snapshot latest = Latest();
    std::vector<int> pins;
    std::vector<int> levels;
    std::string done;
    for (const Pulse_Table::Revert& revert : reverts) {
        if ((latest.inputs & (1U << revert.index)) != 0) {
            Log("pulse of " + Text_Of_Index(revert.index) +
                ": not an output any more; its revert is dropped");
            continue;
        }
        pins.push_back(Number_Of_Index(revert.index));
        levels.push_back(revert.level);
        done.append(" ")
            .append(Text_Of_Index(revert.index))
            .append("=")
            .append(std::to_string(revert.level));
    }
    const int result = pins.empty() ? 0
                                    : zr4dido_set_outputs(board_, pins.data(), levels.data(),
                                                          static_cast<unsigned>(pins.size()));
    if (result < 0) {
        Log(std::string("stopping: pulses not ended: ") + zr4dido_strerror(result) + ":" + done);
    } else if (!pins.empty()) {
        Log("stopping: pulses ended:" + done);
    }
    if (safe_due) {
        // Within this turn, after the reverts: the safe levels decide.
        turn_kept_ = true;
        Poll_Now();
        Log("stopping: " + Drive_Safe_Levels());
        turn_kept_ = false;
    }
    zr4dido_lock_end(board_);
    turn_begun_ = false;
}

std::string Daemon::Drive_Safe_Levels()
{
    const bool own_turn = !turn_kept_;
    if (!Write_Turn(timer_ticket_)) {
        // The timers write them when the turn comes, from the levels then.
        safe_retry_at_ = common::Monotonic_Ms();
        timer_retry_at_ = safe_retry_at_ + TURN_RETRY_MS;
        return "outputs to safe levels when the board lock's turn comes";
    }
    const Safe_Write plan = Plan_Safe_Write(Latest(), config_.Safe());
    const int result =
        plan.count == 0 ? 0 : Set_Outputs(plan.numbers.data(), plan.levels.data(), plan.count);
    if (own_turn) {
        End_Write_Turn();
    }
    if (result < 0) {
        safe_retry_at_ = common::Monotonic_Ms() + RETRY_MS;
        return std::string("safe levels not written: ") + zr4dido_strerror(result) + "; retrying";
    }
    safe_retry_at_ = -1;
    return "outputs to safe levels: " + (plan.text.empty() ? std::string("no outputs") : plan.text);
}

Service_Counters Daemon::Counters() const
{
    Service_Counters counters;
    counters.polls = polls_;
    counters.polls_failed = polls_failed_;
    counters.poll_last_us = poll_last_us_;
    counters.poll_total_us = poll_total_us_;
    counters.pulses_pending = pulses_.Pending();
    if (modbus_ != nullptr) {
        counters.modbus_enabled = true;
        counters.modbus_clients = modbus_->Client_Count();
        counters.modbus = modbus_->Counters();
    }
    return counters;
}

int Daemon::Set_Direction(int pin, int direction, int level)
{
    pulses_.Cancel(1U << zr4dido_pin_index(pin));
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
    const int turn = Turn_Step();
    if (turn == -EAGAIN) {
        return Poll_Result::waiting;
    }
    const bool ok = Poll_Now();
    if (writes_waiting_.empty()) {
        zr4dido_lock_end(board_);
        turn_begun_ = false;
    }
    // else the first write waiting takes this turn on when it asks next,
    // instead of joining the queue again at its end.
    return ok ? Poll_Result::done : Poll_Result::failed;
}

void Daemon::Log_Lock_State()
{
    const int state = zr4dido_lock_state(board_);
    if (state == lock_state_) {
        return;
    }
    lock_state_ = state;
    Log(std::string("board lock ") + ZR4DIDO_LOCK_PATH + ": " +
        (state == 0 ? std::string("in use again")
                    : std::string(zr4dido_strerror(state)) + "; going on without the lock"));
}

bool Daemon::Poll_Now()
{
    Sample sample;
    const std::int64_t start_us = common::Monotonic_Us();
    const int result = zr4dido_read_snapshot(board_, &sample.snapshot);
    Log_Lock_State(); // the call has just taken the lock (or the turn was held)
    ++polls_;
    poll_last_us_ = common::Monotonic_Us() - start_us;
    poll_total_us_ += poll_last_us_;
    if (result < 0) {
        ++polls_failed_;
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
    sample.mono = common::Monotonic_Ms();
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
    std::string kept;
    std::string error;
    if (!Read_Stamp(stamp, kept, error)) {
        Log(error);
        return false;
    }
    if (kept == boot_id_) {
        Log("started again within this boot: directions and levels left as they are");
        return true;
    }
    // Opened now, while the runtime folder is writable; written once the
    // defaults are applied, so that a start that fails before applies them
    // again.
    stamp_fd_ = open(stamp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (stamp_fd_ < 0) {
        Log("cannot keep the boot identity in " + stamp + ": " + Errno_Text());
        return false;
    }
    struct stat info {};
    if (fstat(stamp_fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        Log(stamp + ": not a regular file (remove it)"); // put there since it was read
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
            result = zr4dido_set_input(board_, Number_Of_Index(i));
            applied.append(" ").append(Text_Of_Index(i)).append("=in");
        } else if (pin.direction == ZR4DIDO_OUTPUT) {
            result = zr4dido_set_output(board_, Number_Of_Index(i), pin.initial);
            applied.append(" ")
                .append(Text_Of_Index(i))
                .append("=out:")
                .append(std::to_string(pin.initial));
        }
        if (result < 0) {
            Log("boot defaults: pin " + Text_Of_Index(i) + ": " + zr4dido_strerror(result));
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
    // Started as the user already (systemd's User= with ambient
    // capabilities), setgroups may be refused: then there must be no group
    // to drop.
    if (setgroups(1, &gid) != 0 && !Only_Group(gid)) {
        Log("cannot drop the supplementary groups: " + Errno_Text());
        return false;
    }
    if (((getgid() != gid || getegid() != gid) && setgid(gid) != 0) ||
        ((getuid() != uid || geteuid() != uid) && setuid(uid) != 0)) {
        Log("cannot drop privileges to " + config_.user + ": " + Errno_Text());
        return false;
    }
    // setuid from root has cleared the capabilities; a start as the user
    // keeps the ones it was given.
    if (!Drop_Capabilities()) {
        Log("cannot drop the capabilities: " + Errno_Text());
        return false;
    }
    if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid ||
        !Only_Group(gid) || (uid != 0 && setuid(0) == 0)) {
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
    Log_Lock_State();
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
    started_ = common::Monotonic_Ms();
    first.Start(started_);
    sources_.push_back(std::make_unique<Timers>(*this));
    for (const auto& source : sources_) {
        loop_.Add(*source);
    }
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
        Log("signalfd: " + Errno_Text());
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
    End_Pulses();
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
        config_.pins.at(i).device_class = fresh.pins.at(i).device_class;
        config_.pins.at(i).debounce_ms = fresh.pins.at(i).debounce_ms;
        config_.pins.at(i).safe = fresh.pins.at(i).safe;
    }
    config_.poll_ms = fresh.poll_ms;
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
                        : ""));
    sd_notify(0, "READY=1");
}

} // namespace zr4::didod
