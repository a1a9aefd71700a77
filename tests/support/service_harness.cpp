/*
 * Starts and watches the processes of an end-to-end test. Spawn launches a program with
 * posix_spawn, with stdin from a chosen file and stdout and stderr in numbered files of the test
 * folder. Process reaps it, waits on it with a deadline, or kills it. Raw_Client speaks the line
 * protocol on the daemon's Unix socket and keeps received bytes until a newline.
 * Service_Test::SetUp makes the folder, a datagram socket for readiness notifications and a first
 * configuration; Start runs the daemon under vboard, waits for READY=1 and takes the daemon's pid
 * from a status reply, which Signal and Stop rely on.
 */
#include "service_harness.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clock.h"
#include "zr4dido.h"

// Spawn copies this whole environment into the child and appends the options' variables after it.
extern char** environ;

namespace service_test {

Millis Now_Ms()
{
    return zr4::common::Monotonic_Ms();
}

std::string Proc_Field(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // A prefix test: with field "Uid", the line "Uid:\t65534\t65534..." gives
        // "\t65534\t65534...", the text after the colon with its tab kept. A missing file or field
        // gives "".
        if (line.rfind(field + ":", 0) == 0) {
            return line.substr(field.size() + 1);
        }
    }
    return "";
}

Process& Process::operator=(Process&& other) noexcept
{
    if (this != &other) {
        // The target's own child is killed and reaped first so that it cannot outlive its handle.
        // Setting other.pid_ to -1 makes the moved-from object's destructor do nothing.
        Kill();
        pid_ = other.pid_;
        status_ = other.status_;
        out_path_ = std::move(other.out_path_);
        err_path_ = std::move(other.err_path_);
        other.pid_ = -1;
    }
    return *this;
}

bool Process::Running()
{
    // Wait(0) polls waitpid once; if the child has ended, that call reaps it and records its
    // status.
    return pid_ > 0 && !status_ && Wait(0).status == -1;
}

Outcome Process::Wait(Millis timeout)
{
    // With a timeout of 0 the loop polls exactly once. Once the child is reaped, status_ is set
    // and later calls return it at once. Out and Err are read whatever the outcome.
    const Millis deadline = Now_Ms() + timeout;
    while (pid_ > 0 && !status_) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = Shell_Status(status);
            break;
        }
        if (Now_Ms() >= deadline) {
            break;
        }
        usleep(2000);
    }
    return {status_.value_or(-1), Out(), Err()};
}

void Process::Kill()
{
    // pid_ > 1 keeps kill() away from 0 and -1, which would signal a process group or every
    // process. The blocking waitpid then reaps the child, and the status is set to 137, as
    // Shell_Status would give for SIGKILL.
    if (pid_ > 1 && !status_) {
        kill(pid_, SIGKILL); // a program under vboard ends with vboard
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = 128 + SIGKILL;
    }
}

std::string Process::Out() const
{
    return Read_File(out_path_);
}

std::string Process::Err() const
{
    return Read_File(err_path_);
}

namespace {

// The build tree may lie where another user cannot reach it (a clone in
// /root, mode 0700), so runs as another user get copies of the programs
// and of libzr4dido.so.1 in a folder anyone may read, made once per test
// process and removed when it ends.
const std::string& Reachable_Folder()
{
    // A function-local static: it is made on the first call and removed by Temp_Folder's
    // destructor when the process exits. Shared makes it mode 0755.
    static const Temp_Folder folder("zr4-didod-programs", true);
    // The lambda runs once per process, so each copy_file targets a file that does not exist yet.
    static const bool copied = [] {
        namespace fs = std::filesystem;
        for (const char* program : {VBOARD_PATH, ZR4_DIDOD_PATH, ZR4_DIDOCTL_PATH}) {
            fs::copy_file(program, folder.Path() + "/" + fs::path(program).filename().string());
        }
        fs::copy_file(ZR4DIDO_LIBRARY_PATH, folder.Path() + "/libzr4dido.so.1");
        return true;
    }();
    (void)copied;
    return folder.Path();
}

// `argv` with each program of the build tree replaced by its reachable copy.
std::vector<std::string> With_Reachable_Programs(std::vector<std::string> argv)
{
    for (std::string& word : argv) {
        for (const char* program : {VBOARD_PATH, ZR4_DIDOD_PATH, ZR4_DIDOCTL_PATH}) {
            // Only a word equal to the whole path is replaced, by the file of the same name in
            // Reachable_Folder(); a path inside a longer argument stays as it is.
            if (word == program) {
                word =
                    Reachable_Folder() + "/" + std::filesystem::path(program).filename().string();
            }
        }
    }
    return argv;
}

} // namespace

