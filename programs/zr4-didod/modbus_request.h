// What zr4-didod's Modbus/TCP face does with one request: the register map,
// and every check made before a request reaches libmodbus's reply code.
//
// Map (0-based addresses; pin index i = pin 01, 02, 03, 04, 11, 12, 13, 14):
//   discrete inputs 0-7   level of each pin
//   discrete input  16    the watchdog has tripped and no write came since
//   discrete inputs 24-31 latched of each pin
//   coils 0-7             level of each pin; writing drives an output pin
//   coils 32-39           writing 1 clears that pin's edge counter (read 0)
//   coils 40-47           writing 1 clears that pin's latch (read 0)
//   input register  0     levels, bit i = pin index i
//   input register  1     directions, bit i set = input
//   input registers 16-31 edge counters, two registers per pin, high first
//   input registers 32-47 pulse counters, two registers per pin, high first
//   input registers 48-63 frequencies in hundredths of a hertz, the same way
//   holding register 0    output levels; writing drives every output pin
//   holding registers 32-47 pulse counters as input registers 32-47; a
//                         function 16 write of whole pairs presets them
// Rows that follow each other without a gap make one run: a read may cover
// several rows of one run, never a gap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zr4::didod {

inline constexpr int MBAP_LENGTH = 7; // transaction, protocol, length, unit
inline constexpr int MAX_ADU_LENGTH = 260;
inline constexpr int WATCHDOG_INPUT = 16;
inline constexpr int CLEAR_COIL_FIRST = 32;
inline constexpr int COUNTER_REGISTER_FIRST = 16;
inline constexpr int LATCH_INPUT_FIRST = 24;
inline constexpr int UNLATCH_COIL_FIRST = 40;
inline constexpr int PULSE_REGISTER_FIRST = 32; // input and holding registers
inline constexpr int FREQUENCY_REGISTER_FIRST = 48;

// Exception codes this face answers with.
inline constexpr std::uint8_t ILLEGAL_FUNCTION = 0x01;
inline constexpr std::uint8_t ILLEGAL_ADDRESS = 0x02;
inline constexpr std::uint8_t ILLEGAL_VALUE = 0x03;
inline constexpr std::uint8_t DEVICE_FAILURE = 0x04;
inline constexpr std::uint8_t GATEWAY_NO_TARGET = 0x0B;
// The codes above in that order, as `status` counts them.
inline constexpr std::array<std::uint8_t, 5> EXCEPTION_CODES = {
    ILLEGAL_FUNCTION, ILLEGAL_ADDRESS, ILLEGAL_VALUE, DEVICE_FAILURE, GATEWAY_NO_TARGET};

// What the face has done since start-up, for `status`.
struct Modbus_Counters {
    std::uint64_t requests = 0;                                     // answered, exceptions included
    std::array<std::uint64_t, EXCEPTION_CODES.size()> exceptions{}; // by EXCEPTION_CODES
    std::uint64_t watchdog_trips = 0;
    bool watchdog_tripped = false; // now: tripped, and no write carried out since
};

enum class Verdict : std::uint8_t {
    malformed,  // close the connection, answer nothing
    exception,  // answer `exception`, change nothing
    read,       // answer from the map
    write_pins, // drive the pins in `mask` to `levels`, then answer
    clear,      // clear the edge counters in `mask` and the latches in
                // `unlatch`, then answer
    preset,     // set the pulse counters in `mask` to `pulses`, then answer
};

struct Request_Plan {
    Verdict verdict = Verdict::malformed;
    std::uint8_t exception = 0;
    std::uint8_t mask = 0;    // bit i = pin index i
    std::uint8_t levels = 0;  // for write_pins: the levels of the pins in mask
    std::uint8_t unlatch = 0; // for clear: the pins whose latch goes
    // For preset: the counts, by pin index (those of the pins in mask).
    std::array<std::uint32_t, 8> pulses{};
};

// The whole length of the ADU that begins with the MBAP header `head`
// (MBAP_LENGTH bytes), or -1 when the header cannot start a request: a
// protocol identifier other than 0, or a length field outside 2-254 (an ADU
// longer than 260 bytes).
int Adu_Length(const std::uint8_t* head);

// Whether the face answers unit identifier `unit`: 0, 1 and 255.
bool Unit_Served(std::uint8_t unit);

// A frequency as input registers 48-63 carry it: hundredths of a hertz,
// rounded to the nearest, 0 for anything not above 0 (NaN too), and
// 2^32-1 for anything at or above it.
std::uint32_t Centihertz(double hz);

// Judges one complete ADU (`length` as Adu_Length gave it) against the map,
// with `inputs` the direction mask of the latest snapshot.
Request_Plan Plan_Request(const std::uint8_t* adu, std::size_t length, std::uint8_t inputs);

} // namespace zr4::didod
