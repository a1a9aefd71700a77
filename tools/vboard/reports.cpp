#include "reports.h"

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
        std::fprintf(out, "%02x:config-mode=%s\n", address, chip.config_mode != 0 ? "yes" : "no");
    }
}

} // namespace vboard
