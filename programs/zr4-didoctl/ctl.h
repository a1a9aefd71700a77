// zr4-didoctl without its socket: the command line turned into a request,
// and the daemon's replies and events turned into output lines.
#pragma once

#include <string>
#include <vector>

#include "protocol.h"

namespace zr4::didoctl {

using protocol::Json;

// Exit statuses.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_REFUSED = 1; // bad arguments, unknown pin, refused request
constexpr int EXIT_TIMEOUT = 2;
constexpr int EXIT_NO_DAEMON = 3; // no daemon, or no permission on the socket

// The command that reads or presets a pin's pulse counter.
constexpr const char* PULSES_COMMAND = protocol::key::PULSES;

struct Invocation {
    enum class Action : std::uint8_t { request, help, version };
    Action action = Action::request;
    std::string socket = protocol::DEFAULT_SOCKET;
    bool json = false;
    bool verbose = false; // get -v: the pin's pulse count and an input's measure too
    std::string command;
    Json request;              // the line sent to the daemon
    long count = 0;            // mon -n: exit after this many events (0: never)
    long idle_timeout_ms = -1; // mon --idle-timeout
};

// The invocation, or the message for a bad one in `error`.
Invocation Parse_Command_Line(const std::vector<std::string>& arguments, std::string& error);

std::string Usage();

// Output lines, without their line break. `verbose` adds what the daemon
// measures: " pulses=N", and on an input " frequency_hz=F high_ms=H
// low_ms=L latched=0|1".
std::string Pin_Line(const Json& pin, bool json, bool verbose = false);
// pulses: "PIN NAME COUNT" of a get's pin or a preset's reply.
std::string Pulses_Line(const Json& pin, bool json);
std::string Event_Line(const Json& event, bool json);
// What a wait reached: the edge as Event_Line has it, or for a level that
// held already "- PIN NAME high|low" (with --json the edge's fields null).
std::string Wait_Line(const Json& reply, bool json);
std::vector<std::string> Status_Lines(const Json& reply, bool json);

// The exit status for an error reply.
int Status_Of_Error(const Json& reply);

} // namespace zr4::didoctl
