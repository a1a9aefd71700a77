// Runs the Modbus face over an in-memory board in a poll loop like the
// daemon's, so that real Modbus clients can be tested against it without
// ports or privileges.
//
//   modbus_harness [--poll-ms N] [--inputs HEX] [--levels HEX] KEY=VALUE...
//
// KEY is a key of the [modbus] section, or safe.PIN (PIN 1-4, 11-14). It
// prints "port N" once listening, then "write MS LEVELS" (CLOCK_MONOTONIC
// milliseconds, hexadecimal levels) after each write that reached the pins.
// The watchdog's safe levels are written at once; one that fails is not
// tried again (the daemon's writer does that).
// Commands on standard input, one per line:
//   live INPUTS LEVELS   set the live pins (hexadecimal), as a stimulus would
//   fail N               fail the next N writes with EIO
//   measure I PULSES HZ LATCHED
//                        set what the board measures on the pin with index I
//                        (0-7): its pulse counter, frequency (a decimal) and
//                        latch (0 or 1)
//   measure I            print "measure I PULSES HZ LATCHED" as the board has it
//                        now (a preset or a latch clear changes it)
//   stats                print "stats writes=N inputs=X levels=X clients=N tripped=B rss_kb=N"
//   quit                 exit 0 (as does the end of input)
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clock.h"
#include "memory_pins.h"
#include "modbus_face.h"
#include "modbus_ini.h"

namespace {

using zr4::didod::Millis;

long Rss_Kb()
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "VmRSS: %ld", &kb) == 1) {
            break;
        }
    }
    std::fclose(f);
    return kb;
}

[[noreturn]] void Usage(const char* why)
{
    std::fprintf(stderr, "modbus_harness: %s\n", why);
    std::exit(2);
}

unsigned Hex(const char* text)
{
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 16);
    if (end == text || *end != '\0' || value > 0xFF) {
        Usage("bad hexadecimal mask");
    }
    return static_cast<unsigned>(value);
}

struct Harness {
    zr4::didod::Memory_Pins& pins;
    zr4::didod::Modbus_Face& face;
    unsigned reported_writes = 0;
    std::string pending;
    bool running = true;

