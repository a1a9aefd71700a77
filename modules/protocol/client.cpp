/*
 * Connects to zr4-didod's Unix stream socket and trades newline-ended JSON objects with it.
 * Outgoing lines wait in out_, with sent_ counting the bytes of the first one already written;
 * incoming bytes gather in in_ until Take_Message cuts off a whole line. The blocking calls (Send,
 * Receive, Reply) wrap poll(2) around the same Flush, Read_Some and Take_Message that Handle runs
 * one step at a time for a caller's own loop. Each Client_Error is thrown by Fail, which closes
 * the connection and empties both buffers first, so a caught error leaves the client closed.
 */
#include "client.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zr4::protocol {

namespace {

// Longest line taken from the daemon: far above any reply it sends.
constexpr std::size_t MAX_REPLY = 1 << 20;
// One recv takes at most this much. Handle reads only once per call, so a burst larger than this
// is split over several rounds of the caller's loop.
constexpr std::size_t READ_CHUNK = 4096;

std::string Errno_Text(int error)
{
    return std::strerror(error);
}

} // namespace

Client::~Client()
{
    Close();
}

void Client::Close()
{
    // Close can be called again: it resets every field, so a Client can be used for a new
    // connection with no stale bytes or partly sent line.
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = -1;
    connecting_ = false;
    in_.clear();
    out_.clear();
    sent_ = 0;
}

void Client::Fail(Failure_Kind kind, const std::string& message)
{
    Close();
    throw Client_Error(kind, message);
}

void Client::Open_Socket(const std::string& path, bool blocking)
{
    // Any earlier connection is dropped first, so calling Connect again does not leak a
    // descriptor. path_ is kept only for the text of later errors.
    Close();
    path_ = path;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL. A path exactly sizeof sun_path long would leave
    // no room for it, hence >=, and the memcpy below copies size() + 1 bytes.
    if (path.size() >= sizeof address.sun_path) {
        Fail(Failure_Kind::refused, "socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd_ < 0) {
        Fail(Failure_Kind::no_daemon, "socket: " + Errno_Text(errno));
    }
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return;
    }
    const int error = errno;
    // connecting_ makes Poll_Events ask only for POLLOUT, and makes Handle call Finish_Connect
    // before it sends or reads anything.
    if (!blocking && error == EINPROGRESS) {
        connecting_ = true;
        return;
    }
    std::string hint = " (is zr4-didod running?)";
    if (error == EACCES || error == EPERM) {
        hint = " (members of the socket's group may use it)";
    }
    Fail(Failure_Kind::no_daemon, "cannot connect to " + path + ": " + Errno_Text(error) + hint);
}

void Client::Connect(const std::string& path)
{
    Open_Socket(path, true);
}

void Client::Start_Connect(const std::string& path)
{
    Open_Socket(path, false);
}

void Client::Finish_Connect()
{
    int error = 0;
    socklen_t size = sizeof error;
    // SO_ERROR holds the result of the pending connect. If getsockopt itself fails, its own errno
    // is reported instead.
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        error = errno;
    }
    if (error != 0) {
        Fail(Failure_Kind::no_daemon, "cannot connect to " + path_ + ": " + Errno_Text(error));
    }
    connecting_ = false;
}

void Client::Queue(const Json& request)
{
    out_.push_back(To_Line(request) + "\n");
}

void Client::Flush()
{
    while (fd_ >= 0 && !out_.empty()) {
        const std::string& line = out_.front();
        // Sends the rest of the front line from sent_ on. For example, if 60 of 100 bytes went
        // out, the next call sends bytes 60 to 99. MSG_NOSIGNAL keeps a closed peer from raising
        // SIGPIPE, and MSG_DONTWAIT keeps even a blocking socket from blocking here.
        const ssize_t n =
            send(fd_, line.data() + sent_, line.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The socket is full. What is left stays queued: Send polls for POLLOUT, and Poll_Events
        // asks for it while out_ is not empty.
        if (n < 0 && errno == EAGAIN) {
            return;
        }
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            out_.clear(); // closed on us: reading will tell what it said last
            sent_ = 0;
            return;
        }
        if (n < 0) {
            Fail(Failure_Kind::no_daemon, "lost " + path_ + ": " + Errno_Text(errno));
        }
        sent_ += static_cast<std::size_t>(n);
        if (sent_ == line.size()) {
            out_.pop_front();
            sent_ = 0;
        }
    }
}

