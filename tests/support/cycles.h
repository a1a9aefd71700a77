// The tests' own vocabulary, shared by the in-process suites (which see port
// accesses through the platform double) and the end-to-end suites (which
// see them as vboard trace lines): the board's pin map, written down from
// the board's documentation rather than taken from the code under test, and
// the configuration cycles as port accesses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace cycles {

struct Access {
    char kind; // 'w' for a write, 'r' for a read
    std::uint16_t port;
    std::uint8_t value; // byte written, or byte the read returned

    bool operator==(const Access&) const = default;
};

using Accesses = std::vector<Access>;

inline Access W(std::uint16_t port, std::uint8_t value)
{
    return {'w', port, value};
}
inline Access R(std::uint16_t port, std::uint8_t value)
{
    return {'r', port, value};
}

inline Accesses operator+(Accesses a, const Accesses& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// --- the board's pins ---------------------------------------------------------

constexpr std::uint8_t GPIO_DEVICE = 7;

struct Pin_Place {
    int pin;
    const char* label;
    std::uint8_t io_reg;
    std::uint8_t data_reg;
    std::uint8_t bit;
};

// In board order; pin 04 sits beside the inputs, in group 3.
inline constexpr Pin_Place PIN_MAP[] = {
    {1, "GPO1", 0xF0, 0xF1, 2},  {2, "GPO2", 0xF0, 0xF1, 1},  {3, "GPO3", 0xF0, 0xF1, 0},
    {4, "GPO4", 0xEC, 0xED, 7},  {11, "GPI1", 0xEC, 0xED, 6}, {12, "GPI2", 0xEC, 0xED, 5},
    {13, "GPI3", 0xEC, 0xED, 4}, {14, "GPI4", 0xEC, 0xED, 3},
};
constexpr int PIN_COUNT = sizeof PIN_MAP / sizeof PIN_MAP[0];

// The place of pin `pin`, or nullptr when there is no such pin.
inline const Pin_Place* Place_Of(int pin)
{
    for (const Pin_Place& p : PIN_MAP) {
        if (p.pin == pin) {
            return &p;
        }
    }
    return nullptr;
}

// --- configuration cycles on a pair `index`/`index` + 1 ------------------------

inline Accesses Enter(std::uint16_t index = 0x2E)
{
    return {W(index, 0x87), W(index, 0x87)};
}

inline Accesses Select_Gpio(std::uint16_t index = 0x2E)
{
    return Enter(index) +
           Accesses{W(index, 0x07), W(static_cast<std::uint16_t>(index + 1), GPIO_DEVICE)};
}

inline Accesses Exit(std::uint16_t index = 0x2E)
{
    return {W(index, 0xAA)};
}

// The GPIO group enable every user of the board starts with (9 accesses).
inline Accesses Enable_Cycle(std::uint8_t read, std::uint8_t written)
{
    return Select_Gpio() +
           Accesses{W(0x2E, 0x30), R(0x2F, read), W(0x2E, 0x30), W(0x2F, written), W(0x2E, 0xAA)};
}

// One bit read of a GPIO register (7 accesses).
inline Accesses Read_Cycle(std::uint8_t reg, std::uint8_t value)
{
    return Select_Gpio() + Accesses{W(0x2E, reg), R(0x2F, value), W(0x2E, 0xAA)};
}

// One bit written into a GPIO register (8 accesses).
inline Accesses Write_Cycle(std::uint8_t reg, std::uint8_t old, std::uint8_t written)
{
    return Select_Gpio() + Accesses{W(0x2E, reg), R(0x2F, old), W(0x2F, written), W(0x2E, 0xAA)};
}

// The chip identification at `index` (7 accesses, no device selected).
inline Accesses Id_Cycle(std::uint16_t index, std::uint8_t high, std::uint8_t low)
{
    const auto data = static_cast<std::uint16_t>(index + 1);
    return Enter(index) + Accesses{W(index, 0x20), R(data, high), W(index, 0x21), R(data, low)} +
           Exit(index);
}

// All four GPIO registers in one session (13 accesses).
inline Accesses Snapshot_Cycle(std::uint8_t ec, std::uint8_t ed, std::uint8_t f0, std::uint8_t f1)
{
    return Select_Gpio() + Accesses{W(0x2E, 0xEC), R(0x2F, ec), W(0x2E, 0xED), R(0x2F, ed),
                                    W(0x2E, 0xF0), R(0x2F, f0), W(0x2E, 0xF1), R(0x2F, f1)} +
           Exit();
}

// Both data registers in one session (9 accesses).
inline Accesses Levels_Cycle(std::uint8_t ed, std::uint8_t f1)
{
    return Select_Gpio() + Accesses{W(0x2E, 0xED), R(0x2F, ed), W(0x2E, 0xF1), R(0x2F, f1)} +
           Exit();
}

// --- trace lines ----------------------------------------------------------------

// An access as vboard's --trace writes it: "out 0x2e 0x87", "in 0x2f 0x20".
inline std::string Trace_Line(const Access& a)
{
    char line[32];
    std::snprintf(line, sizeof line, "%s 0x%02x 0x%02x", a.kind == 'w' ? "out" : "in", a.port,
                  a.value);
    return line;
}

inline std::vector<std::string> Trace_Lines(const Accesses& accesses)
{
    std::vector<std::string> lines;
    for (const Access& a : accesses) {
        lines.push_back(Trace_Line(a));
    }
    return lines;
}

// How GoogleTest shows an access.
inline void PrintTo(const Access& a, std::ostream* os)
{
    *os << Trace_Line(a);
}

// Human-readable form of an access list, for failure messages.
inline std::string Describe(const Accesses& accesses)
{
    std::string out;
    for (const Access& a : accesses) {
        out += Trace_Line(a) + "\n";
    }
    return out;
}

} // namespace cycles
