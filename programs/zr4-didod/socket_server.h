// zr4-didod's Unix socket: newline-delimited JSON requests and replies, and
// streams of edge events, for up to MAX_CLIENTS clients at once. This is the
// transport; what the lines say is request_handlers.h's. No client can hold
// up the loop: sockets are non-blocking, a request line is read only while
// the client's earlier replies have gone out, and a client that lets more
// than MAX_QUEUED_LINES lines pile up is dropped.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>

#include "pin_source.h"
#include "request_handlers.h"
#include "unix_listen.h"

namespace zr4::didod {

class Socket_Server final : public Pin_Source {
public:
    // Takes over `listen_fd`.
    Socket_Server(int listen_fd, Service& service);
    ~Socket_Server() override;
    Socket_Server(const Socket_Server&) = delete;
    Socket_Server& operator=(const Socket_Server&) = delete;

    void Add_Fds(std::vector<pollfd>& fds) override;
    void Handle(const pollfd& fd, Millis now) override;
    Millis Next_Deadline() const override;
    void Tick(Millis now) override;
    void Polled(const std::vector<Edge>& edges, Millis now) override;

    int Client_Count() const;

private:
    struct Client;
    class Context;

    void Accept();
    // Marks the clients whose end of file is waiting as ended, except
    // `requester`.
    void Reap_Closed(const Client* requester = nullptr);
    void Read(Client& client, Millis now);
    void Serve_Lines(Client& client, Millis now);
    // Serves one request line; a write whose turn has not come is held.
    void Serve_Line(Client& client, const std::string& line, Millis now);
    // Sends the reply of a request served, unless its write is held.
    void Finish_Request(Client& client, const Json& reply);
    void Send(Client& client, const Json& message);
    void Flush(Client& client);
    void Drop(Client& client, const std::string& why);
    // Trips the client's lease, if it holds one: the outputs to their safe
    // levels, a log line saying `why`.
    void End_Lease(Client& client, const std::string& why);
    void Finish_If_Done(Client& client);
    // When a client's write held for the board lock's turn asks again.
    Millis Held_Due(const Client& client) const;
    void Log(const Client& client, const std::string& text);

    Service& service_;
    int listen_fd_;
    unsigned serial_ = 0;
    std::map<int, std::unique_ptr<Client>> clients_; // by descriptor
    std::uint64_t lease_trips_ = 0;
};

} // namespace zr4::didod
