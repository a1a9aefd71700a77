#include "modbus_face.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "pins.h"
#include "tcp_listen.h"

namespace zr4::didod {
namespace {

constexpr int BACKLOG = 16;
constexpr int ACCEPTS_PER_WAKE = 16;
constexpr int READS_PER_WAKE = 8; // fairness: then back to poll
constexpr Millis REFUSED_LOG_MS = 1000;
// The map's sizes: coils up to the last latch-clearing coil, discrete
// inputs up to the last latch, holding registers up to the last pulse
// counter, input registers up to the last frequency.
constexpr int COIL_COUNT = UNLATCH_COIL_FIRST + ZR4DIDO_PIN_COUNT;
constexpr int DISCRETE_COUNT = LATCH_INPUT_FIRST + ZR4DIDO_PIN_COUNT;
constexpr int HOLDING_REGISTER_COUNT = PULSE_REGISTER_FIRST + 2 * ZR4DIDO_PIN_COUNT;
constexpr int INPUT_REGISTER_COUNT = FREQUENCY_REGISTER_FIRST + 2 * ZR4DIDO_PIN_COUNT;

// `value` into registers[first] (high word) and registers[first + 1].
void Put_Pair(std::uint16_t* registers, int first, std::uint32_t value)
{
    registers[first] = static_cast<std::uint16_t>(value >> 16);
    registers[first + 1] = static_cast<std::uint16_t>(value);
}

} // namespace

Modbus_Face::Modbus_Face(const Modbus_Config& config, Pin_Access& pins)
    : config_(config), pins_(pins)
{
    // The context only frames replies; it never connects anywhere.
    context_ = modbus_new_tcp("127.0.0.1", MODBUS_TCP_DEFAULT_PORT);
    map_ = modbus_mapping_new_start_address(0, COIL_COUNT, 0, DISCRETE_COUNT, 0,
                                            HOLDING_REGISTER_COUNT, 0, INPUT_REGISTER_COUNT);
    if (context_ == nullptr || map_ == nullptr) {
        if (context_ != nullptr) {
            modbus_free(context_);
        }
        if (map_ != nullptr) {
            modbus_mapping_free(map_);
        }
        throw std::bad_alloc();
    }
}

Modbus_Face::~Modbus_Face()
{
    for (const auto& c : connections_) {
        ::close(c->fd);
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
    }
    modbus_free(context_);
    modbus_mapping_free(map_);
}

int Modbus_Face::Start(std::string& error)
{
    // [::]:PORT takes IPv4 clients too, as mapped addresses: the allow list
    // judges them by their IPv4 address.
    const int fd =
        net::Tcp_Listen(config_.listen, config_.listen_length, Address_Text(config_.listen),
                        net::Ipv6_Only::no, BACKLOG, error);
    if (fd < 0) {
        error = "modbus: " + error;
        return fd;
    }
    listen_fd_ = fd;
    // With port 0 (tests) the kernel picks one: log the one it picked.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    Log("listening on " + Address_Text(bound));
    return 0;
}

void Modbus_Face::Reconfigure(const Modbus_Config& config, Millis now)
{
    if (config.watchdog_ms != config_.watchdog_ms && armed_) {
        // Silence counts from the reload: a watchdog turned on or changed
        // does not trip for the time before it.
        last_request_ = std::max(last_request_, now);
    }
    const sockaddr_storage listen = config_.listen;
    const socklen_t listen_length = config_.listen_length;
    if (config.listen_length != listen_length ||
        std::memcmp(&config.listen, &listen, listen_length) != 0) {
        Log("a new listen address takes a restart; still on " + Address_Text(listen));
    }
    config_ = config;
    config_.listen = listen;
    config_.listen_length = listen_length;
}

void Modbus_Face::Add_Fds(std::vector<pollfd>& fds)
{
    if (listen_fd_ >= 0) {
        fds.push_back({listen_fd_, POLLIN, 0});
    }
    std::transform(
        connections_.begin(), connections_.end(), std::back_inserter(fds), [](const auto& c) {
            // A held write only listens for the client going.
            return pollfd{c->fd, static_cast<short>(c->held != 0 ? POLLRDHUP : POLLIN), 0};
        });
}

void Modbus_Face::Handle(const pollfd& fd, Millis now)
{
    if (fd.fd == listen_fd_) {
        Accept(now);
        return;
    }
    // Only the read's result decides: an event reported for a descriptor
    // closed and reused meanwhile does no harm.
    for (std::size_t i = 0; i < connections_.size(); ++i) {
        if (connections_[i]->fd == fd.fd) {
            if (connections_[i]->held != 0) {
                Close(i, "closed by the client while its write waited for its turn; write dropped");
            } else if (!Receive(*connections_[i], now)) {
                Close(i, nullptr);
            }
            return;
        }
    }
}

void Modbus_Face::Accept(Millis now)
{
    for (int i = 0; i < ACCEPTS_PER_WAKE; ++i) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                errno != ECONNABORTED) {
                Log(std::string("accept: ") + std::strerror(errno));
            }
            return;
        }
        const char* refusal = nullptr;
        if (!Peer_Allowed(config_.allow, peer)) {
            refusal = "not in allow";
        } else if (static_cast<int>(connections_.size()) >= config_.max_clients) {
            refusal = "max_clients reached";
        }
        if (refusal != nullptr) {
            ::close(fd);
            if (refused_log_at_ < 0 || now - refused_log_at_ >= REFUSED_LOG_MS) {
                std::string line = "refused " + Address_Text(peer) + " (" + refusal + ")";
                if (refused_quiet_ > 0) {
                    line += "; " + std::to_string(refused_quiet_) + " more refused unlogged";
                }
                Log(line);
                refused_log_at_ = now;
                refused_quiet_ = 0;
            } else {
                ++refused_quiet_;
            }
            continue;
        }
        Open(fd, Address_Text(peer), now);
    }
}

