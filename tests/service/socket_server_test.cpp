// The socket server in process, against a double of the daemon: real
// sockets, the real event loop, requests and replies byte for byte, and the
// limits (line length, clients, queues) at their edges.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "event_loop.h"
#include "memory_pins.h"
#include "socket_server.h"
#include "test_files.h"

namespace {

namespace zd = zr4::didod;
namespace zp = zr4::protocol;
using zd::Json;
using zd::Millis;

class Socket_Server_Test : public testing::Test {
protected:
    void SetUp() override
    {
        // SIGPIPE is ignored so that a write to a peer that has already closed fails with an
        // error. Without this, the signal would end the whole test run, for example after the
        // server drops a client.
        std::signal(SIGPIPE, SIG_IGN);
        // inputs 0xF0: 01-04 outputs, 11-14 inputs; levels 0x35: 01, 03, 11, 12 high.
        service_.names = {"lamp", "", "", "", "door", "", "", ""};
        service_.echo_log = false;
        path_ = folder_ + "/s";
        std::string error;
        // Each test listens at its own socket path inside a fresh temp folder, so no two tests
        // share a listener. A negative descriptor means failure, and the reason is in `error`,
        // which the assertion prints.
        const int fd = zd::Listen_Unix(path_, static_cast<gid_t>(-1), error);
        ASSERT_GE(fd, 0) << error;
        // The server and the event loop run in this same thread. Nothing is accepted, read or
        // answered unless a helper or a test turns `loop_` with `Run_Once`.
        face_ = std::make_unique<zd::Socket_Server>(fd, service_);
        loop_.Add(*face_);
    }

    void TearDown() override
    {
        // Closes every client descriptor the test still owns. `Disconnect` erases its entry, so no
        // descriptor is closed twice, and the server is reset after its peers are gone.
        for (const auto& [fd, buffer] : buffers_) {
            close(fd);
        }
        face_.reset();
    }

    int Connect()
    {
        // Client sockets are non-blocking, so `send` and `recv` return `EAGAIN` instead of
        // stalling the one thread the server also needs.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The temp path has to fit in `sun_path`.
        std::strcpy(address.sun_path, path_.c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // An empty entry marks the descriptor as open and owned by the test. It holds bytes that
        // `Line` has received but not yet returned.
        buffers_[fd];
        // One loop round lets the server accept, so `Client_Count` and a busy refusal are in place
        // before the caller goes on.
        Pump(1);
        return fd;
    }

    void Disconnect(int fd)
    {
        close(fd);
        buffers_.erase(fd);
    }

    // Writes all of `text`, serving the face while the socket is full.
    void Send(int fd, const std::string& text)
    {
        std::size_t done = 0;
        // Each time the socket is full, one loop round lets the server drain it. The round cap
        // bounds the wait, and the check after the loop fails the test if bytes were left unsent.
        for (int round = 0; done < text.size() && round < 10000; ++round) {
            const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else {
                // Any error other than a full buffer fails the test, for example once the server
                // has closed the connection. The `ASSERT` returns only from this helper.
                ASSERT_TRUE(errno == EAGAIN) << std::strerror(errno);
                loop_.Run_Once(1);
            }
        }
        ASSERT_EQ(done, text.size());
    }

    void Pump(int rounds)
    {
        for (int i = 0; i < rounds; ++i) {
            loop_.Run_Once(1);
        }
    }

    // The next line from the face to `fd` ("" after two seconds or at the end).
    std::string Line(int fd)
    {
        // Bytes after the first newline stay in the buffer. When several replies arrive in one
        // `recv`, each call returns the next one.
        std::string& buffer = buffers_[fd];
        const Millis deadline = zr4::common::Monotonic_Ms() + 2000;
        while (zr4::common::Monotonic_Ms() < deadline) {
            const std::size_t end = buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return line;
            }
            char chunk[65536];
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer.append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0) {
                return "";
            } else {
                // Nothing to read yet. A five-millisecond loop round gives the server its chance
                // to write before the next try.
                loop_.Run_Once(5);
            }
        }
        return "";
    }

    // True when the face has closed `fd` (after any lines still in it).
    bool Closed(int fd)
    {
        // Reads and throws away anything still pending, including whole lines, because only the
        // close matters here. A reset or other error counts as closed, and `EAGAIN` only turns the
        // loop.
        const Millis deadline = zr4::common::Monotonic_Ms() + 2000;
        while (zr4::common::Monotonic_Ms() < deadline) {
            char chunk[65536];
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n == 0) {
                return true;
            }
            if (n < 0 && errno != EAGAIN) {
                return true;
            }
            if (n < 0) {
                loop_.Run_Once(5);
            }
        }
        return false;
    }

    // Nothing more arrives at `fd` while the loop runs a few rounds.
    bool Silent(int fd)
    {
        Pump(5);
        char c = 0;
        // `MSG_PEEK` leaves any waiting byte in place. End of stream returns 0, not -1, so a
        // closed socket is not silent.
        return buffers_[fd].empty() && recv(fd, &c, 1, MSG_PEEK) < 0 && errno == EAGAIN;
    }

    std::string Ask(int fd, const std::string& request)
    {
        // The newline is what makes the server treat the text as one request line.
        Send(fd, request + "\n");
        return Line(fd);
    }

    Json Ask_Json(int fd, const std::string& request)
    {
        // Parsing without exceptions means a reply that is not JSON fails the comparison instead
        // of throwing out of the test.
        return Json::parse(Ask(fd, request), nullptr, false);
    }

    // Hands one edge straight to the server, as if the daemon had just polled it. The loop is not
    // turned here, so `Line` pumps it later.
    void Publish(int index, int level, std::uint32_t count)
    {
        zd::Edge edge;
        edge.index = index;
        edge.level = level;
        edge.count = count;
        edge.pulses = count * 10; // the pin's pulse counter, as the daemon fills it in
        edge.seen = zr4::common::Monotonic_Ms();
        // The timestamp is fixed, so the sec, nsec and time fields in event replies can be
        // compared as literal strings.
        edge.time = {.tv_sec = 1700000000, .tv_nsec = 123456789};
        face_->Polled({edge}, zr4::common::Monotonic_Ms());
    }

    // `temp_` is declared before `folder_` so that it is built first and its path exists when
    // `folder_` is initialised.
    const Temp_Folder temp_{"zr4-didod-face"};
    const std::string folder_ = temp_.Path();
    std::string path_;
    // A pin double for the daemon. Tests set its measures and names, and read back its writes, log
    // and `safe_drives` to see what the server asked of it.
    zd::Memory_Pins service_{0xF0, 0x35};
    std::unique_ptr<zd::Socket_Server> face_;
    zr4::loop::Event_Loop loop_;
    // Maps each client descriptor the test still owns to the bytes received from the server but
    // not yet returned as a line.
    std::map<int, std::string> buffers_;
};

