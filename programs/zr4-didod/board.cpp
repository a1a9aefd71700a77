#include "board.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "log.h"
#include "pin_table.h"
#include "zr4dido.h"

namespace zr4::didod {

Board::~Board()
{
    if (!waiter_.Busy()) {
        zr4dido_close(board_);
    }
}

bool Board::Open()
{
    board_ = zr4dido_open();
    if (board_ == nullptr) {
        log::Error(errno == EPERM
                       ? "cannot open the board: no permission for the I/O ports 0x2E/0x2F "
                         "(root or CAP_SYS_RAWIO needed)"
                       : std::string("cannot open the board: ") + zr4dido_strerror(errno));
        return false;
    }
    if (!waiter_.Ok()) {
        log::Error(std::string("eventfd: ") + std::strerror(errno));
        return false;
    }
    Log_Lock_State();
    return true;
}

std::vector<Edge> Board::Take_Edges()
{
    std::vector<Edge> edges;
    edges.swap(pending_);
    return edges;
}

void Board::Count(Service_Counters& counters) const
{
    counters.polls = polls_;
    counters.polls_failed = polls_failed_;
    counters.poll_last_us = poll_last_us_;
    counters.poll_total_us = poll_total_us_;
}

template <typename Write> int Board::In_One_Turn(Write write)
{
    // Writes come with their turn held (Write_Turn()), so no helper waits;
    // were one waiting, the handle would be its.
    if (!waiter_.Finish_By(common::Monotonic_Ms() + protocol::MAX_WRITE_WAIT_MS)) {
        return -EAGAIN;
    }
    if (!turn_begun_) {
        zr4dido_lock_begin(board_);
        turn_begun_ = true;
    }
    // The first call waits for the turn if it has not come (first come,
    // first served: at most the turns queued ahead of it).
    const int result = write();
    Poll_Now();
    if (!turn_kept_) {
        zr4dido_lock_end(board_);
        turn_begun_ = false;
    }
    return result;
}

int Board::Turn_Step()
{
    if (waiter_.Busy()) {
        return -EAGAIN; // the helper has the handle until the turn comes
    }
    const int turn = turn_begun_ ? zr4dido_lock_poll(board_) : zr4dido_lock_begin(board_);
    turn_begun_ = true;
    if (turn == -EAGAIN) {
        waiter_.Start(board_);
    }
    return turn;
}

bool Board::Write_Turn(std::uint64_t& ticket)
{
    if (turn_kept_) {
        return true; // a write within another's turn (safe levels among the timers)
    }
    if (ticket == 0) {
        ticket = ++tickets_;
        writes_waiting_.push_back(ticket);
    }
    if (writes_waiting_.front() != ticket) {
        return false;
    }
    // The turn the poller may have begun serves as well: it is the same
    // handle's place in line.
    if (Turn_Step() == -EAGAIN) {
        return false;
    }
    // Any other failure goes on to the write, which reports it.
    writes_waiting_.pop_front();
    ticket = 0;
    turn_kept_ = true;
    return true;
}

void Board::End_Write_Turn()
{
    if (!turn_kept_) {
        return;
    }
    turn_kept_ = false;
    zr4dido_lock_end(board_);
    turn_begun_ = false;
}

void Board::Drop_Write(std::uint64_t ticket)
{
    std::erase(writes_waiting_, ticket);
    if (writes_waiting_.empty() && turn_begun_ && !turn_kept_ && !waiter_.Busy()) {
        // Nobody left to use the turn this place in line would bring.
        zr4dido_lock_end(board_);
        turn_begun_ = false;
    }
    // With the helper still waiting, the poller's next poll uses the turn
    // when it comes, and lets it go.
}

int Board::Turn_By(Millis give_up)
{
    const int turn = Turn_Step();
    if (turn != -EAGAIN || !waiter_.Finish_By(give_up)) {
        return turn;
    }
    return Turn_Step();
}

void Board::End_Turn()
{
    if (turn_begun_ && !waiter_.Busy()) {
        zr4dido_lock_end(board_);
        turn_begun_ = false;
    }
}

int Board::Set_Outputs(const int* indexes, const int* levels, unsigned count)
{
    std::array<int, ZR4DIDO_PIN_COUNT> pins{};
    if (count > pins.size()) {
        return -EINVAL; // a pin named twice: the library refuses it too
    }
    for (unsigned i = 0; i < count; ++i) {
        pins.at(i) = pins::Number_Of_Index(indexes[i]);
    }
    const int result =
        In_One_Turn([&] { return zr4dido_set_outputs(board_, pins.data(), levels, count); });
    last_write_end_ = common::Monotonic_Ms();
    return result;
}

int Board::Set_Direction(int index, int direction, int level)
{
    const int pin = pins::Number_Of_Index(index);
    return In_One_Turn([&] {
        if (direction == ZR4DIDO_INPUT) {
            return zr4dido_set_input(board_, pin);
        }
        if (level < 0) {
            int now_direction = 0;
            int now_level = 0;
            const int result = zr4dido_get(board_, pin, &now_direction, &now_level);
            if (result < 0 || now_direction == ZR4DIDO_OUTPUT) {
                return result; // already an output: left driving what it drives
            }
            level = ZR4DIDO_LOW;
        }
        return zr4dido_set_output(board_, pin, level);
    });
}

Poll_Result Board::Poll_Step(int period_ms)
{
    if (Turn_Step() == -EAGAIN) {
        return Poll_Result::waiting;
    }
    const bool ok = Read_Pins(plan_.Snapshot_Due(common::Monotonic_Ms(), period_ms));
    if (writes_waiting_.empty()) {
        zr4dido_lock_end(board_);
        turn_begun_ = false;
    }
    // else the first write waiting takes this turn on when it asks next,
    // instead of joining the queue again at its end.
    return ok ? Poll_Result::done : Poll_Result::failed;
}

void Board::Log_Lock_State()
{
    const int state = zr4dido_lock_state(board_);
    if (state == lock_state_) {
        return;
    }
    lock_state_ = state;
    const std::string text = std::string("board lock ") + ZR4DIDO_LOCK_PATH + ": ";
    if (state == 0) {
        log::Info(text + "in use again");
    } else {
        log::Warning(text + zr4dido_strerror(state) + "; going on without the lock");
    }
}

bool Board::Poll_Now()
{
    return Read_Pins(true);
}

bool Board::Read_Pins(bool directions)
{
    Sample sample;
    sample.directions = directions;
    const std::int64_t start_us = common::Monotonic_Us();
    const int result = directions ? zr4dido_read_snapshot(board_, &sample.snapshot)
                                  : zr4dido_read_levels(board_, &sample.snapshot.levels);
    Log_Lock_State(); // the call has just taken the lock (or the turn was held)
    ++polls_;
    poll_last_us_ = common::Monotonic_Us() - start_us;
    poll_total_us_ += poll_last_us_;
    if (result < 0) {
        ++polls_failed_;
        if (!poll_failing_) {
            log::Warning(std::string("reading the pins failed: ") + zr4dido_strerror(result));
        }
        poll_failing_ = true;
        return false;
    }
    if (poll_failing_) {
        log::Info("reading the pins works again");
        poll_failing_ = false;
    }
    sample.mono = common::Monotonic_Ms();
    clock_gettime(CLOCK_REALTIME, &sample.real);
    if (directions) {
        plan_.Snapshot_Read(sample.mono);
    }
    tracker_.Update(sample, pending_);
    return true;
}

} // namespace zr4::didod
