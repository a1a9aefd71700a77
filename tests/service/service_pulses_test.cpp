// zr4-didod's pulse counters end to end: waves of vboard's signal generator
// counted exactly, the counts kept across a stop, a kill -9 and a damaged
// counts file, preset through the socket and zr4-didoctl, and a daemon that
// has dropped its privileges still saving them.
#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "service_harness.h"

namespace {

using namespace service_test;

// Every pin's pulse count, by the pin's index.
std::vector<std::int64_t> All_Pulses(const std::string& socket)
{
    Raw_Client client(socket);
    const Json reply = client.Ask({{"cmd", "get"}});
    std::vector<std::int64_t> pulses;
    if (reply.contains("pins")) {
        for (const Json& pin : reply["pins"]) {
            pulses.push_back(pin.value("pulses", std::int64_t{-1}));
        }
    }
    return pulses;
}

class Pulses_Test : public Service_Test {
protected:
    void SetUp() override
    {
        Service_Test::SetUp();
        // A board lock of this test's own: another test or program holding
        // the shared one would hold up the polls, and pulses would be
        // missed, as they would on a real board.
        Private_Lock();
    }

    std::int64_t Pulses(int index) const
    {
        const std::vector<std::int64_t> all = All_Pulses(socket_);
        return all.size() == 8 ? all.at(static_cast<std::size_t>(index)) : -1;
    }

    // Waits (bounded) until pin `index` counts `pulses`, and a while longer
    // for a pulse too many; its count then.
    std::int64_t Settled_Pulses(int index, std::int64_t pulses)
    {
        const Millis deadline = Now_Ms() + 30000;
        while (Pulses(index) != pulses && Now_Ms() < deadline) {
            usleep(20000);
        }
        usleep(500000); // two and a half periods of the 5 Hz waves: one more would show
        return Pulses(index);
    }

    std::string Counts_Path() const { return State_Dir() + "/counts"; }

    // The files set aside in the state folder.
    std::vector<std::string> Set_Aside() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(State_Dir())) {
            const std::string name = entry.path().filename();
            if (name.rfind("counts.bad-", 0) == 0) {
                names.push_back(name);
            }
        }
        return names;
    }
};

// 20 pulses at 5 Hz (100 ms high, 100 ms low: room for a poll made late by
// a loaded machine), sampled every 5 ms: each counted once, on pin 11
// (rising edges), pin 12 (both: 40) and pin 13 (falling: 20); mon events
// carry the count; a stop and a start keep them.
TEST_F(Pulses_Test, AWaveIsCountedExactlyAndKeptAcrossAStop)
{
    Configure("[pin 11]\nname = meter\ndirection = in\n"
              "[pin 12]\ndirection = in\npulse_edge = both\n"
              "[pin 13]\ndirection = in\npulse_edge = falling\n",
              "poll_ms = 5\n");
    Start();
    EXPECT_NE(Log().find(Counts_Path() + ": no counts file yet; the pulse counters start from 0"),
              std::string::npos)
        << Log();
    Raw_Client mon(socket_);
    ASSERT_EQ(mon.Ask({{"cmd", "mon"}, {"pins", {11}}, {"edge", "rising"}})["ok"], true);
    Board({"--wave", "11=5:20", "--wave", "12=5:20", "--wave", "13=5:20"});

    EXPECT_EQ(Settled_Pulses(4, 20), 20);
    EXPECT_EQ(Pulses(5), 40);
    EXPECT_EQ(Pulses(6), 20);
    EXPECT_EQ(Pulses(7), 0) << "no wave there";
    const Json status = Json::parse(Ctl({"status", "--json"}).out);
    EXPECT_EQ(status["pins"][4]["edges"], 40) << "the edge count is as it was";
    EXPECT_EQ(status["pins"][4]["pulses"], 20);
    for (int i = 1; i <= 20; ++i) {
        const Json event = Json::parse(mon.Line(), nullptr, false);
        ASSERT_TRUE(event.is_object()) << "event " << i;
        EXPECT_EQ(event["pulses"], i) << event.dump();
    }

    const Outcome stopped = Stop();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    const std::string saved = Read_File(Counts_Path());
    EXPECT_EQ(
        saved.rfind("zr4-dido counts 1\n01 0\n02 0\n03 0\n04 0\n11 20\n12 40\n13 20\n14 0\n", 0),
        0u)
        << saved;
    EXPECT_FALSE(std::filesystem::exists(Counts_Path() + ".new"));

    Start();
    EXPECT_NE(Log().find("pulse counters read from " + Counts_Path()), std::string::npos) << Log();
    EXPECT_EQ(All_Pulses(socket_), (std::vector<std::int64_t>{0, 0, 0, 0, 20, 40, 20, 0}));
    Board({"--wave", "11=5:5"});
    EXPECT_EQ(Settled_Pulses(4, 25), 25) << "counting goes on from the kept count";
    EXPECT_EQ(Stop().status, 0);
}

