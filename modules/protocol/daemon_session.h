// A service program's one connection to zr4-didod, an event source of its
// loop (modules/loop): requests matched to their replies by id, each with a
// reply timeout; the edge events of a `mon` on the same connection; a lease
// renewed three times per period; the status asked for at a period; and a
// new connection after a backoff while the daemon is away. zr4-dido-mqtt and
// zr4-dido-web each hold one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "client.h"
#include "event_source.h"
#include "protocol.h"

namespace zr4::protocol {

// Waits between attempts to reach a peer: `first`, doubling up to `last`.
class Backoff {
public:
    Backoff(Millis first, Millis last) : first_(first), last_(last) {}
    Millis Next();
    void Reset() { delay_ = 0; }

private:
    Millis first_;
    Millis last_;
    Millis delay_ = 0;
};

// The session's waits. The daemon is on this machine: a connection attempt
// costs one failed connect(2), so the wait between them stays short (1 s,
// doubling up to 5 s) and a daemon back from a restart is found again within
// seconds. A daemon that has not answered a request in REPLY_TIMEOUT_MS (the
// one every client keeps, protocol.h) is taken for hung: the connection is
// dropped and made again.
struct Session_Timing {
    Millis first_retry_ms = 1000;
    Millis last_retry_ms = 5000;
    Millis reply_timeout_ms = REPLY_TIMEOUT_MS;
};

class Daemon_Session final : public loop::Event_Source {
public:
    // An error reply ("ok": false) comes to the handler like any other
    // reply; so does {"ok":false,"code":"no_daemon",...} when the daemon is
    // away or goes away before it answers.
    using Reply_Handler = std::function<void(const Json& reply)>;

    static constexpr const char* NO_DAEMON = "no_daemon";

    using Timing = Session_Timing;

    // `lease_ms` > 0: the connection holds a lease of that length, renewed
    // three times per period, so that the daemon drives the outputs to
    // their safe levels when this program dies or hangs. `status_period_ms`
    // > 0: the status is asked for that long after each answer (on_status).
    Daemon_Session(std::string socket_path, Millis lease_ms, Millis status_period_ms = 0,
                   Timing timing = {});

    // Called with each edge event of the daemon.
    std::function<void(const Json& event)> on_event;
    // Called when the connection is made (and the daemon has taken `mon`),
    // and when it is lost.
    std::function<void()> on_up;
    std::function<void(const std::string& why)> on_down;
    // Called on every failed attempt or lost connection, with the wait
    // before the next attempt.
    std::function<void(const std::string& why, Millis wait)> on_retry;
    // Called with each successful status reply.
    std::function<void(const Json& reply)> on_status;
    // A line for the log.
    std::function<void(const std::string& line)> on_log;

    void Request(const Json& request, Reply_Handler handler);
    bool Up() const { return up_; }
    // Connected, though perhaps not yet up.
    bool Connected() const { return client_.Connected(); }

    // false: neither the lease nor the status is asked for any more, so a
    // lease held runs out (the program has lost what it serves the board
    // to); true again: both resume.
    void Keep_Alive(bool on);
    // Takes the lease (again) now, when connected; 0 ends it.
    void Set_Lease(Millis ms);
    void Renew_Lease() { Set_Lease(lease_ms_); }
    void Set_Status_Period(Millis ms) { status_period_ms_ = ms; }
    // Another socket: the connection, if any, is dropped for `why`, and
    // made again at once.
    void Set_Path(std::string path, const std::string& why);
    // Writes what is queued, as far as the socket takes it now.
    void Flush();

    // The event source.
    void Add_Fds(std::vector<pollfd>& fds) override;
    void Handle(const pollfd& fd, Millis now) override;
    Millis Next_Deadline() const override;
    void Tick(Millis now) override;

    // For a loop of the program's own: the descriptor (-1: none now), its
    // events, and what poll(2) reported.
    int Fd() const { return client_.Fd(); }
    short Poll_Events() const { return client_.Poll_Events(); }
    void Handle(short revents);

private:
    struct Pending {
        Reply_Handler handler;
        Millis deadline;
    };

    void Send(const Json& request, Reply_Handler handler, Millis now);
    void Connect(Millis now);
    void On_Message(const Json& message);
    void Mon_Answered(const Json& reply);
    void Send_Lease(Millis now);
    void Request_Status(Millis now);
    void Lost(const std::string& why);

    std::string path_;
    Millis lease_ms_;
    Millis status_period_ms_;
    Timing timing_;
    Backoff backoff_;
    bool keep_alive_ = true;
    Millis renew_at_ = -1;  // when to renew the lease next; -1: none held
    Millis status_at_ = -1; // when to ask for the status next; -1: asked, or none
    protocol::Client client_;
    bool up_ = false;
    Millis retry_at_ = 0; // when to connect next; -1 while connected or connecting
    std::int64_t next_id_ = 1;
    std::map<std::int64_t, Pending> pending_;
};

} // namespace zr4::protocol
