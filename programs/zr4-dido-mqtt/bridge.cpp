/*
 * Starts, reloads and stops the bridge. The constructor sets up the daemon session. Run installs
 * the signal handlers, creates the MQTT client and then drives the signals, the daemon, the broker
 * and the stop timer from one event loop. A reload swaps in a freshly read configuration and
 * redoes only what changed. A stop publishes a retained `offline` and arms a timeout. The loop
 * ends when the broker acknowledges that message (Stop_Published) or when the timeout fires,
 * whichever comes first.
 */
#include "bridge.h"

#include <cstring>

#include <mosquitto.h>

#include "log.h"
#include "signal_source.h"
#include "topics.h"

namespace zr4::mqtt {

namespace {

// How long a stop waits for the broker to take the final `offline`.
constexpr Millis STOP_TIMEOUT_MS = 3000;

} // namespace

// The takeover backoff runs from one minute to sixteen; the stop timer's callback ends the loop,
// and that is how Run returns.
Bridge::Bridge(std::string config_path, Bridge_Config config)
    : config_path_(std::move(config_path)), config_(std::move(config)),
      takeover_backoff_(FIRST_TAKEOVER_RETRY_MS, LAST_TAKEOVER_RETRY_MS),
      daemon_(config_.socket, config_.lease_ms),
      stop_timer_([this](Millis /*now*/) { loop_.Stop(); })
{
    Set_Up_Session();
}

Bridge::~Bridge()
{
    if (mosq_ != nullptr) {
        mosquitto_destroy(mosq_);
    }
}

void Bridge::Warn_Of_Password_File() const
{
    const std::string warning = Password_File_Warning(config_);
    if (!warning.empty()) {
        log::Warning(warning);
    }
}

// --- reload and stop ---------------------------------------------------------------------

void Bridge::Reload()
{
    Bridge_Config fresh;
    std::string message;
    if (!Load_Config(config_path_, fresh, message)) {
        log::Warning("reload: " + message + "; the configuration in use stays");
        return;
    }
    // The old configuration is kept so that the comparisons below, and the clearing of discovery,
    // use the topics and link as they were.
    const Bridge_Config old = std::move(config_);
    config_ = std::move(fresh);
    log::Info("reloaded " + config_path_);
    Warn_Of_Password_File();
    const bool new_link = !old.Same_Link(config_);
    // Discovery is cleared under the old prefix and board when it is turned off, moved, or about
    // to go over a new connection. This happens only while connected, since clearing means
    // publishing.
    if (old.discovery && broker_up_ &&
        (!config_.discovery || old.discovery_prefix != config_.discovery_prefix ||
         old.board != config_.board || new_link)) {
        Clear_Discovery(old);
    }
    if (new_link) {
        // What the broker knows of this client changes: start afresh, leaving
        // `offline` behind at the old status topic.
        if (broker_up_) {
            // 7 is the length of "offline", sent retained with the old qos.
            mosquitto_publish(mosq_, nullptr, Status_Topic(old.topic_prefix).c_str(), 7, "offline",
                              old.qos, true);
            mosquitto_disconnect(mosq_);
            // The DISCONNECT is pushed out now, because Create_Client below destroys this client.
            mosquitto_loop_write(mosq_, 1);
        }
        broker_up_ = false;
        broker_trying_ = false;
        broker_backoff_.Reset();
        takeover_backoff_.Reset();
        short_closes_ = 0;
        // A retry time of 0 lets the broker source's Tick connect the new client on its next
        // round.
        broker_retry_at_ = 0;
        Create_Client();
    } else if (broker_up_) {
        // Subscribe_Commands subscribes or unsubscribes the command filters according to
        // read_only.
        if (old.read_only != config_.read_only) {
            Subscribe_Commands();
        }
        Publish_All();
    }
    if (old.socket != config_.socket) {
        daemon_.Set_Path(config_.socket, "the daemon's socket is now " + config_.socket);
    }
    if (old.lease_ms != config_.lease_ms) {
        daemon_.Set_Lease(config_.lease_ms);
    }
    Keep_Daemon_Alive();
}

void Bridge::Stop(int signal)
{
    // A second SIGTERM or SIGINT during the wait changes nothing.
    if (stopping_) {
        return;
    }
    log::Info(std::string("stopping on SIG") + sigabbrev_np(signal));
    stopping_ = true;
    Keep_Daemon_Alive();
    if (config_.lease_ms > 0 && daemon_.Connected()) {
        // A clean stop is no loss of contact: the outputs stay as they are.
        daemon_.Set_Lease(0);
    }
    // Caps the wait for the final `offline` at 3 s, even if the broker never acknowledges it.
    stop_timer_.Arm(zp::Monotonic_Ms() + STOP_TIMEOUT_MS);
    if (broker_up_) {
        const char* offline = "offline";
        mosquitto_publish(mosq_, &stop_mid_, Status_Topic(config_.topic_prefix).c_str(),
                          static_cast<int>(std::strlen(offline)), offline, config_.qos, true);
    } else {
        // Without a broker there is nothing to wait for.
        Stop_Published();
    }
}

void Bridge::Stop_Published()
{
    stop_published_ = true;
    // A deadline of 0 is already past, so the timer fires on the loop's next round and stops it.
    stop_timer_.Arm(0);
}

int Bridge::Run()
{
    loop::Signal_Source signals(
        [this] {
            if (!stopping_) {
                Reload();
            }
        },
        [this](int signal) { Stop(signal); });
    if (!signals.Ok()) {
        log::Error(std::string("signalfd: ") + std::strerror(errno));
        return 1;
    }
    try {
        // Create_Client throws when the client cannot be made or set up; the bridge then exits
        // with 1.
        Create_Client();
    } catch (const std::runtime_error& e) {
        log::Error(e.what());
        return 1;
    }
    Warn_Of_Password_File();
    loop_.Add(signals);
    loop_.Add(daemon_);
    loop_.Add(broker_source_);
    loop_.Add(stop_timer_);
    loop_.Run();
    // A normal DISCONNECT makes the broker drop the will, so the `offline` published by Stop is
    // not followed by a duplicate.
    if (broker_up_) {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_write(mosq_, 1);
    }
    daemon_.Flush(); // the lease's end
    return 0;
}

} // namespace zr4::mqtt
