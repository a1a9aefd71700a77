#include "event_stream.h"

#include <sys/socket.h>

#include <algorithm>

#include "web_api.h"

namespace zr4::web {

struct Event_Stream::Client {
    Event_Stream* stream = nullptr;
    MHD_Connection* connection = nullptr;
    std::string queued;
    bool suspended = false;
    bool dead = false;
    bool quiet = false; // closed without an error: it left, or the server stops
};

int Socket_Of(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info != nullptr ? info->connect_fd : -1;
}

Event_Stream::Event_Stream(std::function<void()> resumed, bool& quiet_close, std::uint64_t& dropped)
    : resumed_(std::move(resumed)), quiet_close_(quiet_close), dropped_(dropped),
      next_keep_alive_(protocol::Monotonic_Ms() + KEEP_ALIVE_MS)
{
}

Event_Stream::~Event_Stream() = default;

MHD_Result Event_Stream::Open(MHD_Connection* connection, Client*& opened)
{
    auto owned = std::make_unique<Client>();
    Client* client = owned.get();
    client->stream = this;
    client->connection = connection;
    // EventSource reconnects after this long when the stream ends.
    client->queued = "retry: 1000\n\n";
    clients_.push_back(std::move(owned));
    MHD_Response* response = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 4096, &Event_Stream::Read, client, &Event_Stream::Free);
    for (const auto& [name, value] : COMMON_HEADERS) {
        MHD_add_response_header(response, name, value);
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    opened = client;
    return result;
}

ssize_t Event_Stream::Read(void* state, std::uint64_t /*position*/, char* buffer, std::size_t max)
{
    auto& client = *static_cast<Client*>(state);
    if (client.dead) {
        // libmicrohttpd logs an error for this; after a client that left,
        // or at a stop, there is none.
        client.stream->quiet_close_ = client.quiet;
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

void Event_Stream::Free(void* state)
{
    auto* client = static_cast<Client*>(state);
    client->stream->clients_.remove_if(
        [client](const std::unique_ptr<Client>& c) { return c.get() == client; });
}

void Event_Stream::Resume(Client& client)
{
    if (client.suspended) {
        client.suspended = false;
        MHD_resume_connection(client.connection);
        resumed_();
    }
}

void Event_Stream::Push(Client& client, const std::string& text)
{
    if (client.dead) {
        return;
    }
    if (client.queued.size() + text.size() > MAX_EVENT_BACKLOG) {
        // It has left MAX_EVENT_BACKLOG unread.
        ++dropped_;
        Close(client, false);
        return;
    }
    client.queued += text;
    Resume(client);
}

void Event_Stream::Push_All(const std::string& text)
{
    for (const auto& client : clients_) {
        Push(*client, text);
    }
}

void Event_Stream::Push_To(const Client* only, const std::string& text)
{
    for (const auto& client : clients_) {
        if (client.get() == only) {
            Push(*client, text);
        }
    }
}

void Event_Stream::Close(Client& client, bool quiet)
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
    Resume(client);
}

void Event_Stream::Add_Fds(std::vector<pollfd>& fds) const
{
    for (const auto& client : clients_) {
        if (client->suspended) {
            fds.push_back({Socket_Of(client->connection), POLLRDHUP, 0});
        }
    }
}

bool Event_Stream::Hung_Up(int fd)
{
    // A waiting client that has hung up: closed now rather than at the next
    // keep-alive.
    const auto hung_up = std::find_if(clients_.begin(), clients_.end(), [fd](const auto& client) {
        return client->suspended && Socket_Of(client->connection) == fd;
    });
    if (hung_up == clients_.end()) {
        return false;
    }
    Close(**hung_up, true);
    return true;
}

void Event_Stream::Tick(Millis now)
{
    if (now >= next_keep_alive_) {
        next_keep_alive_ = now + KEEP_ALIVE_MS;
        Push_All(": keep-alive\n\n");
    }
}

void Event_Stream::Stop()
{
    // libmicrohttpd stops only with no connection suspended.
    for (const auto& client : clients_) {
        client->dead = true;
        client->quiet = true;
        Resume(*client);
    }
}

} // namespace zr4::web
