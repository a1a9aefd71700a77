/*
 * Keeps one revert slot per pin in a fixed array. Start fills or overwrites a slot, Cancel clears
 * slots by mask, Next_Due gives the earliest pending time, and Take_Due empties the slots whose
 * time has come.
 */
#include "pulse_table.h"

#include <algorithm>

#include "pins.h"

namespace zr4::didod {

void Pulse_Table::Start(int index, int level, Millis due)
{
    // An index outside 0-7 throws std::out_of_range from at().
    entries_.at(static_cast<std::size_t>(index)) = {.pending = true, .level = level, .due = due};
}

void Pulse_Table::Cancel(unsigned mask)
{
    common::For_Each_Pin(
        mask, [this](int i) { entries_.at(static_cast<std::size_t>(i)).pending = false; });
}

Millis Pulse_Table::Next_Due() const
{
    Millis next = -1;
    for (const Entry& entry : entries_) {
        if (entry.pending && (next < 0 || entry.due < next)) {
            next = entry.due; // cppcheck-suppress useStlAlgorithm ; the earliest, not a search
        }
    }
    return next;
}

std::vector<Pulse_Table::Revert> Pulse_Table::Take_Due(Millis now)
{
    std::vector<Revert> due;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry& entry = entries_[i];
        // due <= now, so a revert due exactly now is taken; scanning by index gives pin order.
        if (entry.pending && entry.due <= now) {
            entry.pending = false;
            due.push_back({static_cast<int>(i), entry.level});
        }
    }
    return due;
}

int Pulse_Table::Pending() const
{
    return static_cast<int>(std::count_if(entries_.begin(), entries_.end(),
                                          [](const Entry& entry) { return entry.pending; }));
}

} // namespace zr4::didod
