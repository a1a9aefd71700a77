// The bridge: the daemon's session on one side, an MQTT broker on the other,
// both event sources of one loop (modules/loop; libmosquitto without its
// thread). Its concerns have files of their own: bridge.cpp (start, reload,
// stop), broker.cpp (the broker's connection), publishing.cpp (what goes to
// the broker, the commands that come from it), daemon_side.cpp (the
// daemon's status and edges), certificate.* (a refused certificate in words).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "bridge_config.h"
#include "daemon_session.h"
#include "event_loop.h"
#include "sources.h"

struct mosquitto;
struct mosquitto_message;
struct ssl_st;

namespace zr4::mqtt {

namespace zp = zr4::protocol;

using zp::Backoff;
using zp::Millis;

// After the broker gave this client id to another client: two bridges
// with one client_id would otherwise throw each other off every second.
constexpr Millis FIRST_TAKEOVER_RETRY_MS = 60000;
constexpr Millis LAST_TAKEOVER_RETRY_MS = 960000;

// A field of a daemon's message that is text, `otherwise` when it is not.
std::string Text_Of(const zp::Json& message, const char* key, const char* otherwise);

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

    // libmosquitto's socket and timers in the loop.
    class Broker_Source final : public loop::Event_Source {
    public:
        explicit Broker_Source(Bridge& bridge) : bridge_(bridge) {}
        void Add_Fds(std::vector<pollfd>& fds) override;
        void Handle(const pollfd& fd, Millis now) override;
        Millis Next_Deadline() const override;
        void Tick(Millis now) override;

    private:
        Bridge& bridge_;
        int fd_ = -1;        // the socket polled this round
        Millis misc_at_ = 0; // libmosquitto's keepalive work next
    };

    // Broker side (broker.cpp).
    void Create_Client();
    void Connect_Broker();
    void Broker_Lost(const std::string& why, Millis wait = 0);
    void Taken_Over(const std::string& what);
    std::string Broker_Error(int result) const;
    void Take_Broker_Log(const char* line, const ssl_st* tls);
    void On_Connect(int reason);
    void On_Disconnect(int reason);
    void On_Published(int mid);
    void Subscribe_Commands();
    void Serve_Broker(short revents);
    bool Broker_Busy() const { return broker_up_ || broker_trying_; }

    // Publishing and commands (publishing.cpp).
    bool Publish(const std::string& topic, const std::string& payload, bool retain);
    void Publish_Status();
    void Publish_Pin(int index);
    void Publish_Level_And_Edges(int index);
    void Publish_Discovery(int index);
    void Clear_Discovery(const Bridge_Config& config);
    void Publish_All();
    void Publish_Error(const std::string& topic, const std::string& code, const std::string& error);
    void On_Message(const mosquitto_message& message);
    void Command(const std::string& topic, const std::string& payload);

    // Daemon side (daemon_side.cpp).
    void Set_Up_Session();
    void Keep_Daemon_Alive();
    void Take_Status(const zp::Json& reply);
    void Take_Edge(const zp::Json& event);
    void Daemon_Retry(const std::string& why, Millis wait);
    void Daemon_Down();

    // Reload and stop (bridge.cpp).
    void Reload();
    void Stop(int signal);
    void Stop_Published();
    void Warn_Of_Password_File() const;

    std::string config_path_;
    Bridge_Config config_;
    std::array<Pin, 8> pins_{};

    mosquitto* mosq_ = nullptr;
    bool broker_up_ = false;     // CONNACK accepted, not lost since
    bool broker_trying_ = false; // a connection under way
    Millis broker_retry_at_ = 0; // when to try again, while neither
    Backoff broker_backoff_{1000, 30000};
    Millis broker_up_at_ = 0;
    // Another client with this client id took the session over: wait longer.
    Backoff takeover_backoff_;
    int short_closes_ = 0; // connections in a row the broker closed soon, without a word
    // Of the attempt under way: libmosquitto's first error line, and why the
    // broker's certificate was refused (both "" when there is none).
    std::string broker_log_;
    std::string certificate_problem_;

    zp::Daemon_Session daemon_;
    bool daemon_up_ = false; // the first status after connecting has come

    loop::Event_Loop loop_;
    Broker_Source broker_source_{*this};
    bool stopping_ = false;
    loop::Timer stop_timer_; // the end of the wait for the final offline
    int stop_mid_ = -1;      // the message id of the final offline
    bool stop_published_ = false;
};

} // namespace zr4::mqtt