    void Command(const std::string& line)
    {
        char word[16] = "";
        unsigned a = 0;
        unsigned b = 0;
        int n = 0;
        if (std::sscanf(line.c_str(), "live %x %x", &a, &b) == 2) {
            pins.Set_Live(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
        } else if (Measure_Command(line)) {
            // set, or printed
        } else if (std::sscanf(line.c_str(), "fail %d", &n) == 1) {
            pins.Fail_Writes(n, -EIO);
        } else if (std::sscanf(line.c_str(), "%15s", word) == 1 &&
                   std::strcmp(word, "stats") == 0) {
            const zr4dido_snapshot live = pins.Live();
            std::printf(
                "stats writes=%u inputs=%02x levels=%02x clients=%d tripped=%d rss_kb=%ld\n",
                pins.Writes(), live.inputs, live.levels, face.Client_Count(),
                face.Counters().watchdog_tripped ? 1 : 0, Rss_Kb());
        } else if (std::strcmp(word, "quit") == 0) {
            running = false;
        } else {
            std::printf("error unknown command\n");
        }
        std::fflush(stdout);
    }

    // `measure ...`: false for any other line.
    bool Measure_Command(const std::string& line)
    {
        int index = -1;
        unsigned pulses = 0;
        double hz = 0;
        int latched = 0;
        const int words =
            std::sscanf(line.c_str(), "measure %d %u %lf %d", &index, &pulses, &hz, &latched);
        if (words < 1 || index < 0 || index >= ZR4DIDO_PIN_COUNT) {
            return false;
        }
        zr4::didod::Pin_Measure& measure = pins.measures.at(static_cast<std::size_t>(index));
        if (words == 4) {
            measure.pulses = pulses;
            measure.frequency_hz = hz;
            measure.latched = latched != 0;
        } else {
            std::printf("measure %d %u %.3f %d\n", index, measure.pulses, measure.frequency_hz,
                        measure.latched ? 1 : 0);
        }
        return words == 4 || words == 1;
    }

    void Read_Input()
    {
        char chunk[512];
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n <= 0) {
            running = n < 0 && errno == EINTR;
            return;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t end = 0;
        while ((end = pending.find('\n')) != std::string::npos) {
            Command(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }

    void Report_Writes(Millis now)
    {
        if (pins.Writes() != reported_writes) {
            reported_writes = pins.Writes();
            std::printf("write %lld %02x\n", static_cast<long long>(now), pins.Live().levels);
            std::fflush(stdout);
        }
    }
};

} // namespace

// The port of the configured listen address, which the caller chose.
int Configured_Port(const zr4::didod::Modbus_Config& config)
{
    sockaddr_in6 a6{};
    sockaddr_in a4{};
    if (config.listen.ss_family == AF_INET6) {
        std::memcpy(&a6, &config.listen, sizeof a6);
        return ntohs(a6.sin6_port);
    }
    std::memcpy(&a4, &config.listen, sizeof a4);
    return ntohs(a4.sin_port);
}

int main(int argc, char** argv)
{
    int poll_ms = 10;
    unsigned inputs = 0xF0; // pins 11-14 inputs, 01-04 outputs
    unsigned levels = 0;
    // The settings given as KEY=VALUE ([modbus]) and safe.NN=VALUE ([pin NN])
    // become the file the daemon would read.
    std::string modbus_text = "[modbus]\n";
    std::string pins_text;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--poll-ms" && i + 1 < argc) {
            poll_ms = std::atoi(argv[++i]);
        } else if (arg == "--inputs" && i + 1 < argc) {
            inputs = Hex(argv[++i]);
        } else if (arg == "--levels" && i + 1 < argc) {
            levels = Hex(argv[++i]);
        } else if (const auto eq = arg.find('='); eq != std::string::npos) {
            const std::string key = arg.substr(0, eq);
            const std::string line = " = " + arg.substr(eq + 1) + "\n";
            if (key.rfind("safe.", 0) == 0) {
                pins_text += "[pin " + key.substr(5) + "]\nsafe" + line;
            } else {
                modbus_text += key + line;
            }
        } else {
            Usage(("unknown argument " + arg).c_str());
        }
    }
    zr4::didod::test::Modbus_File settings;
    const auto problem = zr4::didod::test::Read_Modbus_Ini(modbus_text + pins_text, settings);
    const zr4::didod::Modbus_Config& config = settings.modbus;
    if (problem) {
        Usage(zr4::ini::Format_Error("settings", *problem).c_str());
    }
    if (poll_ms < 1) {
        Usage("bad --poll-ms");
    }
    std::string error;

    zr4::didod::Memory_Pins pins(static_cast<std::uint8_t>(inputs),
                                 static_cast<std::uint8_t>(levels));
    pins.max_log = 16;
    pins.safe = settings.safe; // the watchdog's write, at once (failed ones are not retried)
    zr4::didod::Modbus_Face face(config, pins);
    if (face.Start(error) != 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("port %d\n", Configured_Port(config));
    std::fflush(stdout);

    Harness harness{pins, face, 0, {}, true};
    Millis next_poll = zr4::common::Monotonic_Ms() + poll_ms;
    std::vector<pollfd> fds;
    while (harness.running) {
        fds.clear();
        fds.push_back({0, POLLIN, 0});
        face.Add_Fds(fds);
        Millis now = zr4::common::Monotonic_Ms();
        Millis deadline = next_poll;
        const Millis face_deadline = face.Next_Deadline();
        if (face_deadline >= 0 && face_deadline < deadline) {
            deadline = face_deadline;
        }
        const int timeout = deadline > now ? static_cast<int>(deadline - now) : 0;
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            std::perror("poll");
            return 1;
        }
        now = zr4::common::Monotonic_Ms();
        for (const pollfd& p : fds) {
            if (p.revents == 0) {
                continue;
            }
            if (p.fd == 0) {
                harness.Read_Input();
            } else {
                face.Handle(p, now);
            }
        }
        if (now >= next_poll) {
            pins.Poll();
            next_poll = now - next_poll > poll_ms ? now + poll_ms : next_poll + poll_ms;
        }
        const Millis due = face.Next_Deadline();
        if (due >= 0 && due <= now) {
            face.Tick(now);
        }
        harness.Report_Writes(now);
    }
    return 0;
}
