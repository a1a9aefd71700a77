/*
 * Runs the HTTP API on libmicrohttpd with no thread of its own, driven by the program's poll loop.
 * Add_Fds, Next_Deadline, Handle and Tick let the caller wait on the library's epoll descriptor,
 * the password verifier and the event streams, and then call MHD_run. Access is called several
 * times for each request: once when the headers arrive, for the host and length checks, then for
 * each body chunk, then once the upload is done, when Dispatch routes the request through
 * Route_Of. Requests that need the daemon are suspended by Ask_Daemon and resumed from the reply
 * callback, which stores the finished Response for the next Access call to send.
 */
#include "web_server.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <unistd.h>

#include "log.h"
#include "requests.h"
#include "tcp_listen.h"

namespace zr4::web {

namespace key = protocol::key;

namespace {

// Reads the whole file in binary. An unreadable or empty file fails, with strerror(errno) in the
// message when errno is nonzero and "empty" otherwise.
bool Read_File(const std::string& path, std::string& text, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    if (in) {
        content << in.rdbuf();
    }
    if (!in || content.str().empty()) {
        error = path + ": " + (errno != 0 ? std::strerror(errno) : "empty");
        return false;
    }
    text = content.str();
    return true;
}

// `quiet` points to Web_Server::quiet_close_: the line that follows a
// stream ended on purpose reports no error, and is left out.
void Log_Library(void* quiet, const char* format, va_list arguments)
{
    // The flag is cleared as it is read, so exactly one message is dropped and the one after it is
    // logged again.
    if (*static_cast<bool*>(quiet)) {
        *static_cast<bool*>(quiet) = false;
        return;
    }
    // Longer messages are cut short by vsnprintf to fit 511 characters.
    char line[512];
    std::vsnprintf(line, sizeof line, format, arguments);
    std::string_view text(line);
    // Trailing newlines from the library's format are stripped, so the logged text ends with the
    // message itself.
    while (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    log::Error(text);
}

// Returns the Connection_Guard slot that Connection_Started stored as socket context, or null.
// Null is passed on as is to Request_Received and Request_Done.
Connection_Guard::Slot* Slot_Of(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<Connection_Guard::Slot*>(info->socket_context) : nullptr;
}

} // namespace

MHD_Result Send(MHD_Connection* connection, const Response& answer)
{
    // MHD_RESPMEM_MUST_COPY makes the library copy the body, so `answer` may go away once this
    // returns. The response is released right after queuing, because the queued connection holds
    // its own reference.
    MHD_Response* response = MHD_create_response_from_buffer(
        answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
    // Headers are added in this order: the common ones, then the content type if one is set, then
    // the response's own headers.
    for (const auto& [name, value] : COMMON_HEADERS) {
        MHD_add_response_header(response, name, value);
    }
    if (!answer.content_type.empty()) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                answer.content_type.c_str());
    }
    for (const auto& [name, value] : answer.headers) {
        MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    const MHD_Result result = MHD_queue_response(connection, answer.status, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result Send_Error(MHD_Connection* connection, unsigned status, const std::string& message,
                      std::initializer_list<std::pair<const char*, const char*>> headers)
{
    Response response = Error_Response(status, message);
    for (const auto& [name, value] : headers) {
        response.headers.emplace_back(name, value);
    }
    return Send(connection, response);
}

std::string Header_Of(MHD_Connection* connection, const char* name)
{
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    // A missing header reads as "", the same as an empty one.
    return value != nullptr ? value : "";
}

// request_timeout_s becomes milliseconds for the guard (for example, 5 becomes 5000). The event
// stream's wake callback sets run_due_, so the next Next_Deadline returns 0.
Web_Server::Web_Server(const Web_Setup& setup, protocol::Daemon_Session& link)
    : config_(setup.config), users_(setup.users), link_(link),
      guard_(Millis{config_.request_timeout_s} * 1000,
             static_cast<std::size_t>(config_.max_connections)),
      events_([this] { run_due_ = true; }, quiet_close_, counters_.event_clients_dropped)
{
}

Web_Server::~Web_Server()
{
    Stop();
}

bool Web_Server::Start(std::string& error)
{
    // TLS is on whenever tls_cert is set. Check_Together makes sure tls_key is set with it.
    const bool tls = !config_.tls_cert.empty();
    // The PEM texts are kept in members so that the c_str() pointers in tls_options stay valid.
    if (tls && (!Read_File(config_.tls_cert, tls_cert_, error) ||
                !Read_File(config_.tls_key, tls_key_, error))) {
        return false;
    }
    if (users_ != nullptr) {
        verifier_ = std::make_unique<Verifier_Pool>(users_);
        if (!verifier_->Start(error)) {
            return false;
        }
    }
    sockaddr_storage address{};
    const socklen_t length = ini::Socket_Address(config_.listen, address);
    // Listen backlog of 64. IPv6 sockets do not accept IPv4 traffic.
    const int fd = net::Tcp_Listen(address, length,
                                   config_.listen.host + ":" + std::to_string(config_.listen.port),
                                   net::Ipv6_Only::yes, 64, error);
    if (fd < 0) {
        return false;
    }
    // With port 0 the kernel picks the port. It is recorded here for Url.
    port_ = net::Bound_Port(fd);
    // With MHD_USE_EPOLL and no thread option, the library does work only when Tick calls MHD_run.
    // Suspend and resume are what Ask_Daemon relies on.
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (tls) {
        flags |= MHD_USE_TLS;
    }
    if (config_.listen.ipv6) {
        flags |= MHD_USE_IPv6;
    }
    const auto connection_limit = static_cast<unsigned>(config_.max_connections);
    const MHD_OptionItem tls_options[] = {
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls_cert_.c_str())},
        {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls_key_.c_str())},
        {MHD_OPTION_END, 0, nullptr},
    };
    const MHD_OptionItem no_options[] = {{MHD_OPTION_END, 0, nullptr}};
    // The port argument is 0 because the socket is already bound and is given through
    // MHD_OPTION_LISTEN_SOCKET.
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Web_Server::Access, this,
                               MHD_OPTION_EXTERNAL_LOGGER, &Log_Library, &quiet_close_,
                               MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
                               connection_limit, MHD_OPTION_CONNECTION_TIMEOUT, IDLE_TIMEOUT_S,
                               MHD_OPTION_NOTIFY_COMPLETED, &Web_Server::Completed, this,
                               MHD_OPTION_NOTIFY_CONNECTION, &Web_Server::Connection_Started, this,
                               MHD_OPTION_ARRAY, tls ? tls_options : no_options, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        // The library did not take the socket, so it is closed here.
        close(fd);
        error = "libmicrohttpd did not start" +
                std::string(tls ? " (is the TLS key/certificate pair sound?)" : "");
        return false;
    }
    Set_Panel();
    return true;
}

