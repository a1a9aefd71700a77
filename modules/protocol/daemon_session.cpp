#include "daemon_session.h"

namespace zr4::web {

namespace {

Json No_Daemon(const std::string& why)
{
    return {{protocol::key::OK, false},
            {protocol::key::CODE, Daemon_Link::NO_DAEMON},
            {protocol::key::ERROR, why}};
}

} // namespace

void Daemon_Link::Request(Json request, Reply_Handler handler)
{
    if (!up_) {
        handler(No_Daemon("zr4-didod is not connected"));
        return;
    }
    const std::int64_t id = next_id_++;
    request[protocol::key::ID] = id;
    client_.Queue(request);
    pending_[id] = Pending{std::move(handler), protocol::Monotonic_Ms() + REPLY_TIMEOUT_MS};
}

void Daemon_Link::Connect(Millis now)
{
    retry_at_ = -1;
    try {
        client_.Start_Connect(path_);
        // Edge events for every pin from here on; the connection counts as up
        // once the daemon has answered this.
        const std::int64_t id = next_id_++;
        client_.Queue({{protocol::key::CMD, protocol::command::MON}, {protocol::key::ID, id}});
        pending_[id] =
            Pending{[this](const Json& reply) { Mon_Answered(reply); }, now + REPLY_TIMEOUT_MS};
    } catch (const protocol::Client_Error&) {
        client_.Close();
        retry_at_ = now + RETRY_MS;
    }
}

void Daemon_Link::Handle(short revents)
{
    try {
        client_.Handle(revents, [this](const Json& message) { On_Message(message); });
    } catch (const protocol::Client_Error& error) {
        Lost(error.what());
    }
}

void Daemon_Link::On_Message(const Json& message)
{
    if (message.contains(protocol::key::EVENT)) {
        if (up_ && on_event) {
            on_event(message);
        }
        return;
    }
    const Json* id = message.contains(protocol::key::ID) ? &message[protocol::key::ID] : nullptr;
    if (id == nullptr || !id->is_number_integer()) {
        return; // nothing of ours: every request carries an id
    }
    const auto found = pending_.find(id->get<std::int64_t>());
    if (found == pending_.end()) {
        return;
    }
    const Reply_Handler handler = std::move(found->second.handler);
    pending_.erase(found);
    handler(message);
}

void Daemon_Link::Mon_Answered(const Json& reply)
{
    if (Text_Of(reply, protocol::key::CODE) == NO_DAEMON) {
        return; // the connection is already being made again
    }
    if (!Ok(reply)) {
        Lost("zr4-didod refused mon: " + Text_Of(reply, protocol::key::ERROR));
        return;
    }
    up_ = true;
    if (lease_ms_ > 0) {
        Renew_Lease(protocol::Monotonic_Ms());
    }
    if (on_up) {
        on_up();
    }
}

void Daemon_Link::Renew_Lease(Millis now)
{
    // Taking the lease again renews it; a refusal means the daemon does
    // not keep leases for us, which the log says once per connection.
    renew_at_ = now + lease_ms_ / 3;
    Request({{protocol::key::CMD, protocol::command::LEASE}, {protocol::key::MS, lease_ms_}},
            [this](const Json& reply) {
                if (!Ok(reply) && Text_Of(reply, protocol::key::CODE) != NO_DAEMON) {
                    renew_at_ = -1;
                    if (on_log) {
                        on_log("zr4-didod refused the lease: " +
                               Text_Of(reply, protocol::key::ERROR));
                    }
                }
            });
}

void Daemon_Link::Lost(const std::string& why)
{
    renew_at_ = -1;
    client_.Close();
    const bool was_up = up_;
    up_ = false;
    retry_at_ = protocol::Monotonic_Ms() + RETRY_MS;
    // The handlers may make new requests, which now fail at once.
    std::map<std::int64_t, Pending> pending;
    pending.swap(pending_);
    for (auto& [id, request] : pending) {
        request.handler(No_Daemon("lost the connection to zr4-didod: " + why));
    }
    if (was_up && on_down) {
        on_down(why);
    }
}

Millis Daemon_Link::Next_Deadline() const
{
    Millis earliest = retry_at_;
    if (renew_at_ >= 0 && (earliest < 0 || renew_at_ < earliest)) {
        earliest = renew_at_;
    }
    for (const auto& [id, request] : pending_) {
        if (earliest < 0 || request.deadline < earliest) {
            earliest = request.deadline;
        }
    }
    return earliest;
}

void Daemon_Link::Tick(Millis now)
{
    if (retry_at_ >= 0 && retry_at_ <= now && client_.Fd() < 0) {
        Connect(now);
    }
    if (up_ && renew_at_ >= 0 && renew_at_ <= now) {
        Renew_Lease(now);
    }
    for (const auto& [id, request] : pending_) {
        if (request.deadline <= now) {
            Lost("no reply in " + std::to_string(REPLY_TIMEOUT_MS) + " ms");
            break;
        }
    }
}

} // namespace zr4::web