void Modbus_Face::Adopt(int fd, Millis now)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    Open(fd, "adopted", now);
}

void Modbus_Face::Open(int fd, std::string peer, Millis now)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->peer = std::move(peer);
    c->last_heard = now;
    if (!armed_) {
        // The watchdog counts from the first connection since start-up.
        armed_ = true;
        last_request_ = now;
    }
    Log(c->peer + " connected (" + std::to_string(connections_.size() + 1) + " clients)");
    connections_.push_back(std::move(c));
}

bool Modbus_Face::Receive(Connection& c, Millis now)
{
    for (int round = 0; round < READS_PER_WAKE; ++round) {
        // The header first, then exactly the rest of this ADU: a following
        // request stays in the socket until this one is answered.
        const int need = c.filled < MBAP_LENGTH ? MBAP_LENGTH : Adu_Length(c.buffer.data());
        const auto want = static_cast<std::size_t>(need - c.filled);
        const ssize_t n = ::recv(c.fd, c.buffer.data() + c.filled, want, 0);
        if (n == 0) {
            close_reason_ = "closed by the client";
            return false;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return true;
            }
            close_reason_ = std::strerror(errno);
            return false;
        }
        c.filled += static_cast<int>(n);
        c.last_heard = now;
        if (c.filled == MBAP_LENGTH && Adu_Length(c.buffer.data()) < 0) {
            close_reason_ = "malformed header";
            return false;
        }
        if (c.filled >= MBAP_LENGTH && c.filled == Adu_Length(c.buffer.data())) {
            const int length = c.filled;
            c.filled = 0;
            if (!Serve(c, length, now)) {
                return false;
            }
            if (c.held != 0) {
                return true;
            }
        } else if (static_cast<std::size_t>(n) < want) {
            return true; // the socket is drained; wait for the rest
        }
    }
    return true;
}