TEST_F(Socket_Server_Test, SocketIsGroupReadableAndWritableOnly)
{
    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask keeps every permission bit, including setuid, setgid and sticky. The socket must be
    // read-write for owner and group only.
    EXPECT_EQ(info.st_mode & 07777, 0660u);
}

TEST_F(Socket_Server_Test, ListenRefusesALiveSocketAndWhatIsNotASocket)
{
    std::string error;
    // The fixture's own listener is alive at `path_`, so a second listen on the same path must be
    // refused.
    EXPECT_EQ(zd::Listen_Unix(path_, static_cast<gid_t>(-1), error), -1);
    EXPECT_EQ(error, path_ + ": another daemon is listening there");

    const std::string file = folder_ + "/file";
    // Opening and closing at once leaves an empty regular file where a socket would go.
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
    EXPECT_EQ(zd::Listen_Unix(file, static_cast<gid_t>(-1), error), -1);
    EXPECT_EQ(error, file + ": exists and is not a socket");
    EXPECT_TRUE(std::filesystem::exists(file)) << "left alone";

    // A socket file nobody listens on is stale: replaced.
    const std::string stale = folder_ + "/stale";
    // Closing the listening descriptor leaves the socket file behind with nobody listening on it.
    // The next `Listen_Unix` call must replace it, here with the process's own group.
    const int old = zd::Listen_Unix(stale, static_cast<gid_t>(-1), error);
    ASSERT_GE(old, 0);
    close(old);
    const int fresh = zd::Listen_Unix(stale, getgid(), error);
    EXPECT_GE(fresh, 0) << error;
    close(fresh);
}

TEST_F(Socket_Server_Test, GetReportsPinsInTheOrderAsked)
{
    const int c = Connect();
    // Inputs carry what the meter measures; outputs nothing of it.
    service_.measures.at(4) = {.frequency_hz = 12.5, .high_ms = 30, .low_ms = 50, .latched = true};
    // Pin 01 is an output. Its frequency, high and low times and latch are set so the reply can
    // show they are left out, while its pulses still appear.
    service_.measures.at(0) = {.frequency_hz = 3, .high_ms = 1, .low_ms = 2, .latched = true};
    // inputs 0xF0: 01-04 outputs, 11-14 inputs; levels 0x35: 01, 03, 11, 12 high.
    service_.measures[4].pulses = 4294967295u;
    service_.measures[0].pulses = 17;
    // Pins come back in the order asked: a number, a name, and a zero-padded string. An empty name
    // is reported as null, and the largest 32-bit count passes through unchanged.
    EXPECT_EQ(Ask(c, R"({"cmd":"get","pins":[11,"lamp","02"],"id":7})"),
              R"({"ok":true,"pins":[{"pin":11,"name":"door","direction":"in","level":1,)"
              R"("pulses":4294967295,"frequency_hz":12.5,"high_ms":30,"low_ms":50,"latched":true},)"
              R"({"pin":1,"name":"lamp","direction":"out","level":1,"pulses":17},)"
              R"({"pin":2,"name":null,"direction":"out","level":0,"pulses":0}],"id":7})");
    // With no pins given, all eight come back in index order, 01 to 04 and then 11 to 14. So index
    // 7 is pin 14, and indexes 5 and 6 are pins 12 and 13.
    const Json all = Ask_Json(c, R"({"cmd":"get"})");
    ASSERT_EQ(all["pins"].size(), 8u);
    EXPECT_EQ(all["pins"][7]["pin"], 14);
    EXPECT_EQ(all["pins"][5]["level"], 1);
    EXPECT_EQ(all["pins"][6]["level"], 0);
    EXPECT_EQ(all["pins"][3]["direction"], "out");
    EXPECT_TRUE(service_.writes.empty()) << "answered from the snapshot";
}

// A pin whose section gives a device_class has it beside its name in get
// and status; other pins have none.
TEST_F(Socket_Server_Test, PinsCarryTheirDeviceClass)
{
    // An empty string means the pin has no device class. The key is then left out rather than sent
    // empty.
    service_.device_classes = {"outlet", "", "", "", "door", "", "", ""};
    const int c = Connect();
    EXPECT_EQ(Ask(c, R"({"cmd":"get","pins":[11,2]})"),
              R"({"ok":true,"pins":[{"pin":11,"name":"door","device_class":"door",)"
              R"("direction":"in","level":1,"pulses":0,"frequency_hz":0.0,"high_ms":0,"low_ms":0,)"
              R"("latched":false},{"pin":2,"name":null,"direction":"out","level":0,"pulses":0}]})");
    const Json status = Ask_Json(c, R"({"cmd":"status"})");
    EXPECT_EQ(status["pins"][0]["device_class"], "outlet");
    EXPECT_EQ(status["pins"][4]["device_class"], "door");
    EXPECT_FALSE(status["pins"][1].contains("device_class"));
}

