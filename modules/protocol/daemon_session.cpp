/*
 * Keeps one Client connection to the daemon inside an event loop. Each request gets the next id
 * and a Pending entry holding its handler and a reply deadline; On_Message hands a reply to the
 * entry with the same id and erases it, while events reach on_event only once up_ is set. A
 * connection counts as up only after the daemon accepts the mon sent first on it; Mon_Answered
 * then starts the lease and status timers. Lost closes the client, answers every pending handler
 * with a local no_daemon reply and schedules the next Connect through the backoff. Tick and
 * Next_Deadline drive retries, renewals, status requests and reply timeouts.
 */
#include "daemon_session.h"

#include <algorithm>
#include <utility>

#include "requests.h"

namespace zr4::protocol {

namespace {

// Gives `otherwise` when the field is missing or not a string, so an "error" that is a number
// reads as "".
std::string Text_Of(const Json& message, const char* field, const char* otherwise = "")
{
    const auto found = message.find(field);
    return found != message.end() && found->is_string() ? found->get<std::string>() : otherwise;
}

// Only a boolean true counts. A missing "ok" or the string "true" both read as failure.
bool Ok(const Json& reply)
{
    const auto found = reply.find(key::OK);
    return found != reply.end() && found->is_boolean() && found->get<bool>();
}

// Has the same shape as a daemon error reply, so handlers treat both alike. The NO_DAEMON code
// lets Is_No_Daemon tell this local reply apart.
Json No_Daemon(const std::string& why)
{
    return {{key::OK, false}, {key::CODE, Daemon_Session::NO_DAEMON}, {key::ERROR, why}};
}

bool Is_No_Daemon(const Json& reply)
{
    return Text_Of(reply, key::CODE) == Daemon_Session::NO_DAEMON;
}

// -1 means "none" on both sides. Starting at -1: at 500 sets 500, at 300 lowers it to 300, and at
// -1 changes nothing.
void Earliest(Millis& earliest, Millis at)
{
    if (at >= 0 && (earliest < 0 || at < earliest)) {
        earliest = at;
    }
}

} // namespace

Millis Backoff::Next()
{
    // The first call after Reset gives first_, and each later call doubles up to last_. With 1000
    // and 5000 that is 1000, 2000, 4000, 5000, 5000.
    delay_ = delay_ == 0 ? first_ : std::min(delay_ * 2, last_);
    return delay_;
}

Daemon_Session::Daemon_Session(std::string socket_path, Millis lease_ms, Millis status_period_ms,
                               Timing timing)
    : path_(std::move(socket_path)), lease_ms_(lease_ms), status_period_ms_(status_period_ms),
      timing_(timing), backoff_(timing.first_retry_ms, timing.last_retry_ms)
{
}

void Daemon_Session::Request(const Json& request, Reply_Handler handler)
{
    // Before the session is up, the handler runs at once, inside this call, with a no_daemon
    // reply. Callers must allow for that.
    if (!up_) {
        handler(No_Daemon("zr4-didod is not connected"));
        return;
    }
    Send(request, std::move(handler), Monotonic_Ms());
}

void Daemon_Session::Send(const Json& request, Reply_Handler handler, Millis now)
{
    // Ids start at 1 and only grow, so a late reply to a request from an earlier connection finds
    // no entry and is ignored.
    const std::int64_t id = next_id_++;
    client_.Queue(request::With_Id(request, static_cast<long>(id)));
    pending_[id] = Pending{std::move(handler), now + timing_.reply_timeout_ms};
}

void Daemon_Session::Connect(Millis now)
{
    // Set to -1 so Tick does not start another attempt while this one is under way.
    retry_at_ = -1;
    try {
        client_.Start_Connect(path_);
    } catch (const Client_Error& error) {
        // A socket path that is too long, or a connect refused at once, is treated like a lost
        // connection: the retry is scheduled by the backoff.
        Lost(error.what());
        return;
    }
    // Edge events for every pin from here on; the connection counts as up
    // once the daemon has answered this.
    Send(
        request::Mon(), [this](const Json& reply) { Mon_Answered(reply); }, now);
}

void Daemon_Session::Handle(short revents)
{
    try {
        // A Client_Error has already closed the client; Lost does the session's side of it.
        client_.Handle(revents, [this](const Json& message) { On_Message(message); });
    } catch (const Client_Error& error) {
        Lost(error.what());
    }
}

void Daemon_Session::Handle(const pollfd& fd, Millis /*now*/)
{
    if (fd.fd == client_.Fd()) {
        Handle(fd.revents);
    }
}

void Daemon_Session::Add_Fds(std::vector<pollfd>& fds)
{
    if (client_.Fd() >= 0) {
        fds.push_back({.fd = client_.Fd(), .events = client_.Poll_Events(), .revents = 0});
    }
}

void Daemon_Session::Flush()
{
    // Only a finished connection. Passing POLLOUT as if poll had reported it would make Handle
    // treat a connect still under way as complete.
    if (client_.Connected()) {
        Handle(POLLOUT);
    }
}

void Daemon_Session::On_Message(const Json& message)
{
    // Events that arrive before mon has been accepted are dropped.
    if (message.contains(key::EVENT)) {
        if (up_ && on_event) {
            on_event(message);
        }
        return;
    }
    const auto id = message.find(key::ID);
    if (id == message.end()) {
        // Said before the daemon closes the connection (busy, say).
        if (on_log) {
            on_log("zr4-didod: " + Text_Of(message, key::ERROR, "a reply without id"));
        }
        return;
    }
    if (!id->is_number_integer()) {
        return; // nothing of ours: every request carries a number
    }
    const auto found = pending_.find(id->get<std::int64_t>());
    if (found == pending_.end()) {
        return;
    }
    // The handler is moved out and its entry erased before the call. A handler that sends requests
    // or ends in Lost, which swaps pending_, then cannot spoil the iterator.
    const Reply_Handler handler = std::move(found->second.handler);
    pending_.erase(found);
    handler(message);
}

void Daemon_Session::Mon_Answered(const Json& reply)
{
    // This reply comes from Lost, which has already scheduled the next attempt.
    if (Is_No_Daemon(reply)) {
        return; // the connection is already being made again
    }
    if (!Ok(reply)) {
        Lost("zr4-didod refused mon: " + Text_Of(reply, key::ERROR));
        return;
    }
    up_ = true;
    // The backoff is reset only here, once up, so a daemon that keeps refusing mon is tried at
    // growing intervals.
    backoff_.Reset();
    const Millis now = Monotonic_Ms();
    if (lease_ms_ > 0) {
        Send_Lease(now);
    }
    if (status_period_ms_ > 0) {
        Request_Status(now);
    }
    if (on_up) {
        on_up();
    }
}

void Daemon_Session::Keep_Alive(bool on)
{
    keep_alive_ = on;
}

void Daemon_Session::Set_Lease(Millis ms)
{
    lease_ms_ = ms;
    // When connected, Set_Lease(0) sends a lease of 0 and leaves renew_at_ at -1.
    if (client_.Connected()) {
        Send_Lease(Monotonic_Ms());
    }
}

void Daemon_Session::Send_Lease(Millis now)
{
    // Taking the lease again renews it; a refusal means the daemon does
    // not keep leases for us, which the log says once per connection.
    renew_at_ = lease_ms_ > 0 ? now + lease_ms_ / 3 : -1;
    Send(
        request::Lease(lease_ms_),
        [this](const Json& reply) {
            if (!Ok(reply) && !Is_No_Daemon(reply)) {
                // After a refusal there is no more renewing until Send_Lease runs again, on a new
                // connection or through Set_Lease.
                renew_at_ = -1;
                if (on_log) {
                    on_log("zr4-didod refused the lease: " + Text_Of(reply, key::ERROR));
                }
            }
        },
        now);
}

void Daemon_Session::Request_Status(Millis now)
{
    // status_at_ stays -1 until the reply comes, so only one status request is out at a time, and
    // the next one is timed from the reply.
    status_at_ = -1;
    Send(
        request::Status(),
        [this](const Json& reply) {
            // Lost has already cleared status_at_. Mon_Answered asks for the status again on the
            // next connection.
            if (Is_No_Daemon(reply)) {
                return;
            }
            if (status_period_ms_ > 0) {
                status_at_ = Monotonic_Ms() + status_period_ms_;
            }
            if (Ok(reply) && on_status) {
                on_status(reply);
            }
        },
        now);
}

void Daemon_Session::Set_Path(std::string path, const std::string& why)
{
    path_ = std::move(path);
    // Lost advances the backoff. The Reset and retry_at_ = 0 that follow make the next Tick
    // connect at once.
    if (client_.Fd() >= 0) {
        Lost(why);
    }
    backoff_.Reset();
    retry_at_ = 0;
}

void Daemon_Session::Lost(const std::string& why)
{
    // The timers are cleared so they cannot fire on the next connection before it is up.
    // Mon_Answered sets them again.
    renew_at_ = -1;
    status_at_ = -1;
    client_.Close();
    const bool was_up = up_;
    up_ = false;
    const Millis wait = backoff_.Next();
    retry_at_ = Monotonic_Ms() + wait;
    // The handlers may make new requests, which now fail at once.
    std::map<std::int64_t, Pending> pending;
    // The handlers run over a local map. Any request they make finds up_ false and is answered at
    // once, so pending_ stays empty.
    pending.swap(pending_);
    for (auto& [id, request] : pending) {
        request.handler(No_Daemon("lost the connection to zr4-didod: " + why));
    }
    if (on_retry) {
        on_retry(why, wait);
    }
    // on_retry runs on every loss, including failed attempts; on_down runs only when the session
    // had been up.
    if (was_up && on_down) {
        on_down(why);
    }
}

Millis Daemon_Session::Next_Deadline() const
{
    // While connecting, retry_at_ is -1, so only the pending replies set the deadline. The renewal
    // and status times count only while up and kept alive.
    Millis earliest = retry_at_;
    if (up_ && keep_alive_) {
        Earliest(earliest, renew_at_);
        Earliest(earliest, status_at_);
    }
    for (const auto& [id, request] : pending_) {
        Earliest(earliest, request.deadline);
    }
    return earliest;
}

void Daemon_Session::Tick(Millis now)
{
    // Connects only when no attempt or connection is open.
    if (retry_at_ >= 0 && retry_at_ <= now && client_.Fd() < 0) {
        Connect(now);
    }
    // With Keep_Alive off, renew_at_ passes and is not moved. When it is turned on again, this
    // fires on the very next Tick because renew_at_ <= now.
    if (up_ && keep_alive_ && renew_at_ >= 0 && renew_at_ <= now) {
        Send_Lease(now);
    }
    if (up_ && keep_alive_ && status_at_ >= 0 && status_at_ <= now) {
        Request_Status(now);
    }
    for (const auto& [id, request] : pending_) {
        // One overdue reply drops the whole connection. The loop breaks because Lost empties
        // pending_ while it is being walked.
        if (request.deadline <= now) {
            Lost("no reply in " + std::to_string(timing_.reply_timeout_ms) + " ms");
            break;
        }
    }
}

} // namespace zr4::protocol
