// What zr4-didod measures on inputs, with vboard's signal generator on the
// wire: frequency, high and low times, the latch. Every wait is bounded;
// readings are judged by their median, so that a poll a loaded machine
// makes late does not decide the outcome alone.
#include <algorithm>
#include <unistd.h>

#include "service_harness.h"

namespace {

using namespace service_test;

constexpr std::size_t PIN11 = 4; // index in status's pins
constexpr std::size_t PIN12 = 5;

class Service_Meter_Test : public Service_Test {
protected:
    void SetUp() override
    {
        Service_Test::SetUp();
        // A board lock of the test's own: polls held up by another test
        // holding the shared one would upset the readings.
        Private_Lock();
    }

    Json Pin_Status(std::size_t index)
    {
        const Outcome status = Ctl({"status", "--json"});
        EXPECT_EQ(status.status, 0) << status.err;
        return Json::parse(status.out, nullptr, false)["pins"][index];
    }

    // Polls status every 100 ms until `met` holds for the pin, `timeout`
    // ms at most; the pin as last seen.
    template <typename Met> Json Await_Pin(std::size_t index, Met met, Millis timeout = 20000)
    {
        const Millis deadline = Now_Ms() + timeout;
        Json pin = Pin_Status(index);
        while (!met(pin) && Now_Ms() < deadline) {
            usleep(100000);
            pin = Pin_Status(index);
        }
        return pin;
    }
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

// A 10 Hz wave high for 25 % of each period, polled every 5 ms: 10 Hz within
// 1 %, high about 25 ms and low about 75 ms (give or take the poll period);
// once the wave stops, 0 Hz after two gates, and the last cycle kept.
TEST_F(Service_Meter_Test, FrequencyAndPulseWidthOfAWave)
{
    Configure("[pin 11]\nname = tach\ndirection = in\n", "poll_ms = 5\n");
    Start();
    Json pin = Pin_Status(PIN11);
    EXPECT_EQ(pin["frequency_hz"], 0.0);
    EXPECT_EQ(pin["high_ms"], 0);
    EXPECT_EQ(pin["low_ms"], 0);
    EXPECT_EQ(pin["latched"], false);

    Board({"--wave", "11=10::25"});
    // A full gate of the wave first (1000 ms by default).
    pin = Await_Pin(PIN11, [](const Json& p) { return p["frequency_hz"].get<double>() > 0; });
    ASSERT_GT(pin["frequency_hz"].get<double>(), 0) << Log();
    usleep(1500000);
    std::vector<double> hz;
    std::vector<double> high;
    std::vector<double> low;
    for (int i = 0; i < 7; ++i) {
        pin = Pin_Status(PIN11);
        hz.push_back(pin["frequency_hz"].get<double>());
        high.push_back(pin["high_ms"].get<double>());
        low.push_back(pin["low_ms"].get<double>());
        usleep(200000);
    }
    RecordProperty("frequency_hz", testing::PrintToString(hz));
    RecordProperty("high_ms", testing::PrintToString(high));
    RecordProperty("low_ms", testing::PrintToString(low));
    EXPECT_NEAR(Median(hz), 10.0, 0.1) << testing::PrintToString(hz);
    EXPECT_NEAR(Median(high), 25, 10) << testing::PrintToString(high);
    EXPECT_NEAR(Median(low), 75, 10) << testing::PrintToString(low);
    EXPECT_EQ(pin["latched"], true) << "a rising edge came";

    const Outcome verbose = Ctl({"get", "-v", "tach"});
    EXPECT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(verbose.out.rfind("11 tach in ", 0), 0u) << verbose.out;
    EXPECT_NE(verbose.out.find(" frequency_hz="), std::string::npos) << verbose.out;
    EXPECT_NE(verbose.out.find(" latched=1\n"), std::string::npos) << verbose.out;

    // The wave ends: 0 Hz once two gates have passed without a rise.
    Board({"--pin", "11=0"});
    pin = Await_Pin(PIN11, [](const Json& p) { return p["frequency_hz"].get<double>() == 0; });
    EXPECT_EQ(pin["frequency_hz"], 0.0);
    EXPECT_NEAR(pin["high_ms"].get<double>(), 25, 25) << "the last complete cycle is kept";
}

// A single pulse far shorter than the client's interest in it is latched,
// and the latch stays until unlatch; outputs have no latch.
TEST_F(Service_Meter_Test, ASinglePulseIsLatchedUntilUnlatch)
{
    Configure("[pin 12]\nname = bell\ndirection = in\n"
              "[pin 01]\nname = lamp\ndirection = out\ninitial = 0\n",
              "poll_ms = 5\n");
    Start();
    EXPECT_EQ(Pin_Status(PIN12)["latched"], false) << "the first poll sets no latch";

    Board({"--wave", "12=1:1:10"}); // one period: high for 100 ms, then low
    Json pin = Await_Pin(PIN12, [](const Json& p) { return p["latched"] == true; });
    EXPECT_EQ(pin["latched"], true) << Log();
    pin = Await_Pin(PIN12, [](const Json& p) { return p["level"] == 0; });
    ASSERT_EQ(pin["level"], 0);
    usleep(500000);
    EXPECT_EQ(Pin_Status(PIN12)["latched"], true) << "kept after the pulse";

    Outcome r = Ctl({"unlatch", "bell"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("12 bell in 0 pulses=1 frequency_hz=", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" latched=0\n"), std::string::npos) << r.out;
    EXPECT_EQ(Pin_Status(PIN12)["latched"], false);

    r = Ctl({"unlatch", "lamp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zr4-didoctl: pin 01 is an output: only inputs latch\n");
    EXPECT_FALSE(Pin_Status(0).contains("latched")) << "an output is not measured";
}

// latch_edge = falling, taken on a reload: the rise of a pulse leaves the
// latch as it is, its fall sets it.
TEST_F(Service_Meter_Test, LatchEdgeIsTakenOnAReload)
{
    Configure("[pin 12]\nname = bell\ndirection = in\n", "poll_ms = 5\n");
    Start();
    Configure("[pin 12]\nname = bell\ndirection = in\nlatch_edge = falling\n", "poll_ms = 5\n");
    Signal(SIGHUP);
    ASSERT_TRUE(Await_Log("reloaded")) << Log();
    Board({"--pin", "12=1"});
    Json pin = Await_Pin(PIN12, [](const Json& p) { return p["level"] == 1; });
    ASSERT_EQ(pin["level"], 1);
    EXPECT_EQ(pin["latched"], false) << "a rise does not latch";
    Board({"--pin", "12=0"});
    pin = Await_Pin(PIN12, [](const Json& p) { return p["latched"] == true; });
    EXPECT_EQ(pin["latched"], true);
    EXPECT_EQ(pin["level"], 0);
}

} // namespace