void Web_Server::Set_Panel()
{
    // The page needs to know whether to draw controls before it asks for
    // anything.
    for (std::size_t i = 0; i < PANEL_ASSET_COUNT; ++i) {
        if (std::strcmp(PANEL_ASSETS[i].path, "/") == 0) {
            panel_html_ = PANEL_ASSETS[i].body;
        }
    }
    // Only the first mark is replaced. Because panel_html_ is copied afresh from the asset each
    // time, a reload that turns read_only off brings back "no".
    const std::string mark = "data-read-only=\"no\"";
    if (const std::size_t at = panel_html_.find(mark);
        at != std::string::npos && config_.read_only) {
        panel_html_.replace(at, mark.size(), "data-read-only=\"yes\"");
    }
}

std::string Web_Server::Url() const
{
    const std::string host =
        config_.listen.ipv6 ? "[" + config_.listen.host + "]" : config_.listen.host;
    return std::string(config_.tls_cert.empty() ? "http" : "https") + "://" + host + ":" +
           std::to_string(port_) + "/";
}

void Web_Server::Reload(const Web_Setup& fresh)
{
    // Settings that need a restart are only logged. Only the fields copied below change in the
    // running server.
    for (const std::string& name : Restart_Keys(config_, fresh.config)) {
        log::Warning(name + " changed: takes effect at the next start");
    }
    const Web_Config& next = fresh.config;
    config_.read_only = next.read_only;
    config_.server_names = next.server_names;
    config_.max_event_clients = next.max_event_clients;
    config_.insecure = next.insecure;
    config_.request_timeout_s = next.request_timeout_s;
    guard_.Set_Timeout(Millis{next.request_timeout_s} * 1000);
    // A server started without users stays without authentication. A reload without a users table
    // keeps the old one.
    if (verifier_ && fresh.users) {
        config_.users_file = next.users_file;
        users_ = fresh.users;
        verifier_->Replace_Users(users_);
    }
    Set_Panel();
    log::Info("reloaded" + std::string(config_.read_only ? " (read-only)" : "") +
              (users_ != nullptr ? " (users: " + std::to_string(users_->Count()) + ")" : ""));
}

