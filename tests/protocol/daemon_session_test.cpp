// The daemon session against a fake daemon on a Unix socket, both in one
// event loop: replies matched by id, a silent daemon taken for hung and
// connected to again, the lease renewed at its cadence (and let run out on
// request), the status asked for at its period, mon's events delivered, and
// the backoff between attempts.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clock.h"
#include "daemon_session.h"
#include "event_loop.h"
#include "requests.h"
#include "test_files.h"

namespace {

namespace zp = zr4::protocol;
using zp::Daemon_Session;
using zp::Json;
using zp::Millis;

// A daemon of one connection at a time: it answers each request line as
// `answer` says (nullopt: not at all) and notes what it was sent and when.
class Fake_Daemon final : public zr4::loop::Event_Source {
public:
    // A request as parsed, with the loop time at which it was handled, used to measure cadences
    // between requests.
    struct Received {
        Json request;
        Millis at;
    };

    explicit Fake_Daemon(std::string path) : path_(std::move(path)) {}
    // The peer is closed before the listener, and the socket path is unlinked so that no stale
    // file stays in the folder.
    ~Fake_Daemon() override
    {
        Drop();
        Stop_Listening();
    }
    Fake_Daemon(const Fake_Daemon&) = delete;
    Fake_Daemon& operator=(const Fake_Daemon&) = delete;

    // A non-blocking listener keeps accept4 in Handle from stalling the loop. unlink clears a
    // stale socket file that would otherwise make bind fail. The length check leaves room for the
    // terminating zero, which comes from the value-initialized address. A failed assert returns
    // early and leaves listener_ as it is.
    void Listen()
    {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path_.size(), sizeof address.sun_path);
        path_.copy(address.sun_path, path_.size());
        unlink(path_.c_str());
        ASSERT_EQ(bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener_, 4), 0);
    }
    // Idempotent: listener_ at -1 marks it done. Tests use it, with Drop, to make the daemon
    // absent.
    void Stop_Listening()
    {
        if (listener_ >= 0) {
            close(listener_);
            listener_ = -1;
            unlink(path_.c_str());
        }
    }
    // Closing the peer is how tests make the daemon vanish. in_ is cleared so a partial line from
    // the old connection cannot prefix the next one's first request.
    void Drop()
    {
        if (peer_ >= 0) {
            close(peer_);
            peer_ = -1;
        }
        in_.clear();
    }
    // One JSON document per line, the same framing Handle reads. A peer must be connected, and the
    // whole line must go out in one write.
    void Send(const Json& message)
    {
        const std::string line = message.dump() + "\n";
        ASSERT_EQ(write(peer_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // The requests received with this command.
    std::vector<Received> Of(const std::string& command) const
    {
        std::vector<Received> found;
        for (const Received& r : received) {
            if (r.request.value(zp::key::CMD, "") == command) {
                found.push_back(r);
            }
        }
        return found;
    }

    // The default reply is ok with the request's own id, which the session needs to match it.
    // Tests swap this to hold back or drop replies.
    std::function<std::optional<Json>(const Json& request)> answer = [](const Json& request) {
        return std::optional<Json>(Json{{zp::key::OK, true}, {zp::key::ID, request[zp::key::ID]}});
    };
    std::vector<Received> received;
    // Counts accepted connections, so a reconnect shows as 2.
    int accepted = 0;

    // Only open descriptors are polled: no listener before Listen, no peer before accept.
    void Add_Fds(std::vector<pollfd>& fds) override
    {
        if (listener_ >= 0) {
            fds.push_back({.fd = listener_, .events = POLLIN, .revents = 0});
        }
        if (peer_ >= 0) {
            fds.push_back({.fd = peer_, .events = POLLIN, .revents = 0});
        }
    }
    // A new connection replaces the current one through Drop, so only one peer is ever served. A
    // read of 0 or an error means the peer went away. Bytes accumulate in in_ until a newline, and
    // every complete line in one read is answered, in order. A partial line waits for the next
    // read.
    void Handle(const pollfd& fd, Millis now) override
    {
        if (fd.fd == listener_) {
            const int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer >= 0) {
                Drop();
                peer_ = peer;
                ++accepted;
            }
            return;
        }
        if (fd.fd != peer_) {
            return;
        }
        char buffer[4096];
        const ssize_t got = read(peer_, buffer, sizeof buffer);
        if (got <= 0) {
            Drop();
            return;
        }
        in_.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end = in_.find('\n'); end != std::string::npos; end = in_.find('\n')) {
            const Json request = Json::parse(in_.substr(0, end));
            in_.erase(0, end + 1);
            received.push_back({request, now});
            if (const std::optional<Json> reply = answer(request)) {
                Send(*reply);
            }
        }
    }
    // Returns -1, and Tick does nothing: the fake acts only when its descriptors are readable.
    Millis Next_Deadline() const override { return -1; }
    void Tick(Millis /*now*/) override {}

private:
    std::string path_;
    int listener_ = -1;
    int peer_ = -1;
    std::string in_;
};

