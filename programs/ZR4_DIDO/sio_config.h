// The utility's library handle: the port permission and the GPIO group
// enable when a command starts, the lock held for the whole command, and the
// chip identification of `-test`.
#pragma once

#include <cstdint>

#include "zr4dido.h"

// Opens the handle (permission for 0x2E/0x2F, the lock that keeps other
// users of the ports out until the release, GPIO groups 3 and 4 enabled).
// Returns 0, or STATUS_NO_PERMISSION after printing the permission error.
int Init_GPIO_Controller();

// Closes the handle: drops the permission and the lock. Nothing when none
// is open.
int Release_GPIO_Controller();

// The open handle, or nullptr.
zr4dido* GPIO_Controller();
