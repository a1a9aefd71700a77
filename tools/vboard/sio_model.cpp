/*
 * Carries out the controller model declared in sio_model.h. The index port takes a two-key entry
 * sequence, the data port then reads and writes the selected register, and GPIO data reads mix
 * latches with outside wires. The functions keep no state of their own and work only on the
 * Board_State reached through Board::state. Read_Port and Write_Port map a port to a chip with
 * Chip_Of_Port, check present and config_mode, then go through Register or Read_Register. Wave
 * levels are computed from start_ns, millihertz and count at each read with 128-bit arithmetic and
 * are never stored.
 */
#include "sio_model.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <ctime>

namespace sio_model {

namespace {

constexpr std::int64_t NS_PER_S = 1000000000;

// Time and frequency multiplied: nanoseconds times thousandths of a hertz
// overflow 64 bits after a few minutes at the highest frequency.
__extension__ using Wide = unsigned __int128;

// One period in those units: 10^9 ns times 10^3.
constexpr Wide PERIOD_UNITS = static_cast<Wide>(NS_PER_S) * 1000;

// True when any pin of the pair has a non-zero frequency; Read_Register uses this to call the
// clock only when a wave needs it.
bool Has_Wave(const Board_State& state, int c, int pair)
{
    const auto& waves = state.wave[c][pair];
    return std::any_of(std::begin(waves), std::end(waves),
                       [](const Wave& wave) { return wave.millihertz != 0; });
}

} // namespace

void Reset_State(Board_State& state)
{
    // Clearing the whole struct also zeroes reserved fields and padding; the magic and size
    // written next are what Valid_State checks for.
    std::memset(&state, 0, sizeof state);
    std::memcpy(state.magic, STATE_MAGIC, sizeof STATE_MAGIC);
    state.size = sizeof state;
}

void Firmware_State(Board_State& state)
{
    // Resetting first leaves every register, latch and wire at zero apart from the one direction
    // register set below.
    Reset_State(state);
    // Pin 04 (bit 7) an output, 11-14 (bits 6-3) inputs; pins 01-03 of the
    // other group outputs; every latch and wire low.
    Register(state.chip[0], GPIO_LDN, GPIO_GROUPS[0].io_reg) = 0x78;
}

bool Valid_State(const Board_State& state)
{
    // Both the magic and the size must match, so a state of another layout is rejected even if its
    // magic matches.
    return std::memcmp(state.magic, STATE_MAGIC, sizeof STATE_MAGIC) == 0 &&
           state.size == sizeof state;
}

int Chip_Of_Port(std::uint16_t port)
{
    for (int i = 0; i < CHIP_COUNT; ++i) {
        // Each chip answers at its index port and the port above it; for example, 0x4F maps to
        // chip 1.
        if (port == CHIP_INDEX_PORTS[i] || port == CHIP_INDEX_PORTS[i] + 1) {
            return i;
        }
    }
    return -1;
}

// The reference it returns lets callers write the register.
// cppcheck-suppress constParameter
std::uint8_t& Register(Chip_State& chip, std::uint8_t ldn, std::uint8_t reg)
{
    // Registers below 0x30 ignore ldn and are shared by all devices; reg 0xED of ldn 7 is
    // device[7][0xBD].
    if (reg < GLOBAL_REG_COUNT) {
        return chip.global[reg];
    }
    return chip.device[ldn][reg - GLOBAL_REG_COUNT];
}

int Gpio_Pair_Of_Data(std::uint8_t ldn, std::uint8_t reg)
{
    // Any device other than GPIO_LDN ends the loop at once and returns -1.
    for (int p = 0; p < GPIO_PAIR_COUNT && ldn == GPIO_LDN; ++p) {
        if (GPIO_GROUPS[p].data_reg == reg) {
            return p;
        }
    }
    return -1;
}

std::int64_t Monotonic_Ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * NS_PER_S + t.tv_nsec;
}

std::uint64_t Wave_Periods_At(const Wave& wave, std::int64_t now_ns)
{
    // A period counts as begun from its first nanosecond. At 2500 mHz, 1 s after the start scaled
    // is 2.5e12, which divides to 2, so the function returns 3.
    if (now_ns <= wave.start_ns) {
        return 0;
    }
    // Periods times 10^12: nanoseconds times thousandths of a hertz.
    const Wide scaled = static_cast<Wide>(now_ns - wave.start_ns) * wave.millihertz;
    return static_cast<std::uint64_t>(scaled / PERIOD_UNITS) + 1;
}

