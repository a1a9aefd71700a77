// Writes while another program holds the board's lock for seconds (a script
// with flock(1), a handle opened with ZR4DIDO_HOLD_LOCK): a write waits for
// its turn outside the loop, so the socket and the Modbus face go on
// answering reads and other clients meanwhile; each connection's replies
// keep their order, and a write whose connection is gone before its turn is
// dropped, as is one that waits too long (answered busy_board). A stop ends
// the pending pulses, but waits for the lock only so long. The safe levels
// of a lease and of the Modbus watchdog take their turn through the one
// writer of them, which writes those still owed at the stop.

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "service_harness.h"
#include "zr4dido.h"

namespace service_test {
namespace {

using Frame = std::vector<std::uint8_t>;

int Free_Port()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

// A Modbus/TCP master on loopback that sends raw frames.
class Modbus_Master {
public:
    explicit Modbus_Master(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Modbus_Master() { Close(); }
    Modbus_Master(const Modbus_Master&) = delete;
    Modbus_Master& operator=(const Modbus_Master&) = delete;

    bool Connected() const { return fd_ >= 0; }
    bool Send(const Frame& frame)
    {
        return send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(frame.size());
    }
    // The next reply, whole, or empty when none came within `timeout` ms.
    Frame Reply(Millis timeout)
    {
        const Millis end = Now_Ms() + timeout;
        while (true) {
            if (buffer_.size() >= 6) {
                const std::size_t whole = 6U + (static_cast<std::size_t>(buffer_[4]) << 8U |
                                                static_cast<std::size_t>(buffer_[5]));
                if (buffer_.size() >= whole) {
                    Frame reply(buffer_.begin(), buffer_.begin() + static_cast<long>(whole));
                    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(whole));
                    return reply;
                }
            }
            const Millis left = end - Now_Ms();
            pollfd fd{fd_, POLLIN, 0};
            if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) {
                return {};
            }
            std::array<std::uint8_t, 260> chunk{};
            const ssize_t n = recv(fd_, chunk.data(), chunk.size(), 0);
            if (n <= 0) {
                return {};
            }
            buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + n);
        }
    }
    void Close()
    {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
    Frame buffer_;
};

// Transaction 1, unit 1: the eight pin coils.
const Frame READ_COILS{0, 1, 0, 0, 0, 6, 1, 0x01, 0, 0, 0, 8};
// Transaction 2, unit 1: coil 1 (pin 02) on.
const Frame WRITE_COIL_02{0, 2, 0, 0, 0, 6, 1, 0x05, 0, 1, 0xFF, 0x00};

class Writes_Test : public Service_Test {
protected:
    // The lock is this test's own: one held here holds up no other test,
    // and no other test's holds up this one's writes.
    void SetUp() override
    {
        Service_Test::SetUp();
        if (!Private_Lock()) {
            GTEST_SKIP() << "no mount namespace here for a board lock of the test's own";
        }
    }