// Generous bounds: the machine may be loaded and the build a sanitizer's.
constexpr Millis LIMIT_MS = 10000;

class Daemon_Session_Test : public ::testing::Test {
protected:
    // Declaration order matters here. folder_ precedes path_ and daemon_, so the folder exists
    // before the socket path is built from it.
    Daemon_Session_Test() : path_(folder_.Path() + "/zr4-didod.sock"), daemon_(path_) {}

    // A session on the fake daemon, in the loop with it.
    Daemon_Session& Session(Millis lease_ms = 0, Millis status_period_ms = 0,
                            zp::Session_Timing timing = {})
    {
        // optional lets each test build the session with its own lease, period and timing. The
        // callbacks record ups, downs and retry waits, which the tests assert on.
        session_.emplace(path_, lease_ms, status_period_ms, timing);
        session_->on_up = [this] { ++ups_; };
        session_->on_down = [this](const std::string& why) { downs_.push_back(why); };
        session_->on_retry = [this](const std::string& /*why*/, Millis wait) {
            waits_.push_back(wait);
        };
        loop_.Add(daemon_);
        loop_.Add(*session_);
        return *session_;
    }

    // Rounds of the loop until `done` holds; false when LIMIT_MS passes first.
    bool Run_Until(const std::function<bool()>& done, Millis limit = LIMIT_MS)
    {
        const Millis end = zp::Monotonic_Ms() + limit;
        while (!done()) {
            if (zp::Monotonic_Ms() >= end) {
                return false;
            }
            loop_.Run_Once(20);
        }
        return true;
    }
    void Run_For(Millis ms)
    {
        const Millis end = zp::Monotonic_Ms() + ms;
        // The extra 1000 ms keeps Run_Until's own limit from ending the wait before end is
        // reached.
        Run_Until([&] { return zp::Monotonic_Ms() >= end; }, ms + 1000);
    }

    Temp_Folder folder_{"zr4dido-session"};
    std::string path_;
    Fake_Daemon daemon_;
    zr4::loop::Event_Loop loop_;
    std::optional<Daemon_Session> session_;
    int ups_ = 0;
    std::vector<std::string> downs_;
    std::vector<Millis> waits_;
};

// The session's first request is "mon", sent before it reports Up. A line with no id, like this
// edge event, goes to on_event unchanged.
TEST_F(Daemon_Session_Test, MonFirstThenUpAndEventsDelivered)
{
    daemon_.Listen();
    Daemon_Session& session = Session();
    std::vector<Json> events;
    session.on_event = [&](const Json& event) { events.push_back(event); };
    ASSERT_TRUE(Run_Until([&] { return session.Up(); }));
    EXPECT_EQ(ups_, 1);
    ASSERT_FALSE(daemon_.received.empty());
    EXPECT_EQ(daemon_.received.front().request.value(zp::key::CMD, ""), "mon");
    const Json edge = {{zp::key::EVENT, "edge"}, {zp::key::PIN, 11}, {zp::key::LEVEL, 1}};
    daemon_.Send(edge);
    ASSERT_TRUE(Run_Until([&] { return !events.empty(); }));
    EXPECT_EQ(events, std::vector<Json>{edge});
}