// preset sets a pin's pulse counter, input or output, by number or name,
// and answers with the pin's new count; a value out of 0..2^32-1 or not a
// whole number is refused and changes nothing.
TEST_F(Socket_Server_Test, PresetSetsThePulseCounter)
{
    const int c = Connect();
    // A preset by name at the top of the range answers with the full input record, and the
    // double's counter for index 4 holds the new value.
    EXPECT_EQ(Ask(c, R"({"cmd":"preset","pin":"door","pulses":4294967295,"id":1})"),
              R"({"ok":true,"pin":11,"name":"door","direction":"in","level":1,"pulses":4294967295,)"
              R"("frequency_hz":0.0,"high_ms":0,"low_ms":0,"latched":false,"id":1})");
    EXPECT_EQ(service_.measures[4].pulses, 4294967295u);
    EXPECT_EQ(Ask(c, R"({"cmd":"preset","pin":2,"pulses":12})"),
              R"({"ok":true,"pin":2,"name":null,"direction":"out","level":0,"pulses":12})")
        << "an output has a counter too";
    EXPECT_EQ(Ask_Json(c, R"({"cmd":"get","pins":[2]})")["pins"][0]["pulses"], 12);
    EXPECT_EQ(Ask(c, R"({"cmd":"preset","pin":11,"pulses":0})"),
              R"({"ok":true,"pin":11,"name":"door","direction":"in","level":1,"pulses":0,)"
              R"("frequency_hz":0.0,"high_ms":0,"low_ms":0,"latched":false})");
    const std::string range = R"({"ok":false,"code":"bad_request",)"
                              R"("error":"pulses must be a whole number from 0 to 4294967295"})";
    // Each refused preset is checked both by its exact reply and, at the end, by the counter. The
    // last accepted value was 0, so any refused write would show there.
    const struct {
        const char* request;
        std::string reply;
    } bad[] = {
        {R"({"cmd":"preset","pin":11,"pulses":4294967296})", range},
        {R"({"cmd":"preset","pin":11,"pulses":-1})", range},
        {R"({"cmd":"preset","pin":11,"pulses":1.5})", range},
        {R"({"cmd":"preset","pin":11,"pulses":"5"})", range},
        {R"({"cmd":"preset","pin":11,"pulses":100000000000000000000})", range},
        {R"({"cmd":"preset","pin":11})",
         R"({"ok":false,"code":"bad_request","error":"no pulses"})"},
        {R"({"cmd":"preset","pulses":5})", R"({"ok":false,"code":"bad_request","error":"no pin"})"},
        {R"({"cmd":"preset","pin":5,"pulses":5})",
         R"({"ok":false,"code":"unknown_pin","error":"unknown pin '5'"})"},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(Ask(c, b.request), b.reply) << b.request;
    }
    EXPECT_EQ(service_.measures[4].pulses, 0u) << "nothing refused changed the counter";
}

TEST_F(Socket_Server_Test, BadRequestsGetAnErrorAndTheConnectionGoesOn)
{
    const int c = Connect();
    struct Case {
        const char* request;
        const char* reply;
    };
    // Text, an array and a cut-off object are all refused alike. An `id` is echoed whenever the
    // line parsed to an object. A pin named twice, once as 1 and once as "lamp", still counts as
    // the same pin. The last line's byte `\xff` is not valid UTF-8.
    const Case cases[] = {
        {"hello",
         R"({"ok":false,"code":"bad_request","error":"a request is one JSON object per line"})"},
        {"[1,2]",
         R"({"ok":false,"code":"bad_request","error":"a request is one JSON object per line"})"},
        {R"({"cmd":"get")",
         R"({"ok":false,"code":"bad_request","error":"a request is one JSON object per line"})"},
        {R"({"id":5})", R"({"ok":false,"code":"bad_request","error":"no cmd","id":5})"},
        {R"({"cmd":7})", R"({"ok":false,"code":"bad_request","error":"cmd must be a string"})"},
        {R"({"cmd":"reboot","id":"x"})",
         R"({"ok":false,"code":"bad_request","error":"unknown cmd 'reboot'","id":"x"})"},
        {R"({"cmd":"get","pins":[5]})",
         R"({"ok":false,"code":"unknown_pin","error":"unknown pin '5'"})"},
        {R"({"cmd":"get","pins":["window"]})",
         R"({"ok":false,"code":"unknown_pin","error":"unknown pin 'window'"})"},
        {R"({"cmd":"get","pins":[1.5]})",
         R"({"ok":false,"code":"bad_request","error":"a pin is a number or a name"})"},
        {R"({"cmd":"get","pins":11})",
         R"({"ok":false,"code":"bad_request","error":"pins must be an array"})"},
        {R"({"cmd":"set","pins":[]})",
         R"({"ok":false,"code":"bad_request","error":"pins must name 1 to 8 outputs"})"},
        {R"({"cmd":"set","pins":[{"pin":1}]})",
         R"({"ok":false,"code":"bad_request","error":"no level for pin 01"})"},
        {R"({"cmd":"set","pins":[{"pin":1,"level":2}]})",
         R"({"ok":false,"code":"bad_request","error":"level must be a whole number from 0 to 1"})"},
        {R"({"cmd":"set","pins":[{"pin":1,"level":1},{"pin":"lamp","level":0}]})",
         R"({"ok":false,"code":"bad_request","error":"pin 01 named twice"})"},
        {R"({"cmd":"mode","pins":[{"pin":12,"direction":"in","level":1}]})",
         R"({"ok":false,"code":"bad_request","error":"a level is for direction \"out\" only"})"},
        {R"({"cmd":"mode","pins":[{"pin":12,"direction":"up"}]})",
         R"({"ok":false,"code":"bad_request","error":"direction of pin 12 must be \"in\" or \"out\""})"},
        {R"({"cmd":"mon","edge":"up"})",
         R"({"ok":false,"code":"bad_request","error":"edge must be rising, falling or both"})"},
        {R"({"cmd":"wait","until":"high"})",
         R"({"ok":false,"code":"bad_request","error":"no pin"})"},
        {R"({"cmd":"wait","pin":11,"until":"up"})",
         R"({"ok":false,"code":"bad_request","error":"until must be rising, falling, high or low"})"},
        {R"({"cmd":"wait","pin":11,"until":"rising","timeout_ms":-1})",
         R"({"ok":false,"code":"bad_request","error":"timeout_ms must be a whole number from 0 to 2147483647"})"},
        {"{\"cmd\":\"get\",\"x\":\"\xff\"}",
         R"({"ok":false,"code":"bad_request","error":"a request is one JSON object per line"})"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(Ask(c, k.request), k.reply) << k.request;
    }
    // Every case was refused before anything reached the double. The final get shows the
    // connection kept serving.
    EXPECT_TRUE(service_.writes.empty()) << "no bad request wrote anything";
    EXPECT_EQ(Ask_Json(c, R"({"cmd":"get","pins":[1]})")["ok"], true);
}