    std::string Get(const std::string& pin) { return Ctl({"get", pin}).out; }
};

TEST_F(Writes_Test, WritesWaitForTheLockWhileTheLoopServesEveryoneElse)
{
    const int port = Free_Port();
    // The watchdog's deadline passes while the writes wait: the Modbus write
    // arrived in time, so no trip may come before or over it.
    Configure("[pin 01]\ndirection = out\ninitial = 0\n"
              "[pin 02]\ndirection = out\ninitial = 0\nsafe = 0\n"
              "[pin 04]\ndirection = out\ninitial = 0\n"
              "[pin 11]\nname = door\ndirection = in\n"
              "[modbus]\nlisten = 127.0.0.1:" +
              std::to_string(port) + "\nwatchdog_ms = 1500\n");
    Start();
    ASSERT_EQ(Get("01"), "01 - out 0\n");
    Modbus_Master writer(port);
    Modbus_Master reader(port);
    ASSERT_TRUE(writer.Connected() && reader.Connected());

    Process holder = Hold_Lock(3);
    Raw_Client a(socket_);
    std::optional<Raw_Client> gone(std::in_place, socket_);
    ASSERT_TRUE(a.Connected() && gone->Connected());
    // A set, and behind it on the same connection a get, which must not
    // overtake it.
    ASSERT_TRUE(a.Send(R"({"cmd":"set","pins":[{"pin":1,"level":1}],"id":1})"
                       "\n"
                       R"({"cmd":"get","pins":[1],"id":2})"
                       "\n"));
    ASSERT_TRUE(writer.Send(WRITE_COIL_02));
    ASSERT_TRUE(gone->Send(R"({"cmd":"set","pins":[{"pin":4,"level":1}]})"
                           "\n"));
    EXPECT_EQ(a.Line(300), "") << "a write answered while another program holds the lock";

    // Everyone else is served from the latest poll meanwhile.
    Raw_Client b(socket_);
    const Json got = b.Ask({{"cmd", "get"}, {"pins", {11}}});
    EXPECT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(got["pins"][0]["level"], 0) << got.dump();
    EXPECT_EQ(b.Ask({{"cmd", "status"}})["ok"], true);
    ASSERT_TRUE(reader.Send(READ_COILS));
    const Frame coils = reader.Reply(2000);
    ASSERT_EQ(coils.size(), 10U) << "no Modbus read answered while a write waits";
    EXPECT_EQ(coils[7], 0x01);
    EXPECT_EQ(coils[9], 0x00) << "the outputs were all low before the lock was taken";
    EXPECT_TRUE(writer.Reply(100).empty()) << "a Modbus write answered under another's lock";
    gone.reset(); // gone before its write's turn
    EXPECT_TRUE(holder.Running()) << "the answers waited for the lock";

    EXPECT_EQ(holder.Wait(10000).status, 0);
    const std::string set_reply = a.Line(5000);
    ASSERT_FALSE(set_reply.empty()) << "the waiting set was never answered";
    const Json set = Json::parse(set_reply);
    EXPECT_EQ(set["id"], 1) << set_reply;
    EXPECT_EQ(set["ok"], true) << set_reply;
    const Json after = Json::parse(a.Line(5000));
    EXPECT_EQ(after["id"], 2) << after.dump();
    EXPECT_EQ(after["pins"][0]["level"], 1) << "the get behind the set saw the pin before it";
    const Frame echoed = writer.Reply(5000);
    EXPECT_EQ(echoed, WRITE_COIL_02) << "the Modbus write was not answered once its turn came";
    EXPECT_EQ(Log().find("watchdog: no request"), std::string::npos)
        << "a trip came while a write that arrived in time waited:\n"
        << Log();

    EXPECT_EQ(Get("01"), "01 - out 1\n");
    EXPECT_EQ(Get("02"), "02 - out 1\n");
    EXPECT_EQ(Get("04"), "04 - out 0\n") << "the write of a connection that had gone was made";
    EXPECT_TRUE(Await_Log("write dropped")) << Log();
    EXPECT_EQ(Stop().status, 0);
}

// Voluntary and involuntary context switches of every thread of `pid` so
// far: how often it has been woken.
long Wake_Ups(pid_t pid)
{
    long total = 0;
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        for (const char* field : {"voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"}) {
            total += std::strtol(Proc_Field(tid, field).c_str(), nullptr, 10);
        }
    }
    return total;
}

// While a write waits for a lock another program holds, the daemon sleeps
// until the lock is let go: woken a few times a second at most, not every
// millisecond (the loop once asked for the turn that often, some 800 times
// a second).
TEST_F(Writes_Test, AWriteWaitingForTheLockLetsTheDaemonSleep)
{
    Configure("[pin 01]\ndirection = out\ninitial = 0\n");
    Start();
    Process holder = Hold_Lock(3);
    Raw_Client client(socket_);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(R"({"cmd":"set","pins":[{"pin":1,"level":1}],"id":1})"
                            "\n"));
    EXPECT_EQ(client.Line(300), "") << "a write answered while another program holds the lock";
    const long before = Wake_Ups(daemon_pid_);
    usleep(1000000);
    const long woken = Wake_Ups(daemon_pid_) - before;
    ASSERT_TRUE(holder.Running()) << "the lock was let go before the second was over";
    EXPECT_LT(woken, 100) << "the daemon was woken " << woken
                          << " times in a second while its write waited";

    EXPECT_EQ(holder.Wait(10000).status, 0);
    const std::string reply = client.Line(5000);
    ASSERT_FALSE(reply.empty()) << "the waiting set was never answered";
    EXPECT_EQ(Json::parse(reply)["ok"], true) << reply;
    EXPECT_EQ(Get("01"), "01 - out 1\n");
    EXPECT_EQ(Stop().status, 0);
}

