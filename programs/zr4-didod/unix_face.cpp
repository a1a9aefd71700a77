/*
 * Serves a Unix stream socket. Listen_Unix creates and permissions the listening socket. Unix_Face
 * accepts clients, splits their input into newline-ended JSON requests, dispatches each by its cmd
 * to a handler and queues the JSON reply; Polled and Tick push edge events and the answers to
 * pending waits. Each client keeps an input buffer, an output queue with a partial-send offset,
 * eof and dead flags, and one watch (mon or wait). A client is only marked dead while it is served
 * and is closed and erased in the next Add_Fds, so references to a Client stay valid within a
 * round.
 */
#include "unix_face.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef ZR4_DIDO_VERSION
#error "ZR4_DIDO_VERSION must be defined by the build"
#endif

namespace zr4_didod {

namespace {

// The kernel's share of a client's backlog; the rest queues here, bounded.
constexpr int CLIENT_SEND_BUFFER = 16384;
// Bytes taken by one recv; Read makes a single call per POLLIN, so a larger backlog is read over
// several rounds of the loop.
constexpr std::size_t READ_CHUNK = 4096;

// A request that gets an error reply.
struct Refusal {
    const char* code;
    std::string message;
};

// Serve_Line catches the Refusal and turns it into an error reply, so any handler or field helper
// can abort a request from any depth; changes a handler made before refusing stay made.
[[noreturn]] void Refuse(const char* code, std::string message)
{
    throw Refusal{code, std::move(message)};
}

Json Ok()
{
    Json reply = Json::object();
    reply[key::ok] = true;
    return reply;
}

// Shape {ok:false, code, error}; Serve_Line adds the id afterwards, Tick adds wait_id.
Json Error_Reply(const char* code, const std::string& message)
{
    Json reply = Json::object();
    reply[key::ok] = false;
    reply[key::code] = code;
    reply[key::error] = message;
    return reply;
}

// Returns a pointer into `request`, or null when the key is absent; it is valid only while
// `request` lives.
const Json* Field(const Json& request, const char* name)
{
    const auto found = request.find(name);
    return found == request.end() ? nullptr : &*found;
}

// An optional whole number within [low, high].
std::optional<std::int64_t> Number_Field(const Json& request, const char* name, std::int64_t low,
                                         std::int64_t high)
{
    const Json* value = Field(request, name);
    if (value == nullptr) {
        return std::nullopt;
    }
    // Absent gives nullopt and the caller decides if the field is required. A float such as 1.0
    // fails is_number_integer, and {"level":2} with range 0 to 1 is refused as "level must be a
    // whole number from 0 to 1".
    if (!value->is_number_integer() || value->get<std::int64_t>() < low ||
        value->get<std::int64_t>() > high) {
        Refuse(error_code::bad_request, std::string(name) + " must be a whole number from " +
                                            std::to_string(low) + " to " + std::to_string(high));
    }
    return value->get<std::int64_t>();
}

std::optional<std::string> Text_Field(const Json& request, const char* name)
{
    const Json* value = Field(request, name);
    if (value == nullptr) {
        return std::nullopt;
    }
    // Present but not a string is refused; absent is left to the caller (Wait turns it into "",
    // which Parse_Condition must reject).
    if (!value->is_string()) {
        Refuse(error_code::bad_request, std::string(name) + " must be a string");
    }
    return value->get<std::string>();
}

const Json& Array_Field(const Json& request, const char* name)
{
    // An absent array yields this shared empty one: Get then reports every pin, while Set and Mode
    // refuse it through their empty check.
    static const Json empty = Json::array();
    const Json* value = Field(request, name);
    if (value == nullptr) {
        return empty;
    }
    if (!value->is_array()) {
        Refuse(error_code::bad_request, std::string(name) + " must be an array");
    }
    return *value;
}

std::uint8_t Bit(int index)
{
    // Pin index to mask bit, e.g. index 3 gives 0x08.
    return static_cast<std::uint8_t>(1u << index);
}

bool Edge_Matches(Edge_Kind kind, int level)
{
    // both matches every edge; otherwise rising matches new level 1 and falling level 0, e.g.
    // rising with level 0 gives true == false, no match.
    return kind == Edge_Kind::both || (kind == Edge_Kind::rising) == (level != 0);
}

void Add_Name(Json& message, const Pin_Names& names, int index)
{
    // names.at throws std::out_of_range for an index past the names, which no Refusal catch
    // handles; an empty name is sent as JSON null.
    const std::string& name = names.at(static_cast<std::size_t>(index));
    message[key::name] = name.empty() ? Json(nullptr) : Json(name);
}

void Add_Edge(Json& message, const Edge& edge)
{
    // The edge word comes from the new level: 1 means it rose.
    message[key::edge] = edge.level != 0 ? "rising" : "falling";
    message[key::level] = edge.level;
    message[key::count] = edge.count;
    message[key::sec] = static_cast<std::int64_t>(edge.time.tv_sec);
    message[key::nsec] = static_cast<std::int64_t>(edge.time.tv_nsec);
}

} // namespace

int Listen_Unix(const std::string& path, gid_t group, std::string& error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, hence the >=.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = path + ": not a usable socket path";
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto* generic = reinterpret_cast<const sockaddr*>(&address);

    struct stat info {};
    // lstat, not stat, so a symlink at the path is refused as not a socket instead of followed.
    if (lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            error = path + ": exists and is not a socket";
            return -1;
        }
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A successful connect means a live listener. A refused connect, or a probe socket that
        // could not be made, counts as stale and the file is removed.
        const bool live = probe >= 0 && connect(probe, generic, sizeof address) == 0;
        if (probe >= 0) {
            close(probe);
        }
        if (live) {
            error = path + ": another daemon is listening there";
            return -1;
        }
        unlink(path.c_str()); // stale, left by a daemon that could not remove it
    }

