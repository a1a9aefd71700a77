// The reverts of pulses the daemon keeps for its clients: at most one per
// pin, due at a time of the monotonic clock. The daemon owns the table, so
// a pulse ends on time whether or not the client that asked is still there.
#pragma once

#include <array>
#include <vector>

#include "pin_access.h"

namespace zr4::didod {

class Pulse_Table {
public:
    struct Revert {
        int index = 0; // the pin's index, 0-7
        int level = 0; // the level it goes back to
    };

    // Pin `index` goes to `level` at `due`, replacing a revert pending there.
    void Start(int index, int level, Millis due);
    // Forgets the pending reverts of the pins in `mask` (bit i, index i).
    void Cancel(unsigned mask);

    // The earliest revert's time, or -1 when none is pending.
    Millis Next_Due() const;
    // Removes and returns the reverts due at `now`, in pin order.
    std::vector<Revert> Take_Due(Millis now);
    int Pending() const;

private:
    struct Entry {
        bool pending = false;
        int level = 0;
        Millis due = 0;
    };
    std::array<Entry, ZR4DIDO_PIN_COUNT> entries_{};
};

} // namespace zr4::didod
