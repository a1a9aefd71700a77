#include "bridge.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "log.h"
#include "topics.h"

namespace zr4::mqtt {

using zp::Json;

namespace {

// After the broker gave this client id to another client: two bridges
// with one client_id would otherwise throw each other off every second.
constexpr Millis FIRST_TAKEOVER_RETRY_MS = 60000;
constexpr Millis LAST_TAKEOVER_RETRY_MS = 960000;
// A broker that sends no reason just closes the connection it took the
// session from: so many such closes in a row, each within this time of
// the connection being accepted, are taken for a takeover.
constexpr Millis SHORT_CONNECTION_MS = 10000;
constexpr int SHORT_CLOSES_FOR_TAKEOVER = 2;
// A broker that has not accepted the connection by then is tried again.
constexpr Millis CONNECT_TIMEOUT_MS = 15000;
// How often the daemon is asked for its status: this catches what `mon`
// does not report (a direction changed by another client, a new name) and,
// with a lease, is what keeps it.
constexpr Millis STATUS_PERIOD_MS = 1000;
// How long a stop waits for the broker to take the final `offline`.
constexpr Millis STOP_TIMEOUT_MS = 3000;

// Request ids of the bridge's own requests; commands get numbers.
constexpr const char* ID_MON = "mon";
constexpr const char* ID_STATUS = "status";
constexpr const char* ID_LEASE = "lease";

Bridge& Of(void* user)
{
    return *static_cast<Bridge*>(user);
}

int Index_Of(const Json& message)
{
    const auto pin = message.find(zp::key::PIN);
    if (pin == message.end() || !pin->is_number_integer()) {
        return -1;
    }
    return zp::Index_Of_Text(std::to_string(pin->get<int>()));
}

std::string Text_Of(const Json& message, const char* key, const char* otherwise)
{
    const auto found = message.find(key);
    return found != message.end() && found->is_string() ? found->get<std::string>() : otherwise;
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

// --- the broker's certificate, in words ---

std::string Bio_Text(BIO* out)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string text(data != nullptr && size > 0 ? data : "",
                     static_cast<std::size_t>(std::max(size, 0L)));
    BIO_free(out);
    return text;
}

std::string Name_Text(const X509_NAME* name)
{
    BIO* out = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(out, name, 0, XN_FLAG_ONELINE);
    return Bio_Text(out);
}

// The names a certificate is for: its subjectAltName, or its subject.
std::string Names_Of(X509* cert)
{
    const int at = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1);
    if (at < 0) {
        return Name_Text(X509_get_subject_name(cert));
    }
    BIO* out = BIO_new(BIO_s_mem());
    X509V3_EXT_print(out, X509_get_ext(cert, at), 0, 0);
    return Bio_Text(out);
}

bool Is_For(X509* cert, const std::string& host)
{
    return X509_check_ip_asc(cert, host.c_str(), 0) == 1 ||
           X509_check_host(cert, host.data(), host.size(), 0, nullptr) == 1;
}

// What is wrong with the certificate the broker sent on `ssl`: the
// chain's fault as OpenSSL's verification names it or, when the chain is
// sound (libmosquitto's own host name check said no), the names it is for;
// "" when nothing is known to be wrong with it.
std::string Certificate_Problem(const SSL* ssl, const std::string& host)
{
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    if (chain == nullptr || sk_X509_num(chain) == 0) {
        return "";
    }
    X509* cert = sk_X509_value(chain, 0);
    const long error = SSL_get_verify_result(ssl);
    if (error != X509_V_OK && error != X509_V_ERR_UNSPECIFIED) {
        return "the broker's certificate is not trusted: " +
               std::string(X509_verify_cert_error_string(error)) + " (certificate " +
               Name_Text(X509_get_subject_name(cert)) + ", issued by " +
               Name_Text(X509_get_issuer_name(cert)) + ")";
    }
    if (!Is_For(cert, host)) {
        return "the broker's certificate is not for " + host + " (it is for " + Names_Of(cert) +
               ")";
    }
    return "";
}

} // namespace

Millis Backoff::Next()
{
    delay_ = delay_ == 0 ? first_ : std::min(delay_ * 2, last_);
    return delay_;
}

Bridge::Bridge(std::string config_path, Bridge_Config config)
    : config_path_(std::move(config_path)), config_(std::move(config)),
      takeover_backoff_(FIRST_TAKEOVER_RETRY_MS, LAST_TAKEOVER_RETRY_MS)
{
}