    // Non-blocking so that Accept can call accept4 until it returns EAGAIN.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // Nobody but the owner can connect until the mode and group are right.
    const mode_t old_mask = umask(0177);
    // Under that umask bind creates the file with mode 0600; the mask is restored whether or not
    // bind succeeded.
    const int bound = bind(fd, generic, sizeof address);
    umask(old_mask);
    // Names the first call that failed; errno still holds its error when the message is built,
    // since nothing runs in between.
    const char* step = nullptr;
    if (bound != 0) {
        step = "bind";
    } else if (group != static_cast<gid_t>(-1) &&
               chown(path.c_str(), static_cast<uid_t>(-1), group) != 0) {
        step = "chown";
    } else if (chmod(path.c_str(), 0660) != 0) {
        step = "chmod";
    } else if (listen(fd, MAX_CLIENTS) != 0) {
        step = "listen";
    }
    if (step != nullptr) {
        error = path + ": " + step + ": " + std::strerror(errno);
        // Only a file that this bind created is removed; when bind failed, whatever is at the path
        // is left.
        if (bound == 0) {
            unlink(path.c_str());
        }
        close(fd);
        return -1;
    }
    return fd;
}

// Takes ownership of `listen_fd`; the destructor closes it.
Unix_Face::Unix_Face(int listen_fd, Service& service) : service_(service), listen_fd_(listen_fd) {}

Unix_Face::~Unix_Face()
{
    // Closes clients still in the map, dead or not; the socket file itself is not unlinked here.
    for (const auto& [fd, client] : clients_) {
        close(fd);
    }
    close(listen_fd_);
}

int Unix_Face::Client_Count() const
{
    // Clients marked dead but not yet erased by Add_Fds are left out.
    int count = 0;
    for (const auto& [fd, client] : clients_) {
        count += client->dead ? 0 : 1;
    }
    return count;
}

void Unix_Face::Log(const Client& client, const std::string& text)
{
    // E.g. "client 3 (pid 1200, uid 1000): dropped: …"; pid and uid come from SO_PEERCRED in
    // Accept.
    const std::string line = "client " + std::to_string(client.serial) + " (pid " +
                             std::to_string(client.pid) + ", uid " + std::to_string(client.uid) +
                             "): " + text;
    service_.Log(line.c_str());
}

