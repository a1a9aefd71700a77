// zr4-didod end to end against the faults of the second red-team pass:
// privileges under ambient capabilities, reloads, boot_id that is no file,
// and a status asked just before the client stops sending.
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service_harness.h"

namespace {

using namespace service_test;

// Fixture for these fault tests. Open_Folder points socket_, runtime_ and state_ into one shared
// folder, so that a daemon running as user 65534 can create its files there.
class Faults_Test : public Service_Test {
protected:
    // A folder the unprivileged daemon may write, for its socket, runtime
    // folder and board.
    void Open_Folder()
    {
        const std::string open = folder_ + "/open";
        // mkdir's mode is cut down by the umask, so chmod sets the bits afterwards. 01777 lets any
        // user create files there, and the sticky bit stops them removing each other's.
        ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
        chmod(open.c_str(), 01777);
        socket_ = open + "/s.sock";
        runtime_ = open;
        state_ = open + "/board.state";
    }
};

// In each of twenty rounds the client sends status and at once shuts its write side. The daemon
// sees the request and end of file together. It must still answer with a whole object that has ok
// true, and then close the connection.
TEST_F(Faults_Test, StatusThenHalfCloseGetsItsReply)
{
    Start();
    for (int i = 0; i < 20; ++i) {
        Raw_Client c(socket_);
        ASSERT_TRUE(c.Send("{\"cmd\":\"status\"}\n"));
        ASSERT_EQ(shutdown(c.Fd(), SHUT_WR), 0);
        const Json reply = Json::parse(c.Line(), nullptr, false);
        ASSERT_TRUE(reply.is_object()) << "round " << i;
        EXPECT_EQ(reply["ok"], true);
        EXPECT_TRUE(c.Closed()) << "closed once answered";
    }
}

// Started by systemd as the service user with ambient capabilities: the
// daemon gives up every capability and every group but the user's own, or
// refuses to start when it cannot.
TEST_F(Faults_Test, StartedAsTheUserWithAmbientCapabilitiesItKeepsNone)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to start the daemon as nobody with capabilities";
    }
    // caps goes to setpriv as both the inheritable and the ambient set. starts says whether the
    // daemon is expected to come up or to exit.
    struct Case {
        const char* caps;   // inheritable and ambient
        const char* groups; // supplementary groups it starts with
        bool starts;
    };
    // With setgid the daemon can shed group 4 and run. With only group 65534 it has nothing to
    // shed. With group 4 and no setgid it must exit 1.
    const Case cases[] = {
        {"+sys_rawio,+setgid", "65534,4", true},
        {"+sys_rawio", "65534", true},
        {"+sys_rawio", "65534,4", false},
    };
    Spawn_Options other_user;
    other_user.other_user = true;
    Open_Folder();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.caps) + " groups " + c.groups);
        // Removes the previous case's socket, so the status loop below reaches only this case's
        // daemon.
        unlink(socket_.c_str());
        Configure("[pin 11]\nname = door\ndirection = in\n", "user = nobody\ngroup = nogroup\n");
        // setpriv makes the daemon uid 65534 from exec onwards, so it needs a config it can read
        // and a board state it can write.
        chmod(config_.c_str(), 0644);
        Board({"--pin", "01=out:0"});
        chmod(state_.c_str(), 0666);
        std::vector<std::string> argv = {"/usr/bin/setpriv",
                                         "--reuid=65534",
                                         "--regid=65534",
                                         std::string("--groups=") + c.groups,
                                         std::string("--inh-caps=") + c.caps,
                                         std::string("--ambient-caps=") + c.caps};
        // The daemon's command line, wrapped to run on the virtual board, is appended after
        // setpriv's options, so setpriv runs the whole chain under the new ids.
        const std::vector<std::string> daemon = On_Board({}, {ZR4_DIDOD_PATH, "--config", config_});
        argv.insert(argv.end(), daemon.begin(), daemon.end());
        vboard_ = Spawn(argv, folder_, other_user);
        if (!c.starts) {
            const Outcome outcome = vboard_.Wait(30000);
            EXPECT_EQ(outcome.status, 1) << outcome.err;
            EXPECT_NE(outcome.err.find("cannot drop the supplementary groups"), std::string::npos)
                << outcome.err;
            // A refusal must come before the daemon logs the identity it runs as.
            EXPECT_EQ(outcome.err.find("running as"), std::string::npos) << outcome.err;
            continue;
        }
        Json status;
        const Millis deadline = Now_Ms() + 30000;
        // Each try opens a new connection, because the socket may not exist yet. The loop stops
        // early if the spawned process exits.
        while (!status.is_object() && Now_Ms() < deadline && vboard_.Running()) {
            Raw_Client client(socket_);
            status = client.Ask({{"cmd", "status"}}, 1000);
            usleep(20000);
        }
        ASSERT_TRUE(status.is_object()) << Log();
        daemon_pid_ = status["pid"].get<pid_t>();
        // In /proc/<pid>/status, the Uid and Gid lines hold the real, effective, saved and
        // filesystem ids, and all four must be 65534. Groups must list only 65534, and every
        // capability set must be empty.
        EXPECT_EQ(Proc_Field(daemon_pid_, "Uid"), "\t65534\t65534\t65534\t65534");
        EXPECT_EQ(Proc_Field(daemon_pid_, "Gid"), "\t65534\t65534\t65534\t65534");
        EXPECT_EQ(Proc_Field(daemon_pid_, "Groups"), "\t65534 ");
        for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
            EXPECT_EQ(Proc_Field(daemon_pid_, set), "\t0000000000000000") << set;
        }
        EXPECT_NE(Log().find("running as nobody"), std::string::npos) << Log();
        // The ports still serve.
        EXPECT_EQ(Ctl({"set", "01=1"}).status, 0);
        EXPECT_EQ(Ctl({"get", "01"}).out, "01 - out 1\n");
        EXPECT_EQ(Stop().status, 0);
    }
}