bool Wire_Level_At(const Wave& wave, std::int64_t now_ns)
{
    if (now_ns < wave.start_ns) {
        return false;
    }
    const Wide scaled = static_cast<Wide>(now_ns - wave.start_ns) * wave.millihertz;
    // scaled / PERIOD_UNITS is the number of completed periods; once it reaches count the wire
    // stays low.
    if (wave.count != 0 && scaled / PERIOD_UNITS >= wave.count) {
        return false;
    }
    // Each percent is 1e10 units. At 2.5 Hz and 50 %, 0.1 s in gives a phase of 2.5e11, under
    // 5e11, so the wire is high; 0.3 s in gives 7.5e11, so it is low.
    return scaled % PERIOD_UNITS < static_cast<Wide>(wave.duty_percent) * (PERIOD_UNITS / 100);
}

std::uint8_t Wires_At(const Board_State& state, int c, int pair, std::int64_t now_ns)
{
    // The pins start from their driven levels, and each pin with a wave is then overwritten by
    // that wave's level.
    unsigned wires = state.chip[c].wire[pair];
    for (int bit = 0; bit < PINS_PER_PAIR; ++bit) {
        const Wave& wave = state.wave[c][pair][bit];
        if (wave.millihertz != 0) {
            const unsigned mask = 1U << static_cast<unsigned>(bit);
            wires = Wire_Level_At(wave, now_ns) ? wires | mask : wires & ~mask;
        }
    }
    return static_cast<std::uint8_t>(wires);
}

std::uint8_t Read_Register(const Board& board, int c, std::uint8_t ldn, std::uint8_t reg)
{
    const Chip_State& chip = board.state->chip[c];
    const auto stored = [&chip, ldn](std::uint8_t r) -> std::uint8_t {
        return r < GLOBAL_REG_COUNT ? chip.global[r] : chip.device[ldn][r - GLOBAL_REG_COUNT];
    };
    const std::uint8_t value = stored(reg);
    const int p = board.wires ? Gpio_Pair_Of_Data(ldn, reg) : -1;
    if (p < 0) {
        return value;
    }
    // An I/O select bit of 1 marks an input. With io 0x78, latch 0x80 and wires 0x48, the read
    // gives 0x80 | 0x48 = 0xC8.
    const unsigned inputs = stored(GPIO_GROUPS[p].io_reg);
    const unsigned wires =
        Has_Wave(*board.state, c, p) ? Wires_At(*board.state, c, p, board.clock()) : chip.wire[p];
    return static_cast<std::uint8_t>((value & ~inputs) | (wires & inputs));
}

namespace {

std::uint8_t& Selected_Register(Chip_State& chip)
{
    // The logical device comes from global register 0x07 at each access, so writing 0x07 redirects
    // every later data-port access.
    return Register(chip, chip.global[SIO_LDN_REG], chip.index);
}

bool Is_Index_Port(int chip, std::uint16_t port)
{
    return port == CHIP_INDEX_PORTS[chip];
}

} // namespace

std::uint8_t Read_Port(Board& board, std::uint16_t port)
{
    const int c = Chip_Of_Port(port);
    if (c < 0 || !board.present[c]) {
        return NO_ANSWER;
    }
    Chip_State& chip = board.state->chip[c];
    // Any read, on either port, resets the key count, so entry needs two key writes with no read
    // between them.
    chip.enter_keys = 0;
    if (chip.config_mode == 0) {
        return NO_ANSWER;
    }
    return Is_Index_Port(c, port) ? chip.index
                                  : Read_Register(board, c, chip.global[SIO_LDN_REG], chip.index);
}

void Write_Port(Board& board, std::uint16_t port, std::uint8_t value)
{
    const int c = Chip_Of_Port(port);
    if (c < 0 || !board.present[c]) {
        return;
    }
    Chip_State& chip = board.state->chip[c];
    // A data-port write also breaks the key sequence. The observer hears the write before it is
    // stored, including writes to register 0x07.
    if (!Is_Index_Port(c, port)) {
        chip.enter_keys = 0;
        if (chip.config_mode != 0) {
            if (board.on_write != nullptr) {
                board.on_write(c, chip.global[SIO_LDN_REG], chip.index, value);
            }
            Selected_Register(chip) = value;
        }
        return;
    }
    if (chip.config_mode == 0) {
        // Outside configuration mode only the key counts: 0x87, 0x87 enters, while 0x87, 0x55,
        // 0x87 leaves the count at 1.
        chip.enter_keys =
            value == SIO_ENTER_KEY ? static_cast<std::uint8_t>(chip.enter_keys + 1) : 0;
        if (chip.enter_keys == 2) {
            chip.enter_keys = 0;
            chip.config_mode = 1;
        }
        return;
    }
    // In configuration mode the exit key leaves the index unchanged, so 0xAA can never be selected
    // as a register.
    if (value == SIO_EXIT_KEY) {
        chip.config_mode = 0;
    } else {
        chip.index = value;
    }
}

} // namespace sio_model
