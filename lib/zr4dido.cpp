// The library's calls: each runs its configuration sessions on the board's
// pair 0x2E/0x2F inside a Session, which holds the lock file and keeps the
// signals that end a process blocked.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/file.h>
#include <unistd.h>

#include "handle.h"
#include "platform_io.h"
#include "signal_guard.h"
#include "sio_protocol.h"
#include "zr4dido.h"

namespace {

constexpr std::uint16_t BASE = SIO_INDEX_PORT;

bool Holds_Lock(const zr4dido& h)
{
    return (h.flags & ZR4DIDO_HOLD_LOCK) != 0;
}

// The code for a refused port permission: what the kernel said.
int Permission_Error()
{
    return errno > 0 ? -errno : -EPERM;
}

// Opens the lock file at the handle's path, noting why there is none when
// there is none.
void Open_Lock(zr4dido& h)
{
    errno = 0;
    h.lock_fd = Port_Lock_Open(h.lock_path);
    h.lock_state = h.lock_fd >= 0 || errno == 0 ? 0 : -errno;
}

// Moves the turn on for the lock file open now, as Advance_Turn() does.
// Without a lock file there is no queue: the flock call is still made (the
// test double records it).
int Take_Turn(zr4dido& h, bool wait)
{
    if (h.turn.stage == Turn_Stage::held) {
        return 0;
    }
    if (h.lock_fd < 0) {
        Port_Lock(h.lock_fd, LOCK_EX);
        h.turn.stage = Turn_Stage::held;
        return 0;
    }
    const int result = Turn_Advance(h.lock_fd, h.turn, wait, Port_Lock);
    if (result == -EAGAIN) {
        return result;
    }
    // Held, or a flock that failed for another reason than waiting: then
    // go on unserialised, as without a lock file, and say why.
    h.lock_state = result;
    h.turn.stage = Turn_Stage::held;
    return 0;
}

// Lets the lock go and then the place in the queue (in that order, so that
// the next in line finds the flock free), or only the place while waiting.
void End_Turn(zr4dido& h)
{
    if (h.turn.stage == Turn_Stage::held) {
        Port_Lock(h.lock_fd, LOCK_UN);
    }
    if (h.lock_fd >= 0) {
        Turn_Leave(h.lock_fd, h.turn);
    }
    h.turn = Lock_Turn{};
}

// How often one taking of the lock follows a lock file replaced under it
// before it keeps the one it holds: only a path replaced again and again
// gets that far.
constexpr int MAX_REOPENS = 8;

// Moves the handle's turn on: waiting until it holds the lock, or only
// as far as it can go now (-EAGAIN until held). Once held, the file locked
// must still be the one at the path: a lock file removed or replaced (an
// administrator clearing a "stale lock") is let go, and the one at the path
// now is opened and taken instead, so that whoever opens the path serialises
// with this handle. A handle that had no lock file tries the path again.
int Advance_Turn(zr4dido& h, bool wait)
{
    if (h.lock_fd < 0 && h.lock_state != 0) {
        Open_Lock(h);
        if (h.lock_fd >= 0 && h.turn.stage == Turn_Stage::held) {
            h.turn = Lock_Turn{}; // held without a file so far: take the file now
        }
    }
    for (int reopens = 0;; ++reopens) {
        const int result = Take_Turn(h, wait);
        if (result != 0 || h.lock_fd < 0 || reopens == MAX_REOPENS ||
            Lock_File_At_Path(h.lock_fd, h.lock_path)) {
            return result;
        }
        End_Turn(h);
        close(h.lock_fd);
        Open_Lock(h);
    }
}

// One call's hold on the ports, for its configuration sessions: the lock
// (unless the handle holds it for its whole life or the caller has taken a
// turn, which this waits for if it has not come yet), then the blocked
// signals; given back in reverse order.
class Session {
public:
    explicit Session(zr4dido& h) : h_(h), own_turn_(!Holds_Lock(h) && !h.caller_turn)
    {
        // The caller's turn was checked against the path when it came
        // (zr4dido_lock_poll()); the handle's own hold, for its whole life,
        // is checked at each call.
        if (h_.turn.stage != Turn_Stage::held || !h_.caller_turn) {
            Advance_Turn(h_, true);
        }
        Block_Stop_Signals(saved_);
    }
    ~Session()
    {
        if (own_turn_) {
            End_Turn(h_);
        }
        Restore_Signals(saved_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

private:
    zr4dido& h_;
    bool own_turn_;
    sigset_t saved_{};
};

// Where pin `number` lies, or nullptr for a number that is no pin.
const zr4dido_pin_location* Pin_Location(int number)
{
    const zr4dido_pin_info* pin = zr4dido_pin(zr4dido_pin_index(number));
    return pin != nullptr ? &pin->where : nullptr;
}

// The index of a pin's group in GPIO_GROUPS.
int Group_Index(const zr4dido_pin_location& where)
{
    return where.io_reg == GPIO_GROUPS[0].io_reg ? 0 : 1;
}

std::uint8_t Bit_Mask(const zr4dido_pin_location& where)
{
    return static_cast<std::uint8_t>(1U << where.bit);
}

// The eight pins' bits, bit i for the pin with index i, from one register
// of each group (both I/O-select or both data registers).
std::uint8_t Pin_Bits(const std::uint8_t (&groups)[GPIO_GROUP_COUNT])
{
    unsigned bits = 0;
    for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
        const zr4dido_pin_location& where = zr4dido_pin(i)->where;
        bits |= ((unsigned{groups[Group_Index(where)]} >> where.bit) & 1U) << i;
    }
    return static_cast<std::uint8_t>(bits);
}

// Reads each group's data register into `data`, after its I/O-select
// register into `io` unless that is null, in one configuration session.
void Read_Groups(zr4dido& h, std::uint8_t* io, std::uint8_t* data)
{
    const Session session(h);
    Sio_Enter(BASE);
    Sio_Select_Device(BASE, GPIO_LDN);
    for (int g = 0; g < GPIO_GROUP_COUNT; ++g) {
        if (io != nullptr) {
            io[g] = Sio_Read(BASE, GPIO_GROUPS[g].io_reg);
        }
        data[g] = Sio_Read(BASE, GPIO_GROUPS[g].data_reg);
    }
    Sio_Exit(BASE);
}

// Direction then level, each in a read-modify-write cycle of its own.
int Set_Pin(zr4dido* h, int pin, int direction, int level)
{
    const zr4dido_pin_location* where = Pin_Location(pin);
    if (h == nullptr || where == nullptr) {
        return -EINVAL;
    }
    const Session session(*h);
    Sio_Write_Bit(BASE, where->ldn, where->io_reg, where->bit,
                  static_cast<std::uint8_t>(direction));
    Sio_Write_Bit(BASE, where->ldn, where->data_reg, where->bit, static_cast<std::uint8_t>(level));
    return 0;
}

// Which bits of each group's data register a set_outputs call names, and
// which of those it drives high.
struct Output_Masks {
    std::uint8_t named[GPIO_GROUP_COUNT];
    std::uint8_t high[GPIO_GROUP_COUNT];
};

int Collect_Outputs(const int* pins, const int* levels, unsigned count, Output_Masks& masks)
{
    for (unsigned k = 0; k < count; ++k) {
        const zr4dido_pin_location* where = Pin_Location(pins[k]);
        if (where == nullptr || (levels[k] != ZR4DIDO_LOW && levels[k] != ZR4DIDO_HIGH)) {
            return -EINVAL;
        }
        const int g = Group_Index(*where);
        const std::uint8_t mask = Bit_Mask(*where);
        if ((masks.named[g] & mask) != 0) {
            return -EINVAL; // named twice
        }
        masks.named[g] = static_cast<std::uint8_t>(masks.named[g] | mask);
        if (levels[k] == ZR4DIDO_HIGH) {
            masks.high[g] = static_cast<std::uint8_t>(masks.high[g] | mask);
        }
    }
    return 0;
}

} // namespace

int Open_Handle(zr4dido& h, const zr4dido_options* options)
{
    h = CLOSED_HANDLE;
    const unsigned flags = options != nullptr ? options->flags : 0U;
    if ((flags & ~ZR4DIDO_HOLD_LOCK) != 0) {
        return -EINVAL;
    }
    const char* path = options != nullptr && options->lock_path != nullptr ? options->lock_path
                                                                           : ZR4DIDO_LOCK_PATH;
    if (Port_Permission(BASE, SIO_PORT_COUNT, 1) != 0) {
        return Permission_Error();
    }
    h.lock_path = strdup(path);
    if (h.lock_path == nullptr) {
        Port_Permission(BASE, SIO_PORT_COUNT, 0);
        return -ENOMEM;
    }
    h.flags = flags;
    h.owner = getpid();
    Open_Lock(h);
    if (Holds_Lock(h)) {
        Advance_Turn(h, true);
    }
    const Session session(h);
    Sio_Enable_Gpio_Groups(BASE);
    return 0;
}

void Close_Handle(zr4dido& h)
{
    Port_Permission(BASE, SIO_PORT_COUNT, 0);
    // A child of fork() shares the lock file's description with its parent:
    // an explicit release there would take the parent's lock and place away,
    // while closing its copy of the descriptor leaves them alone.
    if (h.owner == getpid() && h.turn.stage != Turn_Stage::idle) {
        End_Turn(h);
    }
    if (h.lock_fd >= 0) {
        close(h.lock_fd);
    }
    std::free(h.lock_path);
    h = CLOSED_HANDLE;
}

extern "C" {

zr4dido* zr4dido_open(void)
{
    return zr4dido_open_with(nullptr);
}

zr4dido* zr4dido_open_with(const zr4dido_options* options)
{
    auto* h = static_cast<zr4dido*>(std::malloc(sizeof(zr4dido)));
    if (h == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    const int code = Open_Handle(*h, options);
    if (code != 0) {
        std::free(h);
        errno = -code;
        return nullptr;
    }
    return h;
}

void zr4dido_close(zr4dido* h)
{
    if (h != nullptr) {
        Close_Handle(*h);
        std::free(h);
    }
}

int zr4dido_get(zr4dido* h, int pin, int* direction, int* level)
{
    const zr4dido_pin_location* where = Pin_Location(pin);
    if (h == nullptr || where == nullptr || direction == nullptr || level == nullptr) {
        return -EINVAL;
    }
    const Session session(*h);
    *direction = Sio_Read_Bit(BASE, where->ldn, where->io_reg, where->bit);
    *level = Sio_Read_Bit(BASE, where->ldn, where->data_reg, where->bit);
    return 0;
}

int zr4dido_set_input(zr4dido* h, int pin)
{
    return Set_Pin(h, pin, ZR4DIDO_INPUT, ZR4DIDO_LOW);
}

int zr4dido_set_output(zr4dido* h, int pin, int level)
{
    if (level != ZR4DIDO_LOW && level != ZR4DIDO_HIGH) {
        return -EINVAL;
    }
    return Set_Pin(h, pin, ZR4DIDO_OUTPUT, level);
}

int zr4dido_read_snapshot(zr4dido* h, zr4dido_snapshot* snapshot)
{
    if (h == nullptr || snapshot == nullptr) {
        return -EINVAL;
    }
    std::uint8_t io[GPIO_GROUP_COUNT];
    std::uint8_t data[GPIO_GROUP_COUNT];
    Read_Groups(*h, io, data);
    snapshot->inputs = Pin_Bits(io);
    snapshot->levels = Pin_Bits(data);
    return 0;
}

int zr4dido_read_levels(zr4dido* h, uint8_t* levels)
{
    if (h == nullptr || levels == nullptr) {
        return -EINVAL;
    }
    std::uint8_t data[GPIO_GROUP_COUNT];
    Read_Groups(*h, nullptr, data);
    *levels = Pin_Bits(data);
    return 0;
}

int zr4dido_set_outputs(zr4dido* h, const int* pins, const int* levels, unsigned count)
{
    if (h == nullptr || (count > 0 && (pins == nullptr || levels == nullptr))) {
        return -EINVAL;
    }
    Output_Masks masks{};
    const int invalid = Collect_Outputs(pins, levels, count, masks);
    if (invalid != 0 || count == 0) {
        return invalid;
    }
    const Session session(*h);
    Sio_Enter(BASE);
    Sio_Select_Device(BASE, GPIO_LDN);
    // Every named pin must be an output before any level is written.
    bool outputs = true;
    for (int g = 0; g < GPIO_GROUP_COUNT && outputs; ++g) {
        if (masks.named[g] != 0) {
            outputs = (Sio_Read(BASE, GPIO_GROUPS[g].io_reg) & masks.named[g]) == 0;
        }
    }
    for (int g = 0; g < GPIO_GROUP_COUNT && outputs; ++g) {
        if (masks.named[g] != 0) {
            const std::uint8_t old = Sio_Read(BASE, GPIO_GROUPS[g].data_reg);
            const unsigned updated = (old & ~unsigned{masks.named[g]}) | masks.high[g];
            Sio_Write_Data(BASE, static_cast<std::uint8_t>(updated));
        }
    }
    Sio_Exit(BASE);
    return outputs ? 0 : -EPERM;
}

int zr4dido_chip_id(zr4dido* h, unsigned index_port, uint16_t* id)
{
    if (h == nullptr || id == nullptr ||
        (index_port != SIO_INDEX_PORT && index_port != SIO_ALT_INDEX_PORT)) {
        return -EINVAL;
    }
    const auto base = static_cast<std::uint16_t>(index_port);
    // The board's pair is held by the handle; the other only for this call.
    const bool own_permission = base != BASE;
    if (own_permission && Port_Permission(base, SIO_PORT_COUNT, 1) != 0) {
        return Permission_Error();
    }
    {
        const Session session(*h);
        *id = Sio_Read_Chip_Id(base);
    }
    if (own_permission) {
        Port_Permission(base, SIO_PORT_COUNT, 0);
    }
    return 0;
}

int zr4dido_lock_begin(zr4dido* h)
{
    if (h == nullptr) {
        return -EINVAL;
    }
    h->caller_turn = true;
    return Advance_Turn(*h, false);
}

int zr4dido_lock_poll(zr4dido* h)
{
    if (h == nullptr || !h->caller_turn) {
        return -EINVAL;
    }
    return Advance_Turn(*h, false);
}

int zr4dido_lock_wait(zr4dido* h)
{
    if (h == nullptr || !h->caller_turn) {
        return -EINVAL;
    }
    return Advance_Turn(*h, true);
}

int zr4dido_lock_end(zr4dido* h)
{
    if (h == nullptr || !h->caller_turn) {
        return -EINVAL;
    }
    h->caller_turn = false;
    if (!Holds_Lock(*h)) {
        End_Turn(*h);
    }
    return 0;
}

int zr4dido_lock_state(const zr4dido* h)
{
    return h != nullptr ? h->lock_state : -EINVAL;
}

const char* zr4dido_strerror(int code)
{
    if (code == INT_MIN) {
        return "unknown error";
    }
    const int number = code < 0 ? -code : code;
    switch (number) {
    case 0: return "success";
    case EINVAL: return "invalid argument: no such pin, a pin named twice, or a bad level or port";
    case EPERM:
        return "operation not permitted: no permission for the I/O ports, or a pin that is not an "
               "output";
    case EBADFD: return "not a regular file";
    default: break;
    }
    const char* text = strerrordesc_np(number);
    return text != nullptr ? text : "unknown error";
}

} // extern "C"
