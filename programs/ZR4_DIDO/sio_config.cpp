#include "sio_config.h"

#include "dido_status.h"
#include "handle.h"

namespace {

// The command's library handle, in static storage: the utility allocates
// nothing of its own.
zr4dido controller = CLOSED_HANDLE;

} // namespace

std::uint8_t Read_Config_Bit(std::uint8_t ldn, std::uint8_t reg, std::uint8_t bit)
{
    return Sio_Read_Bit(SIO_INDEX_PORT, ldn, reg, bit);
}

void Write_Config_Bit(std::uint8_t ldn, std::uint8_t reg, std::uint8_t bit, std::uint8_t value)
{
    Sio_Write_Bit(SIO_INDEX_PORT, ldn, reg, bit, value);
}

int Init_GPIO_Controller()
{
    // The lock is taken once the permission is held and before the enable
    // cycle, and held until the release, so that no other user of the ports
    // interleaves its cycles with the command's.
    const zr4dido_options options{nullptr, ZR4DIDO_HOLD_LOCK};
    if (Open_Handle(controller, &options) != 0) {
        return Permission_Refused("Init_GPIO_Controller");
    }
    return STATUS_DONE;
}

int Release_GPIO_Controller()
{
    Close_Handle(controller);
    return 0;
}

std::uint16_t Read_Chip_ID(std::uint16_t index_port)
{
    return Sio_Read_Chip_Id(index_port);
}

int Read_Alt_Chip_ID(std::uint16_t* id)
{
    return zr4dido_chip_id(&controller, SIO_ALT_INDEX_PORT, id);
}
