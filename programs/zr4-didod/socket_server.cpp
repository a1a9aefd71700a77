#include "socket_server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace zr4::didod {

using namespace protocol;

namespace {

// The kernel's share of a client's backlog; the rest queues here, bounded.
constexpr int CLIENT_SEND_BUFFER = 16384;
constexpr std::size_t READ_CHUNK = 4096;

} // namespace

struct Socket_Server::Client {
    int fd = -1;
    unsigned serial = 0;
    pid_t pid = 0;
    uid_t uid = 0;
    std::string in;          // bytes read, not yet served
    bool discarding = false; // skipping the rest of an overlong line
    bool eof = false;        // the client sends no more
    bool dead = false;       // to be closed at the start of the next round
    std::deque<std::string> out;
    std::size_t sent = 0; // bytes of out.front() already sent
    Watch watch;
    Lease lease;
    // A write request waiting for the board lock's turn, as it was parsed,
    // and its place in line; nothing more is read from the client
    // meanwhile, so its replies stay in order.
    std::optional<Pending_Write> held;
    std::uint64_t ticket = 0;
    Millis asked_at = -1; // when it first asked, while it waits
};

// A request's view of the server and its client.
class Socket_Server::Context final : public Request_Context {
public:
    Context(Socket_Server& server, Client& client, Millis now)
        : server_(server), client_(client), now_(now)
    {
    }
    Service& Daemon() override { return server_.service_; }
    Watch& Client_Watch() override { return client_.watch; }
    int Client_Count() override
    {
        // The requester is left out: its own end of file, if it has sent
        // one, comes after this request, which is answered first.
        server_.Reap_Closed(&client_);
        return server_.Client_Count();
    }
    void Log_Client(const std::string& text) override { server_.Log(client_, text); }
    Lease& Client_Lease() override { return client_.lease; }
    int Lease_Count() override
    {
        int count = 0;
        for (const auto& [fd, client] : server_.clients_) {
            count += !client->dead && client->lease.ms > 0 ? 1 : 0;
        }
        return count;
    }
    std::uint64_t Lease_Trips() override { return server_.lease_trips_; }
    Turn Write_Turn() override
    {
        if (server_.service_.Write_Turn(client_.ticket)) {
            client_.asked_at = -1;
            return Turn::held;
        }
        if (client_.asked_at < 0) {
            client_.asked_at = now_;
        }
        if (now_ - client_.asked_at < MAX_WRITE_WAIT_MS) {
            return Turn::waiting;
        }
        // Given up for good: out of the line, so it is never made later.
        server_.service_.Drop_Write(client_.ticket);
        client_.ticket = 0;
        client_.asked_at = -1;
        server_.Log(client_, "write given up: the board lock's turn did not come within " +
                                 std::to_string(MAX_WRITE_WAIT_MS) + " ms; nothing written");
        return Turn::given_up;
    }
    void Hold(const Pending_Write& write) override { client_.held = write; }

private:
    Socket_Server& server_;
    Client& client_;
    Millis now_;
};

Socket_Server::Socket_Server(int listen_fd, Service& service)
    : service_(service), listen_fd_(listen_fd)
{
}

Socket_Server::~Socket_Server()
{
    for (const auto& [fd, client] : clients_) {
        close(fd);
    }
    close(listen_fd_);
}

int Socket_Server::Client_Count() const
{
    int count = 0;
    for (const auto& [fd, client] : clients_) {
        count += client->dead ? 0 : 1;
    }
    return count;
}

void Socket_Server::Log(const Client& client, const std::string& text)
{
    const std::string line = "client " + std::to_string(client.serial) + " (pid " +
                             std::to_string(client.pid) + ", uid " + std::to_string(client.uid) +
                             "): " + text;
    service_.Log(line.c_str());
}

void Socket_Server::Add_Fds(std::vector<pollfd>& fds)
{
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->second->dead) {
            if (it->second->held) {
                // Nobody is there for its reply, and a write made now would
                // undo the safe levels of the lease the connection ends.
                Log(*it->second, "gone before its write's turn came: write dropped");
                service_.Drop_Write(it->second->ticket);
            }
            End_Lease(*it->second, "connection closed");
            close(it->first);
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
    fds.push_back({.fd = listen_fd_, .events = POLLIN, .revents = 0});
    for (const auto& [fd, client] : clients_) {
        short events = 0;
        if (!client->out.empty()) {
            events = POLLOUT;
        } else if (!client->eof && !client->held) {
            events = POLLIN;
        }
        fds.push_back({.fd = fd, .events = events, .revents = 0});
    }
}