void Web_Server::Add_Fds(std::vector<pollfd>& fds)
{
    if (daemon_ == nullptr) {
        return;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    // If the library gives no epoll fd, -1 is added, and poll skips negative descriptors.
    fds.push_back({info != nullptr ? info->epoll_fd : -1, POLLIN, 0});
    if (verifier_) {
        fds.push_back({verifier_->Fd(), POLLIN, 0});
    }
    events_.Add_Fds(fds);
}

void Web_Server::Handle(const pollfd& fd, Millis now)
{
    // A verifier wakeup collects finished password checks. A hangup or error on any other
    // descriptor goes to events_ as an event client that left. In every case, run_due_ makes the
    // next deadline immediate.
    if (verifier_ && fd.fd == verifier_->Fd()) {
        verifier_->Collect(now);
    } else if ((fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        events_.Hung_Up(fd.fd);
    }
    run_due_ = true;
}

Millis Web_Server::Next_Deadline() const
{
    if (daemon_ == nullptr) {
        return -1;
    }
    if (run_due_ || slot_freed_) {
        // A slot freed: libmicrohttpd listens again, with all slots taken
        // before, only on its next round; there may be connections in the
        // queue.
        return 0;
    }
    Millis deadline = events_.Next_Deadline();
    // A negative value from the guard means it has no deadline.
    if (const Millis late = guard_.Next_Deadline(); late >= 0) {
        deadline = std::min(deadline, late);
    }
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    // MHD_get_timeout says MHD_NO when the library needs no timeout, and then its term is left
    // out.
    if (MHD_get_timeout(daemon_, &timeout) == MHD_YES) {
        deadline =
            std::min<Millis>(deadline, protocol::Monotonic_Ms() + static_cast<Millis>(timeout));
    }
    return deadline;
}

void Web_Server::Tick(Millis now)
{
    if (daemon_ == nullptr) {
        return;
    }
    events_.Tick(now);
    if (verifier_) {
        verifier_->Collect(now);
    }
    guard_.Drop_Late(now);
    // The flags are cleared before MHD_run, so a Resume or a closed connection during this run
    // asks for another round.
    slot_freed_ = false;
    run_due_ = false;
    MHD_run(daemon_);
}

void Web_Server::Stop()
{
    if (daemon_ == nullptr) {
        return;
    }
    // libmicrohttpd stops only with no connection suspended.
    if (verifier_) {
        // Stopping the verifier and the event streams comes first. The one MHD_run after them lets
        // the library act on what they released before it is stopped.
        verifier_->Stop();
    }
    events_.Stop();
    MHD_run(daemon_);
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

void Web_Server::Resume(MHD_Connection* connection)
{
    MHD_resume_connection(connection);
    // The resumed connection is served on the next round instead of waiting for activity on its
    // socket.
    run_due_ = true;
}

MHD_Result Web_Server::Access(void* self, MHD_Connection* connection, const char* url,
                              const char* method, const char* version, const char* upload_data,
                              std::size_t* upload_data_size, void** state)
{
    auto& server = *static_cast<Web_Server*>(self);
    // A null *state marks the first call for this request. The holder is a heap-allocated
    // shared_ptr, so daemon callbacks can keep weak_ptrs to the request that expire when Completed
    // deletes it.
    auto* holder = static_cast<std::shared_ptr<Request>*>(*state);
    if (holder == nullptr) {
        holder = new std::shared_ptr<Request>(std::make_shared<Request>());
        (*holder)->connection = connection;
        *state = holder;
        // Before anything else, on every path: a request for a name that is
        // not this server's comes from a page of another site.
        std::string refusal;
        // Check_Host returns 0 to accept. Any other status is sent with Connection: close.
        if (const unsigned status = server.Check_Host(connection, version, refusal); status != 0) {
            ++server.counters_.requests;
            // Refused requests are counted and taken off the guard's timer just like served ones.
            Connection_Guard::Request_Received(Slot_Of(connection));
            return Send_Error(connection, status, refusal, {{MHD_HTTP_HEADER_CONNECTION, "close"}});
        }
        // A body announced too long is refused before it is read.
        const std::string length = Header_Of(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
        // Content-Length must parse as a number from 0 to MAX_BODY. For example, "5000" is over
        // 4096 and gets 413 before any byte of the body is read.
        if (!length.empty() && protocol::Parse_Number(length, 0, MAX_BODY) == std::nullopt) {
            ++server.counters_.requests;
            Connection_Guard::Request_Received(Slot_Of(connection));
            return Send_Error(connection, MHD_HTTP_CONTENT_TOO_LARGE,
                              "the body is limited to " + std::to_string(MAX_BODY) + " bytes");
        }
        return MHD_YES;
    }
    Request& request = **holder;
    if (*upload_data_size > 0) {
        // Over the limit, the chunk is dropped but the upload keeps being read. For example, 4000
        // bytes held plus a 200-byte chunk is 4200, which is over 4096. too_large stays set, so
        // Plan_Write refuses the write.
        if (request.body.size() + *upload_data_size > MAX_BODY) {
            request.too_large = true;
        } else {
            request.body.append(upload_data, *upload_data_size);
        }
        *upload_data_size = 0;
        return MHD_YES;
    }
    // Headers and body are in: the connection's time limit is off until the
    // response has gone.
    Connection_Guard::Request_Received(Slot_Of(connection));
    // Set by Ask_Daemon's callback before it resumed the connection. This call sends the stored
    // response.
    if (request.ready) {
        request.ready = false;
        return Send(connection, request.response);
    }
    // Still suspended and waiting for the daemon, so nothing is sent yet.
    if (request.waiting) {
        return MHD_YES;
    }
    if (!request.authorized) { // else it has been here before its credentials were checked
        ++server.counters_.requests;
    }
    return server.Dispatch(connection, *holder, url, method);
}

void Web_Server::Completed(void* self, MHD_Connection* connection, void** state,
                           MHD_RequestTerminationCode /*why*/)
{
    // Deleting the holder expires the weak_ptrs of pending daemon callbacks, so a late reply is
    // dropped. Clearing quiet_close_ keeps a stale flag from hiding an unrelated error line.
    delete static_cast<std::shared_ptr<Request>*>(*state);
    *state = nullptr;
    auto& server = *static_cast<Web_Server*>(self);
    server.quiet_close_ = false;
    // The next request on this connection has its time from now.
    Connection_Guard::Request_Done(Slot_Of(connection), protocol::Monotonic_Ms());
}

void Web_Server::Connection_Started(void* self, MHD_Connection* connection, void** socket_state,
                                    MHD_ConnectionNotificationCode code)
{
    auto& server = *static_cast<Web_Server*>(self);
    // The slot goes back to the guard. slot_freed_ makes the next round immediate, so queued
    // connections can be accepted.
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        server.guard_.Closed(static_cast<Connection_Guard::Slot*>(*socket_state));
        *socket_state = nullptr;
        server.slot_freed_ = true;
        return;
    }
    const int fd = Socket_Of(connection);
    if (fd >= 0) {
        // Sets SEND_BUFFER on each new socket and opens a guard slot with its start time. If there
        // is no fd, there is no slot, and Slot_Of later returns null.
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SEND_BUFFER, sizeof SEND_BUFFER);
        *socket_state = server.guard_.Opened(fd, protocol::Monotonic_Ms());
    }
}

MHD_Result Web_Server::Dispatch(MHD_Connection* connection, const std::shared_ptr<Request>& request,
                                const std::string& url, const std::string& method)
{
    // With users configured, every request goes to Authenticate until request->authorized is set.
    if (users_ != nullptr && !request->authorized) {
        return Authenticate(connection, request);
    }
    const Route route =
        Route_Of(url, method, std::span<const Asset>(PANEL_ASSETS, PANEL_ASSET_COUNT));
    switch (route.target) {
    case Target::write: return Write(connection, request, route.pin_text);
    case Target::events: return Events(connection);
    case Target::pins:
        return Ask_Daemon(
            connection, request, {protocol::request::Status()},
            [](const std::vector<Json>& replies) { return Pins_Response(replies[0]); });
    case Target::metrics:
        return Ask_Daemon(connection, request, {protocol::request::Status()},
                          [this](const std::vector<Json>& replies) {
                              counters_.event_clients = events_.Count();
                              return Metrics_Response(replies[0], counters_);
                          });
    case Target::asset:
        // The path "/" is served from panel_html_, which carries the read-only mark, not from the
        // built-in body.
        return Send(connection, {MHD_HTTP_OK,
                                 route.asset->content_type,
                                 url == "/" ? panel_html_ : std::string(route.asset->body),
                                 {}});
    case Target::refused: break;
    }
    return Send(connection, route.refusal);
}

MHD_Result Web_Server::Write(MHD_Connection* connection, const std::shared_ptr<Request>& request,
                             const std::string& pin_text)
{
    // Plan_Write makes every check. This only gathers the headers and server settings it needs.
    const Write_Plan plan =
        Plan_Write({.pin_text = pin_text,
                    .origin = Header_Of(connection, "Origin"),
                    .host = Header_Of(connection, MHD_HTTP_HEADER_HOST),
                    .content_type = Header_Of(connection, MHD_HTTP_HEADER_CONTENT_TYPE),
                    .body = request->body,
                    .too_large = request->too_large,
                    .tls = !config_.tls_cert.empty(),
                    .read_only = config_.read_only});
    if (plan.refusal) {
        return Send(connection, *plan.refusal);
    }
    // The reply to a write says only that it was done; the pin's new state
    // comes from a status sent right behind it, which the daemon answers in
    // order (it reads the pins again after every write).
    return Ask_Daemon(connection, request, {plan.command, protocol::request::Status()},
                      [this, pin = plan.pin](const std::vector<Json>& replies) {
                          Response response = Write_Response(replies[0], replies[1], pin);
                          if (response.status == MHD_HTTP_OK) {
                              // Every panel shows the change, a new direction included.
                              events_.Push_All(Sse("state", Api_Pins(replies[1])));
                          }
                          return response;
                      });
}

MHD_Result Web_Server::Ask_Daemon(MHD_Connection* connection,
                                  const std::shared_ptr<Request>& request,
                                  const std::vector<Json>& commands, Finish finish)
{
    // When the daemon is down, each command gets the same NO_DAEMON reply and finish runs at once
    // without suspending. The response is then built just as it would be from real replies.
    if (!link_.Up()) {
        const Json away = {{key::OK, false},
                           {key::CODE, protocol::Daemon_Session::NO_DAEMON},
                           {key::ERROR, NO_DAEMON_MESSAGE}};
        return Send(connection, finish(std::vector<Json>(commands.size(), away)));
    }
    request->waiting = true;
    MHD_suspend_connection(connection);
    // All the callbacks of this request share these replies and this finish. Every reply is
    // pushed, but only the one that brings the count to `count` builds the response, and only if
    // the request still exists.
    auto replies = std::make_shared<std::vector<Json>>();
    auto shared_finish = std::make_shared<Finish>(std::move(finish));
    const std::size_t count = commands.size();
    for (const Json& command : commands) {
        link_.Request(command, [this, weak = std::weak_ptr<Request>(request), replies,
                                shared_finish, count](const Json& reply) {
            replies->push_back(reply);
            const std::shared_ptr<Request> r = weak.lock();
            if (!r || replies->size() < count) {
                return; // the connection has gone, or more replies are to come
            }
            // The response is stored for Access. Resume makes the library call Access again, and
            // there `ready` sends it.
            r->response = (*shared_finish)(*replies);
            r->waiting = false;
            r->ready = true;
            Resume(r->connection);
        });
    }
    return MHD_YES;
}

MHD_Result Web_Server::Events(MHD_Connection* connection)
{
    // With the limit at 56, the 57th client gets 503 with Retry-After: 5.
    if (events_.Count() >= static_cast<std::size_t>(config_.max_event_clients)) {
        return Send_Error(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                          "too many clients of /api/events", {{"Retry-After", "5"}});
    }
    Event_Stream::Client* client = nullptr;
    const MHD_Result result = events_.Open(connection, client);
    // The new client gets either the current state, which arrives later through Push_State, or an
    // immediate "down" event.
    if (link_.Up()) {
        Push_State(client);
    } else {
        events_.Push_To(client, Sse("down", {{key::ERROR, NO_DAEMON_MESSAGE}}));
    }
    return result;
}

void Web_Server::Push_State(const Event_Stream::Client* only)
{
    // `only` may be gone by the time the daemon answers: looked up again.
    link_.Request(protocol::request::Status(), [this, only](const Json& reply) {
        if (!Ok(reply)) {
            return; // the daemon is going away; "down" follows
        }
        const std::string event = Sse("state", Api_Pins(reply));
        // A null `only` sends the state to every client, as On_Daemon_Up does after the daemon
        // returns.
        if (only == nullptr) {
            events_.Push_All(event);
        } else {
            events_.Push_To(only, event);
        }
    });
}

void Web_Server::On_Edge(const Json& event)
{
    // The event is copied and its EVENT key removed before it goes to every client as an "edge"
    // event.
    Json data = event;
    data.erase(key::EVENT);
    events_.Push_All(Sse("edge", data));
}

void Web_Server::On_Daemon_Up()
{
    Push_State(nullptr);
}

void Web_Server::On_Daemon_Down(const std::string& why)
{
    events_.Push_All(Sse("down", {{key::ERROR, "lost zr4-didod: " + why}}));
}

} // namespace zr4::web
