#include "modbus_request.h"

#include <cmath>

namespace zr4::didod {
namespace {

constexpr int PIN_COUNT = 8;
constexpr int MAX_READ_BITS = 2000;
constexpr int MAX_READ_REGISTERS = 125;
constexpr int MAX_WRITE_BITS = 1968;
constexpr int MAX_WRITE_REGISTERS = 123;

unsigned Word(const std::uint8_t* p)
{
    return static_cast<unsigned>(p[0] << 8 | p[1]);
}

// [first, first + count) lies inside [low, low + size).
bool Within(unsigned first, unsigned count, unsigned low, unsigned size)
{
    return first >= low && first + count <= low + size;
}

Request_Plan Exception(std::uint8_t code)
{
    return {Verdict::exception, code};
}

// The rows of each table follow each other in runs without a gap: pulses
// after the edge counters, frequencies after the pulses, latch clears after
// counter clears. A read may cover several rows of one run.
static_assert(PULSE_REGISTER_FIRST == COUNTER_REGISTER_FIRST + 2 * PIN_COUNT);
static_assert(FREQUENCY_REGISTER_FIRST == PULSE_REGISTER_FIRST + 2 * PIN_COUNT);
static_assert(UNLATCH_COIL_FIRST == CLEAR_COIL_FIRST + PIN_COUNT);
constexpr unsigned CLEAR_COIL_RUN = 2 * PIN_COUNT;       // coils 32-47
constexpr unsigned COUNTER_REGISTER_RUN = 6 * PIN_COUNT; // input registers 16-63
constexpr unsigned PULSE_REGISTER_RUN = 2 * PIN_COUNT;   // holding registers 32-47

Request_Plan Read_Plan(std::uint8_t function, unsigned first, unsigned count)
{
    const unsigned max_count = function <= 2 ? MAX_READ_BITS : MAX_READ_REGISTERS;
    if (count < 1 || count > max_count) {
        return Exception(ILLEGAL_VALUE);
    }
    bool mapped = false;
    switch (function) {
    case 1: // coils
        mapped = Within(first, count, 0, PIN_COUNT) ||
                 Within(first, count, CLEAR_COIL_FIRST, CLEAR_COIL_RUN);
        break;
    case 2: // discrete inputs
        mapped = Within(first, count, 0, PIN_COUNT) || Within(first, count, WATCHDOG_INPUT, 1) ||
                 Within(first, count, LATCH_INPUT_FIRST, PIN_COUNT);
        break;
    case 3: // holding registers
        mapped = Within(first, count, 0, 1) ||
                 Within(first, count, PULSE_REGISTER_FIRST, PULSE_REGISTER_RUN);
        break;
    default: // input registers
        mapped = Within(first, count, 0, 2) ||
                 Within(first, count, COUNTER_REGISTER_FIRST, COUNTER_REGISTER_RUN);
        break;
    }
    return mapped ? Request_Plan{Verdict::read} : Exception(ILLEGAL_ADDRESS);
}

// Coils `first`.. with the values in `bits` (LSB first, as on the wire).
Request_Plan Coil_Plan(unsigned first, unsigned count, const std::uint8_t* bits,
                       std::uint8_t inputs)
{
    const bool pins = Within(first, count, 0, PIN_COUNT);
    if (!pins && !Within(first, count, CLEAR_COIL_FIRST, CLEAR_COIL_RUN)) {
        return Exception(ILLEGAL_ADDRESS);
    }
    Request_Plan plan{pins ? Verdict::write_pins : Verdict::clear};
    // Pins: 0-7 the pin index; clears: 0-7 edge counters, 8-15 latches.
    const unsigned base = pins ? first : first - CLEAR_COIL_FIRST;
    for (unsigned i = 0; i < count; ++i) {
        const unsigned slot = base + i;
        const auto pin = static_cast<std::uint8_t>(1u << (slot % PIN_COUNT));
        const bool on = ((bits[i / 8] >> (i % 8)) & 1) != 0;
        if (pins) {
            plan.mask = static_cast<std::uint8_t>(plan.mask | pin);
            plan.levels = static_cast<std::uint8_t>(plan.levels | (on ? pin : 0));
        } else if (on && slot < PIN_COUNT) {
            plan.mask = static_cast<std::uint8_t>(plan.mask | pin);
        } else if (on) {
            plan.unlatch = static_cast<std::uint8_t>(plan.unlatch | pin);
        }
    }
    if (pins && (plan.mask & inputs) != 0) {
        return Exception(ILLEGAL_ADDRESS); // a pin that is an input: nothing written
    }
    return plan;
}

// Holding registers `first`.. inside 32-47, with the words at `words`:
// whole pairs only, a pin's pair being its one 32-bit value.
Request_Plan Preset_Plan(unsigned first, unsigned count, const std::uint8_t* words)
{
    const unsigned offset = first - PULSE_REGISTER_FIRST;
    if (offset % 2 != 0 || count % 2 != 0) {
        return Exception(ILLEGAL_ADDRESS); // half a pair
    }
    Request_Plan plan{Verdict::preset};
    for (unsigned index = offset / 2; index < (offset + count) / 2; ++index) {
        plan.mask = static_cast<std::uint8_t>(plan.mask | 1u << index);
        plan.pulses.at(index) = Word(words) << 16 | Word(words + 2);
        words += 4;
    }
    return plan;
}

// Holding registers `first`.. with the words at `words` (FC 06: one).
Request_Plan Register_Plan(unsigned first, unsigned count, const std::uint8_t* words,
                           std::uint8_t inputs)
{
    if (Within(first, count, PULSE_REGISTER_FIRST, PULSE_REGISTER_RUN)) {
        return Preset_Plan(first, count, words);
    }
    if (!Within(first, count, 0, 1)) {
        return Exception(ILLEGAL_ADDRESS);
    }
    const unsigned value = Word(words);
    if (value > 0xFF) {
        return Exception(ILLEGAL_VALUE);
    }
    if ((value & inputs) != 0) {
        return Exception(ILLEGAL_ADDRESS);
    }
    const auto outputs = static_cast<std::uint8_t>(~inputs);
    return {Verdict::write_pins, 0, outputs, static_cast<std::uint8_t>(value)};
}

} // namespace

int Adu_Length(const std::uint8_t* head)
{
    const unsigned protocol = Word(head + 2);
    const unsigned length = Word(head + 4);
    if (protocol != 0 || length < 2 || length > MAX_ADU_LENGTH - 6) {
        return -1;
    }
    return static_cast<int>(6 + length);
}

std::uint32_t Centihertz(double hz)
{
    const double hundredths = std::round(hz * 100);
    if (!(hundredths > 0)) {
        return 0;
    }
    if (hundredths >= static_cast<double>(UINT32_MAX)) {
        return UINT32_MAX;
    }
    return static_cast<std::uint32_t>(hundredths);
}

bool Unit_Served(std::uint8_t unit)
{
    return unit == 0 || unit == 1 || unit == 0xFF;
}

Request_Plan Plan_Request(const std::uint8_t* adu, std::size_t length, std::uint8_t inputs)
{
    if (length < MBAP_LENGTH + 1) {
        return {};
    }
    // 0x80-0xFF mark exception replies: no request has one, and libmodbus
    // cannot answer one (it would add 0x80 a second time).
    if ((adu[MBAP_LENGTH] & 0x80) != 0) {
        return {};
    }
    if (!Unit_Served(adu[MBAP_LENGTH - 1])) {
        return Exception(GATEWAY_NO_TARGET);
    }
    const std::uint8_t* pdu = adu + MBAP_LENGTH;
    const std::size_t pdu_length = length - MBAP_LENGTH;
    const std::uint8_t function = pdu[0];
    switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
        if (pdu_length != 5) {
            return {};
        }
        break;
    case 15:
    case 16:
        if (pdu_length < 6 || pdu_length != 6u + pdu[5]) {
            return {};
        }
        break;
    default: return Exception(ILLEGAL_FUNCTION);
    }
    const unsigned first = Word(pdu + 1);
    const unsigned second = Word(pdu + 3); // count, or the value written
    switch (function) {
    case 5: {
        if (second != 0xFF00 && second != 0) {
            return Exception(ILLEGAL_VALUE);
        }
        const std::uint8_t bit = second != 0 ? 1 : 0;
        return Coil_Plan(first, 1, &bit, inputs);
    }
    case 6: return Register_Plan(first, 1, pdu + 3, inputs);
    case 15:
        if (second < 1 || second > MAX_WRITE_BITS || pdu[5] != (second + 7) / 8) {
            return Exception(ILLEGAL_VALUE);
        }
        return Coil_Plan(first, second, pdu + 6, inputs);
    case 16:
        if (second < 1 || second > MAX_WRITE_REGISTERS || pdu[5] != 2 * second) {
            return Exception(ILLEGAL_VALUE);
        }
        return Register_Plan(first, second, pdu + 6, inputs);
    default: return Read_Plan(function, first, second);
    }
}

} // namespace zr4::didod
