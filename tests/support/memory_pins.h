// An in-memory board that stands in for the daemon wherever its pins are
// used without ports: the Modbus face (a Pin_Access), the socket server (a
// Service) and the Modbus harness. It keeps the pins' live levels and
// directions, a snapshot taken by Poll() as the daemon's poll loop would,
// edge counters, and a record of every write.
//
// A write changes the live pins only; what the faces read (Latest(), the
// debounced levels) moves on at the next Poll(), or never when the test does
// not poll, so a test of the request path sees the state it set up.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "request_handlers.h"
#include "safe_levels.h"

namespace zr4::didod {

class Memory_Pins final : public Service {
public:
    // `inputs`: bit i set makes the pin with index i an input; `levels`: the
    // live levels, which are also the first snapshot and debounced levels.
    Memory_Pins(std::uint8_t inputs, std::uint8_t levels);

    zr4dido_snapshot Latest() const override { return snapshot_; }
    std::uint32_t Edge_Count(int index) const override;
    void Clear_Edge_Count(int index) override;
    Pin_Measure Measure(int index) const override;
    void Preset_Pulses(int index, std::uint32_t pulses) override;
    void Unlatch(int index) override;
    // Refuses as the library does: -EINVAL for a pin, level or repeat it
    // does not take, -EPERM when a pin is an input; nothing written then.
    int Set_Outputs(const int* indexes, const int* levels, unsigned count) override;
    void Log(const char* line) override;

    std::uint8_t Debounced_Levels() const override { return debounced; }
    const Pin_Names& Names() const override { return names; }
    const Pin_Names& Device_Classes() const override { return device_classes; }
    int Set_Direction(int index, int direction, int level) override;
    int Poll_Ms() const override { return poll_ms; }
    Millis Started() const override { return started; }
    // Drives the output now; the revert `ms` later is the daemon's timer's
    // and is not modelled.
    int Pulse(int index, int level, Millis ms, Millis now) override;
    // Counts the call and records it in `safe_calls` ("drive watchdog");
    // drives nothing, unless `safe` is given: then that write is made at
    // once, as a daemon whose turn is there (no retry is modelled).
    std::string Drive_Safe_Levels(Safe_Cause cause) override;
    // Records the call ("forget watchdog").
    void Forget_Safe_Levels(Safe_Cause cause) override;
    Service_Counters Counters() const override { return counters; }

    // Takes a new snapshot (the debounced levels follow it) and counts the
    // edges since the last one.
    void Poll();

    // What a stimulus or another program does to the live pins.
    void Set_Live(std::uint8_t inputs, std::uint8_t levels);
    zr4dido_snapshot Live() const { return live_; }
    void Set_Edge_Count(int index, std::uint32_t count);
    // What Measure() answers for each pin; Preset_Pulses() and Unlatch()
    // change it.
    std::array<Pin_Measure, ZR4DIDO_PIN_COUNT> measures{};

    // The next `count` writes that the board would take (Set_Outputs,
    // Set_Direction, Pulse) fail with `code` (negative errno value) instead.
    void Fail_Writes(int count, int code);

    // Writes that changed the live pins.
    unsigned Writes() const { return writes_; }

    // Every write asked for, taken or not, as text: "set 1=1 11=0",
    // "mode 12 out -1", "pulse 1=1 2000".
    std::vector<std::string> writes;
    bool echo_log = true; // copy log lines to stderr
    std::vector<std::string> log;
    std::size_t max_log = 1000; // older lines of `log` and `writes` are dropped

    std::uint8_t debounced = 0;
    Pin_Names names{};
    Pin_Names device_classes{};
    int poll_ms = 10;
    Millis started = 0;
    int safe_drives = 0; // calls of Drive_Safe_Levels()
    std::vector<std::string> safe_calls;
    std::optional<Safe_Levels> safe; // modbus_harness: the levels a safe drive writes
    Service_Counters counters;

private:
    void Record(std::string text);
    // 0 when a write may go ahead, or the injected failure's code.
    int Injected_Failure();

    zr4dido_snapshot live_{};
    zr4dido_snapshot snapshot_{};
    std::array<std::uint32_t, 8> edges_{};
    unsigned writes_ = 0;
    int failures_ = 0;
    int failure_code_ = 0;
};

} // namespace zr4::didod