Bridge::~Bridge()
{
    if (mosq_ != nullptr) {
        mosquitto_destroy(mosq_);
    }
    if (signal_fd_ >= 0) {
        close(signal_fd_);
    }
}

void Bridge::Log(const std::string& line) const
{
    log::Info(line);
}

void Bridge::Warn_Of_Password_File() const
{
    const std::string warning = Password_File_Warning(config_);
    if (!warning.empty()) {
        Log(warning);
    }
}

// --- the broker --------------------------------------------------------------------------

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
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* user, int mid) {
        Bridge& bridge = Of(user);
        if (bridge.stopping_ && mid == bridge.stop_mid_) {
            bridge.stop_published_ = true;
        }
    });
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
        Log("cannot connect to the broker " + config_.host + ":" + std::to_string(config_.port) +
            ": " + Broker_Error(result) + "; trying again in " + std::to_string(wait / 1000) +
            " s");
        broker_retry_at_ = zp::Monotonic_Ms() + wait;
        return;
    }
    broker_trying_ = true;
    broker_retry_at_ = zp::Monotonic_Ms() + CONNECT_TIMEOUT_MS; // the deadline while trying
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
        Log(why + "; trying again in " + std::to_string(wait / 1000) + " s");
    }
    broker_up_ = false;
    broker_trying_ = false;
    broker_retry_at_ = zp::Monotonic_Ms() + wait;
    stop_published_ = stopping_; // nothing more will go out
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
    Log("connected to the broker " + config_.host + ":" + std::to_string(config_.port));
    broker_up_ = true;
    broker_up_at_ = zp::Monotonic_Ms();
    broker_trying_ = false;
    broker_backoff_.Reset();
    Subscribe_Commands();
    Publish_All();
    // The lease may have run out while the broker was away.
    if (config_.lease_ms > 0 && daemon_.Connected()) {
        Send_Lease(config_.lease_ms);
    }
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

bool Bridge::Publish(const std::string& topic, const std::string& payload, bool retain)
{
    if (!broker_up_) {
        return false;
    }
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
    const Discovery d{config.discovery_prefix, config.board, config.topic_prefix, "", ""};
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
    Log(topic + ": " + error);
    Publish(Error_Topic(config_.topic_prefix), Error_Payload(topic, code, error), false);
}

void Bridge::On_Message(const mosquitto_message& message)
{
    const std::string topic = message.topic;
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
        request = {{zp::key::CMD, zp::command::SET},
                   {zp::key::PINS,
                    Json::array({{{zp::key::PIN, target->pin}, {zp::key::LEVEL, *level}}})}};
    } else {
        std::string error;
        const std::optional<Pulse> pulse = Parse_Pulse(payload, error);
        if (!pulse) {
            Publish_Error(topic, "bad_payload", error);
            return;
        }
        request = {{zp::key::CMD, zp::command::PULSE},
                   {zp::key::PIN, target->pin},
                   {zp::key::LEVEL, pulse->level},
                   {zp::key::MS, pulse->ms}};
    }
    if (!daemon_up_) {
        Publish_Error(topic, "no_daemon", "zr4-didod cannot be reached");
        return;
    }
    const long id = next_id_++;
    request[zp::key::ID] = id;
    pending_[id] = topic;
    daemon_.Queue(request);
}

// --- the daemon --------------------------------------------------------------------------

void Bridge::Connect_Daemon()
{
    daemon_trying_ = true;
    try {
        daemon_.Start_Connect(config_.socket);
    } catch (const zp::Client_Error& e) {
        Daemon_Lost(e.what());
        return;
    }
    // Edges from now on, then the state they start from.
    daemon_.Queue({{zp::key::CMD, zp::command::MON}, {zp::key::ID, ID_MON}});
    daemon_.Queue({{zp::key::CMD, zp::command::STATUS}, {zp::key::ID, ID_STATUS}});
    status_pending_ = true;
    if (config_.lease_ms > 0) {
        Send_Lease(config_.lease_ms);
    }
}

void Bridge::Daemon_Lost(const std::string& why)
{
    daemon_.Close();
    const Millis wait = daemon_backoff_.Next();
    Log(why + "; trying again in " + std::to_string(wait / 1000) + " s");
    const bool was_up = daemon_up_;
    daemon_up_ = false;
    daemon_trying_ = false;
    status_pending_ = false;
    daemon_retry_at_ = zp::Monotonic_Ms() + wait;
    for (const auto& [id, topic] : pending_) {
        Publish_Error(topic, "no_daemon", "zr4-didod went away before it replied");
    }
    pending_.clear();
    if (was_up) {
        Publish_Status();
    }
}

