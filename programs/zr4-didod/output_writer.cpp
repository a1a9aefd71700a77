#include "output_writer.h"

#include <cerrno>
#include <limits>
#include <vector>

#include "log.h"
#include "safe_levels.h"
#include "zr4dido.h"

namespace zr4::didod {

using protocol::Text_Of_Index;

namespace {

// How soon a write of safe levels or of a pulse's revert that failed is
// tried again.
constexpr Millis RETRY_MS = 100;

unsigned Bit_Of(Safe_Cause cause)
{
    return 1U << static_cast<unsigned>(cause);
}

} // namespace

int Output_Writer::Set_Outputs(const int* indexes, const int* levels, unsigned count)
{
    const int result = board_.Set_Outputs(indexes, levels, count);
    if (result == 0) {
        // The newest write decides: pending reverts of these pins, and safe
        // levels still to be retried, are off.
        unsigned mask = 0;
        for (unsigned i = 0; i < count; ++i) {
            mask |= 1U << indexes[i];
        }
        pulses_.Cancel(mask);
        if (timer_ticket_ == 0) {
            safe_owed_ = 0;
            safe_retry_at_ = -1;
        } // else safe levels asked for after this write wait in line behind it
    }
    return result;
}

int Output_Writer::Set_Direction(int index, int direction, int level)
{
    pulses_.Cancel(1U << index);
    return board_.Set_Direction(index, direction, level);
}

int Output_Writer::Pulse(int index, int level, Millis ms, Millis now)
{
    const int result = Set_Outputs(&index, &level, 1);
    if (result == 0) {
        pulses_.Start(index, level != 0 ? 0 : 1, now + ms);
    }
    return result;
}

Millis Output_Writer::Next_Deadline() const
{
    if (timer_ticket_ != 0) {
        return board_.Turn_Due(); // waiting for the lock's turn
    }
    const Millis pulse = pulses_.Next_Due();
    if (pulse < 0 || (safe_retry_at_ >= 0 && safe_retry_at_ < pulse)) {
        return safe_retry_at_;
    }
    return pulse;
}

void Output_Writer::Tick(Millis now)
{
    const Millis pulse = pulses_.Next_Due();
    // A place in line taken must be used (or left) even when a write made
    // meanwhile has cancelled what it was for.
    if ((pulse < 0 || pulse > now) && (safe_retry_at_ < 0 || now < safe_retry_at_) &&
        timer_ticket_ == 0) {
        return;
    }
    if (!board_.Write_Turn(timer_ticket_)) {
        return; // the reverts stay due meanwhile
    }
    for (const Pulse_Table::Revert& revert : pulses_.Take_Due(now)) {
        const int result = board_.Set_Outputs(&revert.index, &revert.level, 1);
        if (result == -EPERM) {
            log::Info("pulse of " + Text_Of_Index(revert.index) +
                      ": not an output any more; its revert is dropped");
        } else if (result < 0) {
            log::Error("pulse of " + Text_Of_Index(revert.index) +
                       ": revert failed: " + zr4dido_strerror(result) + "; retrying");
            pulses_.Start(revert.index, revert.level, now + RETRY_MS);
        }
    }
    if (safe_retry_at_ >= 0 && now >= safe_retry_at_) {
        const unsigned causes = safe_owed_;
        Log_Causes(causes, Write_Safe_Levels());
    }
    board_.End_Write_Turn();
}

void Output_Writer::Log_Causes(unsigned causes, const std::string& text)
{
    if ((causes & Bit_Of(Safe_Cause::lease)) != 0) {
        log::Info("lease: " + text);
    }
    if ((causes & Bit_Of(Safe_Cause::watchdog)) != 0) {
        log::Info("modbus: watchdog: " + text);
    }
}

std::string Output_Writer::Drive_Safe_Levels(Safe_Cause cause)
{
    const unsigned others = safe_owed_ & ~Bit_Of(cause);
    safe_owed_ |= Bit_Of(cause);
    std::string text = Write_Safe_Levels();
    if (safe_owed_ == 0) {
        Log_Causes(others, text); // settled by this write too
    }
    return text;
}

void Output_Writer::Forget_Safe_Levels(Safe_Cause cause)
{
    safe_owed_ &= ~Bit_Of(cause);
    if (safe_owed_ != 0) {
        return;
    }
    safe_retry_at_ = -1;
    const Millis pulse = pulses_.Next_Due();
    if (timer_ticket_ != 0 && (pulse < 0 || pulse > common::Monotonic_Ms())) {
        // Nothing else waits for the turn this place in line would bring.
        board_.Drop_Write(timer_ticket_);
        timer_ticket_ = 0;
    }
}

std::string Output_Writer::Write_Safe_Levels()
{
    const bool own_turn = !board_.Turn_Kept();
    if (!board_.Write_Turn(timer_ticket_)) {
        // The timers write them when the turn comes, from the levels then.
        safe_retry_at_ = common::Monotonic_Ms();
        return "outputs to safe levels when the board lock's turn comes";
    }
    const Safe_Write plan = Plan_Safe_Write(board_.Tracker().Latest(), config_.Safe());
    const int result =
        plan.count == 0 ? 0 : Set_Outputs(plan.indexes.data(), plan.levels.data(), plan.count);
    if (own_turn) {
        board_.End_Write_Turn();
    }
    if (result < 0) {
        safe_retry_at_ = common::Monotonic_Ms() + RETRY_MS;
        return std::string("safe levels not written: ") + zr4dido_strerror(result) + "; retrying";
    }
    safe_owed_ = 0;
    safe_retry_at_ = -1;
    return "outputs to safe levels: " + (plan.text.empty() ? std::string("no outputs") : plan.text);
}

void Output_Writer::End_Pulses()
{
    const std::vector<Pulse_Table::Revert> reverts =
        pulses_.Take_Due(std::numeric_limits<Millis>::max());
    // Safe levels of a lease or of the watchdog that tripped while another
    // program held the lock (or whose write failed) are still owed too.
    const bool safe_due = safe_owed_ != 0;
    if (reverts.empty() && !safe_due) {
        return;
    }
    // The loop has ended, so the turn is waited for here, but not for ever:
    // another program may hold the lock for as long as it likes.
    const int turn = board_.Turn_By(common::Monotonic_Ms() + protocol::MAX_WRITE_WAIT_MS);
    const std::string too_long = "the board lock's turn did not come within " +
                                 std::to_string(protocol::MAX_WRITE_WAIT_MS) + " ms";
    if (turn == -EAGAIN) {
        board_.End_Turn();
        if (!reverts.empty()) {
            std::string left;
            for (const Pulse_Table::Revert& revert : reverts) {
                left.append(" ").append(Text_Of_Index(revert.index));
            }
            log::Error("stopping: pulses not ended, " + too_long + ":" + left +
                       " left at their pulse level");
        }
        if (safe_due) {
            log::Error("stopping: safe levels not written, " + too_long);
        }
        return;
    }
    // Any other failure goes on to the write, which reports it. The pins
    // are read first: one made an input meanwhile is left alone, and the
    // others still get their revert in one write.
    board_.Keep_Turn(true);
    board_.Poll_Now();
    const zr4dido_snapshot latest = board_.Tracker().Latest();
    std::vector<int> indexes;
    std::vector<int> levels;
    std::string done;
    for (const Pulse_Table::Revert& revert : reverts) {
        if ((latest.inputs & (1U << revert.index)) != 0) {
            log::Info("pulse of " + Text_Of_Index(revert.index) +
                      ": not an output any more; its revert is dropped");
            continue;
        }
        indexes.push_back(revert.index);
        levels.push_back(revert.level);
        done.append(" ")
            .append(Text_Of_Index(revert.index))
            .append("=")
            .append(std::to_string(revert.level));
    }
    const int result = indexes.empty() ? 0
                                       : board_.Set_Outputs(indexes.data(), levels.data(),
                                                            static_cast<unsigned>(indexes.size()));
    if (result < 0) {
        log::Error(std::string("stopping: pulses not ended: ") + zr4dido_strerror(result) + ":" +
                   done);
    } else if (!indexes.empty()) {
        log::Info("stopping: pulses ended:" + done);
    }
    if (safe_due) {
        // Within this turn, after the reverts: the safe levels decide.
        log::Info("stopping: " + Write_Safe_Levels());
    }
    board_.Keep_Turn(false);
    board_.End_Turn();
}

} // namespace zr4::didod
