// zr4-dido-web's one connection to zr4-didod: requests matched to their
// replies by id, the edge events of a `mon` on the same connection, and a
// new connection every RETRY_MS while the daemon is away. Non-blocking, for
// the program's one poll loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "client.h"
#include "json_fields.h"
#include "protocol.h"

namespace zr4::web {

using protocol::Json;
using protocol::Millis;

class Daemon_Link {
public:
    // An error reply ("ok": false) comes to the handler like any other
    // reply; so does {"ok":false,"code":"no_daemon",...} when the daemon is
    // away or goes away before it answers.
    using Reply_Handler = std::function<void(const Json& reply)>;

    static constexpr Millis RETRY_MS = 500;
    // A daemon that has not answered in this time is taken for hung: the
    // connection is dropped and made again.
    static constexpr Millis REPLY_TIMEOUT_MS = 5000;
    static constexpr const char* NO_DAEMON = "no_daemon";

    // `lease_ms` > 0: the connection holds a lease of that length, renewed
    // three times per period, so that the daemon drives the outputs to
    // their safe levels when this program dies or hangs.
    Daemon_Link(std::string socket_path, Millis lease_ms)
        : path_(std::move(socket_path)), lease_ms_(lease_ms)
    {
    }

    // Called with each edge event of the daemon.
    std::function<void(const Json& event)> on_event;
    // Called when the connection is made (and the daemon has taken `mon`),
    // and when it is lost.
    std::function<void()> on_up;
    std::function<void(const std::string& why)> on_down;
    // A line for the log.
    std::function<void(const std::string& line)> on_log;

    void Request(Json request, Reply_Handler handler);
    bool Up() const { return up_; }

    // For the poll loop: the descriptor (-1: none now), its events, what
    // poll(2) reported, and the timers (reconnection, reply timeout).
    int Fd() const { return client_.Fd(); }
    short Poll_Events() const { return client_.Poll_Events(); }
    void Handle(short revents);
    Millis Next_Deadline() const;
    void Tick(Millis now);

private:
    struct Pending {
        Reply_Handler handler;
        Millis deadline;
    };

    void Connect(Millis now);
    void On_Message(const Json& message);
    void Mon_Answered(const Json& reply);
    void Renew_Lease(Millis now);
    void Lost(const std::string& why);

    std::string path_;
    Millis lease_ms_;
    Millis renew_at_ = -1; // when to renew the lease next; -1: none held
    protocol::Client client_;
    bool up_ = false;
    Millis retry_at_ = 0; // when to connect next; -1 while connected or connecting
    std::int64_t next_id_ = 1;
    std::map<std::int64_t, Pending> pending_;
};

} // namespace zr4::web
