// Every write of outputs the daemon makes: its clients' (set, mode,
// pulse), the reverts of pulses when they are due, and the one writer of
// safe levels, for leases that trip, the Modbus watchdog and the stop. Its
// timers (reverts due, safe levels to retry, a place in line for the lock's
// turn) run on the loop.
#pragma once

#include <cstdint>
#include <string>

#include "board.h"
#include "config.h"
#include "pulse_table.h"

namespace zr4::didod {

class Output_Writer final : public Pin_Source {
public:
    // `config` is the daemon's, which a reload changes in place: the safe
    // levels are taken from it when they are written.
    Output_Writer(Board& board, const Config& config) : board_(board), config_(config) {}

    // Drives outputs; pending reverts of these pins and safe levels still
    // to be retried are off once it has worked.
    // Pins by index (0-7), as Pin_Access and Service name them.
    int Set_Outputs(const int* indexes, const int* levels, unsigned count);
    int Set_Direction(int index, int direction, int level);
    int Pulse(int index, int level, Millis ms, Millis now);
    // The outputs to their safe levels for `cause` now, or when the lock's
    // turn comes (a failed write is tried again every RETRY_MS); what
    // happened, for the caller's log. Causes already owed that this write
    // also settles get their line logged here, as the retries do.
    std::string Drive_Safe_Levels(Safe_Cause cause);
    // `cause` no longer owes its safe levels; the place in line is given up
    // when nothing else needs it.
    void Forget_Safe_Levels(Safe_Cause cause);
    int Pulses_Pending() const { return pulses_.Pending(); }

    // At a stop: every pending pulse ends at its revert level, in one write,
    // and safe levels still owed (to a lease or the watchdog that tripped
    // while another program held the lock, or whose write failed) are
    // written after them, in the same turn of the board lock, once it comes
    // but within MAX_WRITE_WAIT_MS; logged.
    void End_Pulses();

    void Add_Fds(std::vector<pollfd>& /*fds*/) override {}
    void Handle(const pollfd& /*fd*/, Millis /*now*/) override {}
    Millis Next_Deadline() const override;
    // The reverts of pulses and the retry of safe levels that are due.
    void Tick(Millis now) override;

private:
    // The safe levels' write for every cause owed, with the turn held or
    // asked for; what happened.
    std::string Write_Safe_Levels();
    // Logs `text` once for each cause in `causes`, with its prefix.
    static void Log_Causes(unsigned causes, const std::string& text);

    Board& board_;
    const Config& config_;
    Pulse_Table pulses_;
    unsigned safe_owed_ = 0;         // the causes whose safe levels are owed, a bit each
    Millis safe_retry_at_ = -1;      // when safe levels owed are tried again
    std::uint64_t timer_ticket_ = 0; // the place of the pulse reverts and safe levels
};

} // namespace zr4::didod
