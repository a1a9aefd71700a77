// The wait for the board lock's turn, off the loop: while another program
// holds the lock, a helper thread blocks in zr4dido_lock_wait() and wakes
// the loop through an eventfd when the turn has come, so that a write
// waiting behind a long hold costs the loop no wake-ups. Meanwhile nothing
// else may call the handle (zr4dido(3), THREADS): the Board, through which
// every call goes, asks Busy() first.
#pragma once

#include <thread>

#include "pin_source.h"

struct zr4dido;

namespace zr4::didod {

class Turn_Waiter final : public Pin_Source {
public:
    Turn_Waiter();
    // A helper still waiting (the process is stopping while another program
    // holds the lock) is left to the end of the process, the handle with
    // it: see Abandoned().
    ~Turn_Waiter() override;
    Turn_Waiter(const Turn_Waiter&) = delete;
    Turn_Waiter& operator=(const Turn_Waiter&) = delete;

    bool Ok() const { return event_fd_ >= 0; }

    // Starts waiting for the turn begun on `board` (zr4dido_lock_begin()
    // returned -EAGAIN), unless a wait is under way.
    void Start(zr4dido* board);
    // A helper is waiting: the handle is its until the loop hears it is done.
    bool Busy() const { return busy_; }
    // At a stop, with the loop ended: waits for the helper until `give_up`
    // (monotonic). True once it is done (or none was waiting).
    bool Finish_By(Millis give_up);
    // The helper was still waiting when this waiter was destroyed: the
    // handle must then not be closed.
    bool Abandoned() const { return busy_; }

    void Add_Fds(std::vector<pollfd>& fds) override;
    void Handle(const pollfd& fd, Millis now) override;
    Millis Next_Deadline() const override { return -1; }
    void Tick(Millis /*now*/) override {}

private:
    // The helper has said it is done: takes its word and joins it.
    void Collect();

    int event_fd_ = -1;
    bool busy_ = false;
    std::thread helper_;
};

} // namespace zr4::didod
