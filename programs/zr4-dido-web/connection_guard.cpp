/*
 * Tracks open web connections in a list kept in opening order and shuts those that wait too long
 * for a request. A slot's waiting_since holds a time while the connection waits, and -1 once its
 * request has arrived. Next_Deadline and Drop_Late both read it. Drop shuts the socket but leaves
 * closing it and calling Closed to the owner. Slot pointers stay valid because a std::list never
 * moves its elements.
 */
#include "connection_guard.h"

#include <sys/socket.h>

#include <algorithm>
#include <numeric>

namespace zr4::web {

namespace {

bool Waiting(const Connection_Guard::Slot& slot)
{
    return slot.waiting_since >= 0 && !slot.dropped;
}

} // namespace

Connection_Guard::Slot* Connection_Guard::Opened(int fd, Millis now)
{
    // The check comes before the push: with limit 8, opening the eighth connection (7 already
    // open) makes room.
    if (slots_.size() + 1 >= limit_) {
        // The slots are in the order of their opening, but one that has
        // served requests waits since its last response.
        const auto oldest =
            std::min_element(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) {
                // Waiting slots order before non-waiting ones, and among them the earlier
                // waiting_since comes first. Dropped slots do not count as waiting, so one already
                // shut is not picked again.
                return Waiting(a) && (!Waiting(b) || a.waiting_since < b.waiting_since);
            });
        // If no slot is waiting, nothing is dropped and the new connection is added anyway.
        if (oldest != slots_.end() && Waiting(*oldest)) {
            Drop(*oldest);
        }
    }
    slots_.push_back({fd, now, false});
    return &slots_.back();
}

void Connection_Guard::Request_Received(Slot* slot)
{
    if (slot != nullptr) {
        slot->waiting_since = -1;
    }
}

void Connection_Guard::Request_Done(Slot* slot, Millis now)
{
    if (slot != nullptr) {
        slot->waiting_since = now;
    }
}

void Connection_Guard::Closed(const Slot* slot)
{
    slots_.remove_if([slot](const Slot& s) { return &s == slot; });
}

Millis Connection_Guard::Next_Deadline() const
{
    return std::accumulate(slots_.begin(), slots_.end(), Millis{-1},
                           [this](Millis deadline, const Slot& slot) {
                               if (!Waiting(slot)) {
                                   return deadline;
                               }
                               const Millis due = slot.waiting_since + timeout_ms_;
                               // -1 means none yet, and the first waiting slot replaces it. Slots
                               // waiting since 1000 and 4000 with a 30000 timeout give 31000.
                               return deadline < 0 ? due : std::min(deadline, due);
                           });
}

std::size_t Connection_Guard::Drop_Late(Millis now)
{
    std::size_t count = 0;
    for (Slot& slot : slots_) {
        if (Waiting(slot) && now >= slot.waiting_since + timeout_ms_) {
            Drop(slot);
            ++count;
        }
    }
    return count;
}

void Connection_Guard::Drop(Slot& slot)
{
    slot.dropped = true;
    // The descriptor stays open, and the slot stays in the list until Closed.
    shutdown(slot.fd, SHUT_RDWR);
}

} // namespace zr4::web