bool Modbus_Face::Serve(Connection& c, int length, Millis now)
{
    const bool again = c.held != 0; // received, and counted, before
    c.held = 0;
    last_request_ = now;
    const zr4dido_snapshot snapshot = pins_.Latest();
    const std::uint8_t* adu = c.buffer.data();
    // A write held for its turn does what it was found to do when it came;
    // its bytes stay for the reply's header.
    const Request_Plan plan =
        again ? c.plan : Plan_Request(adu, static_cast<std::size_t>(length), snapshot.inputs);
    modbus_set_socket(context_, c.fd);
    if (plan.verdict != Verdict::malformed && !again) {
        ++counters_.requests;
    }
    int rc = 0;
    switch (plan.verdict) {
    case Verdict::malformed: close_reason_ = "malformed request"; return false;
    case Verdict::exception: rc = Reply_Exception(adu, plan.exception); break;
    case Verdict::read:
        Fill_Map(snapshot);
        rc = modbus_reply(context_, adu, length, map_);
        break;
    case Verdict::write_pins: {
        std::array<int, ZR4DIDO_PIN_COUNT> indexes{};
        std::array<int, ZR4DIDO_PIN_COUNT> levels{};
        unsigned count = 0;
        common::For_Each_Pin(plan.mask, [&](int i) {
            indexes[count] = i;
            levels[count] = static_cast<int>(plan.levels >> i & 1U);
            ++count;
        });
        if (count != 0 && !pins_.Write_Turn(c.ticket)) {
            c.held = length; // served again when its turn may have come
            c.plan = plan;
            return true;
        }
        const int result = count == 0 ? 0 : pins_.Set_Outputs(indexes.data(), levels.data(), count);
        pins_.End_Write_Turn();
        if (result == -EPERM) {
            // A pin turned into an input since the snapshot: nothing written.
            rc = Reply_Exception(adu, ILLEGAL_ADDRESS);
            break;
        }
        if (result < 0) {
            Log(std::string("write for ") + c.peer + " failed: " + std::strerror(-result));
            rc = Reply_Exception(adu, DEVICE_FAILURE);
            break;
        }
        tripped_ = false; // and safe levels still owed are not written: this write decides
        // The write may have waited for the lock's turn past the deadline:
        // the count starts again from its end, so no trip overrides it.
        last_request_ = std::max(now, pins_.Last_Write_End());
        Fill_Map(snapshot);
        rc = modbus_reply(context_, adu, length, map_);
        break;
    }
    case Verdict::clear:
    case Verdict::preset:
        // Writes that leave the ports alone: carried out at once.
        common::For_Each_Pin(plan.mask, [this, &plan](int i) {
            if (plan.verdict == Verdict::preset) {
                pins_.Preset_Pulses(i, plan.pulses.at(static_cast<std::size_t>(i)));
            } else {
                pins_.Clear_Edge_Count(i);
            }
        });
        common::For_Each_Pin(plan.unlatch, [this](int i) { pins_.Unlatch(i); });
        tripped_ = false;
        // Acknowledged: safe levels still owed (their turn has not come, or
        // their write failed) are not written any more.
        pins_.Forget_Safe_Levels(Safe_Cause::watchdog);
        Fill_Map(snapshot);
        rc = modbus_reply(context_, adu, length, map_);
        break;
    }
    if (rc < 0) {
        close_reason_ = "reply not sent (the client does not read)";
        return false;
    }
    return true;
}

int Modbus_Face::Reply_Exception(const std::uint8_t* adu, std::uint8_t code)
{
    const auto* found = std::find(EXCEPTION_CODES.begin(), EXCEPTION_CODES.end(), code);
    if (found != EXCEPTION_CODES.end()) {
        ++counters_.exceptions.at(static_cast<std::size_t>(found - EXCEPTION_CODES.begin()));
    }
    return modbus_reply_exception(context_, adu, code);
}