// Reply B comes back first and a reply with an unknown id comes in between. The unknown id is
// ignored and does not take the session down. Callbacks run in the order their replies arrive.
TEST_F(Daemon_Session_Test, RepliesAreMatchedByIdWhateverTheirOrder)
{
    daemon_.Listen();
    Daemon_Session& session = Session();
    ASSERT_TRUE(Run_Until([&] { return session.Up(); }));
    // The daemon holds its answers to the next two and gives them in reverse.
    daemon_.answer = [](const Json&) { return std::optional<Json>(); };
    std::vector<std::string> got; // "request: reply" as they come
    for (const char* name : {"first", "second"}) {
        session.Request(zp::request::Get(), [&got, name](const Json& reply) {
            got.push_back(std::string(name) + ": " + reply.value("mark", "?"));
        });
    }
    ASSERT_TRUE(Run_Until([&] { return daemon_.Of("get").size() == 2; }));
    const auto asked = daemon_.Of("get");
    daemon_.Send(
        {{zp::key::OK, true}, {zp::key::ID, asked[1].request[zp::key::ID]}, {"mark", "B"}});
    daemon_.Send({{zp::key::OK, true}, {zp::key::ID, 999999}, {"mark", "stray"}});
    daemon_.Send(
        {{zp::key::OK, true}, {zp::key::ID, asked[0].request[zp::key::ID]}, {"mark", "A"}});
    ASSERT_TRUE(Run_Until([&] { return got.size() == 2; }));
    EXPECT_EQ(got, (std::vector<std::string>{"second: B", "first: A"}));
    EXPECT_TRUE(session.Up());
}

// With a 300 ms reply timeout and "get" never answered, the session treats the daemon as hung. It
// reports down with that reason, answers the pending request with NO_DAEMON, and connects again
// after 50 ms.
TEST_F(Daemon_Session_Test, ASilentDaemonIsTakenForHungAndConnectedToAgain)
{
    daemon_.Listen();
    Daemon_Session& session =
        Session(0, 0, {.first_retry_ms = 50, .last_retry_ms = 50, .reply_timeout_ms = 300});
    ASSERT_TRUE(Run_Until([&] { return session.Up(); }));
    auto answer = daemon_.answer;
    // The previous answer is wrapped so that "mon" on the new connection is still answered and the
    // session can come up again.
    daemon_.answer = [answer](const Json& request) {
        return request.value(zp::key::CMD, "") == "get" ? std::optional<Json>() : answer(request);
    };
    std::optional<Json> reply;
    session.Request(zp::request::Get(), [&](const Json& r) { reply = r; });
    ASSERT_TRUE(Run_Until([&] { return reply.has_value(); }));
    EXPECT_EQ(reply->value(zp::key::CODE, ""), Daemon_Session::NO_DAEMON);
    EXPECT_EQ(downs_, std::vector<std::string>{"no reply in 300 ms"});
    // A new connection, up again.
    ASSERT_TRUE(Run_Until([&] { return session.Up(); }));
    EXPECT_EQ(daemon_.accepted, 2);
    EXPECT_EQ(ups_, 2);
}

TEST_F(Daemon_Session_Test, TheLeaseIsRenewedAtAThirdOfItsLengthUntilLetRunOut)
{
    daemon_.Listen();
    // Renewals are expected every 300 / 3 = 100 ms. The check allows 95 ms, leaving 5 ms for clock
    // granularity.
    constexpr Millis LEASE_MS = 300;
    Daemon_Session& session = Session(LEASE_MS);
    ASSERT_TRUE(Run_Until([&] { return daemon_.Of("lease").size() >= 4; }));
    const auto leases = daemon_.Of("lease");
    for (std::size_t i = 0; i < leases.size(); ++i) {
        EXPECT_EQ(leases[i].request.value(zp::key::MS, 0), LEASE_MS);
        if (i > 0) {
            // Timers never run early; the loop may run late.
            EXPECT_GE(leases[i].at - leases[i - 1].at, LEASE_MS / 3 - 5) << i;
        }
    }
    // Kept alive no more: the lease runs out, nothing renews it.
    session.Keep_Alive(false);
    const std::size_t before = daemon_.Of("lease").size();
    Run_For(2 * LEASE_MS);
    EXPECT_EQ(daemon_.Of("lease").size(), before);
    session.Keep_Alive(true);
    ASSERT_TRUE(Run_Until([&] { return daemon_.Of("lease").size() > before; }));
    // A lease of 0 ends it and is not renewed.
    session.Set_Lease(0);
    ASSERT_TRUE(Run_Until([&] {
        const auto all = daemon_.Of("lease");
        return all.back().request.value(zp::key::MS, -1) == 0;
    }));
    const std::size_t ended = daemon_.Of("lease").size();
    Run_For(2 * LEASE_MS);
    EXPECT_EQ(daemon_.Of("lease").size(), ended);
}

