// Connections of zr4-dido-web that have not sent a whole request. Each gets
// request_timeout_s from its opening, or from the end of its previous
// response, to send the next request (headers and body) whatever its pace,
// and when every connection slot is taken the one that has waited longest
// for its request makes room: clients that send a request slowly, or open
// a connection and send nothing, cannot keep the others out. A connection
// whose request has arrived (being answered, waiting for the daemon,
// following /api/events) is never touched here.
#pragma once

#include <cstddef>
#include <list>

#include "clock.h"

namespace zr4::web {

using common::Millis;

class Connection_Guard {
public:
    struct Slot {
        int fd = -1;
        Millis waiting_since = 0; // -1: its request has arrived
        bool dropped = false;
    };

    // `limit`: connections at once (max_connections).
    Connection_Guard(Millis timeout_ms, std::size_t limit) : timeout_ms_(timeout_ms), limit_(limit)
    {
    }

    // A new request_timeout_s (a reload), for the time left from now on.
    void Set_Timeout(Millis timeout_ms) { timeout_ms_ = timeout_ms; }

    // A new connection; when it takes the last slot, the connection that
    // has waited longest for its request is shut. The slot lives until
    // Closed.
    Slot* Opened(int fd, Millis now);
    // Its request has arrived in full.
    static void Request_Received(Slot* slot);
    // Its response has been sent: the next request may come.
    static void Request_Done(Slot* slot, Millis now);
    void Closed(const Slot* slot);

    // When the next connection runs out of time; -1 for none.
    Millis Next_Deadline() const;
    // Shuts every connection whose time is up (its owner closes it on
    // seeing the socket shut); how many.
    std::size_t Drop_Late(Millis now);

private:
    static void Drop(Slot& slot);

    Millis timeout_ms_;
    std::size_t limit_;
    std::list<Slot> slots_;
};

} // namespace zr4::web
