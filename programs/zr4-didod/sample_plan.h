// What each of the daemon's polls reads: the levels alone (9 port accesses),
// and the directions with them (a snapshot, 13) often enough that a
// direction changed by another program is seen within DIRECTIONS_SEEN_MS.
// Polls come every period, so a snapshot is due once a period less than
// that has passed since the last one: the first poll at or after that point
// comes before DIRECTIONS_SEEN_MS is over (unless the poll itself is late).
// With a period of DIRECTIONS_SEEN_MS or more every poll is a snapshot.
#pragma once

#include "pin_access.h"

namespace zr4::didod {

constexpr Millis DIRECTIONS_SEEN_MS = 100;

class Sample_Plan {
public:
    // Whether a poll at `now`, with polls every `period_ms`, reads the
    // directions too.
    bool Snapshot_Due(Millis now, int period_ms) const;
    // A snapshot was read at `now` (a poll's, or one after a write).
    void Snapshot_Read(Millis now);

private:
    bool read_ = false; // no snapshot yet: the first poll reads one
    Millis last_ = 0;
};

} // namespace zr4::didod
