// zr4-dido-web's HTTP server: libmicrohttpd in epoll mode as an event source
// of the program's loop (one descriptor to poll, MHD_run when it is ready
// or its timeout is due), the Host check, the password check, and the
// daemon requests of the API (web_api.h). Requests that need the daemon are
// suspended until its reply comes, and so are requests whose password is
// being checked (on the verifier pool's threads); /api/events is
// event_stream.h.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <microhttpd.h>

#include "connection_guard.h"
#include "daemon_session.h"
#include "event_source.h"
#include "event_stream.h"
#include "json_fields.h"
#include "metrics.h"
#include "verifier_pool.h"
#include "web_api.h"
#include "web_setup.h"

namespace zr4::web {

// Bytes the kernel holds for a connection that does not read: with
// MAX_EVENT_BACKLOG, what a stuck client of /api/events costs before it
// is dropped.
constexpr int SEND_BUFFER = 64 * 1024;
// A connection with no traffic for this long is closed.
constexpr unsigned IDLE_TIMEOUT_S = 60;

// An HTTP request under way: its body as it comes, and the response it
// waits for (from the daemon or the verifier pool).
struct Request {
    MHD_Connection* connection = nullptr;
    std::string body;
    bool too_large = false;
    bool waiting = false;    // suspended until the daemon (or the verifier pool) answers
    bool ready = false;      // the response below is to be sent
    bool authorized = false; // its credentials were checked and are good
    Response response;
};

// Queues `answer` on the connection (with COMMON_HEADERS).
MHD_Result Send(MHD_Connection* connection, const Response& answer);
MHD_Result Send_Error(MHD_Connection* connection, unsigned status, const std::string& message,
                      std::initializer_list<std::pair<const char*, const char*>> headers = {});
// A request header's value, "" when it has none.
std::string Header_Of(MHD_Connection* connection, const char* name);

class Web_Server final : public loop::Event_Source {
public:
    // `link` must outlive the server.
    Web_Server(const Web_Setup& setup, protocol::Daemon_Session& link);
    ~Web_Server() override;
    Web_Server(const Web_Server&) = delete;
    Web_Server& operator=(const Web_Server&) = delete;

    // Reads the TLS files, listens and starts libmicrohttpd; false and
    // `error` when it cannot.
    bool Start(std::string& error);
    // The port listened on (the one the system chose for port 0).
    int Port() const { return port_; }
    std::string Url() const;

    // A sound configuration and users file read again (SIGHUP): what can
    // change while running takes effect; the rest is logged as waiting for
    // a restart.
    void Reload(const Web_Setup& fresh);

    // The loop's: libmicrohttpd's descriptor, the verifier pool's, and
    // those of the /api/events clients waiting for an event.
    void Add_Fds(std::vector<pollfd>& fds) override;
    void Handle(const pollfd& fd, Millis now) override;
    Millis Next_Deadline() const override;
    void Tick(Millis now) override;

    // From the daemon link.
    void On_Edge(const Json& event);
    void On_Daemon_Up();
    void On_Daemon_Down(const std::string& why);

    // Closes every connection; the server is not run after.
    void Stop();

private:
    static MHD_Result Access(void* self, MHD_Connection* connection, const char* url,
                             const char* method, const char* version, const char* upload_data,
                             std::size_t* upload_data_size, void** state);
    static void Completed(void* self, MHD_Connection* connection, void** state,
                          MHD_RequestTerminationCode why);
    static void Connection_Started(void* self, MHD_Connection* connection, void** socket_state,
                                   MHD_ConnectionNotificationCode code);

    MHD_Result Dispatch(MHD_Connection* connection, const std::shared_ptr<Request>& request,
                        const std::string& url, const std::string& method);
    // With users: checks the request's credentials on the verifier pool,
    // the connection suspended meanwhile; refuses them at once when they
    // are missing or not sound, or the client address has to wait.
    MHD_Result Authenticate(MHD_Connection* connection, const std::shared_ptr<Request>& request);
    MHD_Result Write(MHD_Connection* connection, const std::shared_ptr<Request>& request,
                     const std::string& pin_text);
    MHD_Result Events(MHD_Connection* connection);

    // Sends the commands to the daemon at once and suspends the connection
    // until the last reply; `finish` makes the response from the replies,
    // in order. With the daemon away every command has a no_daemon reply at
    // once and the response is sent now (503).
    using Finish = std::function<Response(const std::vector<Json>& replies)>;
    MHD_Result Ask_Daemon(MHD_Connection* connection, const std::shared_ptr<Request>& request,
                          const std::vector<Json>& commands, Finish finish);
    void Resume(MHD_Connection* connection);

    void Push_State(const Event_Stream::Client* only);
    // 0 when the request's Host header names this server (host_check.h);
    // else the status to refuse it with, and why.
    unsigned Check_Host(MHD_Connection* connection, const char* version, std::string& message);
    void Set_Panel();

    Web_Config config_;
    std::shared_ptr<const Users> users_;      // null: no authentication
    std::unique_ptr<Verifier_Pool> verifier_; // with users
    protocol::Daemon_Session& link_;
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
    std::string tls_cert_;
    std::string tls_key_;
    std::string panel_html_; // with the read-only mark filled in
    Web_Counters counters_;
    Connection_Guard guard_;
    // libmicrohttpd's next log line is about a stream ended on purpose.
    bool quiet_close_ = false;
    Event_Stream events_;
    // A connection closed in the last MHD_run.
    bool slot_freed_ = false;
    // libmicrohttpd has work: a descriptor was ready or a connection resumed.
    bool run_due_ = false;
};

} // namespace zr4::web
