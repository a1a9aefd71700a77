// zr4-didod under vboard and zr4-didoctl natively, as a user would run them.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "service_harness.h"
#include "zr4dido.h"

namespace {

using namespace service_test;

// Pin 11 is configured as an input named door and pin 01 as an output named lamp with initial
// level 1; later tests reuse this text and append more pin sections to it.
const std::string DOOR_AND_LAMP = "[pin 11]\nname = door\ndirection = in\n"
                                  "[pin 01]\nname = lamp\ndirection = out\ninitial = 1\n";

// The daemon applies configured directions and initial levels only at its first start after a
// boot, telling boots apart by the boot identity it keeps in its runtime folder.
TEST_F(Service_Test, BootDefaultsOnceAndNotOnARestartInTheSameBoot)
{
    // The board starts in a state every default changes: 01 low, and 11 and 12 as outputs driven
    // high. The defaults set 01 to 1 and make 11 an input reading 0, while 12, with no section,
    // stays out 1.
    Board({"--pin", "01=out:0", "--pin", "11=out:1", "--pin", "12=out:1"});
    Configure(DOOR_AND_LAMP);
    Start();
    EXPECT_NE(Log().find("first start in this boot: boot defaults applied: 01=out:1 11=in"),
              std::string::npos)
        << Log();
    Outcome got = Ctl({"get", "01", "11", "12"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "01 lamp out 1\n11 door in 0\n12 - out 1\n")
        << "pins of the configuration set, 12 (not configured) left as it was";
    // The saved identity must equal the kernel's boot_id; that match is what makes the next start
    // count as the same boot.
    EXPECT_EQ(Read_File(runtime_ + "/boot_id"), Read_File("/proc/sys/kernel/random/boot_id"));
    EXPECT_EQ(Stop().status, 0);

    // Someone changes the pins; a restart within the same boot keeps them.
    Board({"--pin", "01=out:0", "--pin", "11=out:1"});
    // The board is put back in the pre-default state. The saved identity still matches, so the
    // daemon must leave 01 at 0 and 11 as an output at 1.
    Start();
    EXPECT_NE(Log().find("started again within this boot"), std::string::npos) << Log();
    EXPECT_EQ(Ctl({"get", "01", "11"}).out, "01 lamp out 0\n11 door out 1\n");
    EXPECT_EQ(Stop().status, 0);

    // A new boot (another boot identity kept): the defaults again.
    Write_File(runtime_ + "/boot_id", "00000000-0000-0000-0000-000000000000\n");
    // The boot_id file now holds an identity other than the kernel's, so this start counts as a
    // new boot and the defaults return: 01 out 1, 11 in 0.
    Start();
    EXPECT_EQ(Ctl({"get", "01", "11"}).out, "01 lamp out 1\n11 door in 0\n");
}

// Pins may be named by number, with or without the leading zero ("1" answers as 01), or by their
// configured name.
TEST_F(Service_Test, GetSetModeAndStatusThroughTheClient)
{
    Configure(DOOR_AND_LAMP + "[pin 02]\nname = fan\ndirection = out\ninitial = 0\n");
    Start();
    // Pin 04 has no section yet can still be driven; status 0 and empty output mean all three
    // writes went through.
    Outcome r = Ctl({"set", "lamp=0", "02=1", "04=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Ctl({"get", "1", "fan", "04"}).out, "01 lamp out 0\n02 fan out 1\n04 - out 1\n");
    EXPECT_EQ(Ctl({"--json", "get", "door"}).out,
              "{\"pin\":11,\"name\":\"door\",\"direction\":\"in\",\"level\":0}\n");

    // Refused as a whole: 11 is an input, so 01 is not driven either.
    r = Ctl({"set", "01=1", "door=1"});
    // A set is checked as a whole before any write, so status 1 comes back and 01 keeps the 0
    // written above.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zr4-didoctl: not an output: 11; nothing written\n");
    EXPECT_EQ(Ctl({"get", "01"}).out, "01 lamp out 0\n");

    // mode changes directions at run time: door becomes an output driven to 1, and 03 becomes an
    // input.
    r = Ctl({"mode", "door=out:1", "03=in"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Ctl({"get", "11", "03"}).out, "11 door out 1\n03 - in 0\n");
    // A mode to out without a level keeps the current level, here 1.
    EXPECT_EQ(Ctl({"mode", "11=out"}).status, 0);
    EXPECT_EQ(Ctl({"get", "11"}).out, "11 door out 1\n") << "an output is left as it is";

    // With no pins named, get lists all eight pins, and the fifth line is pin 11.
    r = Ctl({"get"});
    EXPECT_EQ(Split_Lines(r.out).size(), 8u);
    EXPECT_EQ(Split_Lines(r.out)[4], "11 door out 1");

    r = Ctl({"status"});
    EXPECT_EQ(r.status, 0);
    const auto lines = Split_Lines(r.out);
    // 14, then the counters: polls, late polls, leases, pulses, modbus
    ASSERT_EQ(lines.size(), 19u) << r.out;
    // Index 15 is the second of the five counters, the late polls, so the header and pin lines
    // take indexes 0 to 13 and polls sits at 14.
    EXPECT_EQ(lines[15].rfind("late polls: ", 0), 0u) << r.out;
    EXPECT_EQ(lines[0], "version: " ZR4_DIDO_VERSION);
    EXPECT_EQ(lines[1], "pid: " + std::to_string(daemon_pid_));
    EXPECT_EQ(lines[3], "poll period: 10 ms");
    EXPECT_EQ(lines[4], "clients: 1 of 64");
    EXPECT_EQ(lines[6], "01 lamp out 0 1 0")
        << "one edge: from the boot default 1 to 0, a falling one: no pulse";
    // The JSON pins follow the same order as the lines of get (index 4 is pin 11 in both), so
    // index 1 is the second pin.
    const Json status = Json::parse(Ctl({"status", "--json"}).out);
    EXPECT_EQ(status["pins"][1]["edges"], 1);
    EXPECT_EQ(status["poll_ms"], 10);

    r = Ctl({"get", "window"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zr4-didoctl: unknown pin 'window'\n");
    // A number outside the board's pins is refused the same way an unknown name is.
    r = Ctl({"get", "15"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("unknown pin '15'"), std::string::npos);
}

TEST_F(Service_Test, WaitAndMonCatchEdgesMadeOnTheBoard)
{
    Configure("[pin 11]\nname = door\ndirection = in\n[pin 12]\ndirection = in\n");
    Start();
    // The first mon exits after three events on door and 12, the JSON one after one rising edge on
    // any pin, and wait needs a falling edge on door within 20 s.
    Process mon = Ctl_Background({"mon", "door", "12", "-n", "3"});
    Process mon_json = Ctl_Background({"mon", "--json", "--edge", "rising", "-n", "1"});
    Process wait = Ctl_Background({"wait", "door", "falling", "--timeout", "20000"});
    Await_Clients(4);
    // Each level held for ten poll periods, so that polls see every one.
    Board({"--pin", "11=1"});
    // 100 ms is ten periods of the 10 ms poll period the status reports, so no level change falls
    // between polls.
    usleep(100000);
    Board({"--pin", "12=1"});
    usleep(100000);
    EXPECT_TRUE(wait.Running()) << "a rising edge is not the falling one it waits for";
    Board({"--pin", "11=0"});

    const Outcome waited = wait.Wait(10000);
    EXPECT_EQ(waited.status, 0) << waited.err;
    // What it waited for, as mon prints it: SECONDS.NANOSECONDS 11 door falling.
    ASSERT_EQ(Split_Lines(waited.out).size(), 1u) << waited.out;
    // Everything after the first space: pin, name and edge, without the time.
    EXPECT_EQ(waited.out.substr(waited.out.find(' ')), " 11 door falling\n") << waited.out;
    // The seconds are ten digits, so the point sits at index 10.
    EXPECT_EQ(waited.out.find('.'), 10u) << waited.out;
    const Outcome seen = mon.Wait(10000);
    EXPECT_EQ(seen.status, 0) << seen.err;
    // Pin 11's edges in their order; 12's may come in the same poll as one
    // of them (edges of one poll go in pin order).
    const std::vector<std::string> lines = Split_Lines(seen.out);
    // The three events are door rising, 12 rising and door falling. 12's line may come before or
    // after door's rising, so lines are split by pin before comparing.
    ASSERT_EQ(lines.size(), 3u) << seen.out;
    std::vector<std::string> door;
    std::vector<std::string> other;
    for (const std::string& line : lines) {
        const std::string what = line.substr(line.find(' '));
        (what.rfind(" 11 ", 0) == 0 ? door : other).push_back(what);
    }
    EXPECT_EQ(door, (std::vector<std::string>{" 11 door rising", " 11 door falling"})) << seen.out;
    EXPECT_EQ(other, std::vector<std::string>{" 12 - rising"}) << seen.out;
    for (std::size_t i = 0; i < 3; ++i) {
        // SECONDS.NANOSECONDS, close to now.
        const std::size_t point = lines[i].find('.');
        // A point followed by nine nanosecond digits puts the space at point + 10.
        ASSERT_EQ(lines[i].find(' '), point + 10) << lines[i];
        // The seconds are wall-clock time since the epoch, compared with time() to within 60 s.
        EXPECT_NEAR(std::stod(lines[i].substr(0, point)), static_cast<double>(time(nullptr)), 60);
    }
    const Outcome json = mon_json.Wait(10000);
    EXPECT_EQ(json.status, 0) << json.err;
    const Json event = Json::parse(json.out);
    EXPECT_EQ(event["pin"], 11);
    EXPECT_EQ(event["name"], "door");
    EXPECT_EQ(event["edge"], "rising");
    EXPECT_EQ(event["level"], 1);
    EXPECT_EQ(event["count"], 1);
    // The first rising edge on any pin is door's at 11=1, made before 12 rises; its event object
    // begins with the time key.
    EXPECT_EQ(json.out.rfind("{\"time\":", 0), 0u);
}

TEST_F(Service_Test, WaitForALevelAndTimeouts)
{
    Configure("[pin 11]\nname = door\ndirection = in\n");
    Start();
    Board({"--pin", "11=1"});
    // Until the daemon's poll has seen it (bounded), so that it is high already.
    for (const Millis deadline = Now_Ms() + 10000;
         Ctl({"get", "door"}).out != "11 door in 1\n" && Now_Ms() < deadline;) {
        usleep(10000);
    }
    Outcome r = Ctl({"wait", "door", "high", "--timeout", "10000"}, 5000);
    EXPECT_EQ(r.status, 0) << r.err; // it is high already: at once
    // The leading "-" stands where an edge's time would go, because the level was met without any
    // edge.
    EXPECT_EQ(r.out, "- 11 door high\n") << "the level reached, no edge";
    r = Ctl({"wait", "door", "low", "--timeout", "300"});
    // Status 2 is a timeout, and nothing is printed on either stream.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out + r.err, "") << "the status says it";
    r = Ctl({"wait", "door", "rising", "--timeout", "300"});
    // rising needs a change from low, so a pin that is already high never meets it within the
    // timeout.
    EXPECT_EQ(r.status, 2) << "high already is no rising edge";
    // With no count given, --idle-timeout ends mon with status 2 once 300 ms pass without an
    // event.
    r = Ctl({"mon", "door", "--idle-timeout", "300"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
}

TEST_F(Service_Test, DebounceSwallowsAPulseThatAnUndebouncedPinSees)
{
    // A debounce time far beyond what two vboard runs take on a busy machine.
    Configure("[pin 11]\nname = slow\ndirection = in\ndebounce_ms = 2000\n"
              "[pin 12]\nname = fast\ndirection = in\n");
    Start();
    // No count is given, so only the 4 s idle timeout ends this mon.
    Process mon = Ctl_Background({"mon", "slow", "fast", "--idle-timeout", "4000"});
    Await_Clients(2);
    // The same pulse on both pins, far shorter than 2000 ms but seen by polls.
    Board({"--pin", "11=1", "--pin", "12=1"});
    usleep(100000);
    Board({"--pin", "11=0", "--pin", "12=0"});
    const Outcome pulse = mon.Wait(15000);
    // slow must not appear: its 100 ms pulse is far shorter than its 2000 ms debounce time, while
    // fast reports both edges.
    EXPECT_EQ(pulse.status, 2) << "ended by the idle timeout";
    const auto lines = Split_Lines(pulse.out);
    ASSERT_EQ(lines.size(), 2u) << pulse.out;
    EXPECT_NE(lines[0].find(" 12 fast rising"), std::string::npos);
    EXPECT_NE(lines[1].find(" 12 fast falling"), std::string::npos);

    // Held longer than the debounce time: one edge, dated when it began.
    Process second = Ctl_Background({"mon", "slow", "-n", "1"});
    Await_Clients(2);
    // The time is taken before the change. The edge must be dated no earlier than a second before
    // it, and not at the end of the 2 s debounce.
    const double before = static_cast<double>(time(nullptr));
    Board({"--pin", "11=1"});
    const Outcome held = second.Wait(15000);
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_NE(held.out.find(" 11 slow rising"), std::string::npos) << held.out;
    EXPECT_GE(std::stod(held.out), before - 1);
    const Json status = Json::parse(Ctl({"status", "--json"}).out);
    // Pin 11 counts only the held edge, and pin 12 both edges of the pulse.
    EXPECT_EQ(status["pins"][4]["edges"], 1) << "the short pulse was never counted";
    EXPECT_EQ(status["pins"][5]["edges"], 2);
}

TEST_F(Service_Test, AChangeByTheUtilityIsAnEvent)
{
    Configure("[pin 04]\nname = horn\ndirection = out\ninitial = 0\n");
    Start();
    Process mon = Ctl_Background({"mon", "horn", "-n", "1"});
    Await_Clients(2);
    // A level written by the utility program, not through the daemon, is found by a later poll and
    // reported like any other edge.
    const Outcome utility = Utility({"-set", "04", "out", "1"});
    EXPECT_EQ(utility.status, 0) << utility.err;
    const Outcome seen = mon.Wait(10000);
    EXPECT_EQ(seen.status, 0) << seen.err;
    EXPECT_NE(seen.out.find(" 04 horn rising"), std::string::npos) << seen.out;
    EXPECT_EQ(Ctl({"get", "horn"}).out, "04 horn out 1\n");
}

// Another program holds the board's lock for seconds (a script with
// flock(1), a handle opened with ZR4DIDO_HOLD_LOCK): the daemon's polls wait
// for their turn without stalling its loop, so requests that need no port
// access are answered from the latest poll meanwhile, and polls resume once
// the lock is free.
TEST_F(Service_Test, AnswersWhileAnotherProgramHoldsTheLock)
{
    const std::string lock = ZR4DIDO_LOCK_PATH;
    // flock -n -E 7 fails at once with status 7 while another process holds the lock, and
    // otherwise runs true with status 0, so 7 means the holder has it.
    const std::string try_lock = "flock -n -E 7 " + lock + " true";
    // Skipped rather than failed where the daemon could not make its lock file.
    if (access("/run", W_OK) != 0) {
        GTEST_SKIP() << "/run is not writable here, so the daemon cannot create its lock file";
    }
    Configure("[pin 11]\nname = door\ndirection = in\n");
    Start();
    EXPECT_EQ(Ctl({"get", "door"}).out, "11 door in 0\n");

    // The holder keeps the lock for 4 s, as long as sleep runs.
    Process holder = Spawn({"/usr/bin/flock", lock, "/bin/sleep", "4"}, folder_);
    // Up to 200 tries 10 ms apart, about 2 s, for the holder to take the lock.
    for (int i = 0; i < 200 && WEXITSTATUS(system(try_lock.c_str())) != 7; ++i) {
        usleep(10000);
    }
    ASSERT_EQ(WEXITSTATUS(system(try_lock.c_str())), 7) << "the holder never took the lock";
    Board({"--pin", "11=1"}); // not seen while the polls wait for their turn

    // Both requests go out while the lock is still held; the holder still running afterwards shows
    // neither waited for it.
    const Outcome got = Ctl({"get", "door"});
    const Outcome status = Ctl({"status"});
    EXPECT_TRUE(holder.Running()) << "the answers waited for the lock";
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "11 door in 0\n") << "answered from the poll before the lock was taken";
    EXPECT_EQ(status.status, 0) << status.err;

    // After the holder exits, up to 200 gets 10 ms apart give the polls about 2 s to resume and
    // see 11 high.
    EXPECT_EQ(holder.Wait(10000).status, 0);
    Outcome later;
    for (int i = 0; i < 200; ++i) {
        later = Ctl({"get", "door"});
        if (later.out == "11 door in 1\n") {
            break;
        }
        usleep(10000);
    }
    EXPECT_EQ(later.out, "11 door in 1\n") << "polls did not resume after the lock was let go";
    EXPECT_EQ(Stop().status, 0);
}

TEST_F(Service_Test, PrivilegesAreDroppedAndThePortsStillServe)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to start as root and drop to nobody";
    }
    // The second argument holds daemon settings, here the user and group to switch to after
    // startup.
    Configure("[pin 11]\nname = door\ndirection = in\n", "user = nobody\ngroup = nogroup\n");
    Start();
    // All four Uid fields of /proc status (real, effective, saved, filesystem) must be the new
    // user, and no effective capability may remain.
    EXPECT_EQ(Proc_Field(daemon_pid_, "Uid"), "\t65534\t65534\t65534\t65534");
    EXPECT_EQ(Proc_Field(daemon_pid_, "Gid"), "\t65534\t65534\t65534\t65534");
    EXPECT_EQ(Proc_Field(daemon_pid_, "Groups"), "\t65534 ");
    EXPECT_EQ(Proc_Field(daemon_pid_, "CapEff"), "\t0000000000000000");
    EXPECT_NE(Log().find("running as nobody"), std::string::npos) << Log();
    struct stat info {};
    // The socket was made before the drop: owner root, group set to the configured group, mode
    // 0660 so members of that group can connect.
    ASSERT_EQ(stat(socket_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    EXPECT_EQ(info.st_gid, 65534u);
    EXPECT_EQ(info.st_uid, 0u) << "created before the drop";

    // The ports still work after setuid: polls see a change, writes go out.
    Process mon = Ctl_Background({"mon", "door", "-n", "1"});
    Await_Clients(2);
    Board({"--pin", "11=1"});
    EXPECT_EQ(mon.Wait(10000).status, 0);
    EXPECT_EQ(Ctl({"set", "02=1"}).status, 0);
    EXPECT_EQ(Ctl({"get", "02"}).out, "02 - out 1\n");

    // A member of the group may use the socket without root.
    Outcome r = Ctl({"get", "door"}, 20000, Unprivileged());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "11 door in 1\n");
    EXPECT_EQ(Stop().status, 0);
}

TEST_F(Service_Test, WithoutPermissionOnTheSocketTheClientSaysSo)
{
    // Without a group setting, the socket keeps group root, and the unprivileged client is
    // refused.
    Start(); // group root: nobody is no member
    // Status 3 is the client's code for failing to connect.
    const Outcome r = Ctl({"get"}, 20000, Unprivileged());
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the client as another user";
    }
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "zr4-didoctl: cannot connect to " + socket_ +
                         ": Permission denied (members of the socket's group may use it)\n");
}

TEST_F(Service_Test, ADaemonThatCannotDropPrivilegesRefusesToStart)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to start the daemon as nobody";
    }
    // Started as nobody, it cannot become "daemon". Its board, socket and
    // runtime folder are where nobody may write.
    const std::string open = folder_ + "/open";
    // The folder is world-writable with the sticky bit, so nobody can create the socket, board
    // state and runtime files there.
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    chmod(open.c_str(), 01777);
    socket_ = open + "/s.sock";
    runtime_ = open;
    state_ = open + "/board.state";
    Configure("[pin 01]\ndirection = out\ninitial = 1\n", "user = daemon\ngroup = nogroup\n");
    Board({"--pin", "01=out:0"});
    // The board state is made writable for all, so vboard running as nobody can open it.
    chmod(state_.c_str(), 0666);
    Spawn_Options options = Unprivileged();
    // NOTIFY_SOCKET sends the daemon's service notifications to a socket in the test folder, which
    // Notifications() reads back.
    options.env = {"NOTIFY_SOCKET=" + folder_ + "/notify"};
    // The daemon runs under vboard as nobody and is told to become daemon; that switch fails, and
    // startup must end with status 1.
    vboard_ = Spawn(On_Board({}, {ZR4_DIDOD_PATH, "--config", config_}), folder_, options);
    const Outcome outcome = vboard_.Wait(30000);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("cannot drop privileges to daemon: Operation not permitted"),
              std::string::npos)
        << outcome.err;
    // No notification may contain READY=1, since the daemon never got to serving.
    for (const std::string& note : Notifications()) {
        EXPECT_EQ(note.find("READY=1"), std::string::npos);
    }
    EXPECT_EQ(Ctl({"get"}).status, 3) << "no socket left";
    // The failed drop stops startup before any pin is written, so the native utility still reads
    // 01 as output 0.
    EXPECT_EQ(Utility({"-get", "01"}).out, "GP01 : Output(0)  Low(0)\n")
        << "the boot default (out 1) was not applied";
    // Any boot_id file left behind is empty, so the next start still counts as the first in this
    // boot.
    EXPECT_FALSE(std::ifstream(runtime_ + "/boot_id").good() &&
                 !Read_File(runtime_ + "/boot_id").empty());
}

TEST_F(Service_Test, ABadConfigurationIsRefusedWithItsLineAndTouchesNothing)
{
    // poll is not a key of a pin section; the error gives the file and line and stops there.
    Configure("[pin 11]\nname = door\n[pin 01]\ndirection = out\ninitial = 1\npoll = 5\n");
    // --check-config only parses and prints nothing on stdout when it refuses.
    Outcome r = Run_Process({ZR4_DIDOD_PATH, "--check-config", "--config", config_}, folder_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, config_ + ":12: unknown key 'poll' in [pin 01]\n");
    EXPECT_EQ(r.out, "");

    const std::string trace = folder_ + "/trace";
    // --trace records the port accesses vboard serves; an empty trace shows the refusal came
    // before the board was opened.
    vboard_ = Spawn(On_Board({"--trace", trace}, {ZR4_DIDOD_PATH, "--config", config_}), folder_);
    r = vboard_.Wait(30000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, config_ + ":12: unknown key 'poll' in [pin 01]\n");
    EXPECT_EQ(Read_File(trace), "") << "no port touched";
    EXPECT_FALSE(std::ifstream(socket_).good()) << "no socket";

    Configure(DOOR_AND_LAMP);
    r = Run_Process({ZR4_DIDOD_PATH, "--check-config", "--config", config_}, folder_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "configuration OK: " + config_ + "\n");
    EXPECT_EQ(r.err, "");
    // A missing file gives its path and the system's error text.
    r = Run_Process({ZR4_DIDOD_PATH, "--check-config", "--config", folder_ + "/missing.conf"},
                    folder_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, folder_ + "/missing.conf: No such file or directory\n");
}

TEST_F(Service_Test, WithoutPortPermissionTheDaemonDoesNotStart)
{
    Configure("[pin 01]\ndirection = out\ninitial = 1\n");
    // --refuse-ioperm all makes vboard deny port permission, and the daemon exits 1 before it
    // creates a socket or a boot_id file.
    vboard_ =
        Spawn(On_Board({"--refuse-ioperm", "all"}, {ZR4_DIDOD_PATH, "--config", config_}), folder_);
    const Outcome outcome = vboard_.Wait(30000);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "zr4-didod: cannot open the board: no permission for the I/O ports "
                           "0x2E/0x2F (root "
                           "or CAP_SYS_RAWIO needed)\n");
    EXPECT_FALSE(std::ifstream(socket_).good()) << "no socket";
    EXPECT_FALSE(std::ifstream(runtime_ + "/boot_id").good());
}

TEST_F(Service_Test, MalformedAndOversizedLinesGetErrorsAndTheConnectionGoesOn)
{
    Start();
    Raw_Client c(socket_);
    ASSERT_TRUE(c.Connected());
    // A line that is not a JSON object gets a bad_request answer, and the connection stays open
    // for the next line.
    c.Send("not json\n");
    EXPECT_EQ(
        c.Line(),
        R"({"ok":false,"code":"bad_request","error":"a request is one JSON object per line"})");
    // A line of 100000 bytes draws too_long rather than bad_request, and reading resumes after its
    // newline.
    c.Send(std::string(100000, '{') + "\n");
    EXPECT_EQ(Json::parse(c.Line())["code"], "too_long");
    // An id of any JSON value is echoed unchanged at the end of the reply.
    c.Send(R"({"cmd":"get","pins":[1],"id":[1,2]})"
           "\n");
    EXPECT_EQ(c.Line(),
              R"({"ok":true,"pins":[{"pin":1,"name":null,"direction":"out","level":0,"pulses":0}],)"
              R"("id":[1,2]})");
    // A pin name made of raw bytes and a line of NUL bytes each give bad_request, and neither ends
    // the connection.
    c.Send(std::string("{\"cmd\":\"get\",\"pins\":[\"\xc3\x28\"]}\n"));
    EXPECT_EQ(Json::parse(c.Line())["code"], "bad_request");
    c.Send(std::string("\0\0\0\n", 4));
    EXPECT_EQ(Json::parse(c.Line())["code"], "bad_request");
    EXPECT_EQ(Ctl({"get", "01"}).status, 0) << "others are served";
    EXPECT_EQ(c.Ask({{"cmd", "status"}})["ok"], true);
}

TEST_F(Service_Test, SixtyFourClientsAndMore)
{
    Start();
    std::vector<std::unique_ptr<Raw_Client>> clients;
    // All 64 slots are filled, and each must answer a get, so each is known to have been accepted.
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<Raw_Client>(socket_));
        ASSERT_TRUE(clients.back()->Connected());
    }
    for (auto& c : clients) {
        ASSERT_EQ(c->Ask({{"cmd", "get"}, {"pins", {1}}})["ok"], true);
    }
    // The 65th is told and closed; so is the client program.
    Raw_Client extra(socket_);
    // The 65th connection gets one busy line and is then closed.
    EXPECT_EQ(extra.Line(), R"J({"ok":false,"code":"busy","error":"too many clients (64)"})J");
    EXPECT_TRUE(extra.Closed());
    // The client program is turned away too and exits 1 with the same text.
    const Outcome r = Ctl({"get"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zr4-didoctl: too many clients (64)\n");
    // All 64 are still served; once one leaves, a newcomer is.
    for (auto& c : clients) {
        EXPECT_EQ(c->Ask({{"cmd", "get"}, {"pins", {11}}})["ok"], true);
    }
    // Destroying one Raw_Client frees a slot. The daemon may see the close a little later, so the
    // get is retried for up to 5 s.
    clients.pop_back();
    const Millis deadline = Now_Ms() + 5000;
    Outcome again;
    do {
        again = Ctl({"get", "11"});
    } while (again.status != 0 && Now_Ms() < deadline);
    EXPECT_EQ(again.status, 0) << again.err;
}

TEST_F(Service_Test, AClientThatNeverReadsIsDroppedAndDelaysNobody)
{
    // An empty pin configuration with a 5 ms poll period.
    Configure("", "poll_ms = 5\n");
    Start();
    Raw_Client deaf(socket_);
    // deaf subscribes to every pin and then never reads, so events pile up unread on its
    // connection.
    ASSERT_EQ(deaf.Ask({{"cmd", "mon"}})["ok"], true); // then never reads again
    Raw_Client listener(socket_);
    ASSERT_EQ(listener.Ask({{"cmd", "mon"}, {"pins", {2}}})["ok"], true);
    Raw_Client driver(socket_);
    // Edges on 01 until the deaf client is dropped; 02 in between must reach
    // the listener every time, without waiting for the deaf one.
    int toggles = 0;
    // Each toggle of 01 makes an event for deaf. Up to 3000 toggles are made, stopping once the
    // log reports the drop.
    while (Log().find("dropped") == std::string::npos && toggles < 3000) {
        ASSERT_EQ(driver.Ask({{"cmd", "set"},
                              {"pins", {{{"pin", 1}, {"level", (toggles + 1) % 2}}}}})["ok"],
                  true);
        ++toggles;
        // Every 100 toggles, 02 is set to toggles / 100 % 2 (1 at 100, 0 at 200), so each set is a
        // real change; the listener must get it within 5 s.
        if (toggles % 100 == 0) {
            driver.Ask({{"cmd", "set"}, {"pins", {{{"pin", 2}, {"level", toggles / 100 % 2}}}}});
            const Json event = Json::parse(listener.Line(5000), nullptr, false);
            ASSERT_TRUE(event.is_object()) << "the listener was held up after " << toggles;
            EXPECT_EQ(event["pin"], 2);
        }
    }
    // The drop comes once 257 lines are waiting unread for that client.
    EXPECT_NE(Log().find("dropped: 257 lines unread"), std::string::npos) << Log();
    EXPECT_LT(toggles, 3000);
    EXPECT_TRUE(deaf.Closed(10000));
    const Json status = Json::parse(Ctl({"status", "--json"}).out);
    // The count no longer includes deaf once it has been dropped.
    EXPECT_EQ(status["clients"], 3) << "listener, driver, this one";
}

TEST_F(Service_Test, SigtermEndsCleanlyAndClientsSeeTheEnd)
{
    Configure("", "poll_ms = 1\n");
    const std::string dump = folder_ + "/dump";
    // --dump is passed to Start and names the file that the dump check below reads.
    Start({"--dump", dump});
    Process mon = Ctl_Background({"mon"});
    Await_Clients(2);
    // SIGTERM ends the daemon with status 0; mon sees the connection closed and exits 3.
    const Outcome stopped = Stop(SIGTERM);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_NE(stopped.err.find("stopping on SIGTERM"), std::string::npos) << stopped.err;
    const Outcome seen = mon.Wait(10000);
    EXPECT_EQ(seen.status, 3);
    EXPECT_EQ(seen.err, "zr4-didoctl: zr4-didod closed the connection on " + socket_ + "\n");
    // Stopping must not leave the board's configuration mode entered; the dump records it as no.
    EXPECT_NE(Read_File(dump).find("2e:config-mode=no"), std::string::npos)
        << "a session was cut short:\n"
        << Read_File(dump);
    // The socket file is removed on the way out.
    EXPECT_FALSE(std::ifstream(socket_).good()) << "removed while root";
    // STOPPING=1 is the last notification sent.
    EXPECT_EQ(Notifications().back(), "STOPPING=1");

    // SIGINT alike, and a stale socket left behind is no obstacle.
    Start();
    // SIGINT ends the daemon with status 0 just as SIGTERM does.
    EXPECT_EQ(Stop(SIGINT).status, 0);
}

TEST_F(Service_Test, SighupReloadsNamesDebounceAndPollPeriod)
{
    Configure("[pin 11]\nname = door\ndirection = in\ndevice_class = door\n");
    Start();
    // The new file renames 11 and changes its direction, debounce time, device class and the poll
    // period; only some of these take effect on reload.
    Configure("[pin 11]\nname = gate\ndirection = out\ninitial = 1\ndebounce_ms = 300\n"
              "device_class = outlet\n",
              "poll_ms = 40\n");
    Signal(SIGHUP);
    const Millis deadline = Now_Ms() + 10000;
    while (Log().find("reloaded") == std::string::npos && Now_Ms() < deadline) {
        usleep(10000);
    }
    EXPECT_NE(Log().find("reloaded: names, debounce times, poll period 40 ms; socket, user, group, "
                         "runtime_dir, direction and initial apply at the next start"),
              std::string::npos)
        << Log();
    // The name gate takes effect, while the direction stays in at level 0.
    EXPECT_EQ(Ctl({"get", "gate"}).out, "11 gate in 0\n") << "renamed, direction untouched";
    EXPECT_EQ(Ctl({"get", "door"}).status, 1);
    const Json status = Json::parse(Ctl({"status", "--json"}).out);
    EXPECT_EQ(status["poll_ms"], 40);
    EXPECT_EQ(status["pins"][4]["device_class"], "outlet") << "the device class reloaded too";
    const auto notes = Notifications();
    EXPECT_NE(std::find(notes.begin(), notes.end(), "RELOADING=1"), notes.end());

    // The new debounce time holds: a 100 ms pulse is swallowed.
    Process mon = Ctl_Background({"mon", "gate", "--idle-timeout", "1000"});
    Await_Clients(2);
    Board({"--pin", "11=1"});
    usleep(100000);
    Board({"--pin", "11=0"});
    // With the 300 ms debounce, the 100 ms pulse makes no event, so mon ends on its 1 s idle
    // timeout with status 2.
    EXPECT_EQ(mon.Wait(10000).status, 2);

    // A broken file is refused and changes nothing.
    Write_File(config_, "[daemon]\npoll_ms = 0\n");
    // poll_ms 0 is outside 1 to 1000, so the reload is refused, and gate and the 40 ms period
    // stay.
    Signal(SIGHUP);
    const Millis later = Now_Ms() + 10000;
    while (Log().find("reload refused") == std::string::npos && Now_Ms() < later) {
        usleep(10000);
    }
    EXPECT_NE(Log().find("reload refused, configuration kept: " + config_ +
                         ":2: poll_ms: not a whole number from 1 to 1000"),
              std::string::npos)
        << Log();
    EXPECT_EQ(Ctl({"get", "gate"}).status, 0);
    EXPECT_EQ(Json::parse(Ctl({"status", "--json"}).out)["poll_ms"], 40);
}

TEST_F(Service_Test, ReadyAndWatchdogNotifications)
{
    // A watchdog of 200 ms: the poll pings every 100 ms.
    Start({}, {"WATCHDOG_USEC=200000"});
    const auto first = Notifications();
    ASSERT_FALSE(first.empty());
    // The first notification begins with READY=1 and a STATUS naming the socket.
    EXPECT_EQ(first.front().rfind("READY=1\nSTATUS=serving " + socket_, 0), 0u) << first.front();
    usleep(1500000);
    const auto notes = Notifications();
    const auto pings = std::count(notes.begin(), notes.end(), "WATCHDOG=1");
    // 1500 ms at one ping per 100 ms makes about 15, and the bounds of 7 to 16 leave room for
    // scheduling.
    EXPECT_GE(pings, 7) << "1.5 s at one ping per 100 ms";
    EXPECT_LE(pings, 16);
}

TEST_F(Service_Test, NoDaemonIsStatusThree)
{
    // With no daemon running there is no socket, so the client exits 3 and asks whether zr4-didod
    // is running.
    const Outcome r = Ctl({"get"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "zr4-didoctl: cannot connect to " + socket_ +
                         ": No such file or directory (is zr4-didod running?)\n");
}

} // namespace