void Modbus_Face::Fill_Map(const zr4dido_snapshot& snapshot)
{
    for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
        const auto level = static_cast<std::uint8_t>(snapshot.levels >> i & 1);
        map_->tab_bits[i] = level;
        map_->tab_bits[CLEAR_COIL_FIRST + i] = 0;
        map_->tab_bits[UNLATCH_COIL_FIRST + i] = 0;
        map_->tab_input_bits[i] = level;
        const Pin_Measure measure = pins_.Measure(i);
        map_->tab_input_bits[LATCH_INPUT_FIRST + i] = measure.latched ? 1 : 0;
        std::uint16_t* inputs = map_->tab_input_registers;
        Put_Pair(inputs, COUNTER_REGISTER_FIRST + 2 * i, pins_.Edge_Count(i));
        Put_Pair(inputs, PULSE_REGISTER_FIRST + 2 * i, measure.pulses);
        Put_Pair(inputs, FREQUENCY_REGISTER_FIRST + 2 * i, Centihertz(measure.frequency_hz));
        Put_Pair(map_->tab_registers, PULSE_REGISTER_FIRST + 2 * i, measure.pulses);
    }
    map_->tab_input_bits[WATCHDOG_INPUT] = tripped_ ? 1 : 0;
    map_->tab_input_registers[0] = snapshot.levels;
    map_->tab_input_registers[1] = snapshot.inputs;
    map_->tab_registers[0] = static_cast<std::uint16_t>(snapshot.levels & ~snapshot.inputs & 0xFF);
}

void Modbus_Face::Close(std::size_t index, const char* why)
{
    Connection& c = *connections_[index];
    if (c.held != 0) {
        pins_.Drop_Write(c.ticket);
    }
    ::close(c.fd);
    const std::string reason = why != nullptr ? why : close_reason_;
    Log(c.peer + " disconnected: " + reason + " (" + std::to_string(connections_.size() - 1) +
        " clients)");
    connections_[index] = std::move(connections_.back());
    connections_.pop_back();
}

Millis Modbus_Face::Next_Deadline() const
{
    Millis next = -1;
    const auto earliest = [&next](Millis t) {
        if (t >= 0) {
            next = next < 0 ? t : std::min(next, t);
        }
    };
    for (const auto& c : connections_) {
        earliest(c->last_heard + config_.idle_timeout_ms);
        if (c->held != 0) {
            earliest(pins_.Turn_Due());
        }
    }
    if (config_.watchdog_ms > 0 && armed_ && !tripped_) {
        earliest(last_request_ + config_.watchdog_ms);
    }
    return next;
}

bool Modbus_Face::Requests_Unread() const
{
    std::vector<pollfd> fds(connections_.size());
    std::transform(connections_.begin(), connections_.end(), fds.begin(), [](const auto& c) {
        return pollfd{c->fd, POLLIN, 0};
    });
    return !fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0;
}

void Modbus_Face::Tick(Millis now)
{
    bool held = false;
    for (std::size_t i = connections_.size(); i-- > 0;) {
        Connection& c = *connections_[i];
        const Millis turn = pins_.Turn_Due();
        if (c.held != 0 && turn >= 0 && now >= turn && !Serve(c, c.held, now)) {
            Close(i, nullptr);
        } else if (now - c.last_heard >= config_.idle_timeout_ms) {
            Close(i, "idle timeout");
        } else {
            held = held || c.held != 0;
        }
    }
    // A write waiting for its turn arrived in time: no trip overrides it.
    if (config_.watchdog_ms > 0 && armed_ && !tripped_ && !held &&
        now - last_request_ >= config_.watchdog_ms && !Requests_Unread()) {
        tripped_ = true;
        ++counters_.watchdog_trips;
        Log("watchdog: no request for " + std::to_string(now - last_request_) + " ms");
        Trip();
    }
}

Modbus_Counters Modbus_Face::Counters() const
{
    Modbus_Counters counters = counters_;
    counters.watchdog_tripped = tripped_;
    return counters;
}

void Modbus_Face::Trip()
{
    Log("watchdog: " + pins_.Drive_Safe_Levels(Safe_Cause::watchdog));
}

void Modbus_Face::Log(const std::string& line)
{
    pins_.Log(("modbus: " + line).c_str());
}

} // namespace zr4::didod
