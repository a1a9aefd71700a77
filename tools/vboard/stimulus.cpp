#include "stimulus.h"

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
                    const std::vector<Pin_Setting>& pins)
{
    for (const Register_Setting& r : settings) {
        sio_model::Register(state.chip[r.chip], r.ldn, r.reg) = r.value;
    }
    // ZR4_DIDO reaches the pins through the controller at 0x2E.
    sio_model::Chip_State& chip = state.chip[0];
    for (const Pin_Setting& p : pins) {
        const zr4dido_pin_location& where = zr4dido_pin(p.index)->where;
        if (p.direction != Pin_Direction::keep) {
            Set_Bit(sio_model::Register(chip, where.ldn, where.io_reg), where.bit,
                    p.direction == Pin_Direction::input); // ZR4DIDO_INPUT is bit 1
        }
        Set_Bit(sio_model::Register(chip, where.ldn, where.data_reg), where.bit, p.level != 0);
    }
}

} // namespace vboard
