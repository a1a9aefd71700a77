// The protocol module's client against a peer played by the test: a real
// listening Unix socket whose accepted end the test reads and writes, so
// that every reply, event, garbage line and hang-up is exactly what the
// case needs.
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "test_files.h"

namespace {

namespace zp = zr4::protocol;
using zp::Client;
using zp::Client_Error;
using zp::Failure_Kind;
using zp::Json;

// Each test gets a fresh temporary folder with a listening Unix socket at folder/s. The client
// under test connects there, and Accept, Say, Heard and Hang_Up play the daemon on the accepted
// end, one connection at a time through peer_.
class Client_Test : public testing::Test {
protected:
    void SetUp() override
    {
        // Ignored so that a write to a closed end fails with EPIPE instead of ending the test
        // process. That covers Say after the client gave up and the client's Send after Hang_Up.
        std::signal(SIGPIPE, SIG_IGN);
        path_ = folder_ + "/s";
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listen_fd_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The length limit keeps the last byte of the zeroed sun_path as the terminator, even for
        // a path that would not fit.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // Connects made before Accept, by Connect or Start_Connect, complete against this backlog
        // and wait there until accept4 takes them.
        ASSERT_EQ(listen(listen_fd_, 4), 0);
    }

    void TearDown() override
    {
        if (peer_ >= 0) {
            close(peer_);
        }
        close(listen_fd_);
    }

    // The daemon's end of the connection the client made.
    void Accept()
    {
        // Called after the client connected, it takes the oldest pending connection; each case of
        // a loop calls it again and gets that case's own connection.
        peer_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer_, 0) << std::strerror(errno);
    }