Process Spawn(const std::vector<std::string>& argv_in, const std::string& folder,
              const Spawn_Options& options)
{
    // Numbers the out. and err. files so that every spawn of this test process gets files of its
    // own. It is never reset between tests.
    static int serial = 0;
    ++serial;
    std::vector<std::string> argv;
    std::vector<std::string> added_env = options.env;
    if (options.unprivileged) {
        // setpriv switches to uid and gid 65534, drops every supplementary group and clears the
        // inheritable capabilities, then runs the rewritten argv.
        argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                "--inh-caps=-all"};
        const std::vector<std::string> reachable = With_Reachable_Programs(argv_in);
        argv.insert(argv.end(), reachable.begin(), reachable.end());
        // Lets the copied programs find the libzr4dido.so.1 copied beside them.
        added_env.push_back("LD_LIBRARY_PATH=" + Reachable_Folder());
    } else if (options.other_user) {
        argv = With_Reachable_Programs(argv_in);
        added_env.push_back("LD_LIBRARY_PATH=" + Reachable_Folder());
    } else {
        argv.insert(argv.end(), argv_in.begin(), argv_in.end());
    }
    // args and env point into argv and env_text, so neither vector may change before posix_spawn
    // returns.
    std::vector<char*> args;
    for (std::string& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        env_text.emplace_back(*e);
    }
    env_text.insert(env_text.end(), added_env.begin(), added_env.end());
    std::vector<char*> env;
    for (std::string& e : env_text) {
        env.push_back(e.data());
    }
    env.push_back(nullptr);

    const std::string out = folder + "/out." + std::to_string(serial);
    const std::string err = folder + "/err." + std::to_string(serial);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin comes from options.in; stdout and stderr go to files that are truncated on each spawn.
    posix_spawn_file_actions_addopen(&actions, 0, options.in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A process group of its own (pgroup 0), and an empty signal mask, so the child does not
    // inherit signals the test has blocked.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so args[0] must be an absolute path.
    const int error = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        // The failure is recorded and a default Process with pid -1 is returned; its Wait gives
        // status -1 at once.
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(error);
        return {};
    }
    return {pid, out, err};
}

Outcome Run_Process(const std::vector<std::string>& argv, const std::string& folder, Millis timeout,
                    const Spawn_Options& options)
{
    Process process = Spawn(argv, folder, options);
    // Status -1 covers both a child that outlived the timeout and a spawn that failed. In the
    // first case the child is killed when the Process is destroyed on return.
    Outcome outcome = process.Wait(timeout);
    if (outcome.status == -1) {
        ADD_FAILURE() << argv[0] << " did not end within " << timeout << " ms";
    }
    return outcome;
}

Raw_Client::Raw_Client(const std::string& socket)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and the copy is bounded one byte short, so a path that is too long is
    // cut and still ends in a zero byte.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // If connect fails, fd_ is -1, and Send and Line then return false and "" without touching the
    // socket.
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

