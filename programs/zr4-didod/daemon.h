// zr4-didod itself: start-up (board, sockets, boot defaults, privileges),
// reloads and the stop, around one event loop; the board and its writes are
// board.h's and output_writer.h's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "boot_defaults.h"
#include "board.h"
#include "config.h"
#include "counter_store.h"
#include "event_loop.h"
#include "input_meter.h"
#include "output_writer.h"
#include "socket_server.h"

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
    zr4dido_snapshot Latest() const override { return board_.Tracker().Latest(); }
    std::uint32_t Edge_Count(int index) const override { return board_.Tracker().Count(index); }
    void Clear_Edge_Count(int index) override { board_.Tracker().Clear(index); }
    Pin_Measure Measure(int index) const override
    {
        Pin_Measure measure = Input_Measure(index);
        measure.pulses = pulses_.Value(index);
        return measure;
    }
    void Preset_Pulses(int index, std::uint32_t pulses) override
    {
        pulses_.Preset(index, pulses, common::Monotonic_Ms());
    }
    void Unlatch(int index) override { meter_.Unlatch(index); }
    int Set_Outputs(const int* indexes, const int* levels, unsigned count) override
    {
        return writer_.Set_Outputs(indexes, levels, count);
    }
    Millis Last_Write_End() const override { return board_.Last_Write_End(); }
    bool Write_Turn(std::uint64_t& ticket) override { return board_.Write_Turn(ticket); }
    void End_Write_Turn() override { board_.End_Write_Turn(); }
    void Drop_Write(std::uint64_t ticket) override { board_.Drop_Write(ticket); }
    Millis Turn_Due() const override { return board_.Turn_Due(); }
    std::string Drive_Safe_Levels(Safe_Cause cause) override
    {
        return writer_.Drive_Safe_Levels(cause);
    }
    void Forget_Safe_Levels(Safe_Cause cause) override { writer_.Forget_Safe_Levels(cause); }
    void Log(const char* line) override;

    // Service
    std::uint8_t Debounced_Levels() const override { return board_.Tracker().Debounced(); }
    const Pin_Names& Names() const override { return names_; }
    const Pin_Names& Device_Classes() const override { return device_classes_; }
    int Set_Direction(int index, int direction, int level) override
    {
        return writer_.Set_Direction(index, direction, level);
    }
    int Poll_Ms() const override { return config_.poll_ms; }
    Millis Started() const override { return started_; }
    int Pulse(int index, int level, Millis ms, Millis now) override
    {
        return writer_.Pulse(index, level, ms, now);
    }
    Service_Counters Counters() const override;

private:
    bool Start_Up();
    void Deliver(Millis now);
    // The input meter's part of Measure(): frequency, high and low, latch.
    Pin_Measure Input_Measure(int index) const;
    // Reads the configuration again, by its path when that can be opened,
    // else through config_fd_ while the path still names that file.
    bool Read_Config(Config& fresh, std::string& message);
    void Reload();
    void Remove_Socket();
    void Take_Settings(const Config& config);
    // The pulse counters' edges and save interval; their save at the stop.
    void Configure_Pulses(const Config& config);
    void Save_Pulses();
    // What a reload did to them, for its log line.
    std::string Pulses_Reload_Note(const Config& fresh) const;
    void Log(const std::string& line) { Log(line.c_str()); }

    std::string config_path_;
    int config_fd_ = -1;
    Config config_;
    Pin_Names names_;
    Pin_Names device_classes_;
    Millis started_ = 0;
    Board board_;
    Kept_Pulses pulses_{config_.state_dir};
    Output_Writer writer_{board_, config_};
    Boot_Defaults boot_defaults_;
    Input_Meter meter_; // fed the edges as they are delivered
    bool socket_created_ = false;

    loop::Event_Loop loop_;
    std::vector<std::unique_ptr<Pin_Source>> sources_; // in the order the loop serves them
    Modbus_Face* modbus_ = nullptr;                    // one of sources_, when [modbus] is there
    const Poller* poller_ = nullptr;                   // the first of sources_, once started
};

} // namespace zr4::didod