// A write that waits for its turn does what it said when it arrived: a
// reload meanwhile that gives its pin's name to another pin changes
// nothing about it.
TEST_F(Writes_Test, AReloadWhileAWriteWaitsLeavesItsPinsAsTheyWereNamed)
{
    Configure("[pin 01]\nname = lamp\ndirection = out\ninitial = 0\n"
              "[pin 02]\ndirection = out\ninitial = 0\n");
    Start();
    Process holder = Hold_Lock(3);
    Raw_Client client(socket_);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(R"({"cmd":"set","pins":[{"pin":"lamp","level":1}],"id":7})"
                            "\n"));
    EXPECT_EQ(client.Line(300), "") << "a write answered while another program holds the lock";
    Configure("[pin 01]\ndirection = out\ninitial = 0\n"
              "[pin 02]\nname = lamp\ndirection = out\ninitial = 0\n");
    Signal(SIGHUP);
    ASSERT_TRUE(Await_Log("reloaded")) << Log();
    EXPECT_TRUE(holder.Running()) << "the reload came after the lock was let go";

    EXPECT_EQ(holder.Wait(10000).status, 0);
    const std::string reply = client.Line(5000);
    ASSERT_FALSE(reply.empty()) << "the waiting set was never answered";
    EXPECT_EQ(Json::parse(reply)["id"], 7) << reply;
    EXPECT_EQ(Json::parse(reply)["ok"], true) << reply;
    EXPECT_EQ(Get("01"), "01 - out 1\n") << "the pin named lamp when the set came";
    EXPECT_EQ(Get("02"), "02 lamp out 0\n") << "the pin named lamp only after it";
    EXPECT_EQ(Stop().status, 0);
}

// A client that only shuts its sending side (the end of nc's input) still
// gets the write done and its reply; one whose Modbus connection closes is
// dropped like a socket client that has gone.
TEST_F(Writes_Test, HalfClosedClientsGetTheirWriteAndClosedMastersDoNot)
{
    const int port = Free_Port();
    Configure("[pin 01]\ndirection = out\ninitial = 0\n"
              "[pin 02]\ndirection = out\ninitial = 0\n"
              "[modbus]\nlisten = 127.0.0.1:" +
              std::to_string(port) + "\n");
    Start();
    Modbus_Master master(port);
    ASSERT_TRUE(master.Connected());
    Process holder = Hold_Lock(2);
    Raw_Client half(socket_);
    ASSERT_TRUE(half.Send(R"({"cmd":"set","pins":[{"pin":1,"level":1}],"id":"h"})"
                          "\n"));
    ASSERT_TRUE(master.Send(WRITE_COIL_02));
    usleep(200000);
    shutdown(half.Fd(), SHUT_WR);
    master.Close();
    EXPECT_TRUE(Await_Log("write dropped")) << Log();
    EXPECT_TRUE(holder.Running());

    EXPECT_EQ(holder.Wait(10000).status, 0);
    const Json reply = Json::parse(half.Line(5000));
    EXPECT_EQ(reply["id"], "h");
    EXPECT_EQ(reply["ok"], true);
    EXPECT_TRUE(half.Closed()) << "the half-closed client was not closed after its reply";
    EXPECT_EQ(Get("01"), "01 - out 1\n");
    EXPECT_EQ(Get("02"), "02 - out 0\n") << "the write of a master that had gone was made";
    EXPECT_EQ(Stop().status, 0);
}

// The daemon's own writes take their turn the same way: the safe levels of
// a lease whose connection ends, and a pulse's revert.
TEST_F(Writes_Test, SafeLevelsAndPulsesWaitForTheTurnToo)
{
    Configure("[pin 01]\ndirection = out\ninitial = 0\n"
              "[pin 03]\ndirection = out\ninitial = 0\nsafe = 1\n");
    Start();
    std::optional<Raw_Client> leased(std::in_place, socket_);
    ASSERT_EQ(leased->Ask({{"cmd", "lease"}, {"ms", 60000}})["ok"], true);
    Process holder = Hold_Lock(2);
    Raw_Client pulser(socket_);
    ASSERT_TRUE(pulser.Send(R"({"cmd":"pulse","pin":1,"level":1,"ms":100})"
                            "\n"));
    leased.reset(); // its lease trips: safe levels, once the turn comes
    EXPECT_TRUE(Await_Log("lease: connection closed")) << Log();
    EXPECT_EQ(Get("03"), "03 - out 0\n");
    EXPECT_EQ(pulser.Line(200), "");
    EXPECT_TRUE(holder.Running()) << "the answers waited for the lock";

    EXPECT_EQ(holder.Wait(10000).status, 0);
    EXPECT_EQ(Json::parse(pulser.Line(5000))["ok"], true);
    std::string lamp;
    std::string safe;
    for (int i = 0; i < 200; ++i) {
        lamp = Get("01");
        safe = Get("03");
        if (lamp == "01 - out 0\n" && safe == "03 - out 1\n") {
            break;
        }
        usleep(10000);
    }
    EXPECT_EQ(safe, "03 - out 1\n") << "the lease's safe levels were never written:\n" << Log();
    EXPECT_EQ(lamp, "01 - out 0\n") << "the pulse was not reverted:\n" << Log();
    const Json status = Json::parse(Ctl({"status", "--json"}).out);
    EXPECT_EQ(status["pins"][0]["edges"], 2) << "pin 01 was not pulsed once: " << status.dump();
    EXPECT_EQ(Stop().status, 0);
}