Raw_Client::~Raw_Client()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool Raw_Client::Send(const std::string& text)
{
    std::size_t done = 0;
    while (fd_ >= 0 && done < text.size()) {
        // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of SIGPIPE.
        const ssize_t n = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
}

std::string Raw_Client::Line(Millis timeout)
{
    const Millis deadline = Now_Ms() + timeout;
    for (;;) {
        // Lines already buffered come out before any wait, so several lines from one recv are
        // returned one per call, each without its newline.
        const std::size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        const Millis left = deadline - Now_Ms();
        // After the end of the connection, only complete buffered lines still come out; a trailing
        // partial line is never returned.
        if (ended_ || fd_ < 0 || left <= 0) {
            return "";
        }
        pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
        // A timeout or an interrupted poll loops back to recompute the time left.
        if (poll(&entry, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char chunk[65536];
        const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            ended_ = true;
        } else {
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
}

Json Raw_Client::Ask(const Json& request, Millis timeout)
{
    if (!Send(zr4::protocol::To_Line(request) + "\n")) {
        return Json();
    }
    // The third argument turns parse exceptions off, so an empty or malformed line gives a
    // non-object value instead of throwing. Callers check is_object(), as Start does.
    return Json::parse(Line(timeout), nullptr, false);
}

bool Raw_Client::Closed(Millis timeout)
{
    const Millis deadline = Now_Ms() + timeout;
    while (!ended_ && Now_Ms() < deadline) {
        // Lines are read and dropped; each call waits at most for the time left.
        Line(deadline - Now_Ms());
    }
    return ended_;
}

void Service_Test::SetUp()
{
    temp_.emplace("zr4-didod-e2e", true); // an unprivileged daemon or client reaches in
    folder_ = temp_->Path();
    socket_ = folder_ + "/zr4-didod.sock";
    state_ = folder_ + "/board.state";
    config_ = folder_ + "/zr4-didod.conf";
    runtime_ = folder_ + "/run";
    // ASSERT_EQ returns from SetUp if the folder cannot be made.
    ASSERT_EQ(mkdir(runtime_.c_str(), 0755), 0);
    lock_path_ = ZR4DIDO_LOCK_PATH;

    notify_path_ = folder_ + "/notify";
    // Non-blocking, so Notifications() can drain the queue without waiting.
    notify_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, notify_path_.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(notify_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Lets a daemon running as another user send to the socket.
    chmod(notify_path_.c_str(), 0666);
    // A default configuration, so a test may call Start() without calling Configure() first.
    Configure("");
}

void Service_Test::TearDown()
{
    if (vboard_.Running()) {
        // The log is printed only when the test ended without stopping the daemon.
        std::cerr << "daemon log:\n" << Log();
    }
    vboard_.Kill();
    Signal(SIGKILL); // in case it outlived its vboard
    close(notify_fd_);
    temp_.reset();
}

void Service_Test::Configure(const std::string& rest, const std::string& daemon_keys)
{
    std::string daemon = "[daemon]\nsocket = " + socket_ + "\nruntime_dir = " + runtime_ + "\n";
    // A substring test: daemon_keys "user = nobody\n" drops the default user line but keeps "group
    // = root". Since rest comes last, it may open further sections.
    if (daemon_keys.find("user") == std::string::npos) {
        daemon += "user = root\n";
    }
    if (daemon_keys.find("group") == std::string::npos) {
        daemon += "group = root\n";
    }
    if (daemon_keys.find("state_dir") == std::string::npos) {
        daemon += "state_dir = " + State_Dir() + "\n";
    }
    Write_File(config_, daemon + daemon_keys + rest);
}

std::vector<std::string> Service_Test::Notifications()
{
    char message[4096];
    for (;;) {
        // Reads until recv fails on the empty non-blocking socket. A datagram longer than 4096
        // bytes is cut.
        const ssize_t n = recv(notify_fd_, message, sizeof message, 0);
        if (n <= 0) {
            break;
        }
        notifications_.emplace_back(message, static_cast<std::size_t>(n));
    }
    // The whole history is returned, so indexes such as Start's `first` stay valid across calls.
    return notifications_;
}

bool Service_Test::Await_Ready(Millis timeout, std::size_t first)
{
    const Millis deadline = Now_Ms() + timeout;
    // Stops early if vboard has ended, and checks every 20 ms at most.
    while (Now_Ms() < deadline && vboard_.Running()) {
        const std::vector<std::string> notes = Notifications();
        for (std::size_t i = first; i < notes.size(); ++i) {
            if (notes[i].find("READY=1") != std::string::npos) {
                return true;
            }
        }
        pollfd entry{.fd = notify_fd_, .events = POLLIN, .revents = 0};
        poll(&entry, 1, 20);
    }
    return false;
}

void Service_Test::Start(const std::vector<std::string>& vboard_options,
                         const std::vector<std::string>& env)
{
    std::vector<std::string> argv = private_run_;
    const std::vector<std::string> daemon =
        On_Board(vboard_options, {ZR4_DIDOD_PATH, "--config", config_});
    argv.insert(argv.end(), daemon.begin(), daemon.end());
    Spawn_Options options;
    options.env = env;
    options.env.push_back("NOTIFY_SOCKET=" + notify_path_);
    // Only what this start sends counts, not a READY=1 of a start before.
    const std::size_t first = Notifications().size();
    vboard_ = Spawn(argv, folder_, options);
    // On failure ASSERT returns from Start with daemon_pid_ left unchanged.
    ASSERT_TRUE(Await_Ready(30000, first)) << "no READY=1; log:\n" << Log();
    Raw_Client client(socket_);
    const Json status = client.Ask({{"cmd", "status"}});
    ASSERT_TRUE(status.is_object() && status.contains("pid")) << status.dump();
    // Signal() and Stop() act only on this pid.
    daemon_pid_ = status["pid"].get<pid_t>();
}

void Service_Test::Signal(int signal)
{
    // Only a daemon this test started: its pid came from its own status
    // reply, and it is a child of this test's vboard.
    if (daemon_pid_ <= 1 || vboard_.Pid() <= 1) {
        return;
    }
    std::ifstream stat("/proc/" + std::to_string(daemon_pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field of /proc/PID/stat is the command name in parentheses, which may hold spaces
    // or ')'. So the parse starts after the last ')', skips the state letter and reads the parent
    // pid: "123 (zr4-didod) S 120 ..." gives 120.
    const std::size_t end = text.rfind(')');
    int parent = 0;
    if (end == std::string::npos || std::sscanf(text.c_str() + end + 1, " %*c %d", &parent) != 1 ||
        parent != vboard_.Pid()) {
        return;
    }
    kill(daemon_pid_, signal);
}

Outcome Service_Test::Stop(int signal)
{
    EXPECT_GT(daemon_pid_, 1) << "no daemon to stop";
    if (daemon_pid_ <= 1) {
        return {};
    }
    Signal(signal);
    // The wait is on vboard, whose outcome is returned, not on the daemon itself.
    const Outcome outcome = vboard_.Wait(20000);
    EXPECT_NE(outcome.status, -1) << "the daemon did not stop";
    // Cleared, so a later Signal(), including TearDown's, does nothing.
    daemon_pid_ = -1;
    return outcome;
}

std::string Service_Test::Log() const
{
    return vboard_.Err();
}

bool Service_Test::Await_Log(const std::string& text, Millis timeout)
{
    const Millis deadline = Now_Ms() + timeout;
    while (Log().find(text) == std::string::npos && Now_Ms() < deadline) {
        usleep(10000);
    }
    // Checked again after the loop, so text that arrives right at the deadline still counts.
    return Log().find(text) != std::string::npos;
}

Outcome Service_Test::Ctl(const std::vector<std::string>& args, Millis timeout,
                          const Spawn_Options& options)
{
    // zr4-didoctl runs natively, not under vboard, pointed at this test's socket.
    std::vector<std::string> argv = {ZR4_DIDOCTL_PATH, "--socket", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run_Process(argv, folder_, timeout, options);
}

Process Service_Test::Ctl_Background(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {ZR4_DIDOCTL_PATH, "--socket", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    // Default options. The returned Process kills the client when it is destroyed.
    return Spawn(argv, folder_);
}

std::vector<std::string> Service_Test::On_Board(const std::vector<std::string>& options,
                                                const std::vector<std::string>& program) const
{
    std::vector<std::string> with_state = {"--state", state_};
    with_state.insert(with_state.end(), options.begin(), options.end());
    return Vboard_Command(with_state, program);
}

void Service_Test::Board(const std::vector<std::string>& options)
{
    // With no program, vboard only applies the options to the state file, and it must exit with
    // status 0.
    const Outcome outcome = Run_Process(On_Board(options, {}), folder_);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
}

Outcome Service_Test::Utility(const std::vector<std::string>& args)
{
    std::vector<std::string> program = {ZR4_DIDO_PATH};
    program.insert(program.end(), args.begin(), args.end());
    // private_run_ is empty unless Private_Lock() has succeeded.
    std::vector<std::string> argv = private_run_;
    const std::vector<std::string> utility = On_Board({}, program);
    argv.insert(argv.end(), utility.begin(), utility.end());
    return Run_Process(argv, folder_);
}

bool Service_Test::Private_Lock()
{
    if (!Private_Run_Available()) {
        return false;
    }
    // unshare and sh exec what follows, so the daemon is still a child of
    // vboard_'s process.
    const std::string run = folder_ + "/private-run";
    // The result is ignored; a folder left by an earlier call serves as well.
    mkdir(run.c_str(), 0755);
    private_run_ = Private_Run(run, false);
    private_run_.front() = "/usr/bin/unshare"; // Spawn() does not search PATH
    // The lock's path below /run/ is moved under the private folder: /run/a/lock would become
    // FOLDER/private-run/a/lock.
    lock_path_ = run + "/" + std::string(ZR4DIDO_LOCK_PATH).substr(std::strlen("/run/"));
    return true;
}

Process Service_Test::Hold_Lock(int seconds, const std::string& released)
{
    const std::string held = folder_ + "/lock-held-" + std::to_string(++lock_holders_);
    // sh -c gets `held` as $0 and `released` as $1. An empty `released` is still passed but not
    // used.
    const std::string script =
        ": > \"$0\"; sleep " + std::to_string(seconds) + (released.empty() ? "" : "; : > \"$1\"");
    Process holder =
        Spawn({"/usr/bin/flock", lock_path_, "/bin/sh", "-c", script, held, released}, folder_);
    // Waits up to 3000 × 10 ms, that is 30 s, for the holder's first file.
    for (int i = 0; i < 3000 && access(held.c_str(), F_OK) != 0; ++i) {
        usleep(10000);
    }
    EXPECT_EQ(access(held.c_str(), F_OK), 0) << "the holder never took the lock";
    return holder;
}

void Service_Test::Await_Clients(int clients)
{
    Raw_Client client(socket_);
    const Millis deadline = Now_Ms() + 10000;
    while (Now_Ms() < deadline) {
        const Json status = client.Ask({{"cmd", "status"}});
        // A missing "clients" field counts as 0. The loop gives up silently after 10 s.
        if (status.is_object() && status.value("clients", 0) >= clients) {
            break;
        }
        usleep(10000);
    }
    // The client's request goes in with the poll round after its connect;
    // a few rounds more make sure it has been read.
    usleep(100000);
}

} // namespace service_test