void Bridge::Send_Lease(int ms)
{
    daemon_.Queue({{zp::key::CMD, zp::command::LEASE}, {zp::key::MS, ms}, {zp::key::ID, ID_LEASE}});
}

void Bridge::Request_Status()
{
    daemon_.Queue({{zp::key::CMD, zp::command::STATUS}, {zp::key::ID, ID_STATUS}});
    status_pending_ = true;
}

void Bridge::On_Daemon_Message(const Json& message)
{
    if (message.contains(zp::key::EVENT)) {
        Take_Edge(message);
        return;
    }
    const auto id = message.find(zp::key::ID);
    const bool ok = message.value(zp::key::OK, false);
    if (id == message.end()) {
        Log("zr4-didod: " + Text_Of(message, zp::key::ERROR, "a reply without id"));
    } else if (id->is_number_integer()) {
        const auto command = pending_.find(id->get<long>());
        if (command == pending_.end()) {
            return;
        }
        if (!ok) {
            Publish_Error(command->second, Text_Of(message, zp::key::CODE, "refused"),
                          Text_Of(message, zp::key::ERROR, "refused"));
        }
        pending_.erase(command);
    } else if (*id == ID_STATUS) {
        status_pending_ = false;
        next_status_at_ =
            zp::Monotonic_Ms() + std::min<Millis>(STATUS_PERIOD_MS, config_.lease_ms > 0
                                                                        ? config_.lease_ms / 3
                                                                        : STATUS_PERIOD_MS);
        if (ok) {
            Take_Status(message);
        }
    } else if (!ok) {
        Log("zr4-didod refused " + id->dump() + ": " + Text_Of(message, zp::key::ERROR, ""));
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
        daemon_backoff_.Reset();
        Log("connected to zr4-didod on " + config_.socket);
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
    const int number = zp::Number_Of_Index(index);
    Publish(Level_Topic(config_.topic_prefix, number), std::to_string(pin.level), true);
    Publish(Edges_Topic(config_.topic_prefix, number), std::to_string(pin.edges), true);
    Publish(Event_Topic(config_.topic_prefix),
            Event_Payload(number, pin.name, Text_Of(event, zp::key::EDGE, ""), pin.level, pin.edges,
                          event.value(zp::key::SEC, std::int64_t{0}),
                          event.value(zp::key::NSEC, 0L)),
            false);
}

// --- reload and stop ---------------------------------------------------------------------

void Bridge::Reload()
{
    Bridge_Config fresh;
    std::string message;
    if (!Load_Config(config_path_, fresh, message)) {
        Log("reload: " + message + "; the configuration in use stays");
        return;
    }
    const Bridge_Config old = std::move(config_);
    config_ = std::move(fresh);
    Log("reloaded " + config_path_);
    Warn_Of_Password_File();
    const bool new_link = !old.Same_Link(config_);
    if (old.discovery && broker_up_ &&
        (!config_.discovery || old.discovery_prefix != config_.discovery_prefix ||
         old.board != config_.board || new_link)) {
        Clear_Discovery(old);
    }
    if (new_link) {
        // What the broker knows of this client changes: start afresh, leaving
        // `offline` behind at the old status topic.
        if (broker_up_) {
            mosquitto_publish(mosq_, nullptr, Status_Topic(old.topic_prefix).c_str(), 7, "offline",
                              old.qos, true);
            mosquitto_disconnect(mosq_);
            mosquitto_loop_write(mosq_, 1);
        }
        broker_up_ = false;
        broker_trying_ = false;
        broker_backoff_.Reset();
        takeover_backoff_.Reset();
        short_closes_ = 0;
        broker_retry_at_ = 0;
        Create_Client();
    } else if (broker_up_) {
        if (old.read_only != config_.read_only) {
            Subscribe_Commands();
        }
        Publish_All();
    }
    if (old.socket != config_.socket) {
        if (daemon_trying_) {
            Daemon_Lost("the daemon's socket is now " + config_.socket);
        }
        daemon_backoff_.Reset();
        daemon_retry_at_ = 0;
    } else if (old.lease_ms != config_.lease_ms && daemon_.Connected()) {
        Send_Lease(config_.lease_ms);
    }
}

void Bridge::Stop()
{
    stopping_ = true;
    if (config_.lease_ms > 0 && daemon_.Connected()) {
        // A clean stop is no loss of contact: the outputs stay as they are.
        Send_Lease(0);
    }
    if (broker_up_) {
        const char* offline = "offline";
        mosquitto_publish(mosq_, &stop_mid_, Status_Topic(config_.topic_prefix).c_str(),
                          static_cast<int>(std::strlen(offline)), offline, config_.qos, true);
    } else {
        stop_published_ = true;
    }
}

// --- the loop ----------------------------------------------------------------------------

bool Bridge::Start()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (const int s : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&signals, s);
    }
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    signal_fd_ = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ < 0) {
        Log(std::string("signalfd: ") + std::strerror(errno));
        return false;
    }
    try {
        Create_Client();
    } catch (const std::runtime_error& e) {
        Log(e.what());
        return false;
    }
    Warn_Of_Password_File();
    return true;
}