void Client::Send(const Json& request)
{
    Queue(request);
    // Blocks with no time limit until every queued line is out. A peer that closed makes Flush
    // empty out_, which also ends this loop.
    while (!out_.empty()) {
        Flush();
        if (!out_.empty()) {
            pollfd entry{.fd = fd_, .events = POLLOUT, .revents = 0};
            poll(&entry, 1, -1);
        }
    }
}

bool Client::Take_Message(Json& message)
{
    const std::size_t end = in_.find('\n');
    if (end == std::string::npos) {
        // Only a buffer with no line break is measured against the limit. A daemon that never ends
        // a line cannot make in_ grow past MAX_REPLY plus one chunk.
        if (in_.size() > MAX_REPLY) {
            Fail(Failure_Kind::bad_reply, "overlong reply from " + path_);
        }
        return false;
    }
    // With exceptions off, text that is not JSON parses to a discarded value rather than throwing.
    // The line is erased before the check, but Fail then clears in_ anyway.
    message = Json::parse(std::string_view(in_).substr(0, end), nullptr, false);
    in_.erase(0, end + 1);
    if (message.is_discarded() || !message.is_object()) {
        Fail(Failure_Kind::bad_reply, "not a reply of zr4-didod from " + path_);
    }
    return true;
}

bool Client::Read_Some()
{
    char chunk[READ_CHUNK];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return false;
    }
    // Zero means the daemon closed its end. Any other error also ends the connection.
    if (n <= 0) {
        Fail(Failure_Kind::no_daemon, "zr4-didod closed the connection on " + path_);
    }
    in_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

bool Client::Receive(Json& message, long timeout_ms)
{
    // The deadline is absolute on the monotonic clock, and -1 means wait forever. For example,
    // timeout 500 at now 1000 gives deadline 1500; at 1300 poll waits 200.
    const Millis deadline = timeout_ms < 0 ? -1 : Monotonic_Ms() + timeout_ms;
    while (!Take_Message(message)) {
        int wait = -1;
        if (deadline >= 0) {
            const Millis left = deadline - Monotonic_Ms();
            if (left <= 0) {
                return false;
            }
            wait = static_cast<int>(left);
        }
        pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
        const int ready = poll(&entry, 1, wait);
        if (ready < 0 && errno != EINTR) {
            Fail(Failure_Kind::no_daemon, "poll: " + Errno_Text(errno));
        }
        // When ready is 0 the poll timed out, and the next turn sees left <= 0 and returns false.
        // After a read, Take_Message is simply tried again.
        if (ready > 0) {
            Read_Some();
        }
    }
    return true;
}

Json Client::Reply(long timeout_ms)
{
    Json message;
    // Events are skipped. Each Receive starts its own deadline, so every event skipped restarts
    // the full timeout_ms.
    do {
        if (!Receive(message, timeout_ms)) {
            Fail(Failure_Kind::timeout, "no reply from zr4-didod on " + path_);
        }
    } while (message.contains(key::EVENT));
    const auto ok = message.find(key::OK);
    if (ok == message.end() || !ok->is_boolean()) {
        Fail(Failure_Kind::bad_reply, "not a reply of zr4-didod from " + path_);
    }
    return message;
}

short Client::Poll_Events() const
{
    if (fd_ < 0) {
        return 0;
    }
    // While connecting, only writability matters. Once connected, POLLOUT is added only while
    // lines are queued, so an idle client does not wake the loop on every poll.
    if (connecting_) {
        return POLLOUT;
    }
    return static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT));
}

void Client::Handle(short revents, const std::function<void(const Json&)>& on_message)
{
    if (fd_ < 0) {
        return;
    }
    if (connecting_) {
        // POLLERR and POLLHUP also finish the connect, so a refused attempt is reported through
        // SO_ERROR by Finish_Connect.
        if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
            return;
        }
        Finish_Connect();
    }
    Flush();
    if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        return;
    }
    // What one read brings; the rest comes with the next round, so that a
    // chatty daemon cannot hold up the caller's loop.
    Read_Some();
    Json message;
    // fd_ is checked each turn because on_message may close the client (Daemon_Session's handlers
    // can end in Lost), which empties in_.
    while (fd_ >= 0 && Take_Message(message)) {
        on_message(message);
    }
}

} // namespace zr4::protocol
