// /api/events: a text/event-stream response per client, fed from a buffer
// of its own so that a slow client is dropped (MAX_EVENT_BACKLOG) instead
// of holding up the others. A client with nothing to read has its
// connection suspended until the next event; its socket is watched for a
// hang-up meanwhile, which libmicrohttpd does not see.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <microhttpd.h>

#include "protocol.h"

namespace zr4::web {

using protocol::Millis;

// Event bytes a client may leave unread before it is dropped.
constexpr std::size_t MAX_EVENT_BACKLOG = std::size_t{64} * 1024;
// A comment line to every client this often, so that proxies and browsers
// see the stream alive.
constexpr Millis KEEP_ALIVE_MS = 15000;

class Event_Stream {
public:
    struct Client;

    // `resumed`: a suspended connection was resumed (libmicrohttpd has
    // work). `quiet_close`: set for the library's log line that follows a
    // stream ended on purpose. `dropped` counts the clients dropped.
    Event_Stream(std::function<void()> resumed, bool& quiet_close, std::uint64_t& dropped);
    ~Event_Stream();
    Event_Stream(const Event_Stream&) = delete;
    Event_Stream& operator=(const Event_Stream&) = delete;

    std::size_t Count() const { return clients_.size(); }

    // Queues the stream's response on `connection`; `opened` is the new
    // client (nullptr when the response could not be queued).
    MHD_Result Open(MHD_Connection* connection, Client*& opened);

    // To every client, or to `only` if it is still there.
    void Push_All(const std::string& text);
    void Push_To(const Client* only, const std::string& text);

    // The sockets of the suspended clients, for POLLRDHUP; a hang-up on one
    // closes its client.
    void Add_Fds(std::vector<pollfd>& fds) const;
    bool Hung_Up(int fd);

    // The keep-alive.
    Millis Next_Deadline() const { return next_keep_alive_; }
    void Tick(Millis now);

    // Ends every stream quietly (the server stops).
    void Stop();

private:
    static ssize_t Read(void* state, std::uint64_t position, char* buffer, std::size_t max);
    static void Free(void* state);
    void Push(Client& client, const std::string& text);
    // `quiet`: it has left, or the server stops; no error to log.
    void Close(Client& client, bool quiet);
    void Resume(Client& client);

    std::function<void()> resumed_;
    bool& quiet_close_;
    std::uint64_t& dropped_;
    std::list<std::unique_ptr<Client>> clients_;
    Millis next_keep_alive_;
};

// The socket of a connection, or -1.
int Socket_Of(MHD_Connection* connection);

} // namespace zr4::web
