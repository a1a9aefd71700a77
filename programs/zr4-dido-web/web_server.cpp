#include "web_server.h"

#include "log.h"

#include <arpa/inet.h>
#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <strings.h>
#include <unistd.h>

namespace zr4::web {

namespace key = protocol::key;

struct Web_Server::Request {
    MHD_Connection* connection = nullptr;
    std::string body;
    bool too_large = false;
    bool waiting = false;    // suspended until the daemon (or the verifier pool) answers
    bool ready = false;      // the response below is to be sent
    bool authorized = false; // its credentials were checked and are good
    unsigned status = MHD_HTTP_OK;
    std::string content_type;
    std::string text;
    std::vector<std::pair<std::string, std::string>> headers; // more of the response's
};

struct Web_Server::Event_Client {
    Web_Server* server = nullptr;
    MHD_Connection* connection = nullptr;
    std::string queued;
    bool suspended = false;
    bool dead = false;
    bool quiet = false; // closed without an error: it left, or the server stops
};

namespace {

constexpr const char* JSON_TYPE = "application/json";

// Headers on every response: nothing is cached, sniffed, framed or told
// where the user came from; the panel's script and style come from here
// alone. No CORS headers: other sites get no access to the API.
constexpr std::pair<const char*, const char*> COMMON_HEADERS[] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
     "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
};

MHD_Response* Make_Response(const std::string& content_type, const std::string& text)
{
    MHD_Response* response = MHD_create_response_from_buffer(
        text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
    for (const auto& [name, value] : COMMON_HEADERS) {
        MHD_add_response_header(response, name, value);
    }
    if (!content_type.empty()) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type.c_str());
    }
    return response;
}

