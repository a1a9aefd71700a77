// zr4-didod itself: start-up (board, socket, boot defaults, privileges), the
// poll of the pins and the sources that serve clients, on one event loop.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "event_loop.h"
#include "pin_tracker.h"
#include "pulse_table.h"
#include "poller.h"
#include "socket_server.h"

struct zr4dido;

namespace zr4::didod {

class Modbus_Face;

class Daemon final : public Service {
public:
    // `config_fd` is the configuration file, open, which the daemon keeps
    // for its reloads.
    Daemon(std::string config_path, int config_fd, Config config);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Starts, serves until SIGTERM or SIGINT, and gives the exit status.
    int Run();

    // Pin_Access
    zr4dido_snapshot Latest() const override { return tracker_.Latest(); }
    std::uint32_t Edge_Count(int index) const override { return tracker_.Count(index); }
    void Clear_Edge_Count(int index) override { tracker_.Clear(index); }
    int Set_Outputs(const int* pins, const int* levels, unsigned count) override;
    Millis Last_Write_End() const override { return last_write_end_; }
    bool Write_Turn(std::uint64_t& ticket) override;
    void End_Write_Turn() override;
    void Drop_Write(std::uint64_t ticket) override;
    void Log(const char* line) override;

    // Service
    std::uint8_t Debounced_Levels() const override { return tracker_.Debounced(); }
    const Pin_Names& Names() const override { return names_; }
    const Pin_Names& Device_Classes() const override { return device_classes_; }
    int Set_Direction(int pin, int direction, int level) override;
    int Poll_Ms() const override { return config_.poll_ms; }
    Millis Started() const override { return started_; }
    int Pulse(int pin, int level, Millis ms, Millis now) override;
    std::string Drive_Safe_Levels() override;
    Service_Counters Counters() const override;

private:
    class Timers;

    bool Start_Up();
    // Decides whether this is the first start in this boot (and opens the
    // file that will say it was) while privileges last; the defaults are
    // applied after they are dropped.
    bool Prepare_Boot_Defaults();
    bool Apply_Boot_Defaults();
    bool Drop_Privileges();
    // Reads the pins now (waiting for the lock unless the turn is held);
    // the edges found wait in pending_ for the poller.
    bool Poll_Now();
    // The poller's poll: takes the lock's turn without ever waiting, so the
    // loop goes on serving reads from the latest poll meanwhile.
    Poll_Result Poll_Step();
    // Runs `write` and a poll in one turn of the lock, and ends the turn
    // (one the poller began included) unless Write_Turn() keeps it. Returns
    // what `write` returned.
    template <typename Write> int In_One_Turn(Write write);
    // Joins the board lock's queue, or moves the place already taken on,
    // never waiting: 0 once the lock is held, -EAGAIN before.
    int Turn_Step();
    void Deliver(Millis now);
    // Logs whether the board lock is in use (zr4dido_lock_state()), when
    // that has changed since it was last logged.
    void Log_Lock_State();
    // The reverts of pulses and the retry of safe levels that are due.
    void Run_Timers(Millis now);
    Millis Next_Timer() const;
    // At a stop: every pending pulse ends at its revert level, in one write,
    // and safe levels still owed to a lease that tripped are written after
    // them, in the same turn of the board lock, once it comes but within
    // MAX_WRITE_WAIT_MS; logged.
    void End_Pulses();
    // Reads the configuration again, by its path when that can be opened,
    // else through config_fd_ while the path still names that file.
    bool Read_Config(Config& fresh, std::string& message);
    void Reload();
    void Remove_Socket();
    void Take_Settings(const Config& config);
    void Log(const std::string& line) { Log(line.c_str()); }

    std::string config_path_;
    int config_fd_ = -1;
    Config config_;
    Pin_Names names_;
    Pin_Names device_classes_;
    Millis started_ = 0;
    zr4dido* board_ = nullptr;
    Pin_Tracker tracker_;
    std::vector<Edge> pending_;
    bool poll_failing_ = false;
    int lock_state_ = 0; // the board lock's state as last logged: 0 in use
    std::uint64_t polls_ = 0;
    std::uint64_t polls_failed_ = 0;
    std::int64_t poll_last_us_ = 0;
    std::int64_t poll_total_us_ = 0;
    Pulse_Table pulses_;
    Millis safe_retry_at_ = -1; // when safe levels that failed are tried again
    Millis last_write_end_ = -1;
    bool turn_begun_ = false; // zr4dido_lock_begin() called, zr4dido_lock_end() not yet
    bool turn_kept_ = false;  // held for writes until End_Write_Turn()
    std::uint64_t tickets_ = 0;
    std::deque<std::uint64_t> writes_waiting_; // tickets, first come first
    std::uint64_t timer_ticket_ = 0;           // the place of the pulse reverts and safe levels
    Millis timer_retry_at_ = -1;               // when they ask for the turn again
    bool socket_created_ = false;
    std::string boot_id_;
    int stamp_fd_ = -1; // open while boot defaults are to be applied

    loop::Event_Loop loop_;
    std::vector<std::unique_ptr<Pin_Source>> sources_; // in the order the loop serves them
    Modbus_Face* modbus_ = nullptr;                    // one of sources_, when [modbus] is there
};

} // namespace zr4::didod