void Unix_Face::Add_Fds(std::vector<pollfd>& fds)
{
    // The only place clients are closed and erased, so every dead client's descriptor is closed
    // before the next poll.
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->second->dead) {
            close(it->first);
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
    fds.push_back({.fd = listen_fd_, .events = POLLIN, .revents = 0});
    for (const auto& [fd, client] : clients_) {
        // Pending output takes precedence: no POLLIN is asked while replies wait, which is how a
        // client that does not read stops being read. An ended client with nothing queued asks for
        // no events, yet poll still reports POLLHUP or POLLERR.
        short events = 0;
        if (!client->out.empty()) {
            events = POLLOUT;
        } else if (!client->eof) {
            events = POLLIN;
        }
        fds.push_back({.fd = fd, .events = events, .revents = 0});
    }
}

void Unix_Face::Handle(const pollfd& fd, Millis now)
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
        // Output gone, so the lines held in `in` while replies were queued can now be served.
        Serve_Lines(client, now);
    }
    if ((fd.revents & POLLIN) != 0 && !client.dead) {
        Read(client, now);
    } else if ((fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        client.dead = true;
    }
}

void Unix_Face::Accept()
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
        // Counts every accepted connection, refused ones included.
        client->serial = ++serial_;
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
            client->pid = peer.pid;
            client->uid = peer.uid;
        }
        if (Client_Count() >= MAX_CLIENTS) {
            // Clients that closed but whose end has not been read yet are marked first, so they do
            // not count against the limit.
            Reap_Closed();
        }
        if (Client_Count() >= MAX_CLIENTS) {
            const std::string line =
                To_Line(Error_Reply(error_code::busy,
                                    "too many clients (" + std::to_string(MAX_CLIENTS) + ")")) +
                "\n";
            // The refusal is best-effort and never waits; its result is ignored.
            send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            Log(*client, "refused: " + std::to_string(MAX_CLIENTS) + " clients connected");
            close(fd);
            continue;
        }
        const int buffer = CLIENT_SEND_BUFFER;
        // The result is ignored; a failure leaves the kernel's default buffer size.
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        clients_[fd] = std::move(client);
    }
}

void Unix_Face::Reap_Closed()
{
    // Clients that have gone but whose end this round has not read yet.
    for (const auto& [fd, client] : clients_) {
        char byte = 0;
        // MSG_PEEK leaves data in the socket; recv returns 0 only when nothing is unread and the
        // peer has closed, so a client with data pending is not marked.
        if (!client->dead && !client->eof && recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
            client->eof = true;
            Finish_If_Done(*client);
        }
    }
}

void Unix_Face::Read(Client& client, Millis now)
{
    char chunk[READ_CHUNK];
    const ssize_t n = recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) {
        // EAGAIN and EINTR leave the client for the next round; any other error marks it dead.
        if (errno != EAGAIN && errno != EINTR) {
            client.dead = true;
        }
        return;
    }
    if (n == 0) {
        // The client stays until Finish_If_Done finds its last request served.
        client.eof = true;
        Finish_If_Done(client);
        return;
    }
    client.in.append(chunk, static_cast<std::size_t>(n));
    Serve_Lines(client, now);
}