// A client's write that waits longer than MAX_WRITE_WAIT_MS for its turn
// is answered busy_board before the client gives up on its reply, and
// dropped for good: it is never made once the lock is free.
TEST_F(Writes_Test, AWriteGivenUpOnIsAnsweredBusyBoardAndNeverMadeLater)
{
    Configure("[pin 01]\ndirection = out\ninitial = 0\n"
              "[pin 02]\ndirection = out\ninitial = 0\n"
              "[pin 04]\ndirection = out\ninitial = 0\n");
    Start();
    ASSERT_EQ(Get("01"), "01 - out 0\n");
    // Held well beyond the daemon's give-up time.
    Process holder = Hold_Lock(static_cast<int>(zr4::protocol::MAX_WRITE_WAIT_MS / 1000) + 6);
    Raw_Client raw(socket_);
    ASSERT_TRUE(raw.Send(R"({"cmd":"pulse","pin":2,"level":1,"ms":100,"id":"p"})"
                         "\n"));
    const Outcome set = Ctl({"set", "01=1"});
    EXPECT_EQ(set.status, 1) << set.err;
    EXPECT_EQ(set.err,
              "zr4-didoctl: the board lock was held by another program; nothing written\n");
    const Json pulse = Json::parse(raw.Line(5000), nullptr, false);
    EXPECT_EQ(pulse, Json::parse(R"({"ok":false,"code":"busy_board",)"
                                 R"("error":"the board lock was held by another program; )"
                                 R"(nothing written","id":"p"})"));
    EXPECT_TRUE(holder.Running()) << "answered only once the lock was let go";
    EXPECT_TRUE(Await_Log("write given up: the board lock's turn did not come within")) << Log();

    EXPECT_EQ(holder.Wait(20000).status, 0);
    // Writes take their turns in order: a write given up on but still in
    // line would be made before this one.
    EXPECT_EQ(Ctl({"set", "04=1"}).status, 0);
    EXPECT_EQ(Get("04"), "04 - out 1\n");
    EXPECT_EQ(Get("01"), "01 - out 0\n") << "the set given up on was made later";
    EXPECT_EQ(Get("02"), "02 - out 0\n") << "the pulse given up on was made later";
    EXPECT_EQ(Json::parse(Ctl({"status", "--json"}).out)["pins"][1]["edges"], 0);
    EXPECT_EQ(Stop().status, 0);
}

