// The Modbus face in process: requests written into one end of a socket
// pair, the face serving the other end, the in-memory board behind it, and
// the clock given by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "memory_pins.h"
#include "modbus_frames.h"
#include "modbus_face.h"

namespace zr4::didod {
namespace {

class Face_Test : public ::testing::Test {
protected:
    void SetUp() override { Connect(); }

    void Make(const Modbus_Config& config)
    {
        face_ = std::make_unique<Modbus_Face>(config, pins_);
        pins_.echo_log = false;
    }

    void Connect(Millis now = 1000)
    {
        if (!face_) {
            Make(config_);
        }
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        client_ = pair[1];
        ::fcntl(client_, F_SETFL, O_NONBLOCK);
        server_ = pair[0];
        face_->Adopt(server_, now);
    }

    void TearDown() override { ::close(client_); }

    void Send(const Bytes& bytes)
    {
        ASSERT_EQ(::write(client_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Hands the face what the client sent and returns what it answered.
    Bytes Serve(Millis now = 1000)
    {
        face_->Handle({server_, POLLIN, POLLIN}, now);
        Bytes reply(600);
        const ssize_t n = ::read(client_, reply.data(), reply.size());
        reply.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return reply;
    }

    Bytes Ask(const Bytes& pdu, Millis now = 1000)
    {
        Send(Adu(pdu));
        return Serve(now);
    }

    // The PDU of a reply whose header matches a request of transaction 7.
    static Bytes Pdu(const Bytes& reply)
    {
        EXPECT_GE(reply.size(), 8u);
        if (reply.size() < 8) {
            return {};
        }
        EXPECT_EQ(reply[0], 0);
        EXPECT_EQ(reply[1], 7);
        EXPECT_EQ(reply[2] | reply[3], 0);
        EXPECT_EQ(static_cast<std::size_t>(reply[4] << 8 | reply[5]), reply.size() - 6);
        return Bytes(reply.begin() + 7, reply.end());
    }

    bool Closed()
    {
        char byte = 0;
        return ::read(client_, &byte, 1) == 0;
    }

    Memory_Pins pins_{0xF0, 0x00};
    Modbus_Config config_;
    std::unique_ptr<Modbus_Face> face_;
    int client_ = -1;
    int server_ = -1;
};

TEST_F(Face_Test, Reads_Every_Table_From_The_Snapshot)
{
    pins_.Set_Live(0xF0, 0x35); // pins 01, 03, 11, 12 high
    pins_.Poll();
    pins_.Set_Live(0xF0, 0x34); // the live board moves on; reads show the snapshot
    EXPECT_EQ(Pdu(Ask({1, 0, 0, 0, 8})), (Bytes{1, 1, 0x35}));
    EXPECT_EQ(Pdu(Ask({2, 0, 0, 0, 8})), (Bytes{2, 1, 0x35}));
    EXPECT_EQ(Pdu(Ask({2, 0, 4, 0, 2})), (Bytes{2, 1, 0x03}));
    EXPECT_EQ(Pdu(Ask({2, 0, 16, 0, 1})), (Bytes{2, 1, 0x00}));
    EXPECT_EQ(Pdu(Ask({1, 0, 32, 0, 8})), (Bytes{1, 1, 0x00}));
    EXPECT_EQ(Pdu(Ask({4, 0, 0, 0, 2})), (Bytes{4, 4, 0, 0x35, 0, 0xF0}));
    EXPECT_EQ(Pdu(Ask({3, 0, 0, 0, 1})), (Bytes{3, 2, 0, 0x05})); // outputs only
    pins_.Poll();                                                 // pin 01 rose and fell: two edges
    for (int i = 0; i < 70000; ++i) {                             // and pin 14 crosses 16 bits
        pins_.Set_Live(0xF0, static_cast<std::uint8_t>(0x34 ^ (i % 2 == 0 ? 0x80 : 0)));
        pins_.Poll();
    }
    const Bytes counters = Pdu(Ask({4, 0, 16, 0, 16}));
    ASSERT_EQ(counters.size(), 34u);
    EXPECT_EQ(counters[1], 32);
    EXPECT_EQ(Bytes(counters.begin() + 2, counters.begin() + 6), (Bytes{0, 0, 0, 2})); // pin 01
    // Pin 14, registers 30-31: 70000 = 0x00011170, high word first.
    EXPECT_EQ(Bytes(counters.begin() + 30, counters.end()), (Bytes{0, 1, 0x11, 0x70}));
}

TEST_F(Face_Test, Writes_Drive_Outputs_And_Refuse_Inputs_Whole)
{
    EXPECT_EQ(Pdu(Ask({5, 0, 2, 0xFF, 0})), (Bytes{5, 0, 2, 0xFF, 0}));
    EXPECT_EQ(pins_.Live().levels, 0x04);
    EXPECT_EQ(Pdu(Ask({15, 0, 0, 0, 4, 1, 0x09})), (Bytes{15, 0, 0, 0, 4}));
    EXPECT_EQ(pins_.Live().levels, 0x09);
    EXPECT_EQ(Pdu(Ask({6, 0, 0, 0, 0x06})), (Bytes{6, 0, 0, 0, 0x06}));
    EXPECT_EQ(pins_.Live().levels, 0x06);
    EXPECT_EQ(Pdu(Ask({16, 0, 0, 0, 1, 2, 0, 0x0F})), (Bytes{16, 0, 0, 0, 1}));
    EXPECT_EQ(pins_.Live().levels, 0x0F);
    EXPECT_EQ(pins_.Writes(), 4u);

    // Pin 11 (coil 4) is an input: refused, and so is a range holding it.
    EXPECT_EQ(Pdu(Ask({5, 0, 4, 0xFF, 0})), (Bytes{0x85, 2}));
    EXPECT_EQ(Pdu(Ask({15, 0, 0, 0, 5, 1, 0x00})), (Bytes{0x8F, 2}));
    EXPECT_EQ(Pdu(Ask({6, 0, 0, 0, 0x10})), (Bytes{0x86, 2}));
    EXPECT_EQ(Pdu(Ask({6, 0, 0, 1, 0x00})), (Bytes{0x86, 3}));
    EXPECT_EQ(Pdu(Ask({5, 0, 0, 0x12, 0x34})), (Bytes{0x85, 3}));
    EXPECT_EQ(Pdu(Ask({0x2B, 0x0E, 1, 0})), (Bytes{0xAB, 1}));
    EXPECT_EQ(pins_.Live().levels, 0x0F);
    EXPECT_EQ(pins_.Writes(), 4u);
}

TEST_F(Face_Test, Counter_Clearing_Coils)
{
    pins_.Set_Live(0xF0, 0x11);
    pins_.Poll();
    EXPECT_EQ(pins_.Edge_Count(0), 1u);
    EXPECT_EQ(pins_.Edge_Count(4), 1u);
    EXPECT_EQ(Pdu(Ask({5, 0, 32, 0, 0})), (Bytes{5, 0, 32, 0, 0})); // writing 0 clears nothing
    EXPECT_EQ(pins_.Edge_Count(0), 1u);
    EXPECT_EQ(Pdu(Ask({15, 0, 32, 0, 8, 1, 0x10})), (Bytes{15, 0, 32, 0, 8}));
    EXPECT_EQ(pins_.Edge_Count(0), 1u);
    EXPECT_EQ(pins_.Edge_Count(4), 0u);
    EXPECT_EQ(Pdu(Ask({5, 0, 32, 0xFF, 0})), (Bytes{5, 0, 32, 0xFF, 0}));
    EXPECT_EQ(pins_.Edge_Count(0), 0u);
    EXPECT_EQ(pins_.Writes(), 0u);
}

// Pulses, frequencies and latches come from the board's measures, as they
// are at the request.
TEST_F(Face_Test, Reads_Pulses_Frequencies_And_Latches)
{
    for (int i = 0; i < 8; ++i) {
        Pin_Measure& m = pins_.measures.at(static_cast<std::size_t>(i));
        m.pulses =
            0x00010000U * static_cast<std::uint32_t>(i) + 0x10U + static_cast<std::uint32_t>(i);
        m.frequency_hz = 0.5 * i;
        m.latched = i % 3 == 0; // pins 01, 04 and 13
    }
    pins_.measures[5].frequency_hz = 1234.567; // pin 12: 123457 = 0x0001E241
    pins_.measures[7].frequency_hz = 1e10;     // pin 14: saturates
    pins_.Set_Edge_Count(7, 0x00020003);
    EXPECT_EQ(Pdu(Ask({2, 0, 24, 0, 8})), (Bytes{2, 1, 0x49}));
    EXPECT_EQ(Pdu(Ask({2, 0, 30, 0, 2})), (Bytes{2, 1, 0x01}));
    const Bytes pulses = Pdu(Ask({4, 0, 32, 0, 16}));
    ASSERT_EQ(pulses.size(), 34u);
    EXPECT_EQ(Bytes(pulses.begin() + 2, pulses.begin() + 6), (Bytes{0, 0, 0, 0x10})); // pin 01
    EXPECT_EQ(Bytes(pulses.begin() + 30, pulses.end()), (Bytes{0, 7, 0, 0x17}));      // pin 14
    const Bytes frequencies = Pdu(Ask({4, 0, 48, 0, 16}));
    ASSERT_EQ(frequencies.size(), 34u);
    EXPECT_EQ(Bytes(frequencies.begin() + 2, frequencies.begin() + 10),
              (Bytes{0, 0, 0, 0, 0, 0, 0, 50})); // pins 01 (0 Hz) and 02 (0.5 Hz)
    EXPECT_EQ(Bytes(frequencies.begin() + 22, frequencies.begin() + 26), (Bytes{0, 1, 0xE2, 0x41}));
    EXPECT_EQ(Bytes(frequencies.begin() + 30, frequencies.end()), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    // Holding registers 32-47 read the pulses as well.
    const Bytes held = Pdu(Ask({3, 0, 32, 0, 16}));
    ASSERT_EQ(held.size(), 34u);
    EXPECT_EQ(held[0], 3);
    EXPECT_EQ(Bytes(held.begin() + 1, held.end()), Bytes(pulses.begin() + 1, pulses.end()));
    EXPECT_EQ(Pdu(Ask({3, 0, 35, 0, 1})), (Bytes{3, 2, 0, 0x11})); // pin 02's low word
    // One read over edge counters, pulses and frequencies.
    const Bytes run = Pdu(Ask({4, 0, 30, 0, 20}));
    ASSERT_EQ(run.size(), 42u);
    EXPECT_EQ(Bytes(run.begin() + 2, run.begin() + 6), (Bytes{0, 2, 0, 3})); // pin 14's edges
    EXPECT_EQ(Bytes(run.begin() + 6, run.begin() + 38), Bytes(pulses.begin() + 2, pulses.end()));
    EXPECT_EQ(Bytes(run.begin() + 38, run.end()), (Bytes{0, 0, 0, 0})); // pin 01's frequency
    // Coils 40-47 read 0, latched or not.
    EXPECT_EQ(Pdu(Ask({1, 0, 32, 0, 16})), (Bytes{1, 2, 0, 0}));
    pins_.measures[3].latched = false; // the measures move on between requests
    pins_.measures[1].pulses = 99;
    EXPECT_EQ(Pdu(Ask({2, 0, 24, 0, 8})), (Bytes{2, 1, 0x41}));
    EXPECT_EQ(Pdu(Ask({4, 0, 34, 0, 2})), (Bytes{4, 4, 0, 0, 0, 99}));
}

// Presets (holding registers 32-47, whole pairs) and latch clears (coils
// 40-47) reach the board's counters and latches, never its ports.
TEST_F(Face_Test, Presets_And_Latch_Clears)
{
    for (Pin_Measure& m : pins_.measures) {
        m.pulses = 5;
        m.latched = true;
    }
    EXPECT_EQ(Pdu(Ask({16, 0, 32, 0, 4, 8, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0})),
              (Bytes{16, 0, 32, 0, 4}));
    EXPECT_EQ(pins_.measures[0].pulses, 0x12345678U);
    EXPECT_EQ(pins_.measures[1].pulses, 0U);
    EXPECT_EQ(pins_.measures[2].pulses, 5U);
    EXPECT_EQ(Pdu(Ask({3, 0, 32, 0, 2})), (Bytes{3, 4, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(Pdu(Ask({4, 0, 32, 0, 2})), (Bytes{4, 4, 0x12, 0x34, 0x56, 0x78}));
    // Half a pair, or a pair split across two pins, is refused whole.
    EXPECT_EQ(Pdu(Ask({6, 0, 46, 0, 1})), (Bytes{0x86, 2}));
    EXPECT_EQ(Pdu(Ask({16, 0, 45, 0, 2, 4, 0, 0, 0, 0})), (Bytes{0x90, 2}));
    EXPECT_EQ(Pdu(Ask({16, 0, 44, 0, 3, 6, 0, 0, 0, 0, 0, 0})), (Bytes{0x90, 2}));
    for (std::size_t i = 2; i < 8; ++i) {
        EXPECT_EQ(pins_.measures.at(i).pulses, 5U) << i;
    }

    EXPECT_EQ(Pdu(Ask({5, 0, 41, 0, 0})), (Bytes{5, 0, 41, 0, 0})); // writing 0 clears nothing
    EXPECT_TRUE(pins_.measures[1].latched);
    EXPECT_EQ(Pdu(Ask({5, 0, 41, 0xFF, 0})), (Bytes{5, 0, 41, 0xFF, 0}));
    EXPECT_FALSE(pins_.measures[1].latched);
    EXPECT_EQ(Pdu(Ask({2, 0, 24, 0, 8})), (Bytes{2, 1, 0xFD}));
    // Coils 38-41 in one write: edge counter of 14, latch of 01.
    pins_.Set_Edge_Count(7, 9);
    EXPECT_EQ(Pdu(Ask({15, 0, 38, 0, 4, 1, 0x06})), (Bytes{15, 0, 38, 0, 4}));
    EXPECT_EQ(pins_.Edge_Count(7), 0U);
    EXPECT_FALSE(pins_.measures[0].latched);
    EXPECT_TRUE(pins_.measures[2].latched);
    EXPECT_TRUE(pins_.measures[7].latched);
    EXPECT_EQ(Pdu(Ask({2, 0, 24, 0, 8})), (Bytes{2, 1, 0xFC}));
    EXPECT_EQ(pins_.Writes(), 0u);
    EXPECT_EQ(pins_.writes, std::vector<std::string>{});
}

TEST_F(Face_Test, Port_Failure_And_A_Pin_Turned_Input_Meanwhile)
{
    pins_.Fail_Writes(1, -EIO);
    EXPECT_EQ(Pdu(Ask({5, 0, 0, 0xFF, 0})), (Bytes{0x85, 4}));
    EXPECT_EQ(pins_.Live().levels, 0x00);
    // Another program made pin 01 an input after the last snapshot.
    pins_.Set_Live(0xF1, 0x00);
    EXPECT_EQ(Pdu(Ask({5, 0, 0, 0xFF, 0})), (Bytes{0x85, 2}));
    EXPECT_EQ(pins_.Writes(), 0u);
    EXPECT_EQ(face_->Client_Count(), 1);
}

TEST_F(Face_Test, Frames_Arrive_In_Pieces_And_Back_To_Back)
{
    const Bytes request = Adu({1, 0, 0, 0, 8});
    for (std::size_t cut = 1; cut < request.size(); ++cut) {
        Send(Bytes(request.begin(), request.begin() + static_cast<long>(cut)));
        EXPECT_TRUE(Serve().empty()) << cut;
        Send(Bytes(request.begin() + static_cast<long>(cut), request.end()));
        EXPECT_EQ(Pdu(Serve()), (Bytes{1, 1, 0})) << cut;
    }
    // Three requests in one write, answered in order; more than one wake
    // may be needed, as poll would give them.
    Bytes three = Adu({1, 0, 0, 0, 8}, 7);
    for (const int tid : {8, 9}) {
        const Bytes more = Adu({4, 0, 1, 0, 1}, static_cast<std::uint16_t>(tid));
        three.insert(three.end(), more.begin(), more.end());
    }
    Send(three);
    Bytes replies;
    for (int i = 0; i < 3; ++i) {
        const Bytes part = Serve();
        replies.insert(replies.end(), part.begin(), part.end());
    }
    ASSERT_EQ(replies.size(), 10u + 11u + 11u);
    EXPECT_EQ(replies[1], 7);
    EXPECT_EQ(replies[11], 8);
    EXPECT_EQ(replies[22], 9);
    EXPECT_EQ(replies.back(), 0xF0);
}

TEST_F(Face_Test, Malformed_Frames_Close_That_Connection_Only)
{
    const std::vector<Bytes> broken = {
        {0, 7, 0, 1, 0, 6, 1, 1, 0, 0, 0, 8},           // protocol 1
        {0, 7, 0, 0, 0, 1, 1},                          // length without a function code
        {0, 7, 0, 0, 0x01, 0x00, 1},                    // 262-byte frame announced
        {0, 7, 0, 0, 0, 5, 1, 1, 0, 0, 0},              // FC 01 a byte short
        {0, 7, 0, 0, 0, 8, 1, 15, 0, 0, 0, 8, 2, 0xFF}, // byte count past the frame
    };
    const int steady_client = client_;
    const int steady_server = server_;
    for (const Bytes& frame : broken) {
        Connect();
        Send(frame);
        EXPECT_TRUE(Serve().empty());
        EXPECT_TRUE(Closed());
        ::close(client_);
        EXPECT_EQ(face_->Client_Count(), 1);
        // The first connection is served as before.
        client_ = steady_client;
        server_ = steady_server;
        EXPECT_EQ(Pdu(Ask({4, 0, 1, 0, 1})), (Bytes{4, 2, 0, 0xF0}));
    }
}

TEST_F(Face_Test, Idle_Connections_Close_After_The_Timeout)
{
    config_.idle_timeout_ms = 500;
    Make(config_);
    Connect(1000);
    EXPECT_EQ(face_->Next_Deadline(), 1500);
    Send(Bytes{0, 7, 0}); // a half-sent header counts as heard
    Serve(1400);
    EXPECT_EQ(face_->Next_Deadline(), 1900);
    face_->Tick(1899);
    EXPECT_EQ(face_->Client_Count(), 1);
    face_->Tick(1900);
    EXPECT_EQ(face_->Client_Count(), 0);
    EXPECT_TRUE(Closed());
    EXPECT_EQ(face_->Next_Deadline(), -1);
}

TEST_F(Face_Test, A_Client_That_Never_Reads_Is_Dropped)
{
    const Bytes request = Adu({4, 0, 16, 0, 16}); // 41-byte replies
    int sent = 0;
    while (face_->Client_Count() == 1 && sent < 200000) {
        if (::write(client_, request.data(), request.size()) !=
            static_cast<ssize_t>(request.size())) {
            break; // our own side is full too
        }
        ++sent;
        face_->Handle({server_, POLLIN, POLLIN}, 1000);
    }
    EXPECT_EQ(face_->Client_Count(), 0) << sent;
}

// Watchdog 500 ms; safe levels: 01 high, 02 low (the default), 03 hold,
// 04 low; pins 01-04 outputs, all driven high before it trips except 02.
// The face asks the daemon's safe-level writer (Drive_Safe_Levels); the
// in-memory board makes that write at once, as a daemon whose turn is there
// does. The writer itself (the lock's turn, retries, the stop) is tested on
// the daemon under vboard (tests/service/service_writes_test.cpp).
class Watchdog_Test : public Face_Test {
protected:
    void SetUp() override
    {
        config_.watchdog_ms = 500;
        Safe_Levels safe{};
        safe[0] = Safe_Level::high;
        safe[2] = Safe_Level::hold;
        pins_.safe = safe;
        pins_.Set_Live(0xF0, 0x0D);
        pins_.Poll();
    }

    using Calls = std::vector<std::string>;

    // The watchdog's state as `status` reports it.
    bool Tripped() const { return face_->Counters().watchdog_tripped; }

    bool Log_Has(const std::string& text) const
    {
        for (const std::string& line : pins_.log) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(Watchdog_Test, Counts_From_The_First_Connection)
{
    Make(config_);
    EXPECT_EQ(face_->Next_Deadline(), -1);
    face_->Tick(1000000);
    EXPECT_FALSE(Tripped());
    Connect(2000);
    EXPECT_EQ(face_->Next_Deadline(), 2500);
    face_->Tick(2499);
    EXPECT_FALSE(Tripped());
    face_->Tick(2500);
    EXPECT_TRUE(Tripped());
}

TEST_F(Watchdog_Test, Trips_To_Safe_Levels_And_A_Write_Clears_It)
{
    Make(config_);
    Connect(1000);
    EXPECT_EQ(Pdu(Ask({2, 0, 16, 0, 1}, 1200)), (Bytes{2, 1, 0}));
    EXPECT_EQ(face_->Next_Deadline(), 1700); // every request feeds it
    face_->Tick(1699);
    EXPECT_FALSE(Tripped());
    EXPECT_EQ(pins_.Writes(), 0u);
    EXPECT_EQ(pins_.safe_calls, Calls{});
    face_->Tick(1700);
    ASSERT_TRUE(Tripped());
    EXPECT_EQ(pins_.safe_calls, Calls{"drive watchdog"}) << "a trip asks once";
    // One write: 01 high, 02 and 04 low, 03 held high; the inputs untouched.
    EXPECT_EQ(pins_.Writes(), 1u);
    EXPECT_EQ(pins_.Live().levels, 0x05);
    EXPECT_TRUE(Log_Has("watchdog: outputs to safe levels: 01=1 02=0 03=hold 04=0"));
    pins_.Poll();
    // It stays tripped, without writing again, through reads and silence.
    EXPECT_EQ(face_->Next_Deadline(), 1200 + 10000); // the idle timeout alone
    EXPECT_EQ(Pdu(Ask({2, 0, 16, 0, 1}, 1800)), (Bytes{2, 1, 1}));
    EXPECT_EQ(Pdu(Ask({1, 0, 0, 0, 8}, 1900)), (Bytes{1, 1, 0x05}));
    face_->Tick(5000);
    EXPECT_EQ(pins_.Writes(), 1u);
    EXPECT_EQ(pins_.safe_calls, Calls{"drive watchdog"});
    EXPECT_TRUE(Tripped());
    // A refused write does not clear it; a carried-out one does.
    EXPECT_EQ(Pdu(Ask({5, 0, 5, 0xFF, 0}, 5100)), (Bytes{0x85, 2}));
    EXPECT_TRUE(Tripped());
    EXPECT_EQ(Pdu(Ask({5, 0, 1, 0xFF, 0}, 5200)), (Bytes{5, 0, 1, 0xFF, 0}));
    EXPECT_FALSE(Tripped());
    EXPECT_EQ(Pdu(Ask({2, 0, 16, 0, 1}, 5300)), (Bytes{2, 1, 0}));
    EXPECT_EQ(face_->Next_Deadline(), 5800);
    face_->Tick(5800);
    EXPECT_TRUE(Tripped());
    EXPECT_EQ(pins_.Writes(), 3u);
    EXPECT_EQ(pins_.Live().levels, 0x05);
    EXPECT_EQ(pins_.safe_calls, (Calls{"drive watchdog", "drive watchdog"}));
}

// A counter-clearing coil acknowledges a trip: the safe levels still owed
// to the watchdog (their turn has not come, their write failed) are not
// written any more; the flag goes, and the next trip asks again.
TEST_F(Watchdog_Test, A_Counter_Clearing_Coil_Acknowledges_The_Trip)
{
    Make(config_);
    Connect(1000);
    face_->Tick(1500);
    ASSERT_TRUE(Tripped());
    EXPECT_EQ(pins_.safe_calls, Calls{"drive watchdog"});
    EXPECT_EQ(Pdu(Ask({5, 0, 32, 0xFF, 0}, 1600)), (Bytes{5, 0, 32, 0xFF, 0}));
    EXPECT_FALSE(Tripped());
    EXPECT_EQ(pins_.safe_calls, (Calls{"drive watchdog", "forget watchdog"}));
    EXPECT_EQ(face_->Next_Deadline(), 2100);
    face_->Tick(2100);
    EXPECT_TRUE(Tripped());
    EXPECT_EQ(pins_.safe_calls, (Calls{"drive watchdog", "forget watchdog", "drive watchdog"}));
}

// So does a preset or a latch clear (any value), as a counter clear does.
TEST_F(Watchdog_Test, A_Preset_Or_A_Latch_Clear_Acknowledges_The_Trip)
{
    const std::vector<Bytes> writes = {
        {16, 0, 40, 0, 2, 4, 0, 0, 0, 7}, {5, 0, 43, 0xFF, 0}, {5, 0, 43, 0, 0}};
    Make(config_);
    Connect(1000);
    Millis now = 1000;
    for (const Bytes& write : writes) {
        SCOPED_TRACE(static_cast<int>(write[2]));
        pins_.safe_calls.clear();
        now += 500;
        face_->Tick(now);
        ASSERT_TRUE(Tripped());
        EXPECT_EQ(pins_.safe_calls, Calls{"drive watchdog"});
        EXPECT_EQ(Pdu(Ask(write, now + 100)), Bytes(write.begin(), write.begin() + 5));
        EXPECT_FALSE(Tripped());
        EXPECT_EQ(pins_.safe_calls, (Calls{"drive watchdog", "forget watchdog"}));
        now += 100;
    }
    EXPECT_EQ(pins_.measures[4].pulses, 7U);
}

TEST_F(Watchdog_Test, All_Hold_Writes_Nothing_And_Input_Pins_Are_Left_Alone)
{
    pins_.safe = {Safe_Level::hold, Safe_Level::hold, Safe_Level::hold, Safe_Level::hold,
                  Safe_Level::high, Safe_Level::high, Safe_Level::high, Safe_Level::high};
    Make(config_);
    Connect(1000);
    face_->Tick(1500);
    EXPECT_TRUE(Tripped());
    EXPECT_EQ(pins_.Writes(), 0u);
    EXPECT_EQ(pins_.Live().levels, 0x0D);
    EXPECT_EQ(Pdu(Ask({2, 0, 16, 0, 1}, 1600)), (Bytes{2, 1, 1}));
}

// A safe write that fails is the writer's to retry (every 100 ms, tested
// on the daemon): the face logs what the writer says, asks once, and keeps
// no retry of its own.
TEST_F(Watchdog_Test, A_Failed_Safe_Write_Is_Left_To_The_Writer)
{
    Make(config_);
    Connect(1000);
    pins_.Fail_Writes(2, -EIO);
    face_->Tick(1500);
    EXPECT_TRUE(Tripped());
    EXPECT_EQ(pins_.Live().levels, 0x0D);
    EXPECT_TRUE(Log_Has("watchdog: safe levels not written"));
    EXPECT_EQ(face_->Next_Deadline(), 11000); // the idle timeout alone
    face_->Tick(1600);
    face_->Tick(1700);
    EXPECT_EQ(pins_.safe_calls, Calls{"drive watchdog"});
    EXPECT_EQ(face_->Next_Deadline(), 11000);
}

TEST_F(Watchdog_Test, Off_When_Zero)
{
    config_.watchdog_ms = 0;
    Make(config_);
    Connect(1000);
    EXPECT_EQ(face_->Next_Deadline(), 11000);
    face_->Tick(10999);
    EXPECT_FALSE(Tripped());
    EXPECT_EQ(pins_.Writes(), 0u);
}

TEST_F(Face_Test, Counts_Requests_And_Exceptions_By_Code)
{
    EXPECT_EQ(Pdu(Ask({1, 0, 0, 0, 8})), (Bytes{1, 1, 0x00}));
    EXPECT_EQ(Pdu(Ask({5, 0, 2, 0xFF, 0})), (Bytes{5, 0, 2, 0xFF, 0}));
    EXPECT_EQ(Pdu(Ask({0x2B, 0x0E, 1, 0})), (Bytes{0xAB, 1}));
    EXPECT_EQ(Pdu(Ask({5, 0, 4, 0xFF, 0})), (Bytes{0x85, 2}));
    EXPECT_EQ(Pdu(Ask({1, 0, 100, 0, 1})), (Bytes{0x81, 2}));
    EXPECT_EQ(Pdu(Ask({6, 0, 0, 1, 0x00})), (Bytes{0x86, 3}));
    pins_.Fail_Writes(1, -EIO);
    EXPECT_EQ(Pdu(Ask({5, 0, 0, 0xFF, 0})), (Bytes{0x85, 4}));
    const Modbus_Counters counters = face_->Counters();
    EXPECT_EQ(counters.requests, 7u);
    EXPECT_EQ(counters.exceptions,
              (std::array<std::uint64_t, EXCEPTION_CODES.size()>{1, 2, 1, 1, 0}));
    EXPECT_EQ(counters.watchdog_trips, 0u);
    EXPECT_EQ(face_->Client_Count(), 1);
}

TEST_F(Watchdog_Test, Counts_Its_Trips)
{
    Make(config_);
    Connect(1000);
    face_->Tick(1500);
    EXPECT_EQ(face_->Counters().watchdog_trips, 1u);
    face_->Tick(5000);
    EXPECT_EQ(face_->Counters().watchdog_trips, 1u) << "once until a write";
    EXPECT_EQ(Pdu(Ask({5, 0, 1, 0xFF, 0}, 5200)), (Bytes{5, 0, 1, 0xFF, 0}));
    face_->Tick(5700);
    EXPECT_EQ(face_->Counters().watchdog_trips, 2u);
}

TEST_F(Watchdog_Test, A_Reload_That_Turns_It_On_Counts_From_The_Reload)
{
    Modbus_Config off = config_;
    off.watchdog_ms = 0;
    Make(off);
    Connect(1000);
    EXPECT_EQ(Pdu(Ask({2, 0, 16, 0, 1}, 1200)), (Bytes{2, 1, 0}));
    face_->Reconfigure(config_, 60000); // 500 ms, a minute after the last request
    EXPECT_EQ(face_->Next_Deadline(), 1200 + 10000) << "the idle timeout first";
    face_->Tick(60001);
    EXPECT_FALSE(Tripped()) << "the silence before the reload does not count";
    EXPECT_EQ(pins_.Writes(), 0u);
    face_->Tick(60500);
    EXPECT_TRUE(Tripped());

    // A changed period counts from its reload too.
    ::close(client_);
    Make(config_);
    Connect(1000);
    Modbus_Config longer = config_;
    longer.watchdog_ms = 800;
    face_->Reconfigure(longer, 1400);
    face_->Tick(1800);
    EXPECT_FALSE(Tripped());
    face_->Tick(2200);
    EXPECT_TRUE(Tripped());
}

} // namespace
} // namespace zr4::didod
