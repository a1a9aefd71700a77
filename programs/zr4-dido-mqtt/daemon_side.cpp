#include <algorithm>

#include "bridge.h"
#include "log.h"
#include "topics.h"

namespace zr4::mqtt {

using zp::Json;

namespace {

// How often the daemon is asked for its status: this catches what `mon`
// does not report (a direction changed by another client, a new name) and,
// with a lease, it and the lease's renewals keep it.
constexpr Millis STATUS_PERIOD_MS = 1000;

Millis Status_Period(const Bridge_Config& config)
{
    return std::min<Millis>(STATUS_PERIOD_MS,
                            config.lease_ms > 0 ? config.lease_ms / 3 : STATUS_PERIOD_MS);
}

// The pin index of a message's "pin" (the board's number), -1 for none.
int Index_Of(const Json& message)
{
    const auto pin = message.find(zp::key::PIN);
    if (pin == message.end() || !pin->is_number_integer()) {
        return -1;
    }
    return zp::Index_Of_Number(pin->get<int>());
}

} // namespace

std::string Text_Of(const Json& message, const char* key, const char* otherwise)
{
    const auto found = message.find(key);
    return found != message.end() && found->is_string() ? found->get<std::string>() : otherwise;
}

void Bridge::Set_Up_Session()
{
    // Edges from the start, then the state they start from: the bridge is
    // up once the first status has come.
    daemon_.on_event = [this](const Json& event) { Take_Edge(event); };
    daemon_.on_status = [this](const Json& reply) { Take_Status(reply); };
    daemon_.on_retry = [this](const std::string& why, Millis wait) { Daemon_Retry(why, wait); };
    daemon_.on_down = [this](const std::string& /*why*/) { Daemon_Down(); };
    daemon_.on_log = [](const std::string& line) { log::Warning(line); };
    Keep_Daemon_Alive();
}

void Bridge::Keep_Daemon_Alive()
{
    daemon_.Set_Status_Period(Status_Period(config_));
    // With a lease, the broker's absence is let run into it.
    daemon_.Keep_Alive(!stopping_ && (broker_up_ || config_.lease_ms == 0));
}

void Bridge::Daemon_Retry(const std::string& why, Millis wait)
{
    log::Warning(why + "; trying again in " + std::to_string(wait / 1000) + " s");
}

void Bridge::Daemon_Down()
{
    if (daemon_up_) {
        daemon_up_ = false;
        Publish_Status();
    }
}

void Bridge::Take_Status(const Json& reply)
{
    const auto list = reply.find(zp::key::PINS);
    if (list == reply.end() || !list->is_array()) {
        return;
    }
    const bool first = !daemon_up_;
    for (const Json& entry : *list) {
        const int index = Index_Of(entry);
        if (index < 0) {
            continue;
        }
        Pin& pin = pins_.at(static_cast<std::size_t>(index));
        const Pin before = pin;
        pin.known = true;
        pin.output = Text_Of(entry, zp::key::DIRECTION, "in") == "out";
        pin.level = entry.value(zp::key::LEVEL, 0);
        pin.edges = entry.value(zp::key::EDGES, std::uint64_t{0});
        pin.name = Text_Of(entry, zp::key::NAME, "");
        pin.device_class = Text_Of(entry, zp::key::DEVICE_CLASS, "");
        if (first) {
            continue;
        }
        const int number = zp::Number_Of_Index(index);
        if (!before.known || before.output != pin.output) {
            Publish_Pin(index);
        } else {
            if (before.level != pin.level) {
                Publish(Level_Topic(config_.topic_prefix, number), std::to_string(pin.level), true);
            }
            if (before.edges != pin.edges) {
                Publish(Edges_Topic(config_.topic_prefix, number), std::to_string(pin.edges), true);
            }
        }
        if (!before.known || before.output != pin.output || before.name != pin.name ||
            before.device_class != pin.device_class) {
            Publish_Discovery(index);
        }
    }
    if (first) {
        daemon_up_ = true;
        log::Info("connected to zr4-didod on " + config_.socket);
        Publish_All();
    }
}

void Bridge::Take_Edge(const Json& event)
{
    const int index = Index_Of(event);
    if (index < 0) {
        return;
    }
    Pin& pin = pins_.at(static_cast<std::size_t>(index));
    pin.level = event.value(zp::key::LEVEL, 0);
    pin.edges = event.value(zp::key::COUNT, std::uint64_t{0});
    if (!daemon_up_) {
        return; // the status reply that follows has it
    }
    Publish_Level_And_Edges(index);
    Publish(Event_Topic(config_.topic_prefix),
            Event_Payload(zp::Number_Of_Index(index), pin.name, Text_Of(event, zp::key::EDGE, ""),
                          pin.level, pin.edges, event.value(zp::key::SEC, std::int64_t{0}),
                          event.value(zp::key::NSEC, 0L)),
            false);
}

} // namespace zr4::mqtt