void Bridge::Start_What_Is_Due(Millis now)
{
    if (!broker_up_ && !broker_trying_ && now >= broker_retry_at_) {
        Connect_Broker();
    } else if (broker_trying_ && now >= broker_retry_at_) {
        Broker_Lost("the broker did not answer in time");
    }
    if (!daemon_trying_ && now >= daemon_retry_at_) {
        Connect_Daemon();
    }
    // With a lease, the broker's absence is let run into it.
    if (daemon_up_ && !status_pending_ && now >= next_status_at_ &&
        (broker_up_ || config_.lease_ms == 0)) {
        Request_Status();
    }
}

Millis Bridge::Next_Wait(Millis now) const
{
    Millis wait = 1000; // mosquitto_loop_misc: keepalive
    const auto until = [&](Millis at) { wait = std::min(wait, std::max<Millis>(at - now, 0)); };
    if (!broker_up_) {
        until(broker_retry_at_);
    }
    if (!daemon_trying_) {
        until(daemon_retry_at_);
    }
    if (daemon_up_ && !status_pending_) {
        until(next_status_at_);
    }
    if (stopping_) {
        until(stop_deadline_);
    }
    return wait;
}

void Bridge::Take_Signals()
{
    signalfd_siginfo info{};
    while (read(signal_fd_, &info, sizeof info) == sizeof info) {
        if (stopping_) {
            continue;
        }
        if (info.ssi_signo == SIGHUP) {
            Reload();
        } else {
            Log(std::string("stopping on SIG") + sigabbrev_np(static_cast<int>(info.ssi_signo)));
            Stop();
            stop_deadline_ = zp::Monotonic_Ms() + STOP_TIMEOUT_MS;
        }
    }
}

void Bridge::Serve_Daemon(short revents)
{
    try {
        daemon_.Handle(revents, [this](const Json& message) { On_Daemon_Message(message); });
    } catch (const zp::Client_Error& e) {
        Daemon_Lost(e.what());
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

bool Bridge::Poll_Once()
{
    std::vector<pollfd> fds;
    fds.push_back({signal_fd_, POLLIN, 0});
    const int daemon_fd = daemon_.Fd();
    if (daemon_fd >= 0) {
        fds.push_back({daemon_fd, daemon_.Poll_Events(), 0});
    }
    const int broker_fd = broker_up_ || broker_trying_ ? mosquitto_socket(mosq_) : -1;
    if (broker_fd >= 0) {
        const short events = POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0);
        fds.push_back({broker_fd, events, 0});
    }
    const auto wait = static_cast<int>(Next_Wait(zp::Monotonic_Ms()));
    if (poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) {
        Log(std::string("poll: ") + std::strerror(errno));
        return false;
    }
    for (const pollfd& entry : fds) {
        if (entry.revents == 0) {
            continue;
        }
        if (entry.fd == signal_fd_) {
            Take_Signals();
        } else if (entry.fd == daemon_fd && daemon_.Fd() == daemon_fd) {
            Serve_Daemon(entry.revents);
        } else if (entry.fd == broker_fd && (broker_up_ || broker_trying_)) {
            Serve_Broker(entry.revents);
        }
    }
    if (broker_up_ || broker_trying_) {
        mosquitto_loop_misc(mosq_);
    }
    return true;
}

int Bridge::Run()
{
    if (!Start()) {
        return 1;
    }
    for (;;) {
        const Millis now = zp::Monotonic_Ms();
        if (stopping_ && (stop_published_ || now >= stop_deadline_)) {
            break;
        }
        if (!stopping_) {
            Start_What_Is_Due(now);
        }
        if (!Poll_Once()) {
            return 1;
        }
    }
    if (broker_up_) {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_write(mosq_, 1);
    }
    if (daemon_.Connected()) {
        Serve_Daemon(POLLOUT); // the lease's end
    }
    return 0;
}

} // namespace zr4::mqtt
