// The pins' pulse counters and the counts file that keeps them across
// restarts and reboots: state_dir/counts, written whole into a new file,
// synced and renamed over the old one, so that a power cut leaves either the
// old counts or the new ones. A file that is damaged, cut short or not a
// counts file is never taken as zeros: it is set aside under a name of its
// own and said so in the log.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pin_access.h"
#include "protocol.h"
#include "sources.h"

namespace zr4::didod {

using Pulse_Counts = std::array<std::uint32_t, ZR4DIDO_PIN_COUNT>;

// The counts file's name in state_dir.
constexpr const char* COUNTS_FILE = "counts";

// Each pin's pulses, counted from its debounced edges: rising edges, falling
// ones or both (the pin's pulse_edge); 0 to 2^32-1, wrapping.
class Pulse_Counters {
public:
    void Set_Edge(int index, protocol::Edge_Kind kind);
    // Counts the pulses among `edges` and gives each edge the pin's count
    // from it on; true when one was counted.
    bool Count(std::vector<Edge>& edges);
    std::uint32_t Value(int index) const { return counts_.at(static_cast<std::size_t>(index)); }
    void Preset(int index, std::uint32_t pulses)
    {
        counts_.at(static_cast<std::size_t>(index)) = pulses;
    }
    const Pulse_Counts& Values() const { return counts_; }
    void Take(const Pulse_Counts& counts) { counts_ = counts; }

private:
    Pulse_Counts counts_{};
    std::array<protocol::Edge_Kind, ZR4DIDO_PIN_COUNT> edges_{};
};

// The counts file as text: a first line that says what it is, one line per
// pin, and the CRC-32 of everything before the last line.
std::string Counts_Text(const Pulse_Counts& counts);
// The counts of `text`; false with `why` when it is not a whole counts file.
bool Parse_Counts(const std::string& text, Pulse_Counts& counts, std::string& why);
// CRC-32 (IEEE 802.3, as zlib and cksum -a crc32b reckon it).
std::uint32_t Crc32(const std::string& text);

// The counts file in one folder.
class Counter_Store {
public:
    explicit Counter_Store(std::string folder);

    const std::string& Path() const { return path_; }

    struct Loaded {
        enum class Kind : std::uint8_t { read, missing, refused };
        Kind kind = Kind::missing;
        Pulse_Counts counts{}; // zeros unless read
        std::string message;   // the log line that says what happened
    };
    // Reads the file. One that cannot be taken is renamed to
    // counts.bad-<unix time> beside it (refused).
    Loaded Load() const;

    // Writes `counts` in place of the file: a new file counts.new, synced,
    // renamed over it, then the folder synced. False with `error` (counts.new
    // removed, the file as it was).
    bool Save(const Pulse_Counts& counts, std::string& error) const;
    // Whether the folder can take a save; false with `error` when not.
    bool Writable(std::string& error) const;

private:
    std::string folder_;
    std::string path_;
};

// Before privileges go: creates `state_dir` (mode 0750) when it is missing,
// and gives it, and a counts file in it, to `user` when they are root's (as
// systemd's StateDirectory= makes them for a unit without User=), so that
// the daemon can still write there as that user. Logs what it did and
// what failed; the daemon runs on either way.
void Prepare_State_Dir(const std::string& state_dir, const std::string& user);

// The counters as the daemon keeps them: counted from the edges, preset by
// clients, saved at most every counter_save_s seconds after a change (at
// once with 0) and at the stop. A save that fails is logged once, until one
// works again, and retried; the counting goes on meanwhile.
class Kept_Pulses {
public:
    explicit Kept_Pulses(std::string state_dir);

    // The save interval (0: at every change) and each pin's pulse_edge;
    // taken again at a reload.
    void Configure(int save_s, const std::array<protocol::Edge_Kind, ZR4DIDO_PIN_COUNT>& edges,
                   Millis now);
    // Reads the counts file (once privileges are dropped): logs what it found.
    void Load();
    void Count(std::vector<Edge>& edges, Millis now);
    void Preset(int index, std::uint32_t pulses, Millis now);
    std::uint32_t Value(int index) const { return counters_.Value(index); }
    // At the stop: saves what changed since the last save.
    void Stop();
    // The loop's source for the save timer.
    loop::Timer& Saver() { return timer_; }
    const std::string& Path() const { return store_.Path(); }

private:
    void Changed(Millis now);
    void Save(Millis now);
    // Logs a failed save, or a folder that cannot take one, once.
    void Log_Save_Failure(const std::string& error);

    Counter_Store store_;
    Pulse_Counters counters_;
    loop::Timer timer_{[this](Millis now) { Save(now); }};
    Millis save_ms_ = 10000;
    bool loaded_ = false; // nothing is saved before the file was read
    bool dirty_ = false;
    bool failing_ = false; // a save failed and was logged
};

} // namespace zr4::didod
