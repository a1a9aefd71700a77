// zr4-didoctl: the pins through zr4-didod's socket, without root.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "ctl.h"

#ifndef ZR4_DIDO_VERSION
#error "ZR4_DIDO_VERSION must be defined by the build"
#endif

namespace {

using namespace zr4_didoctl;
namespace zd = zr4_didod;

// How long a reply to get, set, mode, status or the start of mon may take.
constexpr int REPLY_TIMEOUT_MS = 10000;
// Longest line taken from the daemon.
constexpr std::size_t MAX_REPLY = 1 << 20;

struct Failure {
    int status;
    std::string message;
};

[[noreturn]] void Fail(int status, std::string message)
{
    throw Failure{status, std::move(message)};
}

long long Monotonic_Ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

class Connection {
public:
    explicit Connection(const std::string& path) : path_(path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) {
            Fail(EXIT_REFUSED, "socket path too long: " + path);
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            Fail(EXIT_NO_DAEMON, std::string("socket: ") + std::strerror(errno));
        }
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            const int error = errno;
            std::string hint = " (is zr4-didod running?)";
            if (error == EACCES || error == EPERM) {
                hint = " (members of the socket's group may use it)";
            }
            Fail(EXIT_NO_DAEMON, "cannot connect to " + path + ": " + std::strerror(error) + hint);
        }
    }
    ~Connection() { close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Send(const Json& request)
    {
        const std::string line = zd::To_Line(request) + "\n";
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
                return; // closed on us: what it said before (busy?) is still to be read
            }
            if (n < 0) {
                Fail(EXIT_NO_DAEMON, "lost " + path_ + ": " + std::strerror(errno));
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // The next message; false when `timeout_ms` (-1: none) passes first.
    bool Receive(Json& message, long timeout_ms)
    {
        const long long deadline = timeout_ms < 0 ? -1 : Monotonic_Ms() + timeout_ms;
        for (;;) {
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                message = Json::parse(buffer_.substr(0, end), nullptr, false);
                buffer_.erase(0, end + 1);
                if (message.is_discarded() || !message.is_object()) {
                    Fail(EXIT_NO_DAEMON, "not a reply of zr4-didod from " + path_);
                }
                return true;
            }
            if (buffer_.size() > MAX_REPLY) {
                Fail(EXIT_NO_DAEMON, "overlong reply from " + path_);
            }
            int wait = -1;
            if (deadline >= 0) {
                const long long left = deadline - Monotonic_Ms();
                if (left <= 0) {
                    return false;
                }
                wait = static_cast<int>(left);
            }
            pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
            const int ready = poll(&entry, 1, wait);
            if (ready < 0 && errno != EINTR) {
                Fail(EXIT_NO_DAEMON, std::string("poll: ") + std::strerror(errno));
            }
            if (ready <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                Fail(EXIT_NO_DAEMON, "zr4-didod closed the connection on " + path_);
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The reply to the request just sent (events before it are skipped).
    Json Reply(long timeout_ms)
    {
        Json message;
        do {
            if (!Receive(message, timeout_ms)) {
                Fail(EXIT_NO_DAEMON, "no reply from zr4-didod on " + path_);
            }
        } while (message.contains(zd::key::event));
        const auto ok = message.find(zd::key::ok);
        if (ok == message.end() || !ok->is_boolean()) {
            Fail(EXIT_NO_DAEMON, "not a reply of zr4-didod from " + path_);
        }
        if (!ok->get<bool>()) {
            const auto error = message.find(zd::key::error);
            Fail(Status_Of_Error(message), error != message.end() && error->is_string()
                                               ? error->get<std::string>()
                                               : "refused");
        }
        return message;
    }

private:
    std::string path_;
    int fd_ = -1;
    std::string buffer_;
};

void Print(const std::string& line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
}

int Monitor(Connection& connection, const Invocation& inv)
{
    connection.Reply(REPLY_TIMEOUT_MS);
    std::fflush(stdout);
    long seen = 0;
    for (;;) {
        Json event;
        if (!connection.Receive(event, inv.idle_timeout_ms)) {
            return EXIT_TIMEOUT;
        }
        if (!event.contains(zd::key::event)) {
            continue;
        }
        Print(Event_Line(event, inv.json));
        std::fflush(stdout);
        if (inv.count > 0 && ++seen >= inv.count) {
            return EXIT_DONE;
        }
    }
}

int Run(const Invocation& inv)
{
    Connection connection(inv.socket);
    connection.Send(inv.request);
    if (inv.command == zd::command::mon) {
        return Monitor(connection, inv);
    }
    const long timeout = inv.command == zd::command::wait ? -1 : REPLY_TIMEOUT_MS;
    const Json reply = connection.Reply(timeout);
    if (inv.command == zd::command::get) {
        const auto pins = reply.find(zd::key::pins);
        if (pins != reply.end() && pins->is_array()) {
            for (const Json& pin : *pins) {
                Print(Pin_Line(pin, inv.json));
            }
        }
    } else if (inv.command == zd::command::status) {
        for (const std::string& line : Status_Lines(reply, inv.json)) {
            Print(line);
        }
    }
    return EXIT_DONE;
}

int Main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string error;
    const Invocation inv = Parse_Command_Line(arguments, error);
    if (!error.empty()) {
        std::fprintf(stderr, "zr4-didoctl: %s\nTry 'zr4-didoctl --help'.\n", error.c_str());
        return EXIT_REFUSED;
    }
    if (inv.action == Invocation::Action::help) {
        std::fputs(Usage().c_str(), stdout);
        return EXIT_DONE;
    }
    if (inv.action == Invocation::Action::version) {
        std::printf("zr4-didoctl %s\n", ZR4_DIDO_VERSION);
        return EXIT_DONE;
    }
    try {
        const int status = Run(inv);
        return std::fflush(stdout) == 0 ? status : EXIT_REFUSED;
    } catch (const Failure& failure) {
        std::fflush(stdout);
        if (failure.status != EXIT_TIMEOUT) { // the status says it all
            std::fprintf(stderr, "zr4-didoctl: %s\n", failure.message.c_str());
        }
        return failure.status;
    }
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zr4-didoctl: %s\n", e.what());
        return EXIT_REFUSED;
    }
}
