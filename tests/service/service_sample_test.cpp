// zr4-didod's polls under vboard at the fastest period: most read the levels
// alone, yet a direction changed by another program is still seen, and the
// polls that came late are counted in status.
#include <unistd.h>

#include "service_harness.h"

namespace {

using namespace service_test;

// Asks `get` until it answers `want` or `timeout` ms have passed; the last
// answer.
std::string Await_Get(const std::function<Outcome()>& get, const std::string& want,
                      Millis timeout = 10000)
{
    const Millis deadline = Now_Ms() + timeout;
    std::string seen = get().out;
    while (seen != want && Now_Ms() < deadline) {
        usleep(20000);
        seen = get().out;
    }
    return seen;
}

struct Direction_Change {
    const char* name;
    std::vector<std::string> utility; // ZR4_DIDO's arguments, or none
    std::vector<std::string> board;   // else vboard's
    std::string seen;                 // what `get 12` says once it is seen
};

class DirectionChangedElsewhere : public Service_Test,
                                  public ::testing::WithParamInterface<Direction_Change> {};

// Within 100 ms on a quiet machine; the wait here only allows for a loaded
// one (and the sanitizer build): a daemon that never read the directions
// again would show the old one for ever.
TEST_P(DirectionChangedElsewhere, IsSeenByTheDaemon)
{
    const Direction_Change c = GetParam();
    Board({"--pin", "12=in:0"});
    Configure("", "poll_ms = 1\n");
    Start();
    const auto get = [this] { return Ctl({"get", "12"}); };
    EXPECT_EQ(get().out, "12 - in 0\n");
    if (!c.utility.empty()) {
        const Outcome r = Utility(c.utility);
        EXPECT_EQ(r.status, 0) << r.err;
    } else {
        Board(c.board);
    }
    EXPECT_EQ(Await_Get(get, c.seen), c.seen);
    // And back: an input again, driven high from outside.
    Board({"--pin", "12=in:1"});
    EXPECT_EQ(Await_Get(get, "12 - in 1\n"), "12 - in 1\n");

    const Json status = Json::parse(Ctl({"status", "--json"}).out);
    EXPECT_EQ(status["poll_ms"], 1);
    EXPECT_TRUE(status["late_polls"].is_number_unsigned()) << status.dump();
    EXPECT_LE(status["late_polls"].get<long long>(), status["polls"].get<long long>());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, DirectionChangedElsewhere,
    ::testing::Values(
        Direction_Change{"ByTheUtility", {"-set", "12", "out", "1"}, {}, "12 - out 1\n"},
        Direction_Change{"OnTheBoard", {}, {"--pin", "12=out:1"}, "12 - out 1\n"}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
