// The Unix-socket face: newline-delimited JSON requests and replies, and
// streams of edge events, for up to MAX_CLIENTS clients at once. No client
// can hold up the loop: sockets are non-blocking, a request line is read
// only while the client's earlier replies have gone out, and a client that
// lets more than MAX_QUEUED_LINES lines pile up is dropped.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>

#include "face.h"
#include "protocol.h"

namespace zr4_didod {

// What the socket face needs of the daemon besides the pins.
class Service : public Pin_Access {
public:
    // Debounced levels, bit i for the pin with index i.
    virtual std::uint8_t Debounced_Levels() const = 0;
    virtual const Pin_Names& Names() const = 0;

    // Makes pin `pin` (1-4, 11-14) an input (`level` ignored) or an output
    // driving `level`; level -1 leaves an output as it is and makes any
    // other pin an output driving low. 0 or the library's negative code.
    virtual int Set_Direction(int pin, int direction, int level) = 0;

    virtual int Poll_Ms() const = 0;
    virtual Millis Started() const = 0;

protected:
    ~Service() = default;
};

// Creates the listening socket at `path`: mode 0660, group `group` (-1 to
// leave it), replacing a stale socket file but never a live one or anything
// that is not a socket. The descriptor (non-blocking), or -1 and `error`.
int Listen_Unix(const std::string& path, gid_t group, std::string& error);

class Unix_Face final : public Face {
public:
    // Takes over `listen_fd`.
    Unix_Face(int listen_fd, Service& service);
    ~Unix_Face() override;
    Unix_Face(const Unix_Face&) = delete;
    Unix_Face& operator=(const Unix_Face&) = delete;

    void Add_Fds(std::vector<pollfd>& fds) override;
    void Handle(const pollfd& fd, Millis now) override;
    Millis Next_Deadline() const override;
    void Tick(Millis now) override;
    void Polled(const std::vector<Edge>& edges, Millis now) override;

    int Client_Count() const;

private:
    struct Watch {
        enum class Kind : std::uint8_t { none, mon, wait };
        Kind kind = Kind::none;
        std::uint8_t mask = 0;               // pins watched, bit i for index i
        Edge_Kind edge = Edge_Kind::both;    // mon
        Condition until = Condition::rising; // wait
        Millis deadline = -1;                // wait: when it times out, or -1
    };

    struct Client {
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
        Json wait_id; // the id of the wait under way
    };

    void Accept();
    void Reap_Closed();
    void Read(Client& client, Millis now);
    void Serve_Lines(Client& client, Millis now);
    void Serve_Line(Client& client, std::string_view line, Millis now);
    void Send(Client& client, const Json& message);
    void Flush(Client& client);
    void Drop(Client& client, const std::string& why);
    void Finish_If_Done(Client& client);

    // Requests; each returns its reply, or null when the reply comes later.
    Json Get(Client& client, const Json& request, Millis now);
    Json Set(Client& client, const Json& request, Millis now);
    Json Mode(Client& client, const Json& request, Millis now);
    Json Mon(Client& client, const Json& request, Millis now);
    Json Wait(Client& client, const Json& request, Millis now);
    Json Status(Client& client, const Json& request, Millis now);

    Json Pin_Report(int index) const;
    int Resolve_Pin(const Json& value) const;
    void Log(const Client& client, const std::string& text);

    Service& service_;
    int listen_fd_;
    unsigned serial_ = 0;
    std::map<int, std::unique_ptr<Client>> clients_; // by descriptor
};

} // namespace zr4_didod