// kill -9 loses at most what came within the last counter_save_s: with 1 s
// and more than that waited after the last pulse, nothing.
TEST_F(Pulses_Test, AKillLosesAtMostTheLastInterval)
{
    Configure("[pin 14]\ndirection = in\n", "poll_ms = 5\ncounter_save_s = 1\n");
    Start();
    Board({"--wave", "14=5:20"});
    ASSERT_EQ(Settled_Pulses(7, 20), 20);
    sleep(3); // well past the interval after the last pulse
    const Outcome killed = Stop(SIGKILL);
    EXPECT_NE(killed.status, 0);
    EXPECT_EQ(killed.err.find("stopped"), std::string::npos) << "no clean stop: " << killed.err;

    Start();
    EXPECT_EQ(Pulses(7), 20);
    EXPECT_EQ(Stop().status, 0);
}

// A counts file that is not whole is refused, named in the log with why,
// set aside as it was, and counting starts from 0; the next save writes a
// sound file.
TEST_F(Pulses_Test, ADamagedCountsFileIsRefusedAndSetAside)
{
    Configure("[pin 11]\ndirection = in\n", "counter_save_s = 0\n");
    Start();
    EXPECT_EQ(Ctl({"pulses", "11=123456"}).status, 0);
    EXPECT_EQ(Stop().status, 0);
    std::string damaged = Read_File(Counts_Path());
    damaged.replace(damaged.find("123456"), 6, "923456"); // one digit, the checksum kept
    Write_File(Counts_Path(), damaged);

    Start();
    const std::string refused = Counts_Path() +
                                ": refused, damaged: its checksum does not match "
                                "its content; set aside as " +
                                Counts_Path() + ".bad-";
    EXPECT_NE(Log().find(refused), std::string::npos) << Log();
    EXPECT_NE(Log().find("the pulse counters start from 0"), std::string::npos) << Log();
    EXPECT_EQ(Pulses(4), 0);
    const std::vector<std::string> aside = Set_Aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(Read_File(State_Dir() + "/" + aside[0]), damaged) << "kept as it was";

    EXPECT_EQ(Ctl({"pulses", "11=7"}).status, 0);
    EXPECT_EQ(Stop().status, 0);
    Start();
    EXPECT_EQ(Pulses(4), 7) << "a sound file again";
    EXPECT_EQ(Stop().status, 0);
}