// A stop (SIGTERM, SIGINT) ends every pending pulse at its revert level in
// one write before the daemon exits, but does not wait for ever for a lock
// that another program holds.
TEST_F(Writes_Test, AStopEndsEveryPendingPulse)
{
    struct Case {
        int signal;
        bool lock_held;
    };
    const Case cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGTERM, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(sigabbrev_np(c.signal)) + (c.lock_held ? ", lock held" : ""));
        Board({"--pin", "01=out:0", "--pin", "02=out:1", "--pin", "03=out:0"});
        Start();
        ASSERT_EQ(Ctl({"pulse", "01=1", "60000"}).status, 0);
        ASSERT_EQ(Ctl({"pulse", "02=0", "60000"}).status, 0);
        ASSERT_EQ(Get("01"), "01 - out 1\n");
        ASSERT_EQ(Get("02"), "02 - out 0\n");
        std::optional<Process> holder;
        if (c.lock_held) {
            holder.emplace(
                Hold_Lock(static_cast<int>(zr4::protocol::MAX_WRITE_WAIT_MS / 1000) + 8));
        }
        const Outcome stopped = Stop(c.signal);
        EXPECT_EQ(stopped.status, 0) << stopped.err;
        const std::size_t stopped_line = stopped.err.find("\nzr4-didod: stopped\n");
        EXPECT_NE(stopped_line, std::string::npos) << stopped.err;
        if (!c.lock_held) {
            const std::size_t ended = stopped.err.find("stopping: pulses ended: 01=0 02=1\n");
            EXPECT_NE(ended, std::string::npos) << stopped.err;
            EXPECT_LT(ended, stopped_line) << stopped.err;
            EXPECT_EQ(Utility({"-get", "01"}).out, "GP01 : Output(0)  Low(0)\n");
            EXPECT_EQ(Utility({"-get", "02"}).out, "GP02 : Output(0)  High(1)\n");
            EXPECT_EQ(Utility({"-get", "03"}).out, "GP03 : Output(0)  Low(0)\n");
            continue;
        }
        EXPECT_TRUE(holder->Running()) << "the stop waited until the lock was let go";
        EXPECT_NE(stopped.err.find("stopping: pulses not ended, the board lock's turn did not "
                                   "come within " +
                                   std::to_string(zr4::protocol::MAX_WRITE_WAIT_MS) +
                                   " ms: 01 02 left at their pulse level\n"),
                  std::string::npos)
            << stopped.err;
        EXPECT_EQ(holder->Wait(30000).status, 0);
        EXPECT_EQ(Utility({"-get", "01"}).out, "GP01 : Output(0)  High(1)\n");
        EXPECT_EQ(Utility({"-get", "02"}).out, "GP02 : Output(0)  Low(0)\n");
    }
}

// Pin 03 an output whose safe level is 1 (01, 02 and 04: 0), and a
// Modbus watchdog of 500 ms on `port`.
std::string Watchdog_Config(int port)
{
    return "[pin 03]\ndirection = out\ninitial = 0\nsafe = 1\n"
           "[modbus]\nlisten = 127.0.0.1:" +
           std::to_string(port) + "\nwatchdog_ms = 500\n";
}

// Transaction 3, unit 1: the counter-clearing coil of pin 01 on, which
// acknowledges a watchdog trip.
const Frame CLEAR_COIL_01{0, 3, 0, 0, 0, 6, 1, 0x05, 0, 32, 0xFF, 0x00};

// Safe levels still owed when the daemon stops, to a lease or to the
// Modbus watchdog that tripped while another program held the lock, are
// written at the stop once the turn comes, within the stop's wait.
TEST_F(Writes_Test, AStopWritesSafeLevelsStillOwed)
{
    for (const bool watchdog : {false, true}) {
        SCOPED_TRACE(watchdog ? "the watchdog's" : "a lease's");
        const int port = Free_Port();
        Configure(watchdog ? Watchdog_Config(port)
                           : "[pin 03]\ndirection = out\ninitial = 0\nsafe = 1\n");
        Board({"--pin", "03=out:0"});
        Start();
        std::optional<Raw_Client> leased;
        if (!watchdog) {
            leased.emplace(socket_);
            ASSERT_EQ(leased->Ask({{"cmd", "lease"}, {"ms", 60000}})["ok"], true);
        }
        Process holder = Hold_Lock(3);
        std::optional<Modbus_Master> master;
        if (watchdog) {
            master.emplace(port);
            ASSERT_TRUE(master->Connected());
            ASSERT_TRUE(master->Send(READ_COILS));
            EXPECT_EQ(master->Reply(5000).size(), 10U);
            EXPECT_TRUE(Await_Log("modbus: watchdog: no request for")) << Log();
        } else {
            leased.reset(); // its lease trips: safe levels, once the turn comes
            EXPECT_TRUE(Await_Log("lease: connection closed")) << Log();
        }
        EXPECT_TRUE(holder.Running()) << "the lock was let go before the stop";
        const Outcome stopped = Stop(SIGTERM);
        EXPECT_EQ(stopped.status, 0) << stopped.err;
        const std::size_t written =
            stopped.err.find("stopping: outputs to safe levels: 01=0 02=0 03=1 04=0\n");
        EXPECT_NE(written, std::string::npos) << stopped.err;
        EXPECT_LT(written, stopped.err.find("\nzr4-didod: stopped\n")) << stopped.err;
        EXPECT_EQ(holder.Wait(10000).status, 0);
        EXPECT_EQ(Utility({"-get", "03"}).out, "GP03 : Output(0)  High(1)\n");
    }
}

