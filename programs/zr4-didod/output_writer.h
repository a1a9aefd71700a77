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
    int Set_Outputs(const int* pins, const int* levels, unsigned count);
    int Set_Direction(int pin, int direction, int level);
    int Pulse(int pin, int level, Millis ms, Millis now);
    // The outputs to their safe levels now, or when the lock's turn comes;
    // what happened, for the log.
    std::string Drive_Safe_Levels();
    int Pulses_Pending() const { return pulses_.Pending(); }

    // At a stop: every pending pulse ends at its revert level, in one write,
    // and safe levels still owed to a lease that tripped are written after
    // them, in the same turn of the board lock, once it comes but within
    // MAX_WRITE_WAIT_MS; logged.
    void End_Pulses();

    void Add_Fds(std::vector<pollfd>& /*fds*/) override {}
    void Handle(const pollfd& /*fd*/, Millis /*now*/) override {}
    Millis Next_Deadline() const override;
    // The reverts of pulses and the retry of safe levels that are due.
    void Tick(Millis now) override;

private:
    Board& board_;
    const Config& config_;
    Pulse_Table pulses_;
    Millis safe_retry_at_ = -1;      // when safe levels that failed are tried again
    std::uint64_t timer_ticket_ = 0; // the place of the pulse reverts and safe levels
};

} // namespace zr4::didod
