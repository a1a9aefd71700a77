#include "sio_config.h"

#include "dido_status.h"

namespace {

zr4dido* controller = nullptr;

} // namespace

int Init_GPIO_Controller()
{
    // The lock is taken once the permission is held and before the enable
    // cycle, and held until the release, so that no other user of the ports
    // interleaves its cycles with the command's.
    const zr4dido_options options{nullptr, ZR4DIDO_HOLD_LOCK};
    controller = zr4dido_open_with(&options);
    if (controller == nullptr) {
        return Permission_Refused("Init_GPIO_Controller");
    }
    const int lock = zr4dido_lock_state(controller);
    if (lock != 0) {
        Lock_Not_In_Use(ZR4DIDO_LOCK_PATH, lock);
    }
    return STATUS_DONE;
}

int Release_GPIO_Controller()
{
    zr4dido_close(controller);
    controller = nullptr;
    return 0;
}

zr4dido* GPIO_Controller()
{
    return controller;
}