// A safe write the board refuses is tried again until it is made. Here
// another program makes output 01 an input just after a poll, so the
// daemon, which still takes it for an output, asks for a write the library
// refuses whole (a level for an input); the retries go on until the next
// poll has seen the input, and then drive the other outputs.
TEST_F(Writes_Test, ASafeWriteRefusedIsTriedAgainUntilMade)
{
    Configure("[pin 03]\ndirection = out\ninitial = 0\nsafe = 1\n", "poll_ms = 1000\n");
    Board({"--pin", "03=out:0"});
    Start();
    std::optional<Raw_Client> leased(socket_);
    ASSERT_EQ(leased->Ask({{"cmd", "lease"}, {"ms", 60000}})["ok"], true);
    // Just after a poll: a second before the next one.
    Raw_Client asking(socket_);
    const auto polls = [&asking] {
        return asking.Ask({{"cmd", "status"}})["polls"].get<long long>();
    };
    const long long before = polls();
    for (int i = 0; i < 500 && polls() == before; ++i) {
        usleep(5000);
    }
    ASSERT_GT(polls(), before);
    Board({"--pin", "01=in:0"});
    leased.reset(); // its lease trips
    EXPECT_TRUE(Await_Log("lease: connection closed: safe levels not written: ")) << Log();
    EXPECT_TRUE(Await_Log("lease: outputs to safe levels: 02=0 03=1 04=0\n")) << Log();
    EXPECT_EQ(Utility({"-get", "03"}).out, "GP03 : Output(0)  High(1)\n");
    EXPECT_EQ(Stop().status, 0);
}

// The Modbus watchdog's safe levels go through the daemon's one writer of
// them, as a lease's do: a trip while another program holds the lock writes
// them once the turn comes, logged as the watchdog's; a counter-clearing
// coil before then acknowledges the trip, and they are not written.
TEST_F(Writes_Test, TheWatchdogsSafeLevelsWaitForTheTurn)
{
    for (const bool acknowledged : {false, true}) {
        SCOPED_TRACE(acknowledged ? "acknowledged" : "not acknowledged");
        const int port = Free_Port();
        Configure(Watchdog_Config(port));
        Board({"--pin", "03=out:0"});
        Start();
        Process holder = Hold_Lock(3);
        Modbus_Master master(port);
        ASSERT_TRUE(master.Connected());
        ASSERT_TRUE(master.Send(READ_COILS));
        EXPECT_EQ(master.Reply(5000).size(), 10U) << "reads are answered while the lock is held";
        EXPECT_TRUE(Await_Log("modbus: watchdog: no request for")) << Log();
        EXPECT_TRUE(Await_Log("modbus: watchdog: outputs to safe levels when the board lock's "
                              "turn comes"))
            << Log();
        // Once acknowledged, the master keeps the watchdog fed (reads), so
        // that no second trip owes safe levels.
        std::atomic<bool> feeding{true};
        std::thread feeder;
        if (acknowledged) {
            ASSERT_TRUE(master.Send(CLEAR_COIL_01));
            EXPECT_EQ(master.Reply(5000), (Frame{0, 3, 0, 0, 0, 6, 1, 0x05, 0, 32, 0xFF, 0x00}));
            feeder = std::thread([&] {
                while (feeding && master.Send(READ_COILS) && !master.Reply(5000).empty()) {
                    usleep(20000);
                }
            });
        }
        EXPECT_TRUE(holder.Running()) << "the lock was let go before the trip was seen";

        EXPECT_EQ(holder.Wait(10000).status, 0);
        if (acknowledged) {
            // Writes take their turns in order: safe levels still in line
            // would be written before this one.
            EXPECT_EQ(Ctl({"set", "04=1"}).status, 0);
            EXPECT_EQ(Get("04"), "04 - out 1\n");
            EXPECT_EQ(Get("03"), "03 - out 0\n") << "acknowledged safe levels were written";
            EXPECT_EQ(Log().find("watchdog: outputs to safe levels: "), std::string::npos) << Log();
        } else {
            EXPECT_TRUE(
                Await_Log("modbus: watchdog: outputs to safe levels: 01=0 02=0 03=1 04=0\n"))
                << Log();
            EXPECT_EQ(Get("03"), "03 - out 1\n");
        }
        feeding = false;
        if (feeder.joinable()) {
            feeder.join();
        }
        EXPECT_EQ(
            Log().find("watchdog: no request for", Log().find("watchdog: no request for") + 1),
            std::string::npos)
            << "tripped twice:\n"
            << Log();
        master.Close();
        EXPECT_EQ(Stop().status, 0);
    }
}

} // namespace
} // namespace service_test
