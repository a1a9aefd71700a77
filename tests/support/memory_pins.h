// An in-memory board for testing the Modbus face without ports: the pins'
// live levels and directions, a snapshot taken by Poll() as the daemon's
// poll loop would, edge counters, and a record of every write.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pin_access.h"

namespace zr4::didod {

class Memory_Pins final : public Pin_Access {
public:
    Memory_Pins(std::uint8_t inputs, std::uint8_t levels);

    zr4dido_snapshot Latest() const override { return snapshot_; }
    std::uint32_t Edge_Count(int index) const override;
    void Clear_Edge_Count(int index) override;
    int Set_Outputs(const int* pins, const int* levels, unsigned count) override;
    void Log(const char* line) override;

    // Takes a new snapshot and counts the edges since the last one.
    void Poll();

    // What a stimulus or another program does to the live pins.
    void Set_Live(std::uint8_t inputs, std::uint8_t levels);
    zr4dido_snapshot Live() const { return live_; }

    // The next `count` writes fail with `code` (negative errno value).
    void Fail_Writes(int count, int code);

    unsigned Writes() const { return writes_; }
    bool echo_log = true; // copy log lines to stderr
    std::vector<std::string> log;
    std::size_t max_log = 1000; // older lines are dropped

private:
    zr4dido_snapshot live_{};
    zr4dido_snapshot snapshot_{};
    std::array<std::uint32_t, 8> edges_{};
    unsigned writes_ = 0;
    int failures_ = 0;
    int failure_code_ = 0;
};

} // namespace zr4::didod
