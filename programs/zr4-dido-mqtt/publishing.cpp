/*
 * Publishes the bridge's pin state, availability and Home Assistant discovery configs, and turns
 * incoming command messages into daemon requests. Every publish goes through Publish, which drops
 * the message while the broker is down; Publish_All therefore re-sends the whole retained state
 * once the broker is back. Commands flow from On_Message to Command, which parses the topic and
 * then the payload before asking the daemon. Each failure along that path is logged and published
 * on P/error.
 */
#include <algorithm>
#include <string>

#include <mosquitto.h>

#include "bridge.h"
#include "log.h"
#include "requests.h"
#include "topics.h"

namespace zr4::mqtt {

using zp::Json;

bool Bridge::Publish(const std::string& topic, const std::string& payload, bool retain)
{
    // Nothing is queued while disconnected. The false return is the only trace, and the callers
    // shown here ignore it.
    if (!broker_up_) {
        return false;
    }
    // libmosquitto takes the length as an int and is not asked for a message id. Retained state
    // uses the configured qos too.
    const int result =
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), config_.qos, retain);
    return result == MOSQ_ERR_SUCCESS;
}

void Bridge::Publish_Status()
{
    Publish(Status_Topic(config_.topic_prefix), daemon_up_ ? "online" : "offline", true);
}

void Bridge::Publish_Pin(int index)
{
    const Pin& pin = pins_.at(static_cast<std::size_t>(index));
    const int number = zp::Number_Of_Index(index);
    Publish(Direction_Topic(config_.topic_prefix, number), pin.output ? "out" : "in", true);
    Publish_Level_And_Edges(index);
}

void Bridge::Publish_Level_And_Edges(int index)
{
    const Pin& pin = pins_.at(static_cast<std::size_t>(index));
    const int number = zp::Number_Of_Index(index);
    Publish(Level_Topic(config_.topic_prefix, number), std::to_string(pin.level), true);
    Publish(Edges_Topic(config_.topic_prefix, number), std::to_string(pin.edges), true);
}

void Bridge::Publish_Discovery(int index)
{
    if (!config_.discovery) {
        return;
    }
    const Pin& pin = pins_.at(static_cast<std::size_t>(index));
    const Discovery d{config_.discovery_prefix, config_.board, config_.topic_prefix,
                      ZR4_DIDO_VERSION, config_.panel_url};
    const int number = zp::Number_Of_Index(index);
    // The other kind is cleared, so that a pin that changed direction is
    // not left in Home Assistant twice.
    Publish(Discovery_Topic(d, !pin.output, number), "", true);
    Publish(Discovery_Topic(d, pin.output, number),
            Discovery_Payload(d, pin.output, number, pin.name, pin.device_class), true);
}

void Bridge::Clear_Discovery(const Bridge_Config& config)
{
    // Only the topic is built from this, so version and panel URL are left empty. The prefixes and
    // board come from the config argument, not from config_.
    const Discovery d{config.discovery_prefix, config.board, config.topic_prefix, "", ""};
    // Both components are cleared for every pin, whether known or not.
    for (int index = 0; index < static_cast<int>(pins_.size()); ++index) {
        for (const bool output : {false, true}) {
            Publish(Discovery_Topic(d, output, zp::Number_Of_Index(index)), "", true);
        }
    }
}

void Bridge::Publish_All()
{
    if (!broker_up_) {
        return;
    }
    // Pins the daemon has not reported yet (known false) are skipped. The status is still
    // published while the daemon is down, so P/status reads offline.
    if (daemon_up_) {
        for (int index = 0; index < static_cast<int>(pins_.size()); ++index) {
            if (pins_.at(static_cast<std::size_t>(index)).known) {
                Publish_Pin(index);
                Publish_Discovery(index);
            }
        }
    }
    Publish_Status();
}

void Bridge::Publish_Error(const std::string& topic, const std::string& code,
                           const std::string& error)
{
    log::Warning(topic + ": " + error);
    Publish(Error_Topic(config_.topic_prefix), Error_Payload(topic, code, error), false);
}

void Bridge::On_Message(const mosquitto_message& message)
{
    const std::string topic = message.topic;
    // The payload is not NUL-terminated, so the length bounds the copy; a negative length is
    // clamped to 0.
    const std::string payload(static_cast<const char*>(message.payload),
                              static_cast<std::size_t>(std::max(message.payloadlen, 0)));
    if (message.retain) {
        // The broker keeps it and hands it to every subscription again: it
        // is never carried out. An empty one is what clears it.
        if (!payload.empty()) {
            Publish_Error(topic, "retained",
                          "a retained command is not carried out (clear it with an empty "
                          "retained message)");
        }
        return;
    }
    Command(topic, payload);
}

void Bridge::Command(const std::string& topic, const std::string& payload)
{
    const std::optional<Command_Target> target = Parse_Command_Topic(config_.topic_prefix, topic);
    if (!target) {
        Publish_Error(topic, zp::error_code::UNKNOWN_PIN, "not the command topic of a pin");
        return;
    }
    Json request;
    if (target->verb == Verb::set) {
        const std::optional<int> level = Parse_Level(payload);
        if (!level) {
            Publish_Error(topic, "bad_payload", "a level is 0, 1, ON, OFF, on, off, true or false");
            return;
        }
        request = zp::request::Set(target->pin, *level);
    } else {
        std::string error;
        const std::optional<Pulse> pulse = Parse_Pulse(payload, error);
        if (!pulse) {
            Publish_Error(topic, "bad_payload", error);
            return;
        }
        request = zp::request::Pulse(target->pin, pulse->level, pulse->ms);
    }
    // The payload is checked before the daemon's availability, so a malformed command is reported
    // as bad_payload even while zr4-didod is away.
    if (!daemon_up_) {
        Publish_Error(topic, zp::Daemon_Session::NO_DAEMON, "zr4-didod cannot be reached");
        return;
    }
    // The lambda keeps its own copy of the topic so that it can name it in the error. A reply with
    // ok true publishes nothing.
    daemon_.Request(request, [this, topic](const Json& reply) {
        if (reply.value(zp::key::OK, false)) {
            return;
        }
        if (Text_Of(reply, zp::key::CODE, "") == zp::Daemon_Session::NO_DAEMON) {
            Publish_Error(topic, zp::Daemon_Session::NO_DAEMON,
                          "zr4-didod went away before it replied");
        } else {
            Publish_Error(topic, Text_Of(reply, zp::key::CODE, "refused"),
                          Text_Of(reply, zp::key::ERROR, "refused"));
        }
    });
}

} // namespace zr4::mqtt