TEST_F(Daemon_Session_Test, TheStatusIsAskedForAtItsPeriod)
{
    daemon_.Listen();
    constexpr Millis PERIOD_MS = 100;
    // No lease, and status asked every 100 ms. Each reply reaches on_status. Keep_Alive(false)
    // stops these requests as well.
    Daemon_Session& session = Session(0, PERIOD_MS);
    int statuses = 0;
    session.on_status = [&](const Json&) { ++statuses; };
    ASSERT_TRUE(Run_Until([&] { return statuses >= 3; }));
    const auto asked = daemon_.Of("status");
    for (std::size_t i = 1; i < asked.size(); ++i) {
        EXPECT_GE(asked[i].at - asked[i - 1].at, PERIOD_MS - 5) << i;
    }
    session.Keep_Alive(false);
    const std::size_t before = daemon_.Of("status").size();
    Run_For(3 * PERIOD_MS);
    EXPECT_EQ(daemon_.Of("status").size(), before);
}

TEST_F(Daemon_Session_Test, AttemptsBackOffAndTheBackoffStartsOverOnceUp)
{
    // No daemon is listening, so every attempt fails. The wait doubles from 20 ms up to the 80 ms
    // cap: 20, 40, 80, 80, 80.
    Daemon_Session& session = Session(0, 0, {.first_retry_ms = 20, .last_retry_ms = 80});
    ASSERT_TRUE(Run_Until([&] { return waits_.size() >= 5; }));
    EXPECT_EQ(std::vector<Millis>(waits_.begin(), waits_.begin() + 5),
              (std::vector<Millis>{20, 40, 80, 80, 80}));
    EXPECT_TRUE(downs_.empty()); // never up, so never down
    daemon_.Listen();
    ASSERT_TRUE(Run_Until([&] { return session.Up(); }));
    waits_.clear();
    // Once the session has been up, a lost connection reports one down, and the backoff restarts
    // at first_retry_ms.
    daemon_.Drop();
    ASSERT_TRUE(Run_Until([&] { return !waits_.empty(); }));
    EXPECT_EQ(waits_.front(), 20);
    EXPECT_EQ(downs_.size(), 1U);
}

TEST_F(Daemon_Session_Test, RequestsWhileAwayAndLostRequestsAnswerNoDaemon)
{
    Daemon_Session& session = Session(0, 0, {.first_retry_ms = 20, .last_retry_ms = 20});
    std::optional<Json> early;
    // A request made while the session is not up is answered at once, before any loop round, with
    // NO_DAEMON.
    session.Request(zp::request::Get(), [&](const Json& r) { early = r; });
    ASSERT_TRUE(early.has_value());
    EXPECT_EQ(early->value(zp::key::CODE, ""), Daemon_Session::NO_DAEMON);
    daemon_.Listen();
    ASSERT_TRUE(Run_Until([&] { return session.Up(); }));
    daemon_.answer = [](const Json&) { return std::optional<Json>(); };
    std::optional<Json> lost;
    session.Request(zp::request::Get(), [&](const Json& r) { lost = r; });
    ASSERT_TRUE(Run_Until([&] { return !daemon_.Of("get").empty(); }));
    // A request still in flight when the connection drops is answered NO_DAEMON as well, rather
    // than left waiting.
    daemon_.Drop();
    ASSERT_TRUE(Run_Until([&] { return lost.has_value(); }));
    EXPECT_EQ(lost->value(zp::key::CODE, ""), Daemon_Session::NO_DAEMON);
}

} // namespace
