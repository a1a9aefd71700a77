// A model of the board's Super I/O controller as seen through its
// configuration ports, for running the utility where there is no board.
//
// Two configuration addresses, 0x2E/0x2F and 0x4E/0x4F, each with a
// controller or with nothing (reads give 0xFF, writes are lost). Two
// consecutive 0x87 written to the index port enter configuration mode and
// 0xAA leaves it; in configuration mode the index port selects a register
// and the data port reads or writes it. Registers below 0x30 are global
// (0x07 selects the logical device, 0x20/0x21 identify the chip); 0x30 and
// above belong to the selected logical device. Outside configuration mode
// the data port reads 0xFF and ignores writes.
//
// The GPIO device's pins are wires: each data register of a GPIO group
// holds the output latch, which writes set, and the level driven from
// outside on each pin's wire is kept beside it. With a Board's `wires` on,
// reading a data register gives the wire for every bit its I/O select
// register makes an input and the latch for every output, as the chip
// does; writing to an input's bit only sets its latch.
//
// A pin's wire can also be a square wave (Wave): high for the first
// `duty_percent` of each period from `start_ns` on, for `count` periods
// and then low. The level is worked out at each read from the time the
// Board's clock gives (CLOCK_MONOTONIC), so every process mapping the state
// reads the same level at the same instant.
//
// A fresh state (Reset_State) has every register at 0 and every wire low;
// Firmware_State gives what the board's firmware leaves: pins 01-04
// outputs driving low, 11-14 inputs with low wires.
//
// Board_State is plain data with no pointers, so it can live in a file
// mapped by several processes; whoever shares it serialises the calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sio_registers.h"

namespace sio_model {

constexpr int CHIP_COUNT = 2;
constexpr std::uint16_t CHIP_INDEX_PORTS[CHIP_COUNT] = {SIO_INDEX_PORT, SIO_ALT_INDEX_PORT};
constexpr int GLOBAL_REG_COUNT = 0x30;
constexpr int LDN_COUNT = 0x100;
constexpr int DEVICE_REG_COUNT = 0x100 - GLOBAL_REG_COUNT;
constexpr std::uint8_t NO_ANSWER = 0xFF;

// The GPIO groups whose pins are wires (GPIO_GROUPS of GPIO_LDN): the data
// register holds the latch, or the wire of an input.
constexpr int GPIO_PAIR_COUNT = GPIO_GROUP_COUNT;

struct Chip_State {
    std::uint8_t global[GLOBAL_REG_COUNT];
    std::uint8_t device[LDN_COUNT][DEVICE_REG_COUNT];
    std::uint8_t enter_keys;  // entry keys seen in a row (outside configuration mode)
    std::uint8_t config_mode; // 1 while in configuration mode
    std::uint8_t index;       // register selected through the index port
    std::uint8_t reserved;
    std::uint8_t wire[GPIO_PAIR_COUNT]; // outside levels, one bit per pin of GPIO_GROUPS
    std::uint8_t reserved2[2];
};

constexpr int PINS_PER_PAIR = 8;

// Frequencies in thousandths of a hertz: 0.1 Hz up to 10 kHz.
constexpr std::uint64_t WAVE_MIN_MILLIHERTZ = 100;
constexpr std::uint64_t WAVE_MAX_MILLIHERTZ = 10000000;

struct Wave {
    std::uint64_t millihertz; // 0: the wire is no wave
    std::int64_t start_ns;    // CLOCK_MONOTONIC at the start of the first period
    std::uint32_t count;      // periods, then low; 0: until changed
    std::uint8_t duty_percent;
    std::uint8_t reserved[3];
};

// The wire's level at `now_ns` (the clock of `start_ns`): high in the first
// `duty_percent` of each period, low before the start and after `count`
// periods.
bool Wire_Level_At(const Wave& wave, std::int64_t now_ns);

// The periods begun by `now_ns` (0 before the start).
std::uint64_t Wave_Periods_At(const Wave& wave, std::int64_t now_ns);

// Version 2 ended with `chip`; version 3 adds the waves and the boot they
// started in.
constexpr char STATE_MAGIC_V2[8] = {'Z', 'R', '4', 'V', 'B', 'R', 'D', '2'};
constexpr char STATE_MAGIC[8] = {'Z', 'R', '4', 'V', 'B', 'R', 'D', '3'};
constexpr int BOOT_ID_SIZE = 40;

struct Board_State {
    char magic[sizeof STATE_MAGIC];
    std::uint32_t size; // sizeof(Board_State), to reject a foreign file
    std::uint32_t reserved;
    Chip_State chip[CHIP_COUNT];
    // Version 3:
    Wave wave[CHIP_COUNT][GPIO_PAIR_COUNT][PINS_PER_PAIR];
    char boot_id[BOOT_ID_SIZE]; // the boot the waves' start_ns belong to
};

// The size of a version 2 state: the part of Board_State before the waves.
constexpr std::size_t STATE_V2_SIZE = offsetof(Board_State, wave);

// A monotonic clock in nanoseconds.
using Clock = std::int64_t (*)();

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t Monotonic_Ns();

// Told of every register write that reaches a controller, the logical
// device select included; for tests that check what a program wrote.
using Write_Observer = void (*)(int chip, std::uint8_t ldn, std::uint8_t reg, std::uint8_t value);

struct Board {
    Board_State* state;
    bool present[CHIP_COUNT];
    Write_Observer on_write = nullptr;
    // Reads of a GPIO data register give the wires of its inputs; off, they
    // give the register as written (the in-process tests' double).
    bool wires = false;
    Clock clock = Monotonic_Ns; // the time the waves are read at
};

// Clears every register, wire and configuration state and stamps the header.
void Reset_State(Board_State& state);

// Reset_State, then the pins as the board's firmware leaves them.
void Firmware_State(Board_State& state);

// The GPIO pair whose data register is `reg` of device `ldn`, or -1.
int Gpio_Pair_Of_Data(std::uint8_t ldn, std::uint8_t reg);

// The wires of GPIO pair `pair` of chip `c` at `now_ns`: a wave's level on
// the pins that carry one, the level driven on the others.
std::uint8_t Wires_At(const Board_State& state, int c, int pair, std::int64_t now_ns);

// What a read of register `reg` of device `ldn` of chip `c` gives: the
// register, or for a GPIO data register with the board's `wires` on, the
// wires of its inputs (at the board's clock) and the latches of its outputs.
std::uint8_t Read_Register(const Board& board, int c, std::uint8_t ldn, std::uint8_t reg);

// True when `state` carries the header Reset_State writes.
bool Valid_State(const Board_State& state);

// The chip whose configuration pair holds `port`, or -1.
int Chip_Of_Port(std::uint16_t port);

// One byte in or out at `port`, as the controller answers it.
std::uint8_t Read_Port(Board& board, std::uint16_t port);
void Write_Port(Board& board, std::uint16_t port, std::uint8_t value);

// Register `reg` of a chip: global below 0x30, else of logical device `ldn`.
std::uint8_t& Register(Chip_State& chip, std::uint8_t ldn, std::uint8_t reg);

} // namespace sio_model
