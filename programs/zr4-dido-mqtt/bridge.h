// The bridge: the daemon's socket on one side, an MQTT broker on the other,
// in one poll(2) loop that drives both (libmosquitto without its thread).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "bridge_config.h"
#include "client.h"

struct mosquitto;
struct mosquitto_message;
struct ssl_st;

namespace zr4::mqtt {

namespace zp = zr4::protocol;

using zp::Millis;

// Waits between attempts to reach a peer: `first`, doubling up to `last`
// (1 s to 30 s unless told).
class Backoff {
public:
    Backoff() = default;
    Backoff(Millis first, Millis last) : first_(first), last_(last) {}
    Millis Next();
    void Reset() { delay_ = 0; }

private:
    Millis first_ = 1000;
    Millis last_ = 30000;
    Millis delay_ = 0;
};

class Bridge {
public:
    Bridge(std::string config_path, Bridge_Config config);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Until SIGTERM or SIGINT: 0 after a clean stop, 1 when it cannot start.
    int Run();

private:
    // The daemon's view of a pin, as last published.
    struct Pin {
        bool known = false;
        bool output = false;
        int level = 0;
        std::uint64_t edges = 0;
        std::string name;
        std::string device_class;
    };

    // Broker side.
    void Create_Client();
    void Connect_Broker();
    void Broker_Lost(const std::string& why, Millis wait = 0);
    void Taken_Over(const std::string& what);
    std::string Broker_Error(int result) const;
    void Take_Broker_Log(const char* line, const ssl_st* tls);
    void On_Connect(int reason);
    void On_Disconnect(int reason);
    void On_Message(const mosquitto_message& message);
    void Subscribe_Commands();
    bool Publish(const std::string& topic, const std::string& payload, bool retain);
    void Publish_Status();
    void Publish_Pin(int index);
    void Publish_Discovery(int index);
    void Clear_Discovery(const Bridge_Config& config);
    void Publish_All();
    void Publish_Error(const std::string& topic, const std::string& code, const std::string& error);
    void Command(const std::string& topic, const std::string& payload);

    // Daemon side.
    void Connect_Daemon();
    void Daemon_Lost(const std::string& why);
    void On_Daemon_Message(const zp::Json& message);
    void Take_Status(const zp::Json& reply);
    void Take_Edge(const zp::Json& event);
    void Request_Status();
    void Send_Lease(int ms);

    // The loop.
    bool Start();
    void Start_What_Is_Due(Millis now);
    Millis Next_Wait(Millis now) const;
    bool Poll_Once();
    void Take_Signals();
    void Serve_Daemon(short revents);
    void Serve_Broker(short revents);

    void Reload();
    void Stop();
    void Log(const std::string& line) const;
    void Warn_Of_Password_File() const;

    std::string config_path_;
    Bridge_Config config_;
    std::array<Pin, 8> pins_{};

    mosquitto* mosq_ = nullptr;
    bool broker_up_ = false;     // CONNACK accepted, not lost since
    bool broker_trying_ = false; // a connection under way
    Millis broker_retry_at_ = 0; // when to try again, while neither
    Backoff broker_backoff_;
    Millis broker_up_at_ = 0;
    // Another client with this client id took the session over: wait longer.
    Backoff takeover_backoff_;
    int short_closes_ = 0; // connections in a row the broker closed soon, without a word
    // Of the attempt under way: libmosquitto's first error line, and why the
    // broker's certificate was refused (both "" when there is none).
    std::string broker_log_;
    std::string certificate_problem_;

    zp::Client daemon_;
    bool daemon_up_ = false;     // the first status after connecting has come
    bool daemon_trying_ = false; // connected or connecting
    Millis daemon_retry_at_ = 0;
    Backoff daemon_backoff_;
    Millis next_status_at_ = 0; // the next status request (liveness, lease)
    bool status_pending_ = false;
    long next_id_ = 1;
    std::map<long, std::string> pending_; // command requests by id: their topic

    int signal_fd_ = -1;
    bool stopping_ = false;
    Millis stop_deadline_ = 0;
    int stop_mid_ = -1; // the message id of the final offline
    bool stop_published_ = false;
};

} // namespace zr4::mqtt
