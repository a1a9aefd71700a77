#include "reports.h"

#include <cstdint>
#include <string>

#include "status_report.h"
#include "zr4dido.h"

namespace vboard {

void Write_Dump(std::FILE* out, const sio_model::Board& board)
{
    for (int c = 0; c < sio_model::CHIP_COUNT; ++c) {
        const unsigned address = sio_model::CHIP_INDEX_PORTS[c];
        if (!board.present[c]) {
            std::fprintf(out, "%02x:absent\n", address);
            continue;
        }
        const sio_model::Chip_State& chip = board.state->chip[c];
        for (int r = 0; r < sio_model::GLOBAL_REG_COUNT; ++r) {
            if (chip.global[r] != 0) {
                std::fprintf(out, "%02x:g:%02x=%02x\n", address, r, chip.global[r]);
            }
        }
        for (int ldn = 0; ldn < sio_model::LDN_COUNT; ++ldn) {
            for (int r = 0; r < sio_model::DEVICE_REG_COUNT; ++r) {
                if (chip.device[ldn][r] != 0) {
                    std::fprintf(out, "%02x:%x:%02x=%02x\n", address, ldn,
                                 r + sio_model::GLOBAL_REG_COUNT, chip.device[ldn][r]);
                }
            }
        }
        // A data register above is the latch; the wires of its pins beside it.
        for (int p = 0; p < sio_model::GPIO_PAIR_COUNT; ++p) {
            if (chip.wire[p] != 0) {
                std::fprintf(out, "%02x:%x:%02x:wires=%02x\n", address, GPIO_LDN,
                             GPIO_GROUPS[p].data_reg, chip.wire[p]);
            }
        }
        std::fprintf(out, "%02x:config-mode=%s\n", address, chip.config_mode != 0 ? "yes" : "no");
    }
}

void Write_Pin_Report(std::FILE* out, const sio_model::Board& board)
{
    char directions[REPORT_PIN_COUNT];
    char levels[REPORT_PIN_COUNT];
    for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
        const zr4dido_pin_location& where = zr4dido_pin(i)->where;
        std::uint8_t io = sio_model::NO_ANSWER;
        std::uint8_t data = sio_model::NO_ANSWER;
        if (board.present[0]) {
            sio_model::Chip_State& chip = board.state->chip[0];
            io = sio_model::Register(chip, where.ldn, where.io_reg);
            data = sio_model::Read_Register(chip, where.ldn, where.data_reg, board.wires);
        }
        directions[i] = (unsigned{io} >> where.bit & 1U) == ZR4DIDO_INPUT ? 'I' : 'O';
        levels[i] = (unsigned{data} >> where.bit & 1U) == ZR4DIDO_HIGH ? '1' : '0';
    }
    Print_Status_Report(out, directions, levels);
}

void Write_Wire_Report(std::FILE* out, const sio_model::Board& board)
{
    std::string wires;
    std::string latches;
    for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
        const zr4dido_pin_location& where = zr4dido_pin(i)->where;
        const int pair = sio_model::Gpio_Pair_Of_Data(where.ldn, where.data_reg);
        const sio_model::Chip_State& chip = board.state->chip[0];
        const unsigned latch = chip.device[where.ldn][where.data_reg - sio_model::GLOBAL_REG_COUNT];
        if (i == ZR4DIDO_PIN_COUNT / 2) {
            wires += ' ';
            latches += ' ';
        }
        wires += pair >= 0 && (chip.wire[pair] >> where.bit & 1U) != 0 ? '1' : '0';
        latches += (latch >> where.bit & 1U) != 0 ? '1' : '0';
    }
    std::fprintf(out, "     Wire  : %s \n     Latch : %s \n", wires.c_str(), latches.c_str());
}

} // namespace vboard
