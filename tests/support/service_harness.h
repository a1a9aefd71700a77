// zr4-didod end to end: the daemon under vboard on a state file of its own,
// clients run natively, inputs flipped by a second vboard on the same state.
// Every test gets a private folder, socket and board; everything it starts
// is killed at its end, and every wait is bounded.
#pragma once

#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

#include "protocol.h"
#include "test_files.h"
#include "vboard_runner.h"

namespace service_test {

using zr4::protocol::Json;
using Millis = long long;

Millis Now_Ms();

struct Outcome {
    int status = -1; // exit status, 128 + N for signal N, -1 when it did not end in time
    std::string out;
    std::string err;
};

// A process started in the background.
class Process {
public:
    Process() = default;
    Process(pid_t pid, std::string out_path, std::string err_path)
        : pid_(pid), out_path_(std::move(out_path)), err_path_(std::move(err_path))
    {
    }
    ~Process() { Kill(); }
    Process(Process&& other) noexcept { *this = std::move(other); }
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }
    bool Running();
    // Waits at most `timeout` ms; the status is -1 if it has not ended.
    Outcome Wait(Millis timeout);
    void Kill();
    std::string Out() const;
    std::string Err() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string out_path_;
    std::string err_path_;
};

struct Spawn_Options {
    std::vector<std::string> env; // NAME=VALUE added to the environment
    std::string in = "/dev/null";
    // As uid/gid 65534, no groups, no capabilities; the build tree's programs
    // named in argv (vboard, zr4-didod, zr4-didoctl) are run from copies
    // that user can reach, with the library beside them.
    bool unprivileged = false;
    // argv changes the user itself (setpriv with options of its own): the
    // build tree's programs in it are run from the reachable copies too.
    bool other_user = false;
};

inline Spawn_Options Unprivileged()
{
    Spawn_Options options;
    options.unprivileged = true;
    return options;
}

Process Spawn(const std::vector<std::string>& argv, const std::string& folder,
              const Spawn_Options& options = {});
Outcome Run_Process(const std::vector<std::string>& argv, const std::string& folder,
                    Millis timeout = 20000, const Spawn_Options& options = {});

// A field of /proc/PID/status, after its colon ("\t65534\t65534...").
std::string Proc_Field(pid_t pid, const std::string& field);

// A client speaking the protocol on a raw connection.
class Raw_Client {
public:
    explicit Raw_Client(const std::string& socket);
    ~Raw_Client();
    Raw_Client(const Raw_Client&) = delete;
    Raw_Client& operator=(const Raw_Client&) = delete;

    bool Connected() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    bool Send(const std::string& text);
    // The next line ("" at the end of the connection or after `timeout` ms).
    std::string Line(Millis timeout = 5000);
    Json Ask(const Json& request, Millis timeout = 5000);
    // True once the daemon has closed the connection (lines before it skipped).
    bool Closed(Millis timeout = 5000);

private:
    int fd_ = -1;
    std::string buffer_;
    bool ended_ = false;
};

// One daemon on one virtual board.
class Service_Test : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The configuration: [daemon] with this test's socket, runtime folder
    // and state folder (State_Dir()), user and group root unless
    // `daemon_keys` sets them, then `rest`.
    void Configure(const std::string& rest, const std::string& daemon_keys = "");
    // Where the daemon keeps its pulse counters: a folder of this test's,
    // which the daemon creates.
    std::string State_Dir() const { return folder_ + "/state"; }

    // Starts the daemon (`env` added to its environment) and waits for
    // READY=1; its log is Log().
    void Start(const std::vector<std::string>& vboard_options = {},
               const std::vector<std::string>& env = {});
    // SIGTERM (or `signal`) to the daemon; its vboard's outcome.
    Outcome Stop(int signal = SIGTERM);
    // `signal` to the daemon this test started, and to nothing else.
    void Signal(int signal);
    std::string Log() const;
    // Waits (bounded) until the log holds `text`.
    bool Await_Log(const std::string& text, Millis timeout = 10000);
    // The notifications sent to NOTIFY_SOCKET so far.
    std::vector<std::string> Notifications();

    Outcome Ctl(const std::vector<std::string>& args, Millis timeout = 20000,
                const Spawn_Options& options = {});
    Process Ctl_Background(const std::vector<std::string>& args);
    // The command line `vboard --state STATE OPTIONS... -- PROGRAM...` on
    // this test's board.
    std::vector<std::string> On_Board(const std::vector<std::string>& options,
                                      const std::vector<std::string>& program) const;
    // vboard --state STATE OPTIONS (no program: the change is applied and kept).
    void Board(const std::vector<std::string>& options);
    // ZR4_DIDO under vboard on the same board.
    Outcome Utility(const std::vector<std::string>& args);

    // Waits until the daemon counts `clients` clients (the caller's own
    // status connection included) and lets it read what they sent.
    void Await_Clients(int clients);

    // From here on the daemon and Utility() run with a /run of this test's
    // own (a mount namespace), so the board lock they share is lock_path_,
    // a file no other test or program takes: a test may hold it for
    // seconds without holding up anyone else, and nobody else holds up the
    // test. False where such a namespace cannot be made.
    bool Private_Lock();

    // Takes lock_path_ in a flock(1) process that holds it `seconds` and
    // then, still holding it, leaves the file `released` (when given).
    // Returns once the process says it holds the lock (a file it leaves
    // first), however slowly a loaded machine starts it.
    Process Hold_Lock(int seconds, const std::string& released = "");

    std::string folder_;
    std::string socket_;
    std::string state_;
    std::string config_;
    std::string runtime_;
    pid_t daemon_pid_ = -1;
    Process vboard_;
    std::string lock_path_; // the board lock the daemon takes

private:
    // Private_Lock(): the start of the daemon's and Utility()'s command lines.
    std::vector<std::string> private_run_;
    int lock_holders_ = 0;            // Hold_Lock()'s so far, for their files' names
    std::optional<Temp_Folder> temp_; // folder_, shared: the daemon may run as nobody
    std::string notify_path_;
    int notify_fd_ = -1;
    std::vector<std::string> notifications_;
    // Waits for a READY=1 among the notifications from index `first` on.
    bool Await_Ready(Millis timeout, std::size_t first);
};

} // namespace service_test