// preset over the socket and through zr4-didoctl, on an input and an
// output; it wraps at 2^32 and is kept.
TEST_F(Pulses_Test, PresetThroughTheSocketAndTheClient)
{
    Configure("[pin 11]\nname = meter\ndirection = in\n[pin 01]\ndirection = out\ninitial = 0\n",
              "poll_ms = 5\n");
    Start();
    Raw_Client client(socket_);
    EXPECT_EQ(client.Ask({{"cmd", "preset"}, {"pin", "meter"}, {"pulses", 4294967294u}}),
              Json::parse(R"({"ok":true,"pin":11,"name":"meter","direction":"in","level":0,)"
                          R"("pulses":4294967294,"frequency_hz":0.0,"high_ms":0,"low_ms":0,)"
                          R"("latched":false})"));
    EXPECT_EQ(client.Ask({{"cmd", "preset"}, {"pin", 11}, {"pulses", -3}})["code"], "bad_request");
    Outcome out = Ctl({"pulses", "meter"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "11 meter 4294967294\n");
    Board({"--wave", "11=5:3"});
    EXPECT_EQ(Settled_Pulses(4, 1), 1) << "wrapped past 2^32-1 to 0, then 1";

    out = Ctl({"pulses", "01=99"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "01 - 99\n");
    EXPECT_EQ(Ctl({"pulses", "--json", "01"}).out, "{\"pin\":1,\"name\":null,\"pulses\":99}\n");
    const std::vector<std::string> detail = Split_Lines(Ctl({"get", "-v", "01", "meter"}).out);
    ASSERT_EQ(detail.size(), 2U);
    EXPECT_EQ(detail[0], "01 - out 0 pulses=99");
    EXPECT_EQ(detail[1].rfind("11 meter in 0 pulses=1 frequency_hz=", 0), 0U) << detail[1];
    const std::vector<std::string> status = Split_Lines(Ctl({"status"}).out);
    EXPECT_NE(std::find(status.begin(), status.end(), "01 - out 0 0 99"), status.end());
    EXPECT_NE(std::find(status.begin(), status.end(), "pin name direction level edges pulses"),
              status.end());
    out = Ctl({"pulses", "meter=4294967296"});
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, "zr4-didoctl: a count is a whole number from 0 to 4294967295: "
                       "'meter=4294967296'\nTry 'zr4-didoctl --help'.\n");

    EXPECT_EQ(Stop().status, 0);
    Start();
    EXPECT_EQ(Ctl({"pulses", "01"}).out, "01 - 99\n") << "a preset is kept as the count is";
    EXPECT_EQ(Stop().status, 0);
}

// Started as root and dropped to nobody: the daemon makes the state folder
// nobody's before the drop, and saves and reads the counts as nobody.
TEST_F(Pulses_Test, ADaemonThatDroppedPrivilegesStillSavesTheCounts)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to start as root and drop to nobody";
    }
    Configure("[pin 12]\ndirection = in\n",
              "user = nobody\ngroup = nogroup\npoll_ms = 5\ncounter_save_s = 1\n");
    Start();
    EXPECT_NE(Log().find("created " + State_Dir()), std::string::npos) << Log();
    struct stat info {};
    ASSERT_EQ(stat(State_Dir().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_mode & 0777, 0750u);
    Board({"--wave", "12=5:4"});
    EXPECT_EQ(Settled_Pulses(5, 4), 4);
    EXPECT_EQ(Stop().status, 0);
    EXPECT_EQ(Log().find("cannot save"), std::string::npos) << Log();
    ASSERT_EQ(stat(Counts_Path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u) << "written as nobody";

    Start();
    EXPECT_EQ(Pulses(5), 4);
    EXPECT_EQ(Stop().status, 0);
}

// A state folder that cannot be made: the pins work, the counting goes
// on, and the log says so once, not at every pulse.
TEST_F(Pulses_Test, WithoutAStateFolderThePinsWorkAndTheLogSaysSo)
{
    Write_File(folder_ + "/blocker", "");
    Configure("[pin 11]\ndirection = in\n",
              "state_dir = " + folder_ + "/blocker/state\npoll_ms = 5\ncounter_save_s = 0\n");
    Start();
    EXPECT_NE(Log().find("cannot create " + folder_ + "/blocker/state: Not a directory"),
              std::string::npos)
        << Log();
    Board({"--wave", "11=5:5"});
    EXPECT_EQ(Settled_Pulses(4, 5), 5);
    const std::string log = Log();
    const std::string failed = "cannot save the pulse counters: ";
    const std::size_t first = log.find(failed);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(failed, first + 1), std::string::npos) << "once:\n" << log;
    EXPECT_EQ(Stop().status, 0);
}

} // namespace
