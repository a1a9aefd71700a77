// What zr4-didod answers on its socket: one handler per request word, and
// the edge events and wait outcomes a client's watch produces. The socket
// server (socket_server.h) moves the lines; everything about what they say
// is here. A new request is a handler function and a line in the table in
// request_handlers.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modbus_request.h"
#include "pin_access.h"
#include "protocol.h"

namespace zr4::didod {

using protocol::Json;
using protocol::Pin_Names;

// The daemon's counts since start-up that `status` reports.
struct Service_Counters {
    std::uint64_t polls = 0; // reads of all pins, periodic and after writes
    std::uint64_t polls_failed = 0;
    std::int64_t poll_last_us = 0; // how long the last read took
    std::int64_t poll_total_us = 0;
    std::uint64_t late_polls = 0; // polls more than half a period late
    int pulses_pending = 0;
    bool modbus_enabled = false;
    int modbus_clients = 0;
    Modbus_Counters modbus;
};

// What the requests need of the daemon besides the pins.
class Service : public Pin_Access {
public:
    // Debounced levels, bit i for the pin with index i.
    virtual std::uint8_t Debounced_Levels() const = 0;
    virtual const Pin_Names& Names() const = 0;
    // Home Assistant's device class of each pin, "" for none.
    virtual const Pin_Names& Device_Classes() const = 0;

    // Makes the pin with index `index` (0-7) an input (`level` ignored) or
    // an output driving `level`; level -1 leaves an output as it is and
    // makes any other pin an output driving low. 0 or the library's negative
    // code.
    virtual int Set_Direction(int index, int direction, int level) = 0;

    virtual int Poll_Ms() const = 0;
    virtual Millis Started() const = 0;

    // Drives the output with index `index` (0-7) to `level` now and back to
    // the other level `ms` after `now`, whoever is connected then; a later
    // write of the pin cancels the revert. 0 or the library's negative code
    // (-EPERM: not an output, nothing written).
    virtual int Pulse(int index, int level, Millis ms, Millis now) = 0;

    virtual Service_Counters Counters() const = 0;

protected:
    ~Service() = default;
};

// A client's standing request: a mon stream, or a wait not yet answered.
// The Json id is never moved (Clear() resets it in place).
// NOLINTNEXTLINE(bugprone-exception-escape)
struct Watch {
    enum class Kind : std::uint8_t { none, mon, wait };
    Kind kind = Kind::none;
    std::uint8_t mask = 0;                                   // pins watched, bit i for index i
    protocol::Edge_Kind edge = protocol::Edge_Kind::both;    // mon
    protocol::Condition until = protocol::Condition::rising; // wait
    Millis deadline = -1;                                    // wait: when it times out, or -1
    std::optional<Json> wait_id;                             // wait: the id its reply carries

    // Back to watching nothing, field by field: the id is never moved.
    void Clear()
    {
        kind = Kind::none;
        mask = 0;
        edge = protocol::Edge_Kind::both;
        until = protocol::Condition::rising;
        deadline = -1;
        wait_id.reset();
    }
};

// A client's lease: if it sends nothing for `ms`, or its connection ends,
// the outputs go to their safe levels.
struct Lease {
    Millis ms = 0; // 0: no lease
    Millis last_heard = 0;
};

// What a handler may use besides the request's own words.
// A write request found valid whose board lock's turn has not come: what
// it will do, resolved when it arrived (pin names included, so a reload
// meanwhile changes nothing), and the request's id for its reply.
struct Pending_Write {
    enum class Kind : std::uint8_t { set, mode, pulse };
    struct Change {
        int index = 0;     // the pin's index, 0-7
        int direction = 0; // mode: ZR4DIDO_INPUT or ZR4DIDO_OUTPUT
        int level = 0;     // set, pulse: 0 or 1; mode: the level, -1 for none
    };
    Kind kind = Kind::set;
    std::vector<Change> changes; // pulse: one
    Millis ms = 0;               // pulse: how long
    std::optional<Json> id;
};

class Request_Context {
public:
    virtual Service& Daemon() = 0;
    // The requesting client's watch.
    virtual Watch& Client_Watch() = 0;
    // Clients connected now, ones that have gone left out.
    virtual int Client_Count() = 0;
    // A line to the log about the requesting client.
    virtual void Log_Client(const std::string& text) = 0;
    // The requesting client's lease.
    virtual Lease& Client_Lease() = 0;
    // Leases held now, and leases tripped since start-up.
    virtual int Lease_Count() = 0;
    virtual std::uint64_t Lease_Trips() = 0;
    enum class Turn : std::uint8_t { held, waiting, given_up };
    // Asked by a request that writes, once it is found valid: held when the
    // board lock's turn is held for it; waiting when it has not come, and
    // the request returns a null reply and is served again later, whole;
    // given_up when it has waited MAX_WRITE_WAIT_MS: its place in line is
    // left and the request is refused (busy_board), nothing written.
    virtual Turn Write_Turn() { return Turn::held; }
    // A write that waits for its turn: kept by the context (the client), and
    // given to Serve_Pending() when its turn may have come.
    virtual void Hold(const Pending_Write& /*write*/) {}

protected:
    ~Request_Context() = default;
};

// The reply to one request line (with the request's id, if it had one), or
// null when the reply comes later (a wait that is not met yet).
Json Serve_Request(std::string_view line, Request_Context& context, Millis now);

// The reply to a write held by Hold(), once its turn has come or it has
// been given up, or null while it still waits (and it is held again).
Json Serve_Pending(const Pending_Write& write, Request_Context& context, Millis now);

// An error reply, as the server sends for lines it cannot take.
Json Error_Reply(const char* code, const std::string& message);

// What a client watching with `watch` is sent for `edge`, if anything: a mon
// event, or the reply of a wait the edge meets (the watch ends then).
Json Watch_Edge(Watch& watch, const Edge& edge, const Service& service);

// The reply of a wait whose deadline has come by `now` (the watch ends
// then), or null.
Json Watch_Tick(Watch& watch, Millis now);

} // namespace zr4::didod
