#include "stimulus.h"

#include <algorithm>
#include <iterator>

#include "zr4dido.h"

namespace vboard {

namespace {

void Set_Bit(std::uint8_t& reg, unsigned bit, bool on)
{
    const auto mask = static_cast<std::uint8_t>(1U << bit);
    reg = static_cast<std::uint8_t>(on ? reg | mask : reg & ~mask);
}

} // namespace

void Apply_Stimulus(sio_model::Board_State& state, const std::vector<Register_Setting>& settings,
                    const std::vector<Pin_Setting>& pins, std::int64_t now_ns)
{
    for (const Register_Setting& r : settings) {
        sio_model::Chip_State& chip = state.chip[r.chip];
        sio_model::Register(chip, r.ldn, r.reg) = r.value;
        // A data register set from outside reads back as set, whatever the
        // directions: its wires follow.
        const int pair = sio_model::Gpio_Pair_Of_Data(r.ldn, r.reg);
        if (pair >= 0) {
            chip.wire[pair] = r.value;
            std::fill(std::begin(state.wave[r.chip][pair]), std::end(state.wave[r.chip][pair]),
                      sio_model::Wave{});
        }
    }
    // ZR4_DIDO reaches the pins through the controller at 0x2E.
    sio_model::Chip_State& chip = state.chip[0];
    for (const Pin_Setting& p : pins) {
        const zr4dido_pin_location& where = zr4dido_pin(p.index)->where;
        const int wave_pair = sio_model::Gpio_Pair_Of_Data(where.ldn, where.data_reg);
        if (wave_pair >= 0) {
            // A --pin ends the wave; a --wave starts one, the direction and
            // the latch as they were, the wire low after it.
            sio_model::Wave& wave = state.wave[0][wave_pair][where.bit];
            wave = {};
            if (p.wave_millihertz != 0) {
                wave = {p.wave_millihertz, now_ns, p.wave_count, p.wave_duty_percent, {}};
                Set_Bit(chip.wire[wave_pair], where.bit, false);
                continue;
            }
        }
        std::uint8_t& io = sio_model::Register(chip, where.ldn, where.io_reg);
        if (p.direction != Pin_Direction::keep) {
            Set_Bit(io, where.bit, p.direction == Pin_Direction::input); // ZR4DIDO_INPUT is bit 1
        }
        // The latch takes the level; an input's wire is driven to it too,
        // which is what the input reads until the next --pin.
        Set_Bit(sio_model::Register(chip, where.ldn, where.data_reg), where.bit, p.level != 0);
        const int pair = sio_model::Gpio_Pair_Of_Data(where.ldn, where.data_reg);
        if ((static_cast<unsigned>(io) >> where.bit & 1U) != 0 && pair >= 0) {
            Set_Bit(chip.wire[pair], where.bit, p.level != 0);
        }
    }
}

} // namespace vboard