void Socket_Server::Handle(const pollfd& fd, Millis now)
{
    if (fd.fd == listen_fd_) {
        Accept();
        return;
    }
    const auto found = clients_.find(fd.fd);
    if (found == clients_.end() || found->second->dead) {
        return;
    }
    Client& client = *found->second;
    if ((fd.revents & POLLOUT) != 0) {
        Flush(client);
        Serve_Lines(client, now);
    }
    if ((fd.revents & POLLIN) != 0 && !client.dead) {
        Read(client, now);
    } else if ((fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        client.dead = true;
    }
}

void Socket_Server::Accept()
{
    // A bounded number per round, so that a flood of connections cannot
    // starve the rest of the loop.
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return; // EAGAIN, or a connection that went away before accept
        }
        auto client = std::make_unique<Client>();
        client->fd = fd;
        client->serial = ++serial_;
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
            client->pid = peer.pid;
            client->uid = peer.uid;
        }
        if (Client_Count() >= MAX_CLIENTS) {
            Reap_Closed();
        }
        if (Client_Count() >= MAX_CLIENTS) {
            const std::string line =
                To_Line(Error_Reply(error_code::BUSY,
                                    "too many clients (" + std::to_string(MAX_CLIENTS) + ")")) +
                "\n";
            send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            Log(*client, "refused: " + std::to_string(MAX_CLIENTS) + " clients connected");
            close(fd);
            continue;
        }
        const int buffer = CLIENT_SEND_BUFFER;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        clients_[fd] = std::move(client);
    }
}

void Socket_Server::Reap_Closed(const Client* requester)
{
    // Clients that have gone but whose end this round has not read yet.
    for (const auto& [fd, client] : clients_) {
        char byte = 0;
        if (client.get() != requester && !client->dead && !client->eof &&
            recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
            client->eof = true;
            End_Lease(*client, "connection closed");
            Finish_If_Done(*client);
        }
    }
}

void Socket_Server::Read(Client& client, Millis now)
{
    char chunk[READ_CHUNK];
    const ssize_t n = recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) {
            client.dead = true;
        }
        return;
    }
    if (n == 0) {
        client.eof = true;
        End_Lease(client, "connection closed");
        Finish_If_Done(client);
        return;
    }
    client.lease.last_heard = now;
    client.in.append(chunk, static_cast<std::size_t>(n));
    Serve_Lines(client, now);
}

void Socket_Server::Serve_Lines(Client& client, Millis now)
{
    // One request at a time: the next waits until this one's reply has gone
    // to the kernel, so a client that does not read stops being served
    // instead of filling memory.
    while (!client.dead && client.out.empty()) {
        if (client.held) {
            const Pending_Write write = std::move(*client.held);
            client.held.reset();
            Context context(*this, client, now);
            Finish_Request(client, Serve_Pending(write, context, now));
            if (client.held) {
                break;
            }
            continue;
        }
        const std::size_t end = client.in.find('\n');
        if (end == std::string::npos) {
            if (client.discarding) {
                client.in.clear();
            } else if (client.in.size() > MAX_REQUEST &&
                       !(client.in.size() == MAX_REQUEST + 1 && client.in.back() == '\r')) {
                // (A carriage return may wait for its line feed in the
                // next read.)
                client.in.clear();
                client.discarding = true;
                Send(client,
                     Error_Reply(error_code::TOO_LONG, "request line longer than " +
                                                           std::to_string(MAX_REQUEST) + " bytes"));
            }
            break;
        }
        std::string line = client.in.substr(0, end);
        client.in.erase(0, end + 1);
        if (client.discarding) {
            client.discarding = false;
            continue;
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.size() > MAX_REQUEST) {
            Send(client,
                 Error_Reply(error_code::TOO_LONG,
                             "request line longer than " + std::to_string(MAX_REQUEST) + " bytes"));
        } else if (line.find_first_not_of(" \t") != std::string::npos) {
            Serve_Line(client, line, now);
        }
        if (client.held) {
            break;
        }
    }
    Finish_If_Done(client);
}

