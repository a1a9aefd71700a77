/*
 * Turns a modelled board's state into text for the user. Write_Dump covers both configuration
 * addresses and prints only what is not zero, plus each chip's configuration-mode flag. The two
 * pin reports look only at the controller at index 0, finding each pin through zr4dido_pin.
 * Write_Pin_Report reads the data byte as a program's read would see it. Write_Wire_Report shows
 * the raw latch beside the wires taken at one clock reading, then uses Frequency_Text for each
 * wave line.
 */
#include "reports.h"

#include <cstdint>
#include <string>
#include <vector>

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
        // A present chip is read through board.state, so the state must be mapped whenever any
        // chip is marked present.
        const sio_model::Chip_State& chip = board.state->chip[c];
        for (int r = 0; r < sio_model::GLOBAL_REG_COUNT; ++r) {
            if (chip.global[r] != 0) {
                std::fprintf(out, "%02x:g:%02x=%02x\n", address, r, chip.global[r]);
            }
        }
        for (int ldn = 0; ldn < sio_model::LDN_COUNT; ++ldn) {
            for (int r = 0; r < sio_model::DEVICE_REG_COUNT; ++r) {
                if (chip.device[ldn][r] != 0) {
                    // Device registers print under their full register number: device[7][0xBD]
                    // prints as "2e:7:ed=..", because r counts from the first device register at
                    // 0x30.
                    std::fprintf(out, "%02x:%x:%02x=%02x\n", address, ldn,
                                 r + sio_model::GLOBAL_REG_COUNT, chip.device[ldn][r]);
                }
            }
        }
        // A data register above is the latch; the wires of its pins beside it.
        for (int p = 0; p < sio_model::GPIO_PAIR_COUNT; ++p) {
            // chip.wire holds only the level driven from outside; a pin carrying a wave is not
            // evaluated here, so its level at this instant does not appear in the dump.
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
        // With no controller at 0x2E both bytes stay NO_ANSWER, so every pin's direction and level
        // bit reads 1.
        std::uint8_t io = sio_model::NO_ANSWER;
        std::uint8_t data = sio_model::NO_ANSWER;
        if (board.present[0]) {
            sio_model::Chip_State& chip = board.state->chip[0];
            // The direction comes straight from the register, while the level goes through
            // Read_Register, so with board.wires on an input pin reports its wire rather than its
            // latch.
            io = sio_model::Register(chip, where.ldn, where.io_reg);
            data = sio_model::Read_Register(board, 0, where.ldn, where.data_reg);
        }
        directions[i] = (unsigned{io} >> where.bit & 1U) == ZR4DIDO_INPUT ? 'I' : 'O';
        levels[i] = (unsigned{data} >> where.bit & 1U) == ZR4DIDO_HIGH ? '1' : '0';
    }
    Print_Status_Report(out, directions, levels);
}

// 2500 gives "2", then ".500", then trailing zeros are trimmed to "2.5". Trimming runs only when
// the fraction is non-zero, so 1000000 keeps "1000" intact. A non-zero fraction always leaves a
// digit after the dot, so the dot is never left bare.
std::string Frequency_Text(std::uint64_t millihertz)
{
    constexpr std::uint64_t PER_HZ = 1000;
    std::string text = std::to_string(millihertz / PER_HZ);
    if (millihertz % PER_HZ != 0) {
        // Holds '.', three digits and the terminator, within 8 bytes.
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03u",
                      static_cast<unsigned>(millihertz % PER_HZ));
        text += fraction;
        text.erase(text.find_last_not_of('0') + 1);
    }
    return text;
}

namespace {

// "     Wave 11 : 2.5 Hz, 50 % high, 100 periods, 12 begun", or "until
// changed" in place of the periods, or "ended" once they are done.
void Write_Wave_Line(std::FILE* out, int number, const sio_model::Wave& wave, std::int64_t now)
{
    std::string periods = "until changed";
    if (wave.count != 0) {
        const std::uint64_t begun = sio_model::Wave_Periods_At(wave, now);
        // Wave_Periods_At counts the running period, so it exceeds count only after all periods
        // are done. For example, with count 100 at 2.5 Hz, 40 s after the start it returns 101,
        // which prints "ended"; just before that it returns 100.
        periods = std::to_string(wave.count) + (wave.count == 1 ? " period, " : " periods, ") +
                  (begun > wave.count ? std::string("ended") : std::to_string(begun) + " begun");
    }
    std::fprintf(out, "     Wave %02d : %s Hz, %u %% high, %s\n", number,
                 Frequency_Text(wave.millihertz).c_str(), unsigned{wave.duty_percent},
                 periods.c_str());
}

} // namespace

void Write_Wire_Report(std::FILE* out, const sio_model::Board& board)
{
    // A single clock reading is used for every pin's wire and every wave line, so the rows agree
    // with each other.
    const std::int64_t now = board.clock();
    std::string wires;
    std::string latches;
    std::vector<int> waves;
    for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
        const zr4dido_pin_location& where = zr4dido_pin(i)->where;
        const int pair = sio_model::Gpio_Pair_Of_Data(where.ldn, where.data_reg);
        const sio_model::Chip_State& chip = board.state->chip[0];
        // The latch is read raw, not through Read_Register, so an input shows what was written to
        // it, not its wire.
        const unsigned latch = chip.device[where.ldn][where.data_reg - sio_model::GLOBAL_REG_COUNT];
        // A space splits each row into the two halves of the pins.
        if (i == ZR4DIDO_PIN_COUNT / 2) {
            wires += ' ';
            latches += ' ';
        }
        // A pin outside any GPIO pair shows wire 0.
        const unsigned wire = pair >= 0 ? sio_model::Wires_At(*board.state, 0, pair, now) : 0U;
        wires += (wire >> where.bit & 1U) != 0 ? '1' : '0';
        latches += (latch >> where.bit & 1U) != 0 ? '1' : '0';
        if (pair >= 0 && board.state->wave[0][pair][where.bit].millihertz != 0) {
            // Wave lines are collected here so they print after both rows, in pin order.
            waves.push_back(i);
        }
    }
    std::fprintf(out, "     Wire  : %s \n     Latch : %s \n", wires.c_str(), latches.c_str());
    for (int i : waves) {
        const zr4dido_pin_location& where = zr4dido_pin(i)->where;
        const int pair = sio_model::Gpio_Pair_Of_Data(where.ldn, where.data_reg);
        Write_Wave_Line(out, zr4dido_pin(i)->number, board.state->wave[0][pair][where.bit], now);
    }
}

} // namespace vboard
