// Where vboard keeps the modelled controller's registers: in memory, or in a
// state file that later runs and concurrent vboard processes share.
#pragma once

#include <string>

#include "sio_model.h"

namespace vboard {

struct Board_Store {
    int fd = -1; // the state file, or -1 for a board in memory
    sio_model::Board_State* state = nullptr;
};

// Maps the registers: from `path` or, with a null path, in memory. A board
// made now (in memory, or a file missing or empty) starts as the firmware
// leaves it, or with every register 0 when `all_zero`. False with `error`
// set when the file cannot be used.
bool Open_Board_Store(Board_Store& store, const char* path, bool all_zero, std::string& error);

// Holds the state file's lock for as long as it lives, so that one port
// access (or one batch of changes) is atomic against other vboard processes.
class Store_Lock {
public:
    explicit Store_Lock(const Board_Store& store);
    ~Store_Lock();
    Store_Lock(const Store_Lock&) = delete;
    Store_Lock& operator=(const Store_Lock&) = delete;

private:
    int fd_;
};

} // namespace vboard