TEST_F(Faults_Test, AReloadRefusesAUserOrGroupThatDoesNotExist)
{
    Configure("[pin 11]\nname = door\n");
    Start();
    const std::string keys[] = {"user = no-such-user-zr4\n", "group = no-such-group-zr4\n"};
    const std::string messages[] = {"no user no-such-user-zr4", "no group no-such-group-zr4"};
    // The checker and the reload must report the same file, line and message. Neither may take the
    // new name.
    for (int i = 0; i < 2; ++i) {
        Configure("[pin 11]\nname = gate\n", keys[i]);
        const Outcome check =
            Run_Process({ZR4_DIDOD_PATH, "--check-config", "--config", config_}, folder_);
        EXPECT_EQ(check.status, 1);
        EXPECT_EQ(check.err, config_ + ":6: " + messages[i] + "\n");
        Signal(SIGHUP);
        EXPECT_TRUE(
            Await_Log("reload refused, configuration kept: " + config_ + ":6: " + messages[i]))
            << Log();
        // "reload refused" does not contain "reloaded", so this finds only a reload that was
        // accepted.
        EXPECT_EQ(Log().find("reloaded"), std::string::npos) << Log();
        EXPECT_EQ(Ctl({"get", "door"}).status, 0) << "the old name still holds";
        EXPECT_EQ(Ctl({"get", "gate"}).status, 1) << "the new name was not taken";
    }
}

TEST_F(Faults_Test, AConfigurationReadableByRootOnlyReloads)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to drop to nobody";
    }
    Configure("[pin 11]\nname = door\n", "user = nobody\ngroup = nogroup\n");
    // Mode 0600 means only root can read the config, while the daemon drops to nobody once
    // started.
    chmod(config_.c_str(), 0600);
    Start();
    // Written over in place: the same file, read through the descriptor
    // kept from start-up.
    {
        // Truncating keeps the same inode, which the daemon reads again through its kept
        // descriptor.
        std::ofstream out(config_, std::ios::trunc);
        out << "[daemon]\nsocket = " << socket_ << "\nruntime_dir = " << runtime_
            << "\nuser = nobody\ngroup = nogroup\npoll_ms = 40\n[pin 11]\nname = gate\n";
    }
    struct stat info {};
    ASSERT_EQ(stat(config_.c_str(), &info), 0);
    // Confirms the rewrite left the file root-only, so the reload cannot succeed just because the
    // file became readable.
    ASSERT_EQ(info.st_mode & 0777, 0600u);
    Signal(SIGHUP);
    EXPECT_TRUE(Await_Log("reloaded")) << Log();
    EXPECT_EQ(Json::parse(Ctl({"status", "--json"}).out)["poll_ms"], 40);
    EXPECT_EQ(Ctl({"get", "gate"}).status, 0);

    // Replaced by another file nobody may read: refused, saying why.
    const std::string fresh = config_ + ".new";
    {
        std::ofstream out(fresh);
        out << "[daemon]\nsocket = " << socket_ << "\nruntime_dir = " << runtime_
            << "\nuser = nobody\ngroup = nogroup\npoll_ms = 20\n";
    }
    chmod(fresh.c_str(), 0600);
    // rename puts a new inode at the path. Nobody cannot open it, so the reload is refused and
    // poll_ms stays 40.
    ASSERT_EQ(rename(fresh.c_str(), config_.c_str()), 0);
    Signal(SIGHUP);
    EXPECT_TRUE(Await_Log("reload refused, configuration kept: " + config_ +
                          ": Permission denied (replaced since it was last read"))
        << Log();
    EXPECT_EQ(Json::parse(Ctl({"status", "--json"}).out)["poll_ms"], 40);
}

// boot_id in the runtime folder is made a fifo or a folder. Each time the daemon must exit 1
// within 20 s and name the path. Opening a fifo for reading blocks until a writer appears.
TEST_F(Faults_Test, ABootIdThatIsNoRegularFileNeverHangsStartUp)
{
    struct Case {
        const char* what;
        int (*make)(const char* path);
    };
    const Case cases[] = {
        {"fifo", [](const char* path) { return mkfifo(path, 0644); }},
        {"folder", [](const char* path) { return mkdir(path, 0755); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stamp = runtime_ + "/boot_id";
        // Clears what the previous case left. rmdir removes a folder and unlink a fifo, and each
        // fails without harm on the other kind.
        rmdir(stamp.c_str());
        unlink(stamp.c_str());
        ASSERT_EQ(c.make(stamp.c_str()), 0);
        vboard_ = Spawn(On_Board({}, {ZR4_DIDOD_PATH, "--config", config_}), folder_);
        const Outcome outcome = vboard_.Wait(20000);
        EXPECT_EQ(outcome.status, 1) << "it must neither hang nor start";
        EXPECT_NE(outcome.err.find(stamp + ": not a regular file"), std::string::npos)
            << outcome.err;
    }
}

} // namespace