void Unix_Face::Serve_Lines(Client& client, Millis now)
{
    // One request at a time: the next waits until this one's reply has gone
    // to the kernel, so a client that does not read stops being served
    // instead of filling memory.
    while (!client.dead && client.out.empty()) {
        const std::size_t end = client.in.find('\n');
        if (end == std::string::npos) {
            // After an overlong line, bytes are thrown away up to the next newline, and the tail
            // ending at that newline is skipped below, so the too_long reply goes out once per
            // line.
            if (client.discarding) {
                client.in.clear();
            } else if (client.in.size() > MAX_REQUEST) {
                client.in.clear();
                client.discarding = true;
                Send(client,
                     Error_Reply(error_code::too_long, "request line longer than " +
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
        // Lines ending in CRLF are accepted.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // A complete line that arrived whole but is over the limit is refused without entering
        // discarding mode.
        if (line.size() > MAX_REQUEST) {
            Send(client,
                 Error_Reply(error_code::too_long,
                             "request line longer than " + std::to_string(MAX_REQUEST) + " bytes"));
        } else if (line.find_first_not_of(" \t") != std::string::npos) {
            Serve_Line(client, line, now);
        }
    }
    // Runs even when the loop served nothing, closing an ended client with no work left.
    Finish_If_Done(client);
}

void Unix_Face::Serve_Line(Client& client, std::string_view line, Millis now)
{
    using Handler = Json (Unix_Face::*)(Client&, const Json&, Millis);
    static const std::pair<const char*, Handler> COMMANDS[] = {
        {command::get, &Unix_Face::Get},   {command::set, &Unix_Face::Set},
        {command::mode, &Unix_Face::Mode}, {command::mon, &Unix_Face::Mon},
        {command::wait, &Unix_Face::Wait}, {command::status, &Unix_Face::Status},
    };
    // With exceptions off, bad JSON yields a discarded value instead of throwing.
    const Json request = Json::parse(line, nullptr, false);
    Json id;
    Json reply;
    try {
        if (request.is_discarded() || !request.is_object()) {
            Refuse(error_code::bad_request, "a request is one JSON object per line");
        }
        // The id is taken before cmd is checked, so errors about cmd still carry it; any JSON type
        // is echoed, and null counts as none.
        if (const Json* given = Field(request, key::id)) {
            id = *given;
        }
        const std::optional<std::string> name = Text_Field(request, key::cmd);
        if (!name) {
            Refuse(error_code::bad_request, "no cmd");
        }
        Handler handler = nullptr;
        for (const auto& [word, function] : COMMANDS) {
            if (*name == word) {
                handler = function;
            }
        }
        if (handler == nullptr) {
            Refuse(error_code::bad_request, "unknown cmd '" + *name + "'");
        }
        // A handler returns null to defer its reply (Wait); exceptions other than Refusal
        // propagate out of Serve_Line.
        reply = (this->*handler)(client, request, now);
    } catch (const Refusal& refusal) {
        reply = Error_Reply(refusal.code, refusal.message);
    }
    if (reply.is_null()) {
        return; // answered later
    }
    if (!id.is_null()) {
        reply[key::id] = id;
    }
    Send(client, reply);
}

void Unix_Face::Send(Client& client, const Json& message)
{
    if (client.dead) {
        return;
    }
    client.out.push_back(To_Line(message) + "\n");
    // Flushing first means only lines the kernel cannot take yet count toward MAX_QUEUED_LINES.
    Flush(client);
    if (client.out.size() > MAX_QUEUED_LINES) {
        Drop(client, std::to_string(client.out.size()) + " lines unread");
    }
}

void Unix_Face::Flush(Client& client)
{
    while (!client.dead && !client.out.empty()) {
        const std::string& line = client.out.front();
        // `sent` is the offset into the front line: a 100-byte line after a send of 60 resumes
        // with the last 40 bytes.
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

void Unix_Face::Finish_If_Done(Client& client)
{
    // A client that sends no more is served to the end of its last request
    // (a running mon or wait included), then closed.
    if (client.eof && client.out.empty() && client.watch.kind == Watch::Kind::none &&
        client.in.find('\n') == std::string::npos) {
        client.dead = true;
    }
}

void Unix_Face::Drop(Client& client, const std::string& why)
{
    Log(client, "dropped: " + why);
    // The descriptor is closed in the next Add_Fds.
    client.dead = true;
}

Millis Unix_Face::Next_Deadline() const
{
    // -1 means no deadline; only live clients whose watch deadline is not negative are considered.
    Millis earliest = -1;
    for (const auto& [fd, client] : clients_) {
        const Millis due = client->watch.deadline;
        if (!client->dead && due >= 0 && (earliest < 0 || due < earliest)) {
            earliest = due;
        }
    }
    return earliest;
}

void Unix_Face::Tick(Millis now)
{
    for (const auto& [fd, client] : clients_) {
        Watch& watch = client->watch;
        if (client->dead || watch.kind != Watch::Kind::wait || watch.deadline < 0 ||
            watch.deadline > now) {
            continue;
        }
        Json reply = Error_Reply(error_code::timeout, "timed out");
        if (!client->wait_id.is_null()) {
            reply[key::id] = client->wait_id;
        }
        // The watch is cleared before the reply, so it answers once; Serve_Lines then serves held
        // lines and lets an ended client close.
        watch = Watch{};
        Send(*client, reply);
        Serve_Lines(*client, now);
    }
}

void Unix_Face::Polled(const std::vector<Edge>& edges, Millis now)
{
    for (const Edge& edge : edges) {
        for (const auto& [fd, client] : clients_) {
            Watch& watch = client->watch;
            if (client->dead || (watch.mask & Bit(edge.index)) == 0) {
                continue;
            }
            // A mon watch streams events and stays; a wait watch on the same pin is answered at
            // most once.
            if (watch.kind == Watch::Kind::mon && Edge_Matches(watch.edge, edge.level)) {
                Json event = Json::object();
                event[key::event] = key::edge;
                event[key::pin] = Pin_Number(edge.index);
                Add_Name(event, service_.Names(), edge.index);
                Add_Edge(event, edge);
                Send(*client, event);
                continue;
            }
            if (watch.kind != Watch::Kind::wait) {
                continue;
            }
            const bool rising = edge.level != 0;
            // rising and high are met by an edge to level 1, falling and low by an edge to 0.
            const bool met = watch.until == Condition::rising || watch.until == Condition::high
                                 ? rising
                                 : !rising;
            if (!met) {
                continue;
            }
            Json reply = Ok();
            reply[key::pin] = Pin_Number(edge.index);
            Add_Name(reply, service_.Names(), edge.index);
            Add_Edge(reply, edge);
            if (!client->wait_id.is_null()) {
                reply[key::id] = client->wait_id;
            }
            // Cleared so that later edges in the same batch do not answer this wait again.
            watch = Watch{};
            Send(*client, reply);
            Serve_Lines(*client, now);
        }
    }
}

int Unix_Face::Resolve_Pin(const Json& value) const
{
    int index = -1;
    std::string shown;
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        shown = std::to_string(number);
        // Numbers outside 0 to 99 are not looked up, so 150 ends as "unknown pin '150'"; names go
        // through Find_Pin.
        if (number >= 0 && number <= 99) {
            index = zr4dido_pin_index(static_cast<int>(number));
        }
    } else if (value.is_string()) {
        shown = value.get<std::string>();
        index = Find_Pin(shown, service_.Names());
    } else {
        Refuse(error_code::bad_request, "a pin is a number or a name");
    }
    if (index < 0) {
        Refuse(error_code::unknown_pin, "unknown pin '" + shown + "'");
    }
    return index;
}

Json Unix_Face::Pin_Report(int index) const
{
    // Reads the service's latest snapshot; a set inputs bit gives the input direction word.
    const zr4dido_snapshot latest = service_.Latest();
    Json pin = Json::object();
    pin[key::pin] = Pin_Number(index);
    Add_Name(pin, service_.Names(), index);
    pin[key::direction] = Direction_Word(latest.inputs & Bit(index));
    pin[key::level] = (latest.levels & Bit(index)) != 0 ? 1 : 0;
    return pin;
}

Json Unix_Face::Get(Client& /*client*/, const Json& request, Millis /*now*/)
{
    std::vector<int> indexes;
    // Pins keep the request's order and repeats; none given means every pin in index order.
    for (const Json& pin : Array_Field(request, key::pins)) {
        indexes.push_back(Resolve_Pin(pin));
    }
    if (indexes.empty()) {
        for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
            indexes.push_back(i);
        }
    }
    Json reply = Ok();
    reply[key::pins] = Json::array();
    for (const int index : indexes) {
        reply[key::pins].push_back(Pin_Report(index));
    }
    return reply;
}

Json Unix_Face::Set(Client& client, const Json& request, Millis /*now*/)
{
    const Json& entries = Array_Field(request, key::pins);
    // Every entry is checked before anything is written, and all levels go out in one Set_Outputs
    // call.
    if (entries.empty() || entries.size() > ZR4DIDO_PIN_COUNT) {
        Refuse(error_code::bad_request, "pins must name 1 to 8 outputs");
    }
    std::vector<int> pins;
    std::vector<int> levels;
    std::uint8_t named = 0;
    for (const Json& entry : entries) {
        if (!entry.is_object() || Field(entry, key::pin) == nullptr) {
            Refuse(error_code::bad_request, "each entry of pins is {\"pin\":…,\"level\":0|1}");
        }
        const int index = Resolve_Pin(entry[key::pin]);
        const std::optional<std::int64_t> level = Number_Field(entry, key::level, 0, 1);
        if (!level) {
            Refuse(error_code::bad_request, "no level for pin " + Pin_Label(index));
        }
        // A bitmask of pins seen catches the same pin named twice, by number or by name.
        if ((named & Bit(index)) != 0) {
            Refuse(error_code::bad_request, "pin " + Pin_Label(index) + " named twice");
        }
        named = static_cast<std::uint8_t>(named | Bit(index));
        pins.push_back(Pin_Number(index));
        levels.push_back(static_cast<int>(*level));
    }
    const int result =
        service_.Set_Outputs(pins.data(), levels.data(), static_cast<unsigned>(pins.size()));
    if (result == -EPERM) {
        std::string inputs;
        for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
            // Lists the named pins that the latest snapshot shows as inputs; if none match, the
            // message says only "a pin named".
            if ((named & service_.Latest().inputs & Bit(i)) != 0) {
                inputs += (inputs.empty() ? "" : " ") + Pin_Label(i);
            }
        }
        Refuse(error_code::refused,
               "not an output: " + (inputs.empty() ? "a pin named" : inputs) + "; nothing written");
    }
    if (result < 0) {
        Log(client, std::string("set failed: ") + zr4dido_strerror(result));
        Refuse(error_code::refused, std::string("port access failed: ") + zr4dido_strerror(result));
    }
    return Ok();
}

Json Unix_Face::Mode(Client& client, const Json& request, Millis /*now*/)
{
    const Json& entries = Array_Field(request, key::pins);
    if (entries.empty() || entries.size() > ZR4DIDO_PIN_COUNT) {
        Refuse(error_code::bad_request, "pins must name 1 to 8 pins");
    }
    struct Change {
        int index;
        int direction;
        int level;
    };
    std::vector<Change> changes;
    std::uint8_t named = 0;
    for (const Json& entry : entries) {
        if (!entry.is_object() || Field(entry, key::pin) == nullptr) {
            Refuse(error_code::bad_request,
                   "each entry of pins is {\"pin\":…,\"direction\":\"in\"|\"out\"}");
        }
        const int index = Resolve_Pin(entry[key::pin]);
        const std::optional<std::string> direction = Text_Field(entry, key::direction);
        if (!direction || (*direction != "in" && *direction != "out")) {
            Refuse(error_code::bad_request,
                   "direction of pin " + Pin_Label(index) + " must be \"in\" or \"out\"");
        }
        const std::optional<std::int64_t> level = Number_Field(entry, key::level, 0, 1);
        // A level is accepted for "out" only; none given is passed on as -1.
        if (level && *direction == "in") {
            Refuse(error_code::bad_request, "a level is for direction \"out\" only");
        }
        if ((named & Bit(index)) != 0) {
            Refuse(error_code::bad_request, "pin " + Pin_Label(index) + " named twice");
        }
        named = static_cast<std::uint8_t>(named | Bit(index));
        changes.push_back({index, *direction == "in" ? ZR4DIDO_INPUT : ZR4DIDO_OUTPUT,
                           level ? static_cast<int>(*level) : -1});
    }
    // Applied one pin at a time after all were checked: a failure at one pin leaves the earlier
    // changes in place and the request refused.
    for (const Change& change : changes) {
        const int result =
            service_.Set_Direction(Pin_Number(change.index), change.direction, change.level);
        if (result < 0) {
            Log(client, std::string("mode failed: ") + zr4dido_strerror(result));
            Refuse(error_code::refused, "port access failed at pin " + Pin_Label(change.index) +
                                            ": " + zr4dido_strerror(result));
        }
    }
    return Ok();
}

Json Unix_Face::Mon(Client& client, const Json& request, Millis /*now*/)
{
    std::uint8_t mask = 0;
    for (const Json& pin : Array_Field(request, key::pins)) {
        mask = static_cast<std::uint8_t>(mask | Bit(Resolve_Pin(pin)));
    }
    const std::optional<std::string> edge_word = Text_Field(request, key::edge);
    const std::optional<Edge_Kind> edge = Parse_Edge(edge_word.value_or("both"));
    if (!edge) {
        Refuse(error_code::bad_request, "edge must be rising, falling or both");
    }
    // Replaces any earlier watch, mon or pending wait; no pins means all (0xFF), no edge means
    // both. Events follow the Ok reply.
    client.watch = Watch{};
    client.watch.kind = Watch::Kind::mon;
    client.watch.mask = mask != 0 ? mask : 0xFF;
    client.watch.edge = *edge;
    return Ok();
}

Json Unix_Face::Wait(Client& client, const Json& request, Millis now)
{
    const Json* pin = Field(request, key::pin);
    if (pin == nullptr) {
        Refuse(error_code::bad_request, "no pin");
    }
    const int index = Resolve_Pin(*pin);
    const std::optional<Condition> until =
        Parse_Condition(Text_Field(request, key::until).value_or(""));
    if (!until) {
        Refuse(error_code::bad_request, "until must be rising, falling, high or low");
    }
    const std::optional<std::int64_t> timeout =
        Number_Field(request, key::timeout_ms, 0, INT32_MAX);

    // high or low already true is answered at once from the debounced levels; rising and falling
    // always wait for an edge.
    const int level = (service_.Debounced_Levels() & Bit(index)) != 0 ? 1 : 0;
    if ((*until == Condition::high && level == 1) || (*until == Condition::low && level == 0)) {
        Json reply = Ok();
        reply[key::pin] = Pin_Number(index);
        Add_Name(reply, service_.Names(), index);
        reply[key::level] = level;
        return reply;
    }
    // Replaces any earlier watch, a pending wait included, which then gets no reply.
    client.watch = Watch{};
    client.watch.kind = Watch::Kind::wait;
    client.watch.mask = Bit(index);
    client.watch.until = *until;
    // E.g. timeout_ms 500 at now 10000 gives deadline 10500; 0 expires at the next Tick, and no
    // timeout means no deadline.
    client.watch.deadline = timeout ? now + *timeout : -1;
    const Json* id = Field(request, key::id);
    client.wait_id = id != nullptr ? *id : Json();
    // Null tells Serve_Line to send nothing now; Polled or Tick replies with wait_id.
    return nullptr;
}

Json Unix_Face::Status(Client& /*client*/, const Json& /*request*/, Millis now)
{
    Reap_Closed(); // the count leaves out clients that have gone
    Json reply = Ok();
    reply[key::version] = ZR4_DIDO_VERSION;
    reply[key::pid] = getpid();
    reply[key::uptime_ms] = now - service_.Started();
    reply[key::poll_ms] = service_.Poll_Ms();
    reply[key::clients] = Client_Count();
    reply[key::max_clients] = MAX_CLIENTS;
    reply[key::pins] = Json::array();
    for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
        Json pin = Pin_Report(i);
        // Per-pin edge counts come from the service, alongside the same report that Get gives.
        pin[key::edges] = service_.Edge_Count(i);
        reply[key::pins].push_back(pin);
    }
    return reply;
}

} // namespace zr4_didod
