// zr4-didod's pulse, lease and status counters, and the faults of the
// second red-team pass, end to end: the daemon under vboard, clients
// natively.
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service_harness.h"

namespace {

using namespace service_test;

// Every pin configured, so that the fresh board's own directions play no
// part: 01-04 outputs with their safe levels, 11-14 inputs.
const std::string OUTPUTS_AND_INPUTS =
    "[pin 01]\nname = lamp\ndirection = out\ninitial = 1\nsafe = 0\n"
    "[pin 02]\ndirection = out\ninitial = 1\nsafe = hold\n"
    "[pin 03]\ndirection = out\ninitial = 0\nsafe = 1\n"
    "[pin 04]\ndirection = out\ninitial = 1\n"
    "[pin 11]\nname = door\ndirection = in\n[pin 12]\ndirection = in\n"
    "[pin 13]\ndirection = in\n[pin 14]\ndirection = in\n";

class Requests_Test : public Service_Test {
protected:
    // The level of output `pin` as the daemon reports it.
    int Level(int pin)
    {
        Raw_Client client(socket_);
        const Json reply = client.Ask({{"cmd", "get"}, {"pins", {pin}}});
        if (!reply.is_object() || reply["ok"] != true) {
            ADD_FAILURE() << "get " << pin << ": " << reply.dump();
            return -1;
        }
        return reply["pins"][0]["level"].get<int>();
    }

    // Waits (bounded) until output `pin` reads `level`.
    bool Await_Level(int pin, int level, Millis timeout = 10000)
    {
        const Millis deadline = Now_Ms() + timeout;
        while (Now_Ms() < deadline) {
            if (Level(pin) == level) {
                return true;
            }
            usleep(20000);
        }
        return false;
    }

