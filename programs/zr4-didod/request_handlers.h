// What zr4-didod answers on its socket: one handler per request word, and
// the edge events and wait outcomes a client's watch produces. The socket
// server (socket_server.h) moves the lines; everything about what they say
// is here. A new request is a handler function and a line in the table in
// request_handlers.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "pin_access.h"
#include "protocol.h"

namespace zr4::didod {

using protocol::Json;
using protocol::Pin_Names;

// What the requests need of the daemon besides the pins.
class Service : public Pin_Access {
public:
    // Debounced levels, bit i for the pin with index i.
    virtual std::uint8_t Debounced_Levels() const = 0;
    virtual const Pin_Names& Names() const = 0;

    // Makes pin `pin` (1-4, 11-14) an input (`level` ignored) or an output
    // driving `level`; level -1 leaves an output as it is and makes any
    // other pin an output driving low. 0 or the library's negative code.
    virtual int Set_Direction(int pin, int direction, int level) = 0;

    virtual int Poll_Ms() const = 0;
    virtual Millis Started() const = 0;

protected:
    ~Service() = default;
};

// A client's standing request: a mon stream, or a wait not yet answered.
struct Watch {
    enum class Kind : std::uint8_t { none, mon, wait };
    Kind kind = Kind::none;
    std::uint8_t mask = 0;                                   // pins watched, bit i for index i
    protocol::Edge_Kind edge = protocol::Edge_Kind::both;    // mon
    protocol::Condition until = protocol::Condition::rising; // wait
    Millis deadline = -1;                                    // wait: when it times out, or -1
    Json wait_id;                                            // wait: the id its reply carries
};

// What a handler may use besides the request's own words.
class Request_Context {
public:
    virtual Service& Daemon() = 0;
    // The requesting client's watch.
    virtual Watch& Client_Watch() = 0;
    // Clients connected now, ones that have gone left out.
    virtual int Client_Count() = 0;
    // A line to the log about the requesting client.
    virtual void Log_Client(const std::string& text) = 0;

protected:
    ~Request_Context() = default;
};

// The reply to one request line (with the request's id, if it had one), or
// null when the reply comes later (a wait that is not met yet).
Json Serve_Request(std::string_view line, Request_Context& context, Millis now);

// An error reply, as the server sends for lines it cannot take.
Json Error_Reply(const char* code, const std::string& message);

// What a client watching with `watch` is sent for `edge`, if anything: a mon
// event, or the reply of a wait the edge meets (the watch ends then).
Json Watch_Edge(Watch& watch, const Edge& edge, const Service& service);

// The reply of a wait whose deadline has come by `now` (the watch ends
// then), or null.
Json Watch_Tick(Watch& watch, Millis now);

} // namespace zr4::didod
