// The write requests: set, mode and pulse. Each is checked and resolved
// into a Pending_Write when it arrives, and carried out once the board
// lock's turn is held, at once or later (Serve_Pending()).
#include <cerrno>
#include <vector>

#include "pins.h"
#include "request_rules.h"

namespace zr4::didod {

using namespace protocol;
using namespace request;

namespace {

// Carries out `write`, its turn held; the reply, or a Refusal.
Json Carry_Out(Request_Context& context, const Pending_Write& write, Millis now);

// A valid write: carried out now when its turn is held, else held.
Json Write_Or_Hold(Request_Context& context, Pending_Write write, const Json& request, Millis now)
{
    // Without the turn, the write is queued together with the request's id, so Serve_Pending can
    // stamp that id on the later reply. The null return tells the caller that no reply goes out
    // now.
    if (!Turn_Held(context)) {
        if (const Json* id = Field(request, key::ID)) {
            write.id = *id;
        }
        context.Hold(write);
        return nullptr;
    }
    return Carry_Out(context, write, now);
}

// The changes a write's `pins` array asks for, in order: 1 to 8 entries,
// each an object of `shape` (for the message) that names its pin once,
// made into a change by `change_of(entry, index)`, which refuses what it
// does not take.
template <typename Change_Of>
std::vector<Pending_Write::Change> Changes_Of(Request_Context& context, const Json& request,
                                              const char* what, const char* shape,
                                              Change_Of change_of)
{
    const Json& entries = Array_Field(request, key::PINS);
    // Refuses an empty pins array as well as one with more entries than ZR4DIDO_PIN_COUNT.
    if (entries.empty() || entries.size() > ZR4DIDO_PIN_COUNT) {
        Refuse(error_code::BAD_REQUEST, std::string("pins must name 1 to 8 ") + what);
    }
    std::vector<Pending_Write::Change> changes;
    std::uint8_t named = 0;
    for (const Json& entry : entries) {
        if (!entry.is_object() || Field(entry, key::PIN) == nullptr) {
            Refuse(error_code::BAD_REQUEST, std::string("each entry of pins is ") + shape);
        }
        const int index = Resolve_Pin(entry[key::PIN], context.Daemon());
        // change_of runs before the duplicate check, so an entry that both repeats a pin and
        // carries a bad field is refused for the field, not for the repetition.
        Pending_Write::Change change = change_of(entry, index);
        // `named` collects Bit(index) for each pin seen so far. A second entry for the same index
        // finds its bit already set, and the whole request is refused before anything is held or
        // carried out.
        if ((named & Bit(index)) != 0) {
            Refuse(error_code::BAD_REQUEST, "pin " + Text_Of_Index(index) + " named twice");
        }
        named = static_cast<std::uint8_t>(named | Bit(index));
        // The index is set here, after change_of, so the lambdas only fill level and direction.
        change.index = index;
        changes.push_back(change);
    }
    return changes;
}

} // namespace

Json request::Set(Request_Context& context, const Json& request, Millis now)
{
    Pending_Write write;
    write.kind = Pending_Write::Kind::set;
    write.changes = Changes_Of(
        context, request, "outputs", "{\"pin\":…,\"level\":0|1}", [](const Json& entry, int index) {
            // The level must lie in 0..1. When Number_Field yields no value, the entry is refused,
            // and the message names its pin.
            const std::optional<std::int64_t> level = Number_Field(entry, key::LEVEL, 0, 1);
            if (!level) {
                Refuse(error_code::BAD_REQUEST, "no level for pin " + Text_Of_Index(index));
            }
            return Pending_Write::Change{.level = static_cast<int>(*level)};
        });
    return Write_Or_Hold(context, std::move(write), request, now);
}

namespace {

// Every change goes to Set_Outputs in a single call, with pins and levels as parallel arrays in
// request order. `named` only feeds the -EPERM message.
Json Carry_Out_Set(Request_Context& context, const Pending_Write& write)
{
    Service& service = context.Daemon();
    std::vector<int> pins;
    std::vector<int> levels;
    std::uint8_t named = 0;
    for (const Pending_Write::Change& change : write.changes) {
        pins.push_back(change.index);
        levels.push_back(change.level);
        named = static_cast<std::uint8_t>(named | Bit(change.index));
    }
    const int result =
        service.Set_Outputs(pins.data(), levels.data(), static_cast<unsigned>(pins.size()));
    if (result == -EPERM) {
        std::string inputs;
        // Lists, space-separated and in index order, the named pins that Latest() reports as
        // inputs. When none of them does, the message falls back to "a pin named".
        common::For_Each_Pin(named & service.Latest().inputs, [&inputs](int i) {
            inputs.append(inputs.empty() ? "" : " ").append(Text_Of_Index(i));
        });
        Refuse(error_code::REFUSED,
               "not an output: " + (inputs.empty() ? "a pin named" : inputs) + "; nothing written");
    }
    if (result < 0) {
        // Any other negative code is both logged against the client and returned in the refusal
        // text.
        context.Log_Client(std::string("set failed: ") + zr4dido_strerror(result));
        Refuse(error_code::REFUSED, std::string("port access failed: ") + zr4dido_strerror(result));
    }
    return Ok();
}

} // namespace

Json request::Mode(Request_Context& context, const Json& request, Millis now)
{
    Pending_Write write;
    write.kind = Pending_Write::Kind::mode;
    write.changes = Changes_Of(
        context, request, "pins", "{\"pin\":…,\"direction\":\"in\"|\"out\"}",
        [](const Json& entry, int index) {
            const std::optional<std::string> direction = Text_Field(entry, key::DIRECTION);
            // The direction must be exactly "in" or "out". A level is optional, and it is refused
            // together with "in".
            if (!direction || (*direction != "in" && *direction != "out")) {
                Refuse(error_code::BAD_REQUEST,
                       "direction of pin " + Text_Of_Index(index) + " must be \"in\" or \"out\"");
            }
            const std::optional<std::int64_t> level = Number_Field(entry, key::LEVEL, 0, 1);
            if (level && *direction == "in") {
                Refuse(error_code::BAD_REQUEST, "a level is for direction \"out\" only");
            }
            // A missing level becomes -1, which Set_Direction takes as: leave an output's level as
            // it is, or drive low when the pin turns into an output.
            return Pending_Write::Change{.direction =
                                             *direction == "in" ? ZR4DIDO_INPUT : ZR4DIDO_OUTPUT,
                                         .level = level ? static_cast<int>(*level) : -1};
        });
    return Write_Or_Hold(context, std::move(write), request, now);
}

namespace {

Json Carry_Out_Mode(Request_Context& context, const Pending_Write& write)
{
    // Changes are applied one at a time in request order. A failure refuses at that pin, and the
    // pins before it have already been changed.
    for (const Pending_Write::Change& change : write.changes) {
        const int result =
            context.Daemon().Set_Direction(change.index, change.direction, change.level);
        if (result < 0) {
            context.Log_Client(std::string("mode failed: ") + zr4dido_strerror(result));
            Refuse(error_code::REFUSED, "port access failed at pin " + Text_Of_Index(change.index) +
                                            ": " + zr4dido_strerror(result));
        }
    }
    return Ok();
}

} // namespace

Json request::Pulse(Request_Context& context, const Json& request, Millis now)
{
    // A pulse names a single pin at the top level of the request, not a pins array. Its ms must
    // lie in 1..MAX_PULSE_MS.
    const int index = Pin_Field(request, context.Daemon());
    const std::optional<std::int64_t> level = Number_Field(request, key::LEVEL, 0, 1);
    if (!level) {
        Refuse(error_code::BAD_REQUEST, "no level");
    }
    const std::optional<std::int64_t> ms = Number_Field(request, key::MS, 1, MAX_PULSE_MS);
    if (!ms) {
        Refuse(error_code::BAD_REQUEST, "no ms");
    }
    Pending_Write write;
    write.kind = Pending_Write::Kind::pulse;
    // The pulse is stored as a one-change write, with its duration kept in write.ms.
    write.changes.push_back({.index = index, .level = static_cast<int>(*level)});
    write.ms = *ms;
    return Write_Or_Hold(context, std::move(write), request, now);
}

namespace {

Json Carry_Out_Pulse(Request_Context& context, const Pending_Write& write, Millis now)
{
    // front() is the single change that Pulse stored.
    const Pending_Write::Change& change = write.changes.front();
    const int result = context.Daemon().Pulse(change.index, change.level, write.ms, now);
    if (result == -EPERM) {
        Refuse(error_code::REFUSED,
               "not an output: " + Text_Of_Index(change.index) + "; nothing written");
    }
    if (result < 0) {
        context.Log_Client(std::string("pulse failed: ") + zr4dido_strerror(result));
        Refuse(error_code::REFUSED, std::string("port access failed: ") + zr4dido_strerror(result));
    }
    return Ok();
}

Json Carry_Out(Request_Context& context, const Pending_Write& write, Millis now)
{
    switch (write.kind) {
    case Pending_Write::Kind::set: return Carry_Out_Set(context, write);
    case Pending_Write::Kind::mode: return Carry_Out_Mode(context, write);
    case Pending_Write::Kind::pulse: return Carry_Out_Pulse(context, write, now);
    }
    return Ok();
}

} // namespace

// Retries a held write. If the turn is still not held, it queues the write again and returns null.
// Unlike Write_Or_Hold, it catches any Refusal thrown by Carry_Out and turns it into an error
// reply.
Json Serve_Pending(const Pending_Write& write, Request_Context& context, Millis now)
{
    Json reply;
    try {
        if (!Turn_Held(context)) {
            context.Hold(write);
            return nullptr;
        }
        reply = Carry_Out(context, write, now);
    } catch (const Refusal& refusal) {
        reply = Error_Reply(refusal.code, refusal.message);
    }
    // The id saved when the write was held goes on the reply, success or error alike.
    if (write.id) {
        reply[key::ID] = *write.id;
    }
    return reply;
}

} // namespace zr4::didod