    Json Status()
    {
        Raw_Client client(socket_);
        return client.Ask({{"cmd", "status"}});
    }
};

TEST_F(Requests_Test, APulseRevertsAfterItsClientHasGone)
{
    Configure(OUTPUTS_AND_INPUTS);
    Start();
    ASSERT_EQ(Level(1), 1);
    // Low for 1.5 s: zr4-didoctl returns once it has started, and is gone
    // long before the revert.
    const Outcome r = Ctl({"pulse", "lamp=0", "1500"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Level(1), 0) << "started before the client returned";
    EXPECT_EQ(Status()["pulses_pending"], 1);
    EXPECT_TRUE(Await_Level(1, 1)) << "reverted to the other level";
    EXPECT_EQ(Status()["pulses_pending"], 0);

    // A pulse to the level the pin has already goes back to the other one.
    EXPECT_EQ(Ctl({"pulse", "03=0", "100"}).status, 0);
    EXPECT_TRUE(Await_Level(3, 1));
}

TEST_F(Requests_Test, ALaterSetModeOrPulseOfThePinCancelsThePendingRevert)
{
    Configure(OUTPUTS_AND_INPUTS);
    Start();
    Raw_Client c(socket_);
    const auto pulse = [&c](int pin, int level, int ms) {
        return c.Ask({{"cmd", "pulse"}, {"pin", pin}, {"level", level}, {"ms", ms}});
    };
    // 01, 02 and 04 would revert before 03 does; each is overtaken by a later
    // request of its own pin, so when 03 has reverted they still hold.
    EXPECT_EQ(pulse(1, 0, 200)["ok"], true);
    EXPECT_EQ(pulse(2, 0, 200)["ok"], true);
    EXPECT_EQ(pulse(4, 0, 200)["ok"], true);
    EXPECT_EQ(pulse(3, 1, 600)["ok"], true);
    EXPECT_EQ(c.Ask({{"cmd", "set"}, {"pins", {{{"pin", 1}, {"level", 0}}}}})["ok"], true);
    EXPECT_EQ(c.Ask({{"cmd", "mode"},
                     {"pins", {{{"pin", 2}, {"direction", "out"}, {"level", 0}}}}})["ok"],
              true);
    EXPECT_EQ(pulse(4, 0, 3600000)["ok"], true);
    EXPECT_EQ(Status()["pulses_pending"], 2) << "03's and 04's second";
    ASSERT_TRUE(Await_Level(3, 0));
    EXPECT_EQ(Level(1), 0);
    EXPECT_EQ(Level(2), 0);
    EXPECT_EQ(Level(4), 0);
    EXPECT_EQ(Status()["pulses_pending"], 1);
}

TEST_F(Requests_Test, APulseOfAnInputIsRefusedAndWritesNothing)
{
    Configure(OUTPUTS_AND_INPUTS);
    Start();
    Outcome r = Ctl({"pulse", "door=1", "500"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zr4-didoctl: not an output: 11; nothing written\n");
    EXPECT_EQ(Ctl({"get", "door"}).out, "11 door in 0\n");
    EXPECT_EQ(Status()["pulses_pending"], 0);
    r = Ctl({"pulse", "01=1", "3600001"});
    EXPECT_EQ(r.status, 1);
}

// A pin without a section of its own has the default safe level, 0: an
// output among them goes low when a lease trips (zr4-didod.conf and
// zr4-didod(8) say so).
TEST_F(Requests_Test, AnOutputWithoutASectionGoesToZeroWhenALeaseTrips)
{
    Configure("[pin 11]\nname = door\ndirection = in\n");
    Board({"--pin", "01=out:1", "--pin", "02=out:1", "--pin", "03=out:0", "--pin", "04=out:1"});
    Start();
    ASSERT_EQ(Level(1), 1);
    ASSERT_EQ(Level(4), 1);
    {
        Raw_Client holder(socket_);
        ASSERT_EQ(holder.Ask({{"cmd", "lease"}, {"ms", 60000}})["ok"], true);
    }
    EXPECT_TRUE(Await_Log("outputs to safe levels: 01=0 02=0 03=0 04=0\n")) << Log();
    ASSERT_TRUE(Await_Level(1, 0)) << Log();
    EXPECT_EQ(Level(2), 0);
    EXPECT_EQ(Level(4), 0);
}

TEST_F(Requests_Test, ALeaseTripsToTheSafeLevelsWhenItsConnectionCloses)
{
    Configure(OUTPUTS_AND_INPUTS);
    Start();
    {
        Raw_Client holder(socket_);
        ASSERT_EQ(holder.Ask({{"cmd", "lease"}, {"ms", 60000}})["ok"], true);
        EXPECT_EQ(Status()["leases"], 1);
    }
    ASSERT_TRUE(Await_Level(1, 0)) << Log();
    // 01 to 0, 02 held at 1, 03 to 1, 04 to its default 0; inputs untouched.
    EXPECT_EQ(Level(2), 1);
    EXPECT_EQ(Level(3), 1);
    EXPECT_EQ(Level(4), 0);
    // One line, or two when the write had to wait for the board lock's turn
    // (another program held it).
    EXPECT_TRUE(Await_Log("lease: connection closed: outputs to safe levels")) << Log();
    EXPECT_TRUE(Await_Log("outputs to safe levels: 01=0 02=hold 03=1 04=0\n")) << Log();
    const Json status = Status();
    EXPECT_EQ(status["lease_trips"], 1);
    EXPECT_EQ(status["leases"], 0);
}

TEST_F(Requests_Test, ALeaseTripsOnSilenceAndRequestsKeepItAlive)
{
    Configure(OUTPUTS_AND_INPUTS);
    Start();
    Raw_Client quiet(socket_);
    ASSERT_EQ(quiet.Ask({{"cmd", "lease"}, {"ms", 300}})["ok"], true);
    ASSERT_TRUE(Await_Level(1, 0)) << Log();
    EXPECT_TRUE(Await_Log("lease: nothing received for ")) << Log();
    // The connection stays; its lease has ended with the trip.
    Json status = quiet.Ask({{"cmd", "status"}});
    EXPECT_EQ(status["lease_trips"], 1);
    EXPECT_EQ(status["leases"], 0);

    Raw_Client busy(socket_);
    ASSERT_EQ(busy.Ask({{"cmd", "set"}, {"pins", {{{"pin", 1}, {"level", 1}}}}})["ok"], true);
    ASSERT_EQ(busy.Ask({{"cmd", "lease"}, {"ms", 1000}})["ok"], true);
    // A request every 100 ms for three lease periods.
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(busy.Ask({{"cmd", "get"}, {"pins", {1}}})["pins"][0]["level"], 1);
        usleep(100000);
    }
    // Ended without a trip: closing is then harmless.
    ASSERT_EQ(busy.Ask({{"cmd", "lease"}, {"ms", 0}})["ok"], true);
    EXPECT_EQ(busy.Ask({{"cmd", "status"}})["leases"], 0);
    EXPECT_EQ(Status()["lease_trips"], 1);
}

TEST_F(Requests_Test, StatusCountsPollsAndNamesEveryCounter)
{
    Configure(OUTPUTS_AND_INPUTS + "[modbus]\nlisten = 127.0.0.1:0\n");
    Start();
    usleep(200000);
    const Json status = Status();
    ASSERT_EQ(status["ok"], true) << status.dump();
    EXPECT_GE(status["polls"].get<long long>(), 10) << "200 ms at 10 ms";
    EXPECT_EQ(status["polls_failed"], 0);
    EXPECT_GT(status["poll_last_us"].get<long long>(), 0);
    EXPECT_GE(status["poll_total_us"].get<long long>(), status["poll_last_us"].get<long long>());
    EXPECT_EQ(status["leases"], 0);
    EXPECT_EQ(status["lease_trips"], 0);
    EXPECT_EQ(status["pulses_pending"], 0);
    EXPECT_EQ(status["modbus"],
              Json::parse(R"({"enabled":true,"clients":0,"requests":0,"exceptions":)"
                          R"({"01":0,"02":0,"03":0,"04":0,"0B":0},"watchdog_trips":0,)"
                          R"("watchdog_tripped":false})"));

    const Outcome r = Ctl({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\npolls: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" (0 failed), last "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nleases: 0 (0 trips)\npulses pending: 0\nmodbus: 0 clients, 0 "
                         "requests, exceptions 01:0 02:0 03:0 04:0 0B:0, watchdog trips 0\n"),
              std::string::npos)
        << r.out;
}

} // namespace
