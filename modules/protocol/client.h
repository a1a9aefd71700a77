// A client of zr4-didod's socket, in two styles over one connection type:
// blocking calls for a command-line client (Connect, Send, Receive, Reply),
// or non-blocking steps for a program with its own poll(2) loop
// (Start_Connect, Fd, Poll_Events, Queue, Handle).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>

#include "protocol.h"

namespace zr4::protocol {

enum class Failure_Kind : std::uint8_t {
    no_daemon, // nothing listens, no permission, or the connection was lost or closed
    refused,   // the request cannot be made at all (a socket path too long)
    timeout,   // no reply in time
    bad_reply, // what came back is not a message of zr4-didod
};

class Client_Error : public std::runtime_error {
public:
    Client_Error(Failure_Kind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind)
    {
    }
    Failure_Kind Kind() const { return kind_; }

private:
    Failure_Kind kind_;
};

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Blocking: connects to the socket at `path` or throws, naming the
    // likely cause (no daemon, or not in the socket's group).
    void Connect(const std::string& path);

    // Writes the request in full. A daemon that has closed the connection
    // is not an error here: what it said before (busy?) is still to be read.
    void Send(const Json& request);

    // The next message, reply or event; false when `timeout_ms` (-1: none)
    // passes first.
    bool Receive(Json& message, long timeout_ms);

    // The reply to the request just sent, events before it skipped; an
    // error reply ("ok": false) is returned like any other.
    Json Reply(long timeout_ms);

    // Non-blocking: starts connecting; the connection is usable once Handle
    // has seen it writable (requests queued before go out then).
    void Start_Connect(const std::string& path);

    // The descriptor to poll, -1 when closed, and the events to poll it for.
    int Fd() const { return fd_; }
    short Poll_Events() const;

    // Queues a request; Handle sends it as the socket takes it.
    void Queue(const Json& request);

    // After poll(2) reported `revents` on Fd(): completes the connection,
    // sends what is queued, and reads what has arrived, calling `on_message`
    // for each complete message in order. Throws when the daemon closed the
    // connection or sent something that is not a message; the client is
    // closed then.
    void Handle(short revents, const std::function<void(const Json&)>& on_message);

    bool Connected() const { return fd_ >= 0 && !connecting_; }
    void Close();

private:
    void Open_Socket(const std::string& path, bool blocking);
    [[noreturn]] void Fail(Failure_Kind kind, const std::string& message);
    void Finish_Connect();
    void Flush();
    // One read; false when nothing was there. Throws on end of file.
    bool Read_Some();
    // The first complete message in the buffer, if any.
    bool Take_Message(Json& message);

    std::string path_;
    int fd_ = -1;
    bool connecting_ = false;
    std::string in_;
    std::deque<std::string> out_;
    std::size_t sent_ = 0; // bytes of out_.front() already sent
};

} // namespace zr4::protocol
