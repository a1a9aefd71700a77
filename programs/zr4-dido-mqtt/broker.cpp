#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>

#include "bridge.h"
#include "certificate.h"
#include "log.h"
#include "topics.h"

namespace zr4::mqtt {

namespace {

// A broker that sends no reason just closes the connection it took the
// session from: so many such closes in a row, each within this time of
// the connection being accepted, are taken for a takeover.
constexpr Millis SHORT_CONNECTION_MS = 10000;
constexpr int SHORT_CLOSES_FOR_TAKEOVER = 2;
// A broker that has not accepted the connection by then is tried again.
constexpr Millis CONNECT_TIMEOUT_MS = 15000;
// libmosquitto's keepalive work (mosquitto_loop_misc) this often.
constexpr Millis MISC_PERIOD_MS = 1000;

Bridge& Of(void* user)
{
    return *static_cast<Bridge*>(user);
}

// Why the broker refused the connection (an MQTT 5 CONNACK reason).
std::string Refusal_Text(int reason)
{
    switch (reason) {
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION:
        return "it does not speak MQTT 5, which the bridge needs";
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD: return "not authorised: bad user name or password";
    case MQTT_RC_NOT_AUTHORIZED: return "not authorised";
    default: return mosquitto_reason_string(reason);
    }
}

} // namespace

void Bridge::Create_Client()
{
    if (mosq_ != nullptr) {
        mosquitto_destroy(mosq_);
    }
    // A clean session: commands sent while the bridge was away are not
    // carried out late, and none is delivered twice across a reconnect.
    mosq_ = mosquitto_new(config_.client_id.c_str(), true, this);
    if (mosq_ == nullptr) {
        throw std::runtime_error("cannot create the MQTT client: " +
                                 std::string(std::strerror(errno)));
    }
    // MQTT 5: a subscription can keep the retain flag of what it delivers
    // (a retained command is refused, also while connected), and the broker
    // says why it ends a connection (another client took the session over).
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(
        mosq_, [](mosquitto*, void* user, int reason, int /*flags*/,
                  const mosquitto_property* /*properties*/) { Of(user).On_Connect(reason); });
    mosquitto_disconnect_v5_callback_set(
        mosq_, [](mosquitto*, void* user, int reason, const mosquitto_property* /*properties*/) {
            Of(user).On_Disconnect(reason);
        });
    // libmosquitto says little of a failed TLS handshake ("A TLS error
    // occurred."): its error lines, and the connection it is about while
    // it says them, tell more.
    mosquitto_log_callback_set(
        mosq_, [](mosquitto* client, void* user, int level, const char* text) {
            if (level == MOSQ_LOG_ERR) {
                Of(user).Take_Broker_Log(text, static_cast<const SSL*>(mosquitto_ssl_get(client)));
            }
        });
    mosquitto_message_callback_set(
        mosq_, [](mosquitto*, void* user, const mosquitto_message* m) { Of(user).On_Message(*m); });
    mosquitto_publish_callback_set(
        mosq_, [](mosquitto*, void* user, int mid) { Of(user).On_Published(mid); });
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    const std::string status = Status_Topic(config_.topic_prefix);
    const char* offline = "offline";
    int result = mosquitto_will_set(mosq_, status.c_str(), static_cast<int>(std::strlen(offline)),
                                    offline, config_.qos, true);
    if (result == MOSQ_ERR_SUCCESS && !config_.username.empty()) {
        result = mosquitto_username_pw_set(
            mosq_, config_.username.c_str(),
            config_.password_file.empty() ? nullptr : config_.password.c_str());
    }
    if (result == MOSQ_ERR_SUCCESS && !config_.tls_ca.empty()) {
        result =
            mosquitto_tls_set(mosq_, config_.tls_ca.c_str(), nullptr,
                              config_.tls_cert.empty() ? nullptr : config_.tls_cert.c_str(),
                              config_.tls_key.empty() ? nullptr : config_.tls_key.c_str(), nullptr);
        if (result == MOSQ_ERR_SUCCESS) {
            // The broker's certificate and host name are verified.
            result = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
        }
    }
    if (result != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error("cannot set up the MQTT client: " +
                                 std::string(mosquitto_strerror(result)));
    }
}

void Bridge::Connect_Broker()
{
    broker_log_.clear();
    certificate_problem_.clear();
    const int result =
        mosquitto_connect_async(mosq_, config_.host.c_str(), config_.port, config_.keepalive_s);
    if (result != MOSQ_ERR_SUCCESS) {
        const Millis wait = broker_backoff_.Next();
        log::Warning("cannot connect to the broker " + config_.host + ":" +
                     std::to_string(config_.port) + ": " + Broker_Error(result) +
                     "; trying again in " + std::to_string(wait / 1000) + " s");
        broker_retry_at_ = zp::Monotonic_Ms() + wait;
        return;
    }
    broker_trying_ = true;
    broker_retry_at_ = zp::Monotonic_Ms() + CONNECT_TIMEOUT_MS; // the deadline while trying
}

void Bridge::On_Published(int mid)
{
    if (stopping_ && mid == stop_mid_) {
        Stop_Published();
    }
}

void Bridge::Take_Broker_Log(const char* line, const SSL* tls)
{
    if (broker_log_.empty()) {
        broker_log_ = line;
    }
    if (tls != nullptr) {
        std::string problem = Certificate_Problem(tls, config_.host);
        if (!problem.empty()) {
            certificate_problem_ = std::move(problem);
        }
    }
}

std::string Bridge::Broker_Error(int result) const
{
    if (result == MOSQ_ERR_TLS) {
        return "TLS failed: " + (!certificate_problem_.empty() ? certificate_problem_
                                 : !broker_log_.empty()        ? broker_log_
                                                               : mosquitto_strerror(result));
    }
    return result == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(result);
}

void Bridge::Broker_Lost(const std::string& why, Millis wait)
{
    if (!broker_up_ && !broker_trying_) {
        return;
    }
    if (wait == 0) {
        wait = broker_backoff_.Next();
    }
    if (!stopping_) {
        log::Warning(why + "; trying again in " + std::to_string(wait / 1000) + " s");
    }
    broker_up_ = false;
    broker_trying_ = false;
    broker_retry_at_ = zp::Monotonic_Ms() + wait;
    if (stopping_) {
        Stop_Published(); // nothing more will go out
    }
    Keep_Daemon_Alive();
}

void Bridge::Taken_Over(const std::string& what)
{
    Broker_Lost(what + " (two bridges with one client_id throw each other off the broker)",
                takeover_backoff_.Next());
}

void Bridge::On_Disconnect(int reason)
{
    if (reason == MQTT_RC_SESSION_TAKEN_OVER) {
        Taken_Over("the broker gave the session to another client with the client id " +
                   config_.client_id);
        return;
    }
    if (reason >= MQTT_RC_UNSPECIFIED) {
        // The broker's DISCONNECT says why.
        Broker_Lost(std::string("the broker ended the connection: ") +
                    mosquitto_reason_string(reason));
        return;
    }
    if (reason == MOSQ_ERR_TLS) {
        Broker_Lost("lost the broker: " + Broker_Error(reason));
        return;
    }
    if (reason == MOSQ_ERR_CONN_LOST && broker_up_) {
        // Closed by the broker without a word, which is how a broker that
        // sends no reason (mosquitto 2.0) ends a session another client took.
        const Millis held = zp::Monotonic_Ms() - broker_up_at_;
        short_closes_ = held < SHORT_CONNECTION_MS ? short_closes_ + 1 : 0;
        if (held >= LAST_TAKEOVER_RETRY_MS) {
            takeover_backoff_.Reset();
        }
        if (short_closes_ >= SHORT_CLOSES_FOR_TAKEOVER) {
            Taken_Over("the broker closed the connection soon after accepting it, " +
                       std::to_string(short_closes_) +
                       " times in a row: another client with the client id " + config_.client_id +
                       " is likely taking the session over");
            return;
        }
    }
    Broker_Lost("the connection to the broker was lost");
}

void Bridge::On_Connect(int reason)
{
    if (reason != 0) {
        Broker_Lost("the broker refused the connection: " + Refusal_Text(reason));
        return;
    }
    log::Info("connected to the broker " + config_.host + ":" + std::to_string(config_.port));
    broker_up_ = true;
    broker_up_at_ = zp::Monotonic_Ms();
    broker_trying_ = false;
    broker_backoff_.Reset();
    Subscribe_Commands();
    Publish_All();
    // The lease may have run out while the broker was away: it is taken
    // again (and the status asked for) from here on.
    Keep_Daemon_Alive();
}

void Bridge::Subscribe_Commands()
{
    for (const char* verb : {SET, PULSE}) {
        const std::string filter = Command_Filter(config_.topic_prefix, verb);
        if (config_.read_only) {
            mosquitto_unsubscribe(mosq_, nullptr, filter.c_str());
        } else {
            // With the retain flag as published: a retained command is told
            // from a fresh one also when it comes while the bridge is here.
            mosquitto_subscribe_v5(mosq_, nullptr, filter.c_str(), config_.qos,
                                   MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
        }
    }
}

void Bridge::Serve_Broker(short revents)
{
    int result = MOSQ_ERR_SUCCESS;
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        result = mosquitto_loop_read(mosq_, 1);
    }
    if (result == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) {
        result = mosquitto_loop_write(mosq_, 1);
    }
    if (result != MOSQ_ERR_SUCCESS) {
        Broker_Lost("lost the broker: " + Broker_Error(result));
    }
}

// --- the broker in the loop ----------------------------------------------------------

void Bridge::Broker_Source::Add_Fds(std::vector<pollfd>& fds)
{
    fd_ = bridge_.Broker_Busy() ? mosquitto_socket(bridge_.mosq_) : -1;
    if (fd_ >= 0) {
        const short events = POLLIN | (mosquitto_want_write(bridge_.mosq_) ? POLLOUT : 0);
        fds.push_back({.fd = fd_, .events = events, .revents = 0});
    }
}

void Bridge::Broker_Source::Handle(const pollfd& fd, Millis /*now*/)
{
    // Another source (a reload) may have made a new client this round.
    if (fd.fd == fd_ && bridge_.Broker_Busy() && mosquitto_socket(bridge_.mosq_) == fd_) {
        bridge_.Serve_Broker(fd.revents);
    }
}

Millis Bridge::Broker_Source::Next_Deadline() const
{
    Millis earliest = bridge_.Broker_Busy() ? misc_at_ : -1;
    if (!bridge_.broker_up_ && !bridge_.stopping_ &&
        (earliest < 0 || bridge_.broker_retry_at_ < earliest)) {
        earliest = bridge_.broker_retry_at_;
    }
    return earliest;
}

void Bridge::Broker_Source::Tick(Millis now)
{
    Bridge& b = bridge_;
    if (!b.stopping_) {
        if (!b.broker_up_ && !b.broker_trying_ && now >= b.broker_retry_at_) {
            b.Connect_Broker();
        } else if (b.broker_trying_ && now >= b.broker_retry_at_) {
            b.Broker_Lost("the broker did not answer in time");
        }
    }
    if (b.Broker_Busy() && now >= misc_at_) {
        mosquitto_loop_misc(b.mosq_);
        misc_at_ = now + MISC_PERIOD_MS;
    }
}

} // namespace zr4::mqtt
