// zr4-dido-web's HTTP face on libmicrohttpd, driven from the program's one
// poll loop (epoll mode: one descriptor to poll, MHD_run when it is ready
// or its timeout is due). Requests that need the daemon are suspended
// until its reply comes, and so are requests whose password is being
// checked (on the verifier pool's threads); /api/events clients are fed
// from per-client buffers so that a slow one is dropped instead of holding
// up the others.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <microhttpd.h>

#include "connection_guard.h"
#include "daemon_session.h"
#include "json_fields.h"
#include "metrics.h"
#include "users.h"
#include "verifier_pool.h"
#include "web_config.h"

namespace zr4::web {

// Longest request body: a write is a few dozen bytes.
constexpr std::size_t MAX_BODY = 4096;
// Event bytes a client of /api/events may leave unread before it is dropped.
constexpr std::size_t MAX_EVENT_BACKLOG = std::size_t{64} * 1024;
// A comment line to every /api/events client this often, so that proxies
// and browsers see the stream alive.
constexpr Millis KEEP_ALIVE_MS = 15000;
// Bytes the kernel holds for a connection that does not read: with
// MAX_EVENT_BACKLOG, what a stuck client of /api/events costs before it
// is dropped.
constexpr int SEND_BUFFER = 64 * 1024;
// A connection with no traffic for this long is closed.
constexpr unsigned IDLE_TIMEOUT_S = 60;

// The panel's files, built into the program (panel_assets.cpp).
struct Asset {
    const char* path;
    const char* content_type;
    const char* body;
};
extern const Asset PANEL_ASSETS[];
extern const std::size_t PANEL_ASSET_COUNT;

class Web_Server {
public:
    // `users` may be null (no authentication); it and `link` must outlive
    // the server.
    Web_Server(const Web_Config& config, Users* users, Daemon_Link& link);
    ~Web_Server();
    Web_Server(const Web_Server&) = delete;
    Web_Server& operator=(const Web_Server&) = delete;

    // Reads the TLS files, listens and starts libmicrohttpd; false and
    // `error` when it cannot.
    bool Start(std::string& error);
    // The port listened on (the one the system chose for port 0).
    int Port() const { return port_; }
    std::string Url() const;

    // For the poll loop: libmicrohttpd's descriptor, and those of the
    // /api/events clients waiting for an event, whose hang-up libmicrohttpd
    // does not see while they wait.
    void Add_Fds(std::vector<pollfd>& fds) const;
    Millis Next_Deadline() const;
    // After poll(2) returned: `fds` as Add_Fds left them, with revents.
    void Run(const pollfd* fds, std::size_t count, Millis now);

    // From the daemon link.
    void On_Edge(const Json& event);
    void On_Daemon_Up();
    void On_Daemon_Down(const std::string& why);

    // Closes every connection; Run must not be called after.
    void Stop();

    struct Request;
    struct Event_Client;

private:
    static MHD_Result Access(void* self, MHD_Connection* connection, const char* url,
                             const char* method, const char* version, const char* upload_data,
                             std::size_t* upload_data_size, void** state);
    static void Completed(void* self, MHD_Connection* connection, void** state,
                          MHD_RequestTerminationCode why);
    static ssize_t Read_Events(void* client_state, std::uint64_t position, char* buffer,
                               std::size_t max);
    static void Free_Events(void* client_state);
    static void Connection_Started(void* self, MHD_Connection* connection, void** socket_state,
                                   MHD_ConnectionNotificationCode code);

    MHD_Result Route(MHD_Connection* connection, const std::shared_ptr<Request>& request,
                     const std::string& url, const std::string& method);
    // With users: checks the request's credentials on the verifier pool,
    // the connection suspended meanwhile; refuses them at once when they
    // are missing or not sound, or the client address has to wait.
    MHD_Result Authenticate(MHD_Connection* connection, const std::shared_ptr<Request>& request);
    MHD_Result Write(MHD_Connection* connection, const std::shared_ptr<Request>& request,
                     const std::string& pin_text);
    MHD_Result Events(MHD_Connection* connection);

    // Sends the steps' commands to the daemon at once and suspends the
    // connection until the last reply; each step's `finish` fills in the
    // response from its reply, in order. With the daemon away every step
    // sees a no_daemon reply at once and the request is ready (503).
    struct Step {
        Json command;
        std::function<void(Request&, const Json&)> finish;
    };
    void Ask_Daemon(MHD_Connection* connection, const std::shared_ptr<Request>& request,
                    std::vector<Step> steps);

    void Push(Event_Client& client, const std::string& text);
    void Push_All(const std::string& text);
    void Push_State(Event_Client* only);
    void Drop(Event_Client& client);
    // `quiet`: it has left, or the server stops; no error to log.
    void Close_Events(Event_Client& client, bool quiet);
    // 0 when the request's Host header names this server (host_check.h);
    // else the status to refuse it with, and why.
    unsigned Check_Host(MHD_Connection* connection, const char* version, std::string& message);

    const Web_Config& config_;
    Users* users_;
    std::unique_ptr<Verifier_Pool> verifier_; // with users
    Daemon_Link& link_;
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
    std::string tls_cert_;
    std::string tls_key_;
    std::string panel_html_; // with the read-only mark filled in
    std::list<std::unique_ptr<Event_Client>> event_clients_;
    Web_Counters counters_;
    Millis next_keep_alive_ = 0;
    Connection_Guard guard_;
    // libmicrohttpd's next log line is about a stream ended on purpose.
    bool quiet_close_ = false;
    // A connection closed in the last MHD_run.
    bool slot_freed_ = false;
};

} // namespace zr4::web