MHD_Result Send(MHD_Connection* connection, unsigned status, const std::string& content_type,
                const std::string& text,
                std::initializer_list<std::pair<const char*, const char*>> headers = {})
{
    MHD_Response* response = Make_Response(content_type, text);
    for (const auto& [name, value] : headers) {
        MHD_add_response_header(response, name, value);
    }
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

std::string Error_Body(const std::string& message)
{
    return protocol::To_Line(Json{{key::ERROR, message}}) + "\n";
}

// The response a request holds (one that was suspended, or refused).
MHD_Result Send_Prepared(MHD_Connection* connection, const Web_Server::Request& request)
{
    MHD_Response* response = Make_Response(request.content_type, request.text);
    for (const auto& [name, value] : request.headers) {
        MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    const MHD_Result result = MHD_queue_response(connection, request.status, response);
    MHD_destroy_response(response);
    return result;
}

constexpr const char* NEEDS_PASSWORD = "this panel needs a user name and password";

// A request refused for its credentials: 401 asks for them again, 429 says
// when to come back (Retry-After), 503 that the server is stopping.
void Refuse(Web_Server::Request& request, unsigned status, int retry_after_s,
            const std::string& message)
{
    request.status = status;
    request.content_type = JSON_TYPE;
    request.text = Error_Body(message);
    if (status == MHD_HTTP_UNAUTHORIZED) {
        request.headers.emplace_back(MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Basic realm=\"zr4-dido\"");
    }
    if (retry_after_s > 0) {
        request.headers.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(retry_after_s));
    }
}

std::string Wait_Message(int seconds)
{
    return "too many failed logins from this address; try again in " + std::to_string(seconds) +
           " s";
}

MHD_Result Send_Error(MHD_Connection* connection, unsigned status, const std::string& message,
                      std::initializer_list<std::pair<const char*, const char*>> headers = {})
{
    return Send(connection, status, JSON_TYPE, Error_Body(message), headers);
}

std::string Header_Of(MHD_Connection* connection, const char* name)
{
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value != nullptr ? value : "";
}

// The HTTP status of a daemon's error reply.
unsigned Status_Of(const Json& reply)
{
    const std::string code = Text_Of(reply, key::CODE);
    if (code == protocol::error_code::BAD_REQUEST) {
        return MHD_HTTP_BAD_REQUEST;
    }
    if (code == protocol::error_code::UNKNOWN_PIN) {
        return MHD_HTTP_NOT_FOUND;
    }
    if (code == protocol::error_code::REFUSED) {
        return MHD_HTTP_CONFLICT;
    }
    return MHD_HTTP_SERVICE_UNAVAILABLE; // no daemon, busy, busy_board, hung
}

// A pin of a status reply as the API gives it: number, name (or ""),
// direction, level, edges.
Json Api_Pin(const Json& pin)
{
    return {{key::PIN, Integer_Of(pin, key::PIN)},
            {key::NAME, Text_Of(pin, key::NAME)},
            {key::DIRECTION, Text_Of(pin, key::DIRECTION)},
            {key::LEVEL, Integer_Of(pin, key::LEVEL)},
            {key::EDGES, Integer_Of(pin, key::EDGES)}};
}

Json Api_Pins(const Json& status)
{
    Json pins = Json::array();
    if (const auto found = status.find(key::PINS); found != status.end() && found->is_array()) {
        std::transform(found->begin(), found->end(), std::back_inserter(pins), &Api_Pin);
    }
    return {{key::PINS, pins}};
}

std::string Sse(const char* event, const Json& data)
{
    return std::string("event: ") + event + "\ndata: " + protocol::To_Line(data) + "\n\n";
}

// What a write's body asks for, as the daemon's request for pin `pin`;
// null when the body is not one of the three forms.
Json Command_Of(const Json& body, int pin, std::string& problem)
{
    if (!body.is_object()) {
        problem = "the body is a JSON object";
        return nullptr;
    }
    const auto level_of = [&](bool required) -> std::optional<int> {
        const auto found = body.find(key::LEVEL);
        if (found == body.end()) {
            if (required) {
                problem = "level is missing";
            }
            return std::nullopt;
        }
        if (!found->is_number_integer() || (*found != 0 && *found != 1)) {
            problem = "level is 0 or 1";
            return std::nullopt;
        }
        return found->get<int>();
    };
    for (const auto& [field, value] : body.items()) {
        if (field != key::LEVEL && field != key::DIRECTION && field != "pulse_ms") {
            problem = "unknown field '" + field + "'";
            return nullptr;
        }
    }
    if (body.contains("pulse_ms")) {
        const Json& ms = body["pulse_ms"];
        if (body.contains(key::DIRECTION) || !ms.is_number_integer() || ms < 1 || ms > 3600000) {
            problem = "pulse_ms is a whole number from 1 to 3600000, with level and no direction";
            return nullptr;
        }
        const std::optional<int> level = level_of(true);
        if (!level) {
            return nullptr;
        }
        return {{key::CMD, protocol::command::PULSE},
                {key::PIN, pin},
                {key::LEVEL, *level},
                {key::MS, ms}};
    }
    if (body.contains(key::DIRECTION)) {
        const Json& direction = body[key::DIRECTION];
        if (direction != "in" && direction != "out") {
            problem = "direction is \"in\" or \"out\"";
            return nullptr;
        }
        Json entry = {{key::PIN, pin}, {key::DIRECTION, direction}};
        if (body.contains(key::LEVEL)) {
            const std::optional<int> level = level_of(true);
            if (!level || direction == "in") {
                problem = level ? "a level is for direction \"out\" only" : problem;
                return nullptr;
            }
            entry[key::LEVEL] = *level;
        }
        return {{key::CMD, protocol::command::MODE}, {key::PINS, Json::array({entry})}};
    }
    const std::optional<int> level = level_of(true);
    if (!level) {
        if (problem == "level is missing") {
            problem = "expected {\"level\":0|1}, {\"direction\":\"in\"|\"out\"} or "
                      "{\"pulse_ms\":MS,\"level\":0|1}";
        }
        return nullptr;
    }
    return {{key::CMD, protocol::command::SET},
            {key::PINS, Json::array({{{key::PIN, pin}, {key::LEVEL, *level}}})}};
}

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

int Listen_Socket(const Listen_Address& address, std::string& error)
{
    const int family = address.ipv6 ? AF_INET6 : AF_INET;
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (address.ipv6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    sockaddr_storage storage{};
    const socklen_t size = ini::Socket_Address(address, storage);
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || listen(fd, 64) != 0) {
        error = "cannot listen on " + address.host + ":" + std::to_string(address.port) + ": " +
                std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

int Bound_Port(int fd)
{
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
        return 0;
    }
    if (storage.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6&>(storage).sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in&>(storage).sin_port);
}

// `quiet` points to Web_Server::quiet_close_: the line that follows a
// stream ended on purpose reports no error, and is left out.
void Log_Library(void* quiet, const char* format, va_list arguments)
{
    if (*static_cast<bool*>(quiet)) {
        *static_cast<bool*>(quiet) = false;
        return;
    }
    char line[512];
    std::vsnprintf(line, sizeof line, format, arguments);
    std::string_view text(line);
    while (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    log::Error(text);
}

} // namespace

Web_Server::Web_Server(const Web_Config& config, Users* users, Daemon_Link& link)
    : config_(config), users_(users), link_(link),
      guard_(Millis{config.request_timeout_s} * 1000,
             static_cast<std::size_t>(config.max_connections))
{
}

Web_Server::~Web_Server()
{
    Stop();
}

bool Web_Server::Start(std::string& error)
{
    const bool tls = !config_.tls_cert.empty();
    if (tls && (!Read_File(config_.tls_cert, tls_cert_, error) ||
                !Read_File(config_.tls_key, tls_key_, error))) {
        return false;
    }
    if (users_ != nullptr) {
        verifier_ = std::make_unique<Verifier_Pool>(*users_);
        if (!verifier_->Start(error)) {
            return false;
        }
    }
    const int fd = Listen_Socket(config_.listen, error);
    if (fd < 0) {
        return false;
    }
    port_ = Bound_Port(fd);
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
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Web_Server::Access, this,
                               MHD_OPTION_EXTERNAL_LOGGER, &Log_Library, &quiet_close_,
                               MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
                               connection_limit, MHD_OPTION_CONNECTION_TIMEOUT, IDLE_TIMEOUT_S,
                               MHD_OPTION_NOTIFY_COMPLETED, &Web_Server::Completed, this,
                               MHD_OPTION_NOTIFY_CONNECTION, &Web_Server::Connection_Started, this,
                               MHD_OPTION_ARRAY, tls ? tls_options : no_options, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        close(fd);
        error = "libmicrohttpd did not start" +
                std::string(tls ? " (is the TLS key/certificate pair sound?)" : "");
        return false;
    }
    // The page needs to know whether to draw controls before it asks for
    // anything.
    for (std::size_t i = 0; i < PANEL_ASSET_COUNT; ++i) {
        if (std::strcmp(PANEL_ASSETS[i].path, "/") == 0) {
            panel_html_ = PANEL_ASSETS[i].body;
        }
    }
    const std::string mark = "data-read-only=\"no\"";
    if (const std::size_t at = panel_html_.find(mark);
        at != std::string::npos && config_.read_only) {
        panel_html_.replace(at, mark.size(), "data-read-only=\"yes\"");
    }
    next_keep_alive_ = protocol::Monotonic_Ms() + KEEP_ALIVE_MS;
    return true;
}

std::string Web_Server::Url() const
{
    const std::string host =
        config_.listen.ipv6 ? "[" + config_.listen.host + "]" : config_.listen.host;
    return std::string(config_.tls_cert.empty() ? "http" : "https") + "://" + host + ":" +
           std::to_string(port_) + "/";
}

namespace {

int Socket_Of(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info != nullptr ? info->connect_fd : -1;
}

Connection_Guard::Slot* Slot_Of(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<Connection_Guard::Slot*>(info->socket_context) : nullptr;
}

MHD_Result Count_Host(void* count, MHD_ValueKind /*kind*/, const char* key, const char* /*value*/)
{
    if (strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0) {
        ++*static_cast<int*>(count);
    }
    return MHD_YES;
}

} // namespace

unsigned Web_Server::Check_Host(MHD_Connection* connection, const char* version,
                                std::string& message)
{
    int count = 0;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &Count_Host, &count);
    if (count == 0) {
        // HTTP/1.0 may leave it out (no browser does), HTTP/1.1 may not.
        if (std::strcmp(version, MHD_HTTP_VERSION_1_0) == 0) {
            return 0;
        }
        message = "HTTP/1.1 needs a Host header";
        return MHD_HTTP_BAD_REQUEST;
    }
    if (count > 1) {
        message = "more than one Host header";
        return MHD_HTTP_BAD_REQUEST;
    }
    const std::string host = Header_Of(connection, MHD_HTTP_HEADER_HOST);
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    const int fd = Socket_Of(connection);
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        local = sockaddr_storage{};
    }
    if (Is_Our_Host(host, local, port_, !config_.tls_cert.empty(), config_.server_names)) {
        return 0;
    }
    constexpr std::size_t SHOWN = 260;
    message = "this server does not answer to the name '" + host.substr(0, SHOWN) + "'";
    return MHD_HTTP_MISDIRECTED_REQUEST;
}