void Socket_Server::Serve_Line(Client& client, const std::string& line, Millis now)
{
    Context context(*this, client, now);
    Finish_Request(client, Serve_Request(line, context, now));
}

void Socket_Server::Finish_Request(Client& client, const Json& reply)
{
    if (client.held) {
        return; // served again when its turn may have come
    }
    service_.End_Write_Turn();
    if (!reply.is_null()) {
        Send(client, reply);
    }
}

void Socket_Server::Send(Client& client, const Json& message)
{
    if (client.dead) {
        return;
    }
    client.out.push_back(To_Line(message) + "\n");
    Flush(client);
    if (client.out.size() > MAX_QUEUED_LINES) {
        Drop(client, std::to_string(client.out.size()) + " lines unread");
    }
}

void Socket_Server::Flush(Client& client)
{
    while (!client.dead && !client.out.empty()) {
        const std::string& line = client.out.front();
        const ssize_t n = send(client.fd, line.data() + client.sent, line.size() - client.sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) {
                client.dead = true; // gone: EPIPE, ECONNRESET
            }
            return;
        }
        client.sent += static_cast<std::size_t>(n);
        if (client.sent == line.size()) {
            client.out.pop_front();
            client.sent = 0;
        }
    }
    Finish_If_Done(client);
}

void Socket_Server::Finish_If_Done(Client& client)
{
    // A client that sends no more is served to the end of its last request
    // (a running mon or wait included), then closed.
    if (client.eof && client.out.empty() && !client.held &&
        client.watch.kind == Watch::Kind::none && client.in.find('\n') == std::string::npos) {
        client.dead = true;
    }
}

void Socket_Server::End_Lease(Client& client, const std::string& why)
{
    if (client.lease.ms <= 0) {
        return;
    }
    client.lease = Lease{};
    ++lease_trips_;
    Log(client, "lease: " + why + ": " + service_.Drive_Safe_Levels(Safe_Cause::lease));
}

void Socket_Server::Drop(Client& client, const std::string& why)
{
    Log(client, "dropped: " + why);
    client.dead = true;
}

Millis Socket_Server::Held_Due(const Client& client) const
{
    // Its turn may have come, or it has waited long enough to be given up.
    const Millis turn = service_.Turn_Due();
    const Millis give_up = client.asked_at + MAX_WRITE_WAIT_MS;
    return turn >= 0 ? std::min(turn, give_up) : give_up;
}

Millis Socket_Server::Next_Deadline() const
{
    Millis earliest = -1;
    const auto consider = [&earliest](Millis due) {
        if (due >= 0 && (earliest < 0 || due < earliest)) {
            earliest = due;
        }
    };
    for (const auto& [fd, client] : clients_) {
        if (!client->dead) {
            consider(client->watch.deadline);
            consider(client->lease.ms > 0 ? client->lease.last_heard + client->lease.ms : -1);
            consider(client->held ? Held_Due(*client) : -1);
        }
    }
    return earliest;
}

void Socket_Server::Tick(Millis now)
{
    for (const auto& [fd, client] : clients_) {
        if (client->dead) {
            continue;
        }
        const Lease& lease = client->lease;
        if (lease.ms > 0 && now - lease.last_heard >= lease.ms) {
            End_Lease(*client,
                      "nothing received for " + std::to_string(now - lease.last_heard) + " ms");
        }
        const Json reply = Watch_Tick(client->watch, now);
        if (!reply.is_null()) {
            Send(*client, reply);
            Serve_Lines(*client, now);
        } else if (client->held && now >= Held_Due(*client)) {
            Serve_Lines(*client, now); // its turn may have come
        }
    }
}

void Socket_Server::Polled(const std::vector<Edge>& edges, Millis now)
{
    for (const Edge& edge : edges) {
        for (const auto& [fd, client] : clients_) {
            if (client->dead) {
                continue;
            }
            const bool waiting = client->watch.kind == Watch::Kind::wait;
            const Json message = Watch_Edge(client->watch, edge, service_);
            if (message.is_null()) {
                continue;
            }
            Send(*client, message);
            if (waiting) {
                Serve_Lines(*client, now); // the wait is answered: the next request may go
            }
        }
    }
}

} // namespace zr4::didod