// A key given twice is refused, wherever it stands, rather than the last
// value winning; nothing is written.
TEST_F(Socket_Server_Test, AKeyGivenTwiceIsABadRequest)
{
    const int c = Connect();
    struct Case {
        const char* request;
        const char* key;
    };
    const Case cases[] = {
        {R"({"cmd":"set","pins":[{"pin":1,"level":0,"level":1}]})", "level"},
        {R"({"cmd":"set","pins":[{"pin":1,"pin":2,"level":1}]})", "pin"},
        {R"({"cmd":"set","cmd":"get","pins":[{"pin":2,"level":1}]})", "cmd"},
        {R"({"cmd":"set","pins":[{"pin":2,"level":1}],"pins":[{"pin":3,"level":1}]})", "pins"},
        {R"({"cmd":"pulse","pin":2,"level":1,"ms":100,"ms":200})", "ms"},
        {R"({"cmd":"mode","pins":[{"pin":2,"direction":"in","direction":"out"}]})", "direction"},
        {R"({"cmd":"lease","ms":0,"ms":1000})", "ms"},
        {R"({"cmd":"get","id":1,"id":2})", "id"},
        {R"({"cmd":"get","id":{"a":1,"a":2}})", "a"},
        {R"({"cmd":"set","pins":[{"pin":2,"level":0,"\u006cevel":1}]})", "level"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(Ask(c, k.request),
                  std::string(R"({"ok":false,"code":"bad_request","error":"key ')") + k.key +
                      R"(' given twice"})")
            << k.request;
    }
    EXPECT_TRUE(service_.writes.empty()) << "a request with a key given twice wrote";
    // The lease request with `ms` given twice was refused before any lease was taken.
    EXPECT_EQ(Ask_Json(c, R"({"cmd":"status"})")["leases"], 0) << "a lease was taken";
    // The same key in different objects is sound.
    EXPECT_EQ(
        Ask(c, R"({"cmd":"set","pins":[{"pin":1,"level":0},{"pin":2,"level":1}],"id":{"id":1}})"),
        R"({"ok":true,"id":{"id":1}})");
    EXPECT_EQ(service_.writes, std::vector<std::string>{"set 1=0 2=1"});
}

TEST_F(Socket_Server_Test, SetDrivesAllOutputsInOneCall)
{
    const int c = Connect();
    // Pin "04" is resolved from a zero-padded string. Both levels go to the double as one call, in
    // request order.
    EXPECT_EQ(Ask(c, R"({"cmd":"set","pins":[{"pin":1,"level":0},{"pin":"04","level":1}],"id":1})"),
              R"({"ok":true,"id":1})");
    EXPECT_EQ(service_.writes, std::vector<std::string>{"set 1=0 4=1"});

    // The board refuses: 11 and 12 are inputs.
    EXPECT_EQ(
        Ask(c,
            R"({"cmd":"set","pins":[{"pin":2,"level":1},{"pin":"door","level":1},{"pin":12,"level":0}]})"),
        R"({"ok":false,"code":"refused","error":"not an output: 11 12; nothing written"})");
    // The double is made to fail its next port access with `EIO`. The reply's error must start
    // with the prefix, which is what `rfind` at position 0 tests.
    service_.Fail_Writes(1, -EIO);
    const Json failed = Ask_Json(c, R"({"cmd":"set","pins":[{"pin":2,"level":1}]})");
    EXPECT_EQ(failed["code"], "refused");
    EXPECT_EQ(failed["error"].get<std::string>().rfind("port access failed: ", 0), 0u);
}

TEST_F(Socket_Server_Test, ModeChangesEachPinInTurn)
{
    const int c = Connect();
    EXPECT_EQ(Ask(c, R"({"cmd":"mode","pins":[{"pin":11,"direction":"out"},)"
                     R"({"pin":1,"direction":"in"},{"pin":12,"direction":"out","level":1}]})"),
              R"({"ok":true})");
    // Mode makes one call per pin, in request order. -1 stands where the request gave no level.
    EXPECT_EQ(service_.writes,
              (std::vector<std::string>{"mode 11 out -1", "mode 1 in -1", "mode 12 out 1"}));
}

TEST_F(Socket_Server_Test, LinesUpTo4096BytesAreServedLongerOnesRefused)
{
    const int c = Connect();
    const std::string request = R"({"cmd":"get","pins":[11]})";
    // The padding makes the line exactly 4096 bytes before its newline, the longest the server
    // accepts.
    const std::string longest = request + std::string(4096 - request.size(), ' ');
    EXPECT_EQ(Json::parse(Ask(c, longest))["ok"], true);
    EXPECT_EQ(Ask(c, longest + " "),
              R"({"ok":false,"code":"too_long","error":"request line longer than 4096 bytes"})");
    EXPECT_EQ(Json::parse(Ask(c, request))["ok"], true) << "the connection goes on";

    // A line of a megabyte, sent in pieces: one error, then the next request.
    Send(c, std::string(1 << 20, 'x'));
    EXPECT_EQ(Line(c),
              R"({"ok":false,"code":"too_long","error":"request line longer than 4096 bytes"})");
    // "tail of it" ends the overlong line. It gets no second error, and the request after it is
    // served as normal.
    Send(c, "tail of it\n" + request + "\n");
    EXPECT_EQ(Json::parse(Line(c))["pins"][0]["pin"], 11);
    EXPECT_TRUE(Silent(c));
}

TEST_F(Socket_Server_Test, DeeplyNestedJsonIsJustABadRequest)
{
    const int c = Connect();
    for (const std::string& nested :
         {std::string(4096, '['), "{\"cmd\":" + std::string(4000, '[')}) {
        EXPECT_EQ(Json::parse(Ask(c, nested))["code"], "bad_request");
    }
    const std::string deep_but_sound =
        R"({"cmd":"get","id":)" + std::string(2000, '[') + std::string(2000, ']') + "}";
    const Json reply = Json::parse(Ask(c, deep_but_sound));
    EXPECT_EQ(reply["ok"], true) << "the id is echoed, however deep";
    EXPECT_TRUE(reply["id"].is_array());
}

TEST_F(Socket_Server_Test, SeveralRequestsInOneWriteAreAnsweredInOrder)
{
    const int c = Connect();
    // The blank line between requests gets no reply. A CR before the newline is accepted, and an
    // unknown command still echoes its `id`.
    Send(c, R"({"cmd":"get","pins":[1],"id":1})"
            "\n\n"
            R"({"cmd":"get","pins":[2],"id":2})"
            "\r\n"
            R"({"cmd":"nope","id":3})"
            "\n");
    EXPECT_EQ(Json::parse(Line(c))["id"], 1);
    EXPECT_EQ(Json::parse(Line(c))["id"], 2);
    EXPECT_EQ(Json::parse(Line(c))["id"], 3);
    EXPECT_TRUE(Silent(c)) << "the empty line got no reply";
}

TEST_F(Socket_Server_Test, MonSendsTheEdgesAsked)
{
    const int all = Connect();
    const int rising_door = Connect();
    EXPECT_EQ(Ask(all, R"({"cmd":"mon"})"), R"({"ok":true})");
    EXPECT_EQ(Ask(rising_door, R"({"cmd":"mon","pins":["door"],"edge":"rising","id":9})"),
              R"({"ok":true,"id":9})");
    // Index 4 is pin 11. Its measures appear in every event sent for it.
    service_.measures.at(4) = {
        .frequency_hz = 0.5, .high_ms = 1000, .low_ms = 999, .latched = true};
    // A rising and then a falling edge on pin 11, then a rise on output 01. The client with no
    // filter gets all three in order. The door filter passes only the first.
    Publish(4, 1, 3);
    Publish(4, 0, 4);
    Publish(0, 1, 1);
    // `pulses` is the count of 3 times ten, as `Publish` fills it in. `time` is sec and nsec
    // written as a UTC timestamp with nine fractional digits.
    EXPECT_EQ(Line(all),
              R"({"event":"edge","pin":11,"name":"door","edge":"rising","level":1,)"
              R"("count":3,"sec":1700000000,"nsec":123456789,)"
              R"("time":"2023-11-14T22:13:20.123456789Z","pulses":30,"frequency_hz":0.5,)"
              R"("high_ms":1000,"low_ms":999,"latched":true})");
    EXPECT_EQ(Json::parse(Line(all))["edge"], "falling");
    const Json output_event = Json::parse(Line(all));
    EXPECT_EQ(output_event["pin"], 1);
    EXPECT_FALSE(output_event.contains("frequency_hz")) << "an output is not measured";
    EXPECT_FALSE(output_event.contains("latched"));
    EXPECT_EQ(Json::parse(Line(rising_door))["count"], 3);
    EXPECT_TRUE(Silent(rising_door));
    // A client with a mon running can still ask.
    EXPECT_EQ(Json::parse(Ask(all, R"({"cmd":"get","pins":[1]})"))["ok"], true);
}

TEST_F(Socket_Server_Test, WaitAnswersWhenTheEdgeComes)
{
    const int c = Connect();
    // A wait for an edge sends no acknowledgement. The reply comes only with the matching edge or
    // a timeout.
    Send(c, R"({"cmd":"wait","pin":11,"until":"falling","id":"w"})"
            "\n");
    EXPECT_TRUE(Silent(c));
    Publish(4, 1, 1); // the wrong way
    EXPECT_TRUE(Silent(c));
    // Index 5 is pin 12, so this edge is for a different pin than the one being waited on.
    Publish(5, 0, 1); // another pin
    EXPECT_TRUE(Silent(c));
    Publish(4, 0, 2);
    // The answer carries the edge fields and its pulses (count 2 gives 20), but not the pin's
    // measures, which mon events do carry.
    EXPECT_EQ(Line(c), R"({"ok":true,"pin":11,"name":"door","edge":"falling","level":0,"count":2,)"
                       R"("sec":1700000000,"nsec":123456789,)"
                       R"("time":"2023-11-14T22:13:20.123456789Z","pulses":20,"id":"w"})");
    Publish(4, 0, 3);
    EXPECT_TRUE(Silent(c)) << "one answer only";
}

TEST_F(Socket_Server_Test, WaitForALevelThatHoldsAnswersAtOnce)
{
    const int c = Connect();
    // debounced 0x35: pin 11 (index 4) high, pin 13 (index 6) low.
    EXPECT_EQ(Ask(c, R"({"cmd":"wait","pin":11,"until":"high"})"),
              R"({"ok":true,"pin":11,"name":"door","level":1})");
    EXPECT_EQ(Ask(c, R"({"cmd":"wait","pin":13,"until":"low"})"),
              R"({"ok":true,"pin":13,"name":null,"level":0})");
    // Pin 13 is low, so waiting for high stays open until the rising edge published on index 6.
    Send(c, R"({"cmd":"wait","pin":13,"until":"high"})"
            "\n");
    EXPECT_TRUE(Silent(c));
    Publish(6, 1, 1);
    EXPECT_EQ(Json::parse(Line(c))["edge"], "rising");
}

TEST_F(Socket_Server_Test, WaitTimesOut)
{
    const int c = Connect();
    const Millis start = zr4::common::Monotonic_Ms();
    Send(c, R"({"cmd":"wait","pin":13,"until":"rising","timeout_ms":50,"id":4})"
            "\n");
    EXPECT_EQ(Line(c), R"({"ok":false,"code":"timeout","error":"timed out","id":4})");
    // The reply cannot come before `timeout_ms` has passed since the request was sent.
    EXPECT_GE(zr4::common::Monotonic_Ms() - start, 50);
    Publish(6, 1, 1);
    EXPECT_TRUE(Silent(c)) << "the timed-out wait is over";
}

TEST_F(Socket_Server_Test, StatusCountsClientsAndEdges)
{
    const int c = Connect();
    // The second client is never used, but its descriptor stays open in `buffers_`, so the server
    // counts two clients.
    Connect();
    service_.Set_Edge_Count(4, 12);
    service_.measures[4].pulses = 7;
    // Backdating `started` by 5000 ms means the uptime must be at least that much.
    service_.started = zr4::common::Monotonic_Ms() - 5000;
    const Json status = Ask_Json(c, R"({"cmd":"status"})");
    EXPECT_EQ(status["ok"], true);
    EXPECT_EQ(status["version"], ZR4_DIDO_VERSION);
    EXPECT_EQ(status["pid"], getpid());
    EXPECT_GE(status["uptime_ms"].get<Millis>(), 5000);
    EXPECT_EQ(status["poll_ms"], 10);
    EXPECT_EQ(status["clients"], 2);
    EXPECT_EQ(status["max_clients"], 64);
    // This change is made after the status was parsed. The saved status still shows false, and
    // only a fresh request sees true, so status reports the state at the moment it answers.
    service_.measures.at(4).latched = true;
    // Only status carries `edges`, the count set on the double for index 4.
    EXPECT_EQ(status["pins"][4],
              Json::parse(R"({"pin":11,"name":"door","direction":"in",)"
                          R"("level":1,"pulses":7,"frequency_hz":0.0,"high_ms":0,)"
                          R"("low_ms":0,"latched":false,"edges":12})"));
    EXPECT_EQ(Ask_Json(c, R"({"cmd":"status"})")["pins"][4]["latched"], true);
    EXPECT_FALSE(status["pins"][0].contains("high_ms")) << "an output is not measured";
}

// unlatch clears an input's latch and answers with the pin as get has it;
// an output has no latch, and the request is refused.
TEST_F(Socket_Server_Test, UnlatchClearsAnInputsLatch)
{
    const int c = Connect();
    service_.measures.at(4) = {.frequency_hz = 2, .high_ms = 100, .low_ms = 400, .latched = true};
    service_.measures.at(5).latched = true;
    // The reply is the same record that get gives for the pin, with the latch now false and the
    // measures left unchanged.
    EXPECT_EQ(Ask(c, R"({"cmd":"unlatch","pin":"door","id":3})"),
              R"({"ok":true,"pin":11,"name":"door","direction":"in","level":1,"pulses":0,)"
              R"("frequency_hz":2.0,"high_ms":100,"low_ms":400,"latched":false,"id":3})");
    EXPECT_FALSE(service_.measures.at(4).latched);
    EXPECT_TRUE(service_.measures.at(5).latched) << "only the pin named";
    service_.measures.at(0).latched = true;
    // Pin 01 is refused even though its latch was set, and the refusal is made without touching
    // any latch.
    EXPECT_EQ(Ask(c, R"({"cmd":"unlatch","pin":1})"),
              R"({"ok":false,"code":"refused","error":"pin 01 is an output: only inputs latch"})");
    EXPECT_EQ(Ask_Json(c, R"({"cmd":"unlatch"})")["error"], "no pin");
    EXPECT_EQ(Ask_Json(c, R"({"cmd":"unlatch","pin":9})")["code"], "unknown_pin");
    EXPECT_TRUE(service_.writes.empty()) << "no port write";
}

TEST_F(Socket_Server_Test, SixtyFourClientsThenTheNextIsToldAndClosed)
{
    std::vector<int> clients;
    // Fills the server to its limit. `Connect` pumps once per client, so each one is accepted
    // before the next.
    for (int i = 0; i < zp::MAX_CLIENTS; ++i) {
        clients.push_back(Connect());
    }
    const int extra = Connect();
    // Client number 65 is told the limit in a single line and then closed. The `J` delimiter lets
    // the parentheses appear in the raw string.
    EXPECT_EQ(Line(extra), R"J({"ok":false,"code":"busy","error":"too many clients (64)"})J");
    EXPECT_TRUE(Closed(extra));
    for (const int c : clients) {
        EXPECT_EQ(Json::parse(Ask(c, R"({"cmd":"get","pins":[1]})"))["ok"], true);
    }
    EXPECT_EQ(face_->Client_Count(), 64);
    Disconnect(clients.back());
    // A few rounds let the server notice the close and free the slot. The new client then brings
    // the count back to 64.
    Pump(3);
    const int again = Connect();
    EXPECT_EQ(Json::parse(Ask(again, R"({"cmd":"status"})"))["clients"], 64);
}

TEST_F(Socket_Server_Test, AClientThatStopsReadingEventsIsDropped)
{
    const int deaf = Connect();
    const int other = Connect();
    EXPECT_EQ(Ask(deaf, R"({"cmd":"mon"})"), R"({"ok":true})");
    EXPECT_EQ(Ask(other, R"({"cmd":"mon","pins":[1]})"), R"({"ok":true})");
    int published = 0;
    // Only the deaf client matches pin 11 events, since the other asked for pin 01 only. Levels
    // alternate, and the loop stops at the first log line the double receives, with a hard cap of
    // 100,000 events.
    while (service_.log.empty() && published < 100000) {
        ++published;
        Publish(4, published % 2, static_cast<std::uint32_t>(published));
    }
    ASSERT_EQ(service_.log.size(), 1u) << "dropped after " << published << " events";
    EXPECT_NE(service_.log[0].find("dropped: 257 lines unread"), std::string::npos)
        << service_.log[0];
    EXPECT_LT(published, 2000) << "the kernel and the queue together hold a bounded number";
    // What was queued is lost, what the kernel took is there, then the end.
    int lines = 0;
    // Reads what the kernel already held for the deaf client until the stream ends. What was still
    // queued in the server never arrives, so fewer lines come than were published.
    while (!Line(deaf).empty()) {
        ++lines;
    }
    EXPECT_GT(lines, 0);
    EXPECT_LT(lines, published);
    EXPECT_TRUE(Closed(deaf));
    // The other client was not held up and still gets its events.
    Publish(0, 1, 1);
    EXPECT_EQ(Json::parse(Line(other))["pin"], 1);
}

TEST_F(Socket_Server_Test, AClientThatSendsButDoesNotReadIsHeldBackNotServedUnbounded)
{
    const int greedy = Connect();
    const int other = Connect();
    // Thousands of requests, no reading: the face stops reading them once
    // the replies back up, so the writes block; nothing else is held up.
    const std::string request = std::string(R"({"cmd":"get"})") + "\n";
    std::size_t sent = 0;
    // The client is non-blocking, so a failed send means the socket is full and the server has
    // stopped reading. A pump every 100 sends lets the server take in some requests first.
    for (int i = 0; i < 20000; ++i) {
        const ssize_t n = send(greedy, request.data(), request.size(), MSG_NOSIGNAL);
        if (n < 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
        if (i % 100 == 0) {
            Pump(1);
        }
    }
    Pump(10);
    EXPECT_LT(sent, 20000 * request.size()) << "the writer was held back";
    EXPECT_EQ(Json::parse(Ask(other, R"({"cmd":"get","pins":[11]})"))["ok"], true);
    // A client that stops reading replies is held back, not dropped. Only event lines it fails to
    // read get a client dropped.
    EXPECT_TRUE(service_.log.empty()) << "not dropped: it only has to read";
    // Once it reads, every reply comes, in order.
    for (int i = 0; i < 50; ++i) {
        // A bare get answers with all eight pins. The first 50 replies arrive once the client
        // reads.
        EXPECT_EQ(Json::parse(Line(greedy))["pins"].size(), 8u);
    }
}

TEST_F(Socket_Server_Test, AClientThatStopsSendingIsServedToTheEnd)
{
    const int c = Connect();
    Send(c, R"({"cmd":"get","pins":[1]})"
            "\n");
    // After the write half is shut, the server still answers the pending request and then closes.
    shutdown(c, SHUT_WR);
    EXPECT_EQ(Json::parse(Line(c))["ok"], true);
    EXPECT_TRUE(Closed(c));

    // With a mon running it stays until the client goes.
    const int m = Connect();
    Send(m, R"({"cmd":"mon"})"
            "\n");
    shutdown(m, SHUT_WR);
    EXPECT_EQ(Line(m), R"({"ok":true})");
    Pump(5);
    Publish(4, 0, 1);
    EXPECT_EQ(Json::parse(Line(m))["edge"], "falling");
    // Only `m` is left, since the server already closed `c`. A running mon keeps the connection
    // open after the client's end of stream, until the client closes it.
    EXPECT_EQ(face_->Client_Count(), 1);
    Disconnect(m);
    Pump(5);
    EXPECT_EQ(face_->Client_Count(), 0);
}

TEST_F(Socket_Server_Test, PulseAndLeaseRequests)
{
    const int c = Connect();
    struct Case {
        const char* request;
        const char* reply;
        const char* write; // what reached the daemon, "" for nothing
    };
    // Pulse accepts 1 to 3600000 ms. Lease accepts 0, or 100 to 3600000 ms. `write` is the exact
    // call the double recorded, and refused cases must record none.
    const Case cases[] = {
        {R"({"cmd":"pulse","pin":"lamp","level":1,"ms":2000,"id":1})", R"({"ok":true,"id":1})",
         "pulse 1=1 2000"},
        {R"({"cmd":"pulse","pin":4,"level":0,"ms":1})", R"({"ok":true})", "pulse 4=0 1"},
        {R"({"cmd":"pulse","pin":4,"level":0,"ms":3600000})", R"({"ok":true})",
         "pulse 4=0 3600000"},
        {R"({"cmd":"pulse","level":1,"ms":5})",
         R"({"ok":false,"code":"bad_request","error":"no pin"})", ""},
        {R"({"cmd":"pulse","pin":15,"level":1,"ms":5})",
         R"({"ok":false,"code":"unknown_pin","error":"unknown pin '15'"})", ""},
        {R"({"cmd":"pulse","pin":1,"ms":5})",
         R"({"ok":false,"code":"bad_request","error":"no level"})", ""},
        {R"({"cmd":"pulse","pin":1,"level":2,"ms":5})",
         R"({"ok":false,"code":"bad_request","error":"level must be a whole number from 0 to 1"})",
         ""},
        {R"({"cmd":"pulse","pin":1,"level":1})",
         R"({"ok":false,"code":"bad_request","error":"no ms"})", ""},
        {R"({"cmd":"pulse","pin":1,"level":1,"ms":0})",
         R"({"ok":false,"code":"bad_request","error":"ms must be a whole number from 1 to 3600000"})",
         ""},
        {R"({"cmd":"pulse","pin":1,"level":1,"ms":3600001})",
         R"({"ok":false,"code":"bad_request","error":"ms must be a whole number from 1 to 3600000"})",
         ""},
        {R"({"cmd":"pulse","pin":1,"level":1,"ms":"5"})",
         R"({"ok":false,"code":"bad_request","error":"ms must be a whole number from 1 to 3600000"})",
         ""},
        {R"({"cmd":"lease","ms":100})", R"({"ok":true})", ""},
        {R"({"cmd":"lease","ms":3600000})", R"({"ok":true})", ""},
        {R"({"cmd":"lease","ms":0})", R"({"ok":true})", ""},
        {R"({"cmd":"lease"})", R"({"ok":false,"code":"bad_request","error":"no ms"})", ""},
        {R"({"cmd":"lease","ms":99})",
         R"({"ok":false,"code":"bad_request","error":"ms must be 0 or a whole number from 100 to 3600000"})",
         ""},
        {R"({"cmd":"lease","ms":3600001})",
         R"({"ok":false,"code":"bad_request","error":"ms must be 0 or a whole number from 100 to 3600000"})",
         ""},
    };
    for (const Case& k : cases) {
        // Cleared on each case, so every case is checked only against the writes it caused.
        service_.writes.clear();
        EXPECT_EQ(Ask(c, k.request), k.reply) << k.request;
        EXPECT_EQ(service_.writes, k.write[0] == '\0' ? std::vector<std::string>{}
                                                      : std::vector<std::string>{k.write})
            << k.request;
    }
    EXPECT_TRUE(service_.safe_drives == 0) << "a lease ended with ms 0 never trips";
    Disconnect(c);
    Pump(5);
    // Closing the connection after its last accepted lease set 0 ms causes no trip.
    EXPECT_EQ(service_.safe_drives, 0);

    // The daemon refuses a pulse of an input, or fails at the port.
    const int d = Connect();
    // 11 is an input: the board refuses.
    EXPECT_EQ(Ask(d, R"({"cmd":"pulse","pin":"door","level":1,"ms":5})"),
              R"({"ok":false,"code":"refused","error":"not an output: 11; nothing written"})");
    // A port failure during a pulse is reported as refused, the same as a set.
    service_.Fail_Writes(1, -EIO);
    EXPECT_EQ(Ask_Json(d, R"({"cmd":"pulse","pin":1,"level":1,"ms":5})")["code"], "refused");
}

TEST_F(Socket_Server_Test, ALeaseTripsWhenItsConnectionEndsOrFallsSilent)
{
    enum class End : std::uint8_t { close, half_close, silence };
    struct Case {
        End end;
        const char* log; // the trip's reason
    };
    const Case cases[] = {
        {End::close, "lease: connection closed: "},
        {End::half_close, "lease: connection closed: "},
        {End::silence, "lease: nothing received for "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.log);
        // One server lives through all three cases. The trip count and log of the double are reset
        // each time, while the server's own trip total keeps growing.
        service_.safe_drives = 0;
        service_.log.clear();
        const int c = Connect();
        EXPECT_EQ(Ask(c, R"({"cmd":"lease","ms":100})"), R"({"ok":true})");
        EXPECT_EQ(Ask_Json(c, R"({"cmd":"status"})")["leases"], 1);
        if (k.end == End::close) {
            Disconnect(c);
        } else if (k.end == End::half_close) {
            // Half-closing counts as the connection closing for the lease, even though the server
            // could still write to it.
            shutdown(c, SHUT_WR);
        }
        const Millis deadline = zr4::common::Monotonic_Ms() + 2000;
        // With a lease of 100 ms, the trip should come well within the two-second bound, whether
        // the cause is the close or the silence.
        while (service_.safe_drives == 0 && zr4::common::Monotonic_Ms() < deadline) {
            loop_.Run_Once(5);
        }
        EXPECT_EQ(service_.safe_drives, 1);
        ASSERT_EQ(service_.log.size(), 1u);
        EXPECT_NE(service_.log[0].find(k.log), std::string::npos) << service_.log[0];
        EXPECT_NE(service_.log[0].find(": outputs to safe levels: 01=0"), std::string::npos)
            << service_.log[0];
        Pump(20);
        EXPECT_EQ(service_.safe_drives, 1) << "one trip";
        // In the close case the descriptor was already released. In the other cases the test still
        // owns it.
        if (buffers_.count(c) != 0) {
            Disconnect(c);
        }
        Pump(3);
    }
    const int other = Connect();
    // One trip per case, counted on the server across the whole test.
    EXPECT_EQ(Ask_Json(other, R"({"cmd":"status"})")["lease_trips"], 3);
}

TEST_F(Socket_Server_Test, ALeaseIsRenewedByWhatTheClientSends)
{
    const int c = Connect();
    EXPECT_EQ(Ask(c, R"({"cmd":"lease","ms":300})"), R"({"ok":true})");
    // Requests every 20 ms for a second: never 300 ms of silence.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(Ask_Json(c, R"({"cmd":"get","pins":[1]})")["ok"], true);
        const Millis until = zr4::common::Monotonic_Ms() + 20;
        while (zr4::common::Monotonic_Ms() < until) {
            loop_.Run_Once(5);
        }
    }
    EXPECT_EQ(service_.safe_drives, 0);
    // A second lease replaces the first.
    EXPECT_EQ(Ask(c, R"({"cmd":"lease","ms":100000})"), R"({"ok":true})");
    // 400 ms of silence is longer than the first lease. No trip, and a next deadline more than 90
    // s away, show the 100000 ms lease has taken its place.
    const Millis until = zr4::common::Monotonic_Ms() + 400;
    while (zr4::common::Monotonic_Ms() < until) {
        loop_.Run_Once(5);
    }
    EXPECT_EQ(service_.safe_drives, 0);
    EXPECT_EQ(face_->Next_Deadline() > zr4::common::Monotonic_Ms() + 90000, true);
}

TEST_F(Socket_Server_Test, StatusThenHalfCloseStillGetsItsReply)
{
    // Repeated five times, since reading the request and seeing the end of stream can come close
    // together in one round.
    for (int i = 0; i < 5; ++i) {
        const int c = Connect();
        Send(c, R"({"cmd":"status"})"
                "\n");
        shutdown(c, SHUT_WR);
        EXPECT_EQ(Json::parse(Line(c), nullptr, false)["ok"], true) << "round " << i;
        EXPECT_TRUE(Closed(c));
        Disconnect(c);
    }
}

TEST_F(Socket_Server_Test, CarriageReturnAtTheLimitWhateverTheSegmentation)
{
    const int c = Connect();
    const std::string request = R"({"cmd":"get","pins":[11]})";
    const std::string longest = request + std::string(4096 - request.size(), ' ');
    // In one write, and with CR and LF apart, and byte by byte at the end.
    EXPECT_EQ(Json::parse(Ask(c, longest + "\r"))["ok"], true);
    // Pumping between the pieces makes the server see the line end split across reads, both as CR
    // then LF, and as the full line, then CR, then LF.
    Send(c, longest + "\r");
    Pump(3);
    Send(c, "\n");
    EXPECT_EQ(Json::parse(Line(c))["ok"], true);
    Send(c, longest);
    Pump(3);
    Send(c, "\r");
    Pump(3);
    Send(c, "\n");
    EXPECT_EQ(Json::parse(Line(c))["ok"], true);
    // One byte more is too long however it comes.
    Send(c, longest + " \r");
    Pump(3);
    Send(c, "\n");
    EXPECT_EQ(Json::parse(Line(c))["code"], "too_long");
    EXPECT_TRUE(Silent(c));
}

TEST_F(Socket_Server_Test, ALineWithANulIsABadRequest)
{
    const int c = Connect();
    // The explicit length keeps the bytes after the NUL, which the `const char*` constructor would
    // drop. The valid object before the NUL does not save the line.
    EXPECT_EQ(Ask(c, std::string("{\"cmd\":\"status\"}\0 not json ]]]", 31)),
              R"({"ok":false,"code":"bad_request","error":"a request line holds a NUL byte"})");
    EXPECT_EQ(Ask(c, std::string("{\"cmd\":\"get\",\"id\":\"a\0b\"}", 25)),
              R"({"ok":false,"code":"bad_request","error":"a request line holds a NUL byte"})");
    EXPECT_EQ(Ask_Json(c, R"({"cmd":"get","pins":[1]})")["ok"], true);
}

TEST_F(Socket_Server_Test, AnIdOfNullIsEchoedToo)
{
    const int c = Connect();
    // A null `id` is still echoed. The checks cover a success, an error, an edge answer and a
    // timeout.
    EXPECT_EQ(
        Ask(c, R"({"cmd":"get","pins":[1],"id":null})"),
        R"({"ok":true,"pins":[{"pin":1,"name":"lamp","direction":"out","level":1,"pulses":0}],)"
        R"("id":null})");
    EXPECT_EQ(Ask(c, R"({"cmd":"nope","id":null})"),
              R"({"ok":false,"code":"bad_request","error":"unknown cmd 'nope'","id":null})");
    Send(c, R"({"cmd":"wait","pin":13,"until":"rising","id":null})"
            "\n");
    EXPECT_TRUE(Silent(c));
    Publish(6, 1, 1);
    EXPECT_EQ(Json::parse(Line(c))["id"], Json(nullptr));
    Send(c, R"({"cmd":"wait","pin":13,"until":"falling","timeout_ms":10,"id":null})"
            "\n");
    EXPECT_EQ(Line(c), R"({"ok":false,"code":"timeout","error":"timed out","id":null})");
    // Without an id, none.
    EXPECT_EQ(Ask(c, R"({"cmd":"lease","ms":0})"), R"({"ok":true})");
}

TEST_F(Socket_Server_Test, AWaitAnsweredAtOnceReplacesARunningMon)
{
    const int c = Connect();
    // While a mon is running, an edge on pin 01 is sent to the client as an event.
    EXPECT_EQ(Ask(c, R"({"cmd":"mon"})"), R"({"ok":true})");
    Publish(0, 0, 1);
    EXPECT_EQ(Json::parse(Line(c))["pin"], 1);
    // 11 is high: answered at once, and the mon is over.
    EXPECT_EQ(Ask(c, R"({"cmd":"wait","pin":11,"until":"high"})"),
              R"({"ok":true,"pin":11,"name":"door","level":1})");
    // After the immediate wait answer, the mon is over. A later edge on pin 01 brings nothing.
    Publish(0, 1, 2);
    EXPECT_TRUE(Silent(c));
}

} // namespace
