// The board as zr4-didod holds it: the library handle, and every call on it.
// Writes take the board lock's turn first come, first served (tickets, in
// the order they first asked); while another program holds the lock a
// helper thread waits for the turn (Turn_Waiter) and the loop sleeps until
// it has come; after every write the pins are read again. The poller's
// polls share the same place in line; they read the levels alone, and the
// directions with them as often as Sample_Plan says.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "pin_tracker.h"
#include "poller.h"
#include "request_handlers.h"
#include "sample_plan.h"
#include "turn_waiter.h"

struct zr4dido;

namespace zr4::didod {

class Board {
public:
    Board() = default;
    // Closes the handle, unless a helper still waits in it (the process is
    // ending; the kernel lets the lock and the place in line go with it).
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Opens the handle; false, logged, when it cannot be had.
    bool Open();
    // The handle for the start-up's boot defaults, before the loop runs.
    zr4dido* Handle() { return board_; }
    // The loop's source for the helper's wake-up.
    Turn_Waiter& Waiter() { return waiter_; }

    // The pins as last polled, their edges and counters.
    Pin_Tracker& Tracker() { return tracker_; }
    const Pin_Tracker& Tracker() const { return tracker_; }
    bool Edges_Pending() const { return !pending_.empty(); }
    std::vector<Edge> Take_Edges();
    void Count(Service_Counters& counters) const;

    // The turn, as Pin_Access describes it.
    bool Write_Turn(std::uint64_t& ticket);
    void End_Write_Turn();
    void Drop_Write(std::uint64_t ticket);
    Millis Turn_Due() const { return waiter_.Busy() ? -1 : 0; }
    // A turn held for writes until End_Write_Turn().
    bool Turn_Kept() const { return turn_kept_; }
    void Keep_Turn(bool kept) { turn_kept_ = kept; }

    // At a stop, with the loop ended: the turn, waited for until `give_up`
    // (monotonic): 0 once held (or another failure, which the write then
    // reports), -EAGAIN when it did not come; then End_Turn().
    int Turn_By(Millis give_up);
    void End_Turn();

    // Writes, each in one turn with the poll that follows it (ending the
    // turn unless it is kept): 0 or the library's negative code.
    // Pins by index (0-7); the library is given their numbers.
    int Set_Outputs(const int* indexes, const int* levels, unsigned count);
    int Set_Direction(int index, int direction, int level);
    // When the last write returned (monotonic), -1 before the first.
    Millis Last_Write_End() const { return last_write_end_; }

    // Reads the pins now, directions and levels (waiting for the lock
    // unless the turn is held); the edges found wait for Take_Edges().
    bool Poll_Now();
    // The poller's poll, one of polls every `period_ms`: takes the lock's
    // turn without ever waiting, so the loop goes on serving reads from the
    // latest poll meanwhile, and reads the levels, and the directions when
    // they are due.
    Poll_Result Poll_Step(int period_ms);

private:
    // Runs `write` and a poll in one turn of the lock, and ends the turn
    // (one the poller began included) unless it is kept.
    template <typename Write> int In_One_Turn(Write write);
    // Joins the board lock's queue, or moves the place already taken on,
    // never waiting: 0 once the lock is held, -EAGAIN before (and then the
    // helper waits for it).
    int Turn_Step();
    // Logs whether the board lock is in use (zr4dido_lock_state()), when
    // that has changed since it was last logged.
    void Log_Lock_State();
    // Reads the levels, and the directions with them when `directions`.
    bool Read_Pins(bool directions);

    zr4dido* board_ = nullptr;
    Turn_Waiter waiter_;
    Pin_Tracker tracker_;
    Sample_Plan plan_;
    std::vector<Edge> pending_;
    bool poll_failing_ = false;
    int lock_state_ = 0; // the board lock's state as last logged: 0 in use
    std::uint64_t polls_ = 0;
    std::uint64_t polls_failed_ = 0;
    std::int64_t poll_last_us_ = 0;
    std::int64_t poll_total_us_ = 0;
    Millis last_write_end_ = -1;
    bool turn_begun_ = false; // zr4dido_lock_begin() called, zr4dido_lock_end() not yet
    bool turn_kept_ = false;  // held for writes until End_Write_Turn()
    std::uint64_t tickets_ = 0;
    std::deque<std::uint64_t> writes_waiting_; // tickets, first come first
};

} // namespace zr4::didod
