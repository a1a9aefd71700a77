// zr4-didoctl: the pins through zr4-didod's socket, without root.
#include <cstdio>
#include <string>

#include "client.h"
#include "ctl.h"

#ifndef ZR4_DIDO_VERSION
#error "ZR4_DIDO_VERSION must be defined by the build"
#endif

namespace {

using namespace zr4::didoctl;
namespace protocol = zr4::protocol;

using protocol::Client;
using protocol::Client_Error;
using protocol::Failure_Kind;

// How long a reply to get, set, mode, status or the start of mon may take.
constexpr long REPLY_TIMEOUT_MS = protocol::REPLY_TIMEOUT_MS;

// A refusal by the daemon, with the exit status its code calls for.
struct Refused {
    int status;
    std::string message;
};

// The reply to the request just sent; an error reply becomes Refused.
Json Reply(Client& client, long timeout_ms)
{
    // Run passes -1 here for wait and REPLY_TIMEOUT_MS for every other command.
    Json reply = client.Reply(timeout_ms);
    // The message is the reply's error field when that is a string, else "refused"; the exit
    // status comes from Status_Of_Error, and Main returns it.
    if (!reply[protocol::key::OK].get<bool>()) {
        const auto error = reply.find(protocol::key::ERROR);
        throw Refused{Status_Of_Error(reply), error != reply.end() && error->is_string()
                                                  ? error->get<std::string>()
                                                  : "refused"};
    }
    return reply;
}

void Print(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
}

int Monitor(Client& client, const Invocation& inv)
{
    // The reply to the mon request itself, under the normal timeout; a refusal throws out of
    // Monitor before any event is read.
    Reply(client, REPLY_TIMEOUT_MS);
    std::fflush(stdout);
    long seen = 0;
    for (;;) {
        Json event;
        // idle_timeout_ms bounds the wait for each event; when Receive reports nothing, the run
        // ends with EXIT_TIMEOUT.
        if (!client.Receive(event, inv.idle_timeout_ms)) {
            return EXIT_TIMEOUT;
        }
        // Messages without an event key are skipped and do not count toward inv.count.
        if (!event.contains(protocol::key::EVENT)) {
            continue;
        }
        Print(Event_Line(event, inv.json));
        // Flushed line by line so that a reader on a pipe sees each event as it arrives rather
        // than when a buffer fills.
        std::fflush(stdout);
        // A count of 0 or less never stops, and seen is then never incremented; with count 3, the
        // third printed event returns EXIT_DONE.
        if (inv.count > 0 && ++seen >= inv.count) {
            return EXIT_DONE;
        }
    }
}

int Run(const Invocation& inv)
{
    Client client;
    client.Connect(inv.socket);
    client.Send(inv.request);
    // mon reads its own reply, because events follow it on the same connection.
    if (inv.command == protocol::command::MON) {
        return Monitor(client, inv);
    }
    const long timeout = inv.command == protocol::command::WAIT ? -1 : REPLY_TIMEOUT_MS;
    const Json reply = Reply(client, timeout);
    if (inv.command == protocol::command::GET) {
        const auto pins = reply.find(protocol::key::PINS);
        if (pins != reply.end() && pins->is_array()) {
            for (const Json& pin : *pins) {
                Print(Pin_Line(pin, inv.json, inv.verbose));
            }
        }
    } else if (inv.command == protocol::command::UNLATCH) {
        Print(Pin_Line(reply, inv.json, true));
    } else if (inv.command == PULSES_COMMAND) {
        // A get of one pin, or a preset's reply.
        const auto pins = reply.find(protocol::key::PINS);
        // With a non-empty pins array the first pin is printed; otherwise the reply as a whole is
        // taken as the pin.
        const bool listed = pins != reply.end() && pins->is_array() && !pins->empty();
        Print(Pulses_Line(listed ? pins->front() : reply, inv.json));
    } else if (inv.command == protocol::command::WAIT) {
        Print(Wait_Line(reply, inv.json));
    } else if (inv.command == protocol::command::STATUS) {
        for (const std::string& line : Status_Lines(reply, inv.json)) {
            Print(line);
        }
    }
    // Commands not handled above print nothing on success.
    return EXIT_DONE;
}

int Main(int argc, char** argv)
{
    // argv[0] is dropped; only the arguments are parsed.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string error;
    const Invocation inv = Parse_Command_Line(arguments, error);
    // A parse error exits with EXIT_REFUSED before any connection is made.
    if (!error.empty()) {
        std::fprintf(stderr, "zr4-didoctl: %s\nTry 'zr4-didoctl --help'.\n", error.c_str());
        return EXIT_REFUSED;
    }
    if (inv.action == Invocation::Action::help) {
        std::fputs(Usage().c_str(), stdout);
        return EXIT_DONE;
    }
    if (inv.action == Invocation::Action::version) {
        std::printf("zr4-didoctl %s\n", ZR4_DIDO_VERSION);
        return EXIT_DONE;
    }
    try {
        const int status = Run(inv);
        // A failed flush of stdout, such as on a closed pipe, turns any status into EXIT_REFUSED.
        return std::fflush(stdout) == 0 ? status : EXIT_REFUSED;
    } catch (const Refused& refused) {
        // stdout is flushed first so that output already printed comes out ahead of the error on
        // stderr.
        std::fflush(stdout);
        if (refused.status != EXIT_TIMEOUT) { // the status says it all
            std::fprintf(stderr, "zr4-didoctl: %s\n", refused.message.c_str());
        }
        return refused.status;
    } catch (const Client_Error& failure) {
        std::fflush(stdout);
        std::fprintf(stderr, "zr4-didoctl: %s\n", failure.what());
        // Client errors of kind refused give EXIT_REFUSED; every other kind gives EXIT_NO_DAEMON.
        return failure.Kind() == Failure_Kind::refused ? EXIT_REFUSED : EXIT_NO_DAEMON;
    }
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zr4-didoctl: %s\n", e.what());
        return EXIT_REFUSED;
    }
}
