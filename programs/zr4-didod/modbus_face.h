// zr4-didod's Modbus/TCP face: the board's pins served as a networked I/O
// module (map in modbus_request.h), with a communication watchdog that
// drives the outputs to their safe levels when every master goes silent.
//
// Non-blocking throughout: each connection collects its bytes in a buffer of
// its own until a whole ADU is there, so a half-sent frame or a silent client
// never holds up the loop; libmodbus builds and sends the replies.
#pragma once

#include <modbus/modbus.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "pin_source.h"
#include "modbus_config.h"
#include "modbus_request.h"

namespace zr4::didod {

class Modbus_Face final : public Pin_Source {
public:
    Modbus_Face(const Modbus_Config& config, Pin_Access& pins);
    ~Modbus_Face() override;
    Modbus_Face(const Modbus_Face&) = delete;
    Modbus_Face& operator=(const Modbus_Face&) = delete;

    // Creates the listening socket (call before privileges are dropped, so
    // that a port below 1024 works). 0, or a negative errno value with the
    // reason in `error`.
    int Start(std::string& error);

    // Takes a connected socket as if it had been accepted from `peer` (no
    // allow-list check); for tests and the fuzz target.
    void Adopt(int fd, Millis now);

    // Takes the new settings of a reloaded configuration that apply
    // without a new socket: allow list, limits, watchdog, safe levels; a
    // watchdog turned on or changed counts silence from `now`.
    void Reconfigure(const Modbus_Config& config, Millis now);

    void Add_Fds(std::vector<pollfd>& fds) override;
    void Handle(const pollfd& fd, Millis now) override;
    Millis Next_Deadline() const override;
    void Tick(Millis now) override;

    int Client_Count() const { return static_cast<int>(connections_.size()); }
    // What `status` reports of the face; watchdog_tripped is the state now.
    Modbus_Counters Counters() const;

private:
    struct Connection {
        int fd = -1;
        std::string peer;
        Millis last_heard = 0;
        int filled = 0;
        std::array<std::uint8_t, MAX_ADU_LENGTH> buffer{};
        // The length of the write in buffer that waits for the board lock's
        // turn (its header answers it), what it was planned to do, and its
        // place in line; nothing more is read meanwhile, so the replies stay
        // in order.
        int held = 0;
        Request_Plan plan;
        std::uint64_t ticket = 0;
    };

    void Accept(Millis now);
    void Open(int fd, std::string peer, Millis now);
    // Reads what is there and serves each complete ADU; false: close it.
    bool Receive(Connection& c, Millis now);
    // Serves the ADU in c.buffer; a write whose turn has not come is held
    // (c.held), and served again by Tick.
    bool Serve(Connection& c, int length, Millis now);
    // Answers `adu` with exception `code`, counted; libmodbus's result.
    int Reply_Exception(const std::uint8_t* adu, std::uint8_t code);
    // Whether a connection has bytes the loop has not read yet: requests that
    // arrived while the loop was busy, which count before any trip.
    bool Requests_Unread() const;
    void Fill_Map(const zr4dido_snapshot& snapshot);
    void Close(std::size_t index, const char* why);
    // The outputs to their safe levels, through the daemon's one writer of
    // them (which retries them and writes them at the stop if need be).
    void Trip();
    void Log(const std::string& line);

    Modbus_Config config_;
    Pin_Access& pins_;
    int listen_fd_ = -1;
    modbus_t* context_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    std::vector<std::unique_ptr<Connection>> connections_;

    // Watchdog: armed by the first connection; fed by every request.
    bool armed_ = false;
    bool tripped_ = false;
    Millis last_request_ = 0;

    Modbus_Counters counters_;

    const char* close_reason_ = ""; // why Receive asked to close

    Millis refused_log_at_ = -1; // rate limit of "refused" lines
    int refused_quiet_ = 0;
};

} // namespace zr4::didod