    void Say(const std::string& text) const
    {
        std::size_t done = 0;
        while (done < text.size()) {
            // write may take only part of the text, so the loop resumes at done. The more than 1
            // MiB of the overlong case goes out in pieces as the client drains the socket.
            const ssize_t n = write(peer_, text.data() + done, text.size() - done);
            if (n <= 0) {
                return; // the client gave up reading (the overlong case)
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // One line the client sent, without its line break ("" after a second).
    std::string Heard() const
    {
        std::string line;
        char c = 0;
        pollfd entry{.fd = peer_, .events = POLLIN, .revents = 0};
        // One byte per read, so no byte of a following line is consumed. Each byte waits at most
        // 1000 ms, and a timeout, end of file or error ends the line with what was read so far.
        while (poll(&entry, 1, 1000) > 0 && read(peer_, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return line;
    }

    void Hang_Up()
    {
        // peer_ becomes -1 so that TearDown and the end of each failure case do not close it a
        // second time.
        close(peer_);
        peer_ = -1;
    }

    // Declared before folder_, so the folder exists when folder_ copies its path in member order.
    const Temp_Folder temp_{"zr4-client"};
    const std::string folder_ = temp_.Path();
    std::string path_;
    int listen_fd_ = -1;
    int peer_ = -1;
};

// The kind and text of the failure `call` ends with.
template <typename Call> std::pair<Failure_Kind, std::string> Failure_Of(Call call)
{
    // Any exception other than Client_Error passes through to the test. If no exception is thrown
    // at all, a non-fatal failure is recorded and the pair below is returned so the caller's own
    // checks still run.
    try {
        call();
    } catch (const Client_Error& error) {
        return {error.Kind(), error.what()};
    }
    ADD_FAILURE() << "no Client_Error";
    return {Failure_Kind::refused, ""};
}

TEST_F(Client_Test, ConnectFailuresNameTheirCause)
{
    Client client;
    const std::string missing = folder_ + "/none";
    // Nothing was ever bound at folder/none, so connect fails with ENOENT; its text and a hint to
    // start the daemon make up the message.
    auto [kind, text] = Failure_Of([&] { client.Connect(missing); });
    EXPECT_EQ(kind, Failure_Kind::no_daemon);
    EXPECT_EQ(text, "cannot connect to " + missing +
                        ": No such file or directory (is zr4-didod running?)");
    EXPECT_EQ(client.Fd(), -1);

    // 200 bytes exceed sun_path, which is a different kind of failure from a missing daemon.
    const std::string too_long(200, 'x');
    std::tie(kind, text) = Failure_Of([&] { client.Connect(too_long); });
    EXPECT_EQ(kind, Failure_Kind::refused);
    EXPECT_EQ(text, "socket path too long: " + too_long);

    std::tie(kind, text) = Failure_Of([&] { client.Start_Connect(missing); });
    EXPECT_EQ(kind, Failure_Kind::no_daemon) << "a non-blocking connect fails at once here too";
}

TEST_F(Client_Test, BlockingRequestReplySkipsEventsAndKeepsThemForReceive)
{
    Client client;
    client.Connect(path_);
    Accept();
    client.Send({{zp::key::CMD, zp::command::STATUS}, {zp::key::ID, 7}});
    EXPECT_EQ(Heard(), R"({"cmd":"status","id":7})");

    // Reply passes over the event line and returns the line after it, whose id is 7.
    Say(R"({"event":"edge","pin":11})"
        "\n"
        R"({"ok":true,"id":7})"
        "\n");
    const Json reply = client.Reply(1000);
    EXPECT_EQ(reply[zp::key::ID], 7) << "the event before it is skipped";

    // The event line is complete but the error reply lacks its line break, so only the event
    // counts as a message yet.
    Say(R"({"event":"edge","pin":12})"
        "\n"
        R"({"ok":false,"code":"refused","error":"no"})");
    Json message;
    ASSERT_TRUE(client.Receive(message, 1000));
    EXPECT_EQ(message[zp::key::PIN], 12);
    EXPECT_FALSE(client.Receive(message, 50)) << "half a line is not a message yet";
    // The line break completes the buffered error reply, and Reply returns it even though ok is
    // false.
    Say("\n");
    EXPECT_EQ(client.Reply(1000)[zp::key::OK], false) << "an error reply is a reply";
}

TEST_F(Client_Test, BlockingFailuresHaveTheirKind)
{
    struct Case {
        const char* what;
        std::string said; // by the daemon, before it goes quiet or hangs up
        bool hang_up;
        Failure_Kind kind;
        std::string text; // after "…" + path
    };
    const std::vector<Case> cases = {
        {"silence", "", false, Failure_Kind::timeout, "no reply from zr4-didod on "},
        {"not JSON", "hello\n", false, Failure_Kind::bad_reply, "not a reply of zr4-didod from "},
        {"not an object", "[1]\n", false, Failure_Kind::bad_reply,
         "not a reply of zr4-didod from "},
        {"no ok", "{\"id\":1}\n", false, Failure_Kind::bad_reply, "not a reply of zr4-didod from "},
        {"hang-up", "", true, Failure_Kind::no_daemon, "zr4-didod closed the connection on "},
        {"overlong", std::string((1 << 20) + 2, 'x'), false, Failure_Kind::bad_reply,
         "overlong reply from "},
    };
    for (const Case& c : cases) {
        Client client;
        client.Connect(path_);
        Accept();
        client.Send({{zp::key::CMD, zp::command::GET}});
        // More than the socket holds: written while the client reads.
        std::thread speaker([&] { Say(c.said); });
        if (c.hang_up) {
            speaker.join();
            Hang_Up();
        }
        // 200 ms is also how long the silence case waits before its timeout.
        const auto [kind, text] = Failure_Of([&] { client.Reply(200); });
        if (speaker.joinable()) {
            speaker.join();
        }
        EXPECT_EQ(kind, c.kind) << c.what;
        EXPECT_EQ(text, c.text + path_) << c.what;
        EXPECT_EQ(client.Fd(), -1) << c.what << ": a failed client is closed";
        // Closed here unless Hang_Up already did, so the next case's Accept pairs with that case's
        // own client.
        if (peer_ >= 0) {
            Hang_Up();
        }
    }
}

TEST_F(Client_Test, SendToADaemonThatHungUpLeavesItsLastWordsToRead)
{
    Client client;
    client.Connect(path_);
    Accept();
    // The x delimiter is needed because the bracket closing (64) is followed by a quote, which
    // would end a plain raw string.
    Say(R"x({"ok":false,"code":"busy","error":"too many clients (64)"})x"
        "\n");
    Hang_Up();
    // The daemon's end is closed, so this write gets EPIPE. Send lets it pass, and the busy reply
    // already in the socket stays readable for Reply.
    client.Send({{zp::key::CMD, zp::command::GET}}); // no exception: EPIPE is expected here
    EXPECT_EQ(client.Reply(1000)[zp::key::CODE], "busy");
}

// The non-blocking style, driven by a poll loop as the MQTT bridge or web
// server would: connect, queue, and messages as they come, split anywhere.
TEST_F(Client_Test, EventLoopStyleQueuesSendsAndYieldsEachMessage)
{
    Client client;
    client.Start_Connect(path_);
    ASSERT_GE(client.Fd(), 0);
    // Both requests are queued before Accept and before the connect is known to be complete; the
    // client holds them until Handle sees the socket writable.
    client.Queue({{zp::key::CMD, zp::command::MON}});
    client.Queue({{zp::key::CMD, zp::command::STATUS}});
    Accept();

    std::vector<Json> seen;
    // One event-loop turn: poll with the events the client asks for, then pass Handle whatever
    // poll reported; every whole message is appended to seen. An ASSERT inside leaves only this
    // lambda.
    const auto round = [&] {
        pollfd entry{.fd = client.Fd(), .events = client.Poll_Events(), .revents = 0};
        ASSERT_GT(poll(&entry, 1, 1000), 0);
        client.Handle(entry.revents, [&](const Json& message) { seen.push_back(message); });
    };
    // The first turn completes the connect and sends both queued lines; with nothing left to send,
    // only POLLIN is asked for.
    round();
    EXPECT_TRUE(client.Connected());
    EXPECT_EQ(Heard(), R"({"cmd":"mon"})");
    EXPECT_EQ(Heard(), R"({"cmd":"status"})") << "both queued requests went out in order";
    EXPECT_EQ(client.Poll_Events(), POLLIN) << "nothing left to send";

    // A reply and half an event: this turn yields one message and keeps the half until its rest
    // arrives below.
    Say(R"({"ok":true})"
        "\n"
        R"({"event":"edge","pi)");
    round();
    ASSERT_EQ(seen.size(), 1U);
    Say(R"(n":11})"
        "\n");
    round();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0][zp::key::OK], true);
    EXPECT_EQ(seen[1][zp::key::PIN], 11) << "a message split across reads is whole";

    Hang_Up();
    // After Hang_Up the next turn reads end of file, and Handle throws no_daemon. Failure_Of
    // catches it around the whole turn, and the closed client then asks poll for no events.
    const auto [kind, text] = Failure_Of(round);
    EXPECT_EQ(kind, Failure_Kind::no_daemon);
    EXPECT_EQ(text, "zr4-didod closed the connection on " + path_);
    EXPECT_EQ(client.Fd(), -1);
    EXPECT_EQ(client.Poll_Events(), 0);
}

} // namespace
