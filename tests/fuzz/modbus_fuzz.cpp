// Fuzz target for the Modbus face's request path: bytes arrive on a socket
// pair in chunks, the face serves them over the in-memory board with the
// watchdog running, and every reply and the board are checked.
//
// Input: byte 0 the direction mask, byte 1 the chunk size (1-64), the rest
// the byte stream a client sends.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "memory_pins.h"
#include "modbus_face.h"

namespace {

using namespace zr4::didod;

void Check(bool good)
{
    if (!good) {
        std::abort();
    }
}

// Checks every whole reply in `bytes` and drops it; `served` counts them.
void Check_Replies(std::vector<std::uint8_t>& bytes, int& served)
{
    while (bytes.size() >= 6) {
        const unsigned length = static_cast<unsigned>(bytes[4] << 8 | bytes[5]);
        Check(bytes[2] == 0 && bytes[3] == 0);
        Check(length >= 3 && length <= 254);
        if (bytes.size() < 6 + length) {
            return;
        }
        const std::uint8_t function = bytes[7];
        if ((function & 0x80) != 0) {
            const std::uint8_t code = bytes[8];
            Check(length == 3);
            Check(code == ILLEGAL_FUNCTION || code == ILLEGAL_ADDRESS || code == ILLEGAL_VALUE ||
                  code == DEVICE_FAILURE || code == GATEWAY_NO_TARGET);
            Check(code == GATEWAY_NO_TARGET || Unit_Served(bytes[6]));
        } else {
            Check(Unit_Served(bytes[6]));
            Check(function == 1 || function == 2 || function == 3 || function == 4 ||
                  function == 5 || function == 6 || function == 15 || function == 16);
        }
        ++served;
        bytes.erase(bytes.begin(), bytes.begin() + 6 + static_cast<long>(length));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const std::uint8_t inputs = data[0];
    const std::size_t chunk = 1 + data[1] % 64;
    data += 2;
    size -= 2;

    Memory_Pins pins(inputs, 0x5A);
    pins.echo_log = false;
    pins.max_log = 4;
    // The watchdog's trips write these at once, as the daemon's writer would.
    Safe_Levels safe{};
    safe[1] = Safe_Level::hold;
    safe[2] = Safe_Level::high;
    pins.safe = safe;
    Modbus_Config config;
    config.watchdog_ms = 10;
    Modbus_Face face(config, pins);
    int pair[2];
    Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    ::fcntl(pair[1], F_SETFL, O_NONBLOCK);
    Millis now = 1000;
    face.Adopt(pair[0], now);

    const std::uint8_t input_levels = 0x5A & inputs;
    std::vector<std::uint8_t> replies;
    int served = 0;
    for (std::size_t at = 0; at < size && face.Client_Count() == 1; at += chunk) {
        const std::size_t n = size - at < chunk ? size - at : chunk;
        if (::write(pair[1], data + at, n) != static_cast<ssize_t>(n)) {
            break;
        }
        face.Handle({pair[0], POLLIN, POLLIN}, now);
        std::uint8_t buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(pair[1], buffer, sizeof buffer)) > 0) {
            replies.insert(replies.end(), buffer, buffer + got);
        }
        Check_Replies(replies, served);
        now += 4;
        if (face.Next_Deadline() >= 0 && face.Next_Deadline() <= now) {
            face.Tick(now);
        }
        pins.Poll();
        // Nothing ever drives an input pin.
        Check((pins.Live().levels & inputs) == input_levels);
    }
    Check(replies.empty()); // replies go out whole or not at all
    Check(static_cast<std::size_t>(served) * 8 <= size);
    ::close(pair[1]);
    return 0;
}