void Web_Server::Add_Fds(std::vector<pollfd>& fds) const
{
    if (daemon_ == nullptr) {
        return;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    fds.push_back({info != nullptr ? info->epoll_fd : -1, POLLIN, 0});
    if (verifier_) {
        fds.push_back({verifier_->Fd(), POLLIN, 0});
    }
    for (const auto& client : event_clients_) {
        if (client->suspended) {
            fds.push_back({Socket_Of(client->connection), POLLRDHUP, 0});
        }
    }
}

Millis Web_Server::Next_Deadline() const
{
    Millis deadline = next_keep_alive_;
    if (const Millis late = guard_.Next_Deadline(); late >= 0) {
        deadline = std::min(deadline, late);
    }
    if (slot_freed_) {
        // libmicrohttpd listens again, with all slots taken before, only on
        // its next round; there may be connections in the queue.
        return 0;
    }
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    if (daemon_ != nullptr && MHD_get_timeout(daemon_, &timeout) == MHD_YES) {
        deadline =
            std::min<Millis>(deadline, protocol::Monotonic_Ms() + static_cast<Millis>(timeout));
    }
    return deadline;
}

void Web_Server::Run(const pollfd* fds, std::size_t count, Millis now)
{
    if (daemon_ == nullptr) {
        return;
    }
    // A waiting client of /api/events that has hung up: closed now rather
    // than at the next keep-alive.
    for (std::size_t i = 1; i < count; ++i) {
        if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        const int fd = fds[i].fd;
        const auto hung_up =
            std::find_if(event_clients_.begin(), event_clients_.end(), [fd](const auto& client) {
                return client->suspended && Socket_Of(client->connection) == fd;
            });
        if (hung_up != event_clients_.end()) {
            Close_Events(**hung_up, true);
        }
    }
    if (now >= next_keep_alive_) {
        next_keep_alive_ = now + KEEP_ALIVE_MS;
        Push_All(": keep-alive\n\n");
    }
    if (verifier_) {
        verifier_->Collect(now);
    }
    guard_.Drop_Late(now);
    slot_freed_ = false;
    MHD_run(daemon_);
}

void Web_Server::Stop()
{
    if (daemon_ == nullptr) {
        return;
    }
    // libmicrohttpd stops only with no connection suspended.
    if (verifier_) {
        verifier_->Stop();
    }
    for (const auto& client : event_clients_) {
        client->dead = true;
        client->quiet = true;
        if (client->suspended) {
            client->suspended = false;
            MHD_resume_connection(client->connection);
        }
    }
    MHD_run(daemon_);
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

MHD_Result Web_Server::Access(void* self, MHD_Connection* connection, const char* url,
                              const char* method, const char* version, const char* upload_data,
                              std::size_t* upload_data_size, void** state)
{
    auto& server = *static_cast<Web_Server*>(self);
    auto* holder = static_cast<std::shared_ptr<Request>*>(*state);
    if (holder == nullptr) {
        holder = new std::shared_ptr<Request>(std::make_shared<Request>());
        (*holder)->connection = connection;
        *state = holder;
        // Before anything else, on every path: a request for a name that is
        // not this server's comes from a page of another site.
        std::string refusal;
        if (const unsigned status = server.Check_Host(connection, version, refusal); status != 0) {
            ++server.counters_.requests;
            Connection_Guard::Request_Received(Slot_Of(connection));
            return Send_Error(connection, status, refusal, {{MHD_HTTP_HEADER_CONNECTION, "close"}});
        }
        // A body announced too long is refused before it is read.
        const std::string length = Header_Of(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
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
    if (request.ready) {
        request.ready = false;
        return Send_Prepared(connection, request);
    }
    if (request.waiting) {
        return MHD_YES;
    }
    if (!request.authorized) { // else it has been here before its credentials were checked
        ++server.counters_.requests;
    }
    return server.Route(connection, *holder, url, method);
}

void Web_Server::Completed(void* self, MHD_Connection* connection, void** state,
                           MHD_RequestTerminationCode /*why*/)
{
    delete static_cast<std::shared_ptr<Request>*>(*state);
    *state = nullptr;
    auto& server = *static_cast<Web_Server*>(self);
    server.quiet_close_ = false;
    // The next request on this connection has its time from now.
    Connection_Guard::Request_Done(Slot_Of(connection), protocol::Monotonic_Ms());
}

MHD_Result Web_Server::Authenticate(MHD_Connection* connection,
                                    const std::shared_ptr<Request>& request)
{
    const char* header =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const std::string address = Address_Key(info != nullptr ? info->client_addr : nullptr);
    const Millis now = protocol::Monotonic_Ms();
    // An address that has to wait gets no check, not even of the right
    // password; credentials that are not sound count as a wrong password.
    const int wait = header != nullptr ? verifier_->Wait_For(address, now) : 0;
    if (wait > 0) {
        Refuse(*request, MHD_HTTP_TOO_MANY_REQUESTS, wait, Wait_Message(wait));
        return Send_Prepared(connection, *request);
    }
    auto credentials = std::make_unique<Credentials>();
    if (header == nullptr || !Parse_Basic(header, *credentials)) {
        if (header != nullptr) {
            verifier_->Failed(address, now);
        }
        Refuse(*request, MHD_HTTP_UNAUTHORIZED, 0, NEEDS_PASSWORD);
        return Send_Prepared(connection, *request);
    }
    const auto checked =
        [weak = std::weak_ptr<Request>(request)](const Verifier_Pool::Outcome& outcome) {
            const std::shared_ptr<Request> r = weak.lock();
            if (!r) {
                return; // the connection has gone
            }
            using Verdict = Verifier_Pool::Verdict;
            if (outcome.verdict == Verdict::good) {
                r->authorized = true;
            } else if (outcome.verdict == Verdict::bad) {
                Refuse(*r, MHD_HTTP_UNAUTHORIZED, 0, NEEDS_PASSWORD);
            } else if (outcome.verdict == Verdict::wait) {
                Refuse(*r, MHD_HTTP_TOO_MANY_REQUESTS, outcome.retry_after_s,
                       Wait_Message(outcome.retry_after_s));
            } else {
                Refuse(*r, MHD_HTTP_SERVICE_UNAVAILABLE, 0, "zr4-dido-web is stopping");
            }
            r->ready = !r->authorized;
            r->waiting = false;
            MHD_resume_connection(r->connection);
        };
    if (!verifier_->Submit(address, std::move(credentials), checked, now)) {
        Refuse(*request, MHD_HTTP_TOO_MANY_REQUESTS, 1,
               "too many password checks at once from this address");
        return Send_Prepared(connection, *request);
    }
    request->waiting = true;
    MHD_suspend_connection(connection);
    return MHD_YES;
}

MHD_Result Web_Server::Route(MHD_Connection* connection, const std::shared_ptr<Request>& request,
                             const std::string& url, const std::string& method)
{
    if (users_ != nullptr && !request->authorized) {
        return Authenticate(connection, request);
    }
    const bool get = method == MHD_HTTP_METHOD_GET || method == MHD_HTTP_METHOD_HEAD;
    const auto only = [&](const char* allowed) {
        return Send_Error(connection, MHD_HTTP_METHOD_NOT_ALLOWED, method + " is not served here",
                          {{MHD_HTTP_HEADER_ALLOW, allowed}});
    };
    constexpr std::string_view PIN_PREFIX = "/api/pins/";
    if (url.compare(0, PIN_PREFIX.size(), PIN_PREFIX) == 0) {
        return method == MHD_HTTP_METHOD_POST
                   ? Write(connection, request, url.substr(PIN_PREFIX.size()))
                   : only("POST");
    }
    if (url == "/api/events") {
        return method == MHD_HTTP_METHOD_GET ? Events(connection) : only("GET");
    }
    if (url == "/api/pins" || url == "/metrics") {
        if (!get) {
            return only("GET, HEAD");
        }
        const bool metrics = url == "/metrics";
        Ask_Daemon(connection, request,
                   {{{{key::CMD, protocol::command::STATUS}},
                     [this, metrics](Request& r, const Json& reply) {
                         const bool ok = Ok(reply);
                         if (metrics) {
                             counters_.event_clients = event_clients_.size();
                             r.content_type = "text/plain; version=0.0.4; charset=utf-8";
                             r.text = Format_Metrics(ok ? reply : Json(), counters_);
                         } else if (ok) {
                             r.content_type = JSON_TYPE;
                             r.text = protocol::To_Line(Api_Pins(reply)) + "\n";
                         } else {
                             r.status = Status_Of(reply);
                             r.content_type = JSON_TYPE;
                             r.text = Error_Body(Text_Of(reply, key::ERROR));
                         }
                     }}});
        return request->ready
                   ? Send(connection, request->status, request->content_type, request->text)
                   : MHD_YES;
    }
    for (std::size_t i = 0; i < PANEL_ASSET_COUNT; ++i) {
        const Asset& asset = PANEL_ASSETS[i];
        if (url == asset.path) {
            if (!get) {
                return only("GET, HEAD");
            }
            return Send(connection, MHD_HTTP_OK, asset.content_type,
                        url == "/" ? panel_html_ : std::string(asset.body));
        }
    }
    return Send_Error(connection, MHD_HTTP_NOT_FOUND, "no such page: " + url);
}

MHD_Result Web_Server::Write(MHD_Connection* connection, const std::shared_ptr<Request>& request,
                             const std::string& pin_text)
{
    if (config_.read_only) {
        return Send_Error(connection, MHD_HTTP_FORBIDDEN, "this panel is read-only");
    }
    // A browser names the page a request comes from; writes come from the
    // panel's own pages only, so that no other site can drive the outputs
    // through a visitor's browser.
    const std::string origin = Header_Of(connection, "Origin");
    if (!origin.empty()) {
        const std::string own = std::string(config_.tls_cert.empty() ? "http" : "https") + "://" +
                                Header_Of(connection, MHD_HTTP_HEADER_HOST);
        if (origin != own) {
            return Send_Error(connection, MHD_HTTP_FORBIDDEN,
                              "writes come from this panel's own pages only");
        }
    }
    // application/json cannot be sent cross-site without a CORS preflight,
    // which this server never grants.
    const std::string type = Header_Of(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
    const std::string bare = type.substr(0, type.find(';'));
    if (bare != JSON_TYPE) {
        return Send_Error(connection, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                          "a write's Content-Type is application/json");
    }
    if (request->too_large) {
        return Send_Error(connection, MHD_HTTP_CONTENT_TOO_LARGE,
                          "the body is limited to " + std::to_string(MAX_BODY) + " bytes");
    }
    const int index = pin_text.size() == 2 ? protocol::Index_Of_Text(pin_text) : -1;
    if (index < 0) {
        return Send_Error(connection, MHD_HTTP_NOT_FOUND,
                          "no pin '" + pin_text + "' (01-04, 11-14)");
    }
    const protocol::Parsed_Json parsed = protocol::Parse_Json(request->body);
    const Json& body = parsed.value;
    std::string problem =
        parsed.duplicate_key ? "key '" + *parsed.duplicate_key + "' given twice" : "not JSON";
    const Json command =
        body.is_discarded() ? Json() : Command_Of(body, protocol::Number_Of_Index(index), problem);
    if (command.is_null()) {
        return Send_Error(connection, MHD_HTTP_BAD_REQUEST, problem);
    }
    const int pin = protocol::Number_Of_Index(index);
    // The reply to a write says only that it was done; the pin's new state
    // comes from a status sent right behind it, which the daemon answers in
    // order (it reads the pins again after every write).
    Ask_Daemon(
        connection, request,
        {{command,
          [](Request& r, const Json& reply) {
              if (!Ok(reply)) {
                  r.status = Status_Of(reply);
                  r.text = Error_Body(Text_Of(reply, key::ERROR));
              }
          }},
         {{{key::CMD, protocol::command::STATUS}}, [this, pin](Request& r, const Json& reply) {
              if (r.status != MHD_HTTP_OK) {
                  return;
              }
              if (!Ok(reply)) {
                  r.status = Status_Of(reply);
                  r.text = Error_Body(Text_Of(reply, key::ERROR));
                  return;
              }
              const Json state = Api_Pins(reply);
              for (const Json& entry : state[key::PINS]) {
                  if (entry[key::PIN] == pin) {
                      r.text = protocol::To_Line(entry) + "\n";
                  }
              }
              // Every panel shows the change, a new direction included.
              Push_All(Sse("state", state));
          }}});
    return request->ready ? Send(connection, request->status, request->content_type, request->text)
                          : MHD_YES;
}

void Web_Server::Ask_Daemon(MHD_Connection* connection, const std::shared_ptr<Request>& request,
                            std::vector<Step> steps)
{
    if (!link_.Up()) {
        request->content_type = JSON_TYPE;
        const Json away = {{key::OK, false},
                           {key::CODE, Daemon_Link::NO_DAEMON},
                           {key::ERROR, "zr4-didod is not running (or not reachable)"}};
        for (Step& step : steps) {
            step.finish(*request, away);
        }
        request->ready = true;
        return;
    }
    request->waiting = true;
    request->content_type = JSON_TYPE;
    MHD_suspend_connection(connection);
    const std::weak_ptr<Request> weak = request;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const bool last = i + 1 == steps.size();
        link_.Request(std::move(steps[i].command),
                      [weak, last, finish = std::move(steps[i].finish)](const Json& reply) {
                          const std::shared_ptr<Request> r = weak.lock();
                          if (!r) {
                              return; // the connection has gone
                          }
                          finish(*r, reply);
                          if (last) {
                              r->waiting = false;
                              r->ready = true;
                              MHD_resume_connection(r->connection);
                          }
                      });
    }
}

MHD_Result Web_Server::Events(MHD_Connection* connection)
{
    if (event_clients_.size() >= static_cast<std::size_t>(config_.max_event_clients)) {
        return Send_Error(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                          "too many clients of /api/events", {{"Retry-After", "5"}});
    }
    auto owned = std::make_unique<Event_Client>();
    Event_Client* client = owned.get();
    client->server = this;
    client->connection = connection;
    // EventSource reconnects after this long when the stream ends.
    client->queued = "retry: 1000\n\n";
    event_clients_.push_back(std::move(owned));
    MHD_Response* response = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 4096, &Web_Server::Read_Events, client, &Web_Server::Free_Events);
    for (const auto& [name, value] : COMMON_HEADERS) {
        MHD_add_response_header(response, name, value);
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    if (link_.Up()) {
        Push_State(client);
    } else {
        Push(*client, Sse("down", {{key::ERROR, "zr4-didod is not running (or not reachable)"}}));
    }
    return result;
}

ssize_t Web_Server::Read_Events(void* client_state, std::uint64_t /*position*/, char* buffer,
                                std::size_t max)
{
    auto& client = *static_cast<Event_Client*>(client_state);
    if (client.dead) {
        // libmicrohttpd logs an error for this; after a client that left,
        // or at a stop, there is none.
        client.server->quiet_close_ = client.quiet;
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    if (client.queued.empty()) {
        // Nothing to send: the connection sleeps until Push wakes it.
        client.suspended = true;
        MHD_suspend_connection(client.connection);
        return 0;
    }
    const std::size_t n = std::min(max, client.queued.size());
    client.queued.copy(buffer, n);
    client.queued.erase(0, n);
    return static_cast<ssize_t>(n);
}

void Web_Server::Free_Events(void* client_state)
{
    auto* client = static_cast<Event_Client*>(client_state);
    auto& clients = client->server->event_clients_;
    clients.remove_if(
        [client](const std::unique_ptr<Event_Client>& c) { return c.get() == client; });
}

void Web_Server::Push(Event_Client& client, const std::string& text)
{
    if (client.dead) {
        return;
    }
    if (client.queued.size() + text.size() > MAX_EVENT_BACKLOG) {
        Drop(client);
        return;
    }
    client.queued += text;
    if (client.suspended) {
        client.suspended = false;
        MHD_resume_connection(client.connection);
    }
}

void Web_Server::Push_All(const std::string& text)
{
    for (const auto& client : event_clients_) {
        Push(*client, text);
    }
}

void Web_Server::Drop(Event_Client& client)
{
    // It has left MAX_EVENT_BACKLOG unread.
    ++counters_.event_clients_dropped;
    Close_Events(client, false);
}

void Web_Server::Close_Events(Event_Client& client, bool quiet)
{
    // The socket is shut, so that libmicrohttpd's next send fails and
    // closes the connection, whether it is waiting for the client or for us.
    client.dead = true;
    client.quiet = quiet;
    client.queued.clear();
    const int fd = Socket_Of(client.connection);
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
    }
    if (client.suspended) {
        client.suspended = false;
        MHD_resume_connection(client.connection);
    }
}

void Web_Server::Connection_Started(void* self, MHD_Connection* connection, void** socket_state,
                                    MHD_ConnectionNotificationCode code)
{
    auto& server = *static_cast<Web_Server*>(self);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        server.guard_.Closed(static_cast<Connection_Guard::Slot*>(*socket_state));
        *socket_state = nullptr;
        server.slot_freed_ = true;
        return;
    }
    const int fd = Socket_Of(connection);
    if (fd >= 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SEND_BUFFER, sizeof SEND_BUFFER);
        *socket_state = server.guard_.Opened(fd, protocol::Monotonic_Ms());
    }
}

void Web_Server::Push_State(Event_Client* only)
{
    // `only` may be gone by the time the daemon answers: looked up again.
    link_.Request({{key::CMD, protocol::command::STATUS}}, [this, only](const Json& reply) {
        if (!Ok(reply)) {
            return; // the daemon is going away; "down" follows
        }
        const std::string event = Sse("state", Api_Pins(reply));
        for (const auto& client : event_clients_) {
            if (only == nullptr || client.get() == only) {
                Push(*client, event);
            }
        }
    });
}

void Web_Server::On_Edge(const Json& event)
{
    Json data = event;
    data.erase(key::EVENT);
    Push_All(Sse("edge", data));
}

void Web_Server::On_Daemon_Up()
{
    Push_State(nullptr);
}

void Web_Server::On_Daemon_Down(const std::string& why)
{
    Push_All(Sse("down", {{key::ERROR, "lost zr4-didod: " + why}}));
}

} // namespace zr4::web
