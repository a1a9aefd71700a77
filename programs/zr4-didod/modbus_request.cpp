#include "modbus_request.h"

namespace zr4::didod {
namespace {

constexpr int Pin_Count = 8;
constexpr int Max_Read_Bits = 2000;
constexpr int Max_Read_Registers = 125;
constexpr int Max_Write_Bits = 1968;
constexpr int Max_Write_Registers = 123;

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
    return {Verdict::Exception, code, 0, 0};
}

Request_Plan Read_Plan(std::uint8_t function, unsigned first, unsigned count)
{
    const unsigned max_count = function <= 2 ? Max_Read_Bits : Max_Read_Registers;
    if (count < 1 || count > max_count) {
        return Exception(Illegal_Value);
    }
    bool mapped = false;
    switch (function) {
    case 1: // coils
        mapped =
            Within(first, count, 0, Pin_Count) || Within(first, count, Clear_Coil_First, Pin_Count);
        break;
    case 2: // discrete inputs
        mapped = Within(first, count, 0, Pin_Count) || Within(first, count, Watchdog_Input, 1);
        break;
    case 3: // holding register
        mapped = Within(first, count, 0, 1);
        break;
    default: // input registers
        mapped = Within(first, count, 0, 2) ||
                 Within(first, count, Counter_Register_First, 2 * Pin_Count);
        break;
    }
    return mapped ? Request_Plan{Verdict::Read, 0, 0, 0} : Exception(Illegal_Address);
}

// Coils `first`.. with the values in `bits` (LSB first, as on the wire).
Request_Plan Coil_Plan(unsigned first, unsigned count, const std::uint8_t* bits,
                       std::uint8_t inputs)
{
    std::uint8_t mask = 0;
    std::uint8_t levels = 0;
    const bool pins = Within(first, count, 0, Pin_Count);
    if (!pins && !Within(first, count, Clear_Coil_First, Pin_Count)) {
        return Exception(Illegal_Address);
    }
    const unsigned base = pins ? first : first - Clear_Coil_First;
    for (unsigned i = 0; i < count; ++i) {
        const auto pin = static_cast<std::uint8_t>(1u << (base + i));
        const bool on = ((bits[i / 8] >> (i % 8)) & 1) != 0;
        if (pins) {
            mask = static_cast<std::uint8_t>(mask | pin);
            levels = static_cast<std::uint8_t>(levels | (on ? pin : 0));
        } else if (on) {
            mask = static_cast<std::uint8_t>(mask | pin);
        }
    }
    if (!pins) {
        return {Verdict::Clear_Counters, 0, mask, 0};
    }
    if ((mask & inputs) != 0) {
        return Exception(Illegal_Address); // a pin that is an input: nothing written
    }
    return {Verdict::Write_Pins, 0, mask, levels};
}

Request_Plan Register_Plan(unsigned first, unsigned count, unsigned value, std::uint8_t inputs)
{
    if (!Within(first, count, 0, 1)) {
        return Exception(Illegal_Address);
    }
    if (value > 0xFF) {
        return Exception(Illegal_Value);
    }
    if ((value & inputs) != 0) {
        return Exception(Illegal_Address);
    }
    const auto outputs = static_cast<std::uint8_t>(~inputs);
    return {Verdict::Write_Pins, 0, outputs, static_cast<std::uint8_t>(value)};
}

} // namespace

int Adu_Length(const std::uint8_t* head)
{
    const unsigned protocol = Word(head + 2);
    const unsigned length = Word(head + 4);
    if (protocol != 0 || length < 2 || length > Max_Adu_Length - 6) {
        return -1;
    }
    return static_cast<int>(6 + length);
}

bool Unit_Served(std::uint8_t unit)
{
    return unit == 0 || unit == 1 || unit == 0xFF;
}

Request_Plan Plan_Request(const std::uint8_t* adu, std::size_t length, std::uint8_t inputs)
{
    if (length < Mbap_Length + 1) {
        return {};
    }
    // 0x80-0xFF mark exception replies: no request has one, and libmodbus
    // cannot answer one (it would add 0x80 a second time).
    if ((adu[Mbap_Length] & 0x80) != 0) {
        return {};
    }
    if (!Unit_Served(adu[Mbap_Length - 1])) {
        return Exception(Gateway_No_Target);
    }
    const std::uint8_t* pdu = adu + Mbap_Length;
    const std::size_t pdu_length = length - Mbap_Length;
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
    default: return Exception(Illegal_Function);
    }
    const unsigned first = Word(pdu + 1);
    const unsigned second = Word(pdu + 3); // count, or the value written
    switch (function) {
    case 5: {
        if (second != 0xFF00 && second != 0) {
            return Exception(Illegal_Value);
        }
        const std::uint8_t bit = second != 0 ? 1 : 0;
        return Coil_Plan(first, 1, &bit, inputs);
    }
    case 6: return Register_Plan(first, 1, second, inputs);
    case 15:
        if (second < 1 || second > Max_Write_Bits || pdu[5] != (second + 7) / 8) {
            return Exception(Illegal_Value);
        }
        return Coil_Plan(first, second, pdu + 6, inputs);
    case 16:
        if (second < 1 || second > Max_Write_Registers || pdu[5] != 2 * second) {
            return Exception(Illegal_Value);
        }
        return Register_Plan(first, second, Word(pdu + 6), inputs);
    default: return Read_Plan(function, first, second);
    }
}

} // namespace zr4::didod
