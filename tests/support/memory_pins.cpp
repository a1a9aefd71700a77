/*
 * Implements the in-memory Service. Each write method first records its request as text, then
 * validates it as the library does, then consults the injected-failure counter, and only then
 * changes live_ and counts the write. Poll() copies live_ into the snapshot and the debounced
 * levels and counts a changed bit as an edge. Readers through Latest() and Debounced_Levels()
 * therefore see the state of the last poll. Drive_Safe_Levels() sends its plan through
 * Set_Outputs(), so that write is recorded, validated and open to injected failures like any
 * other.
 */
#include "memory_pins.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "pin_table.h"

namespace zr4::didod {

// The live levels, the snapshot and the debounced levels all start from the same levels.
Memory_Pins::Memory_Pins(std::uint8_t inputs, std::uint8_t levels)
    : debounced(levels), live_{inputs, levels}, snapshot_{inputs, levels}
{
}

std::uint32_t Memory_Pins::Edge_Count(int index) const
{
    // at() throws std::out_of_range for an index outside 0 to 7, instead of reading past the
    // array.
    return edges_.at(static_cast<std::size_t>(index));
}

void Memory_Pins::Clear_Edge_Count(int index)
{
    edges_.at(static_cast<std::size_t>(index)) = 0;
}

Pin_Measure Memory_Pins::Measure(int index) const
{
    return measures.at(static_cast<std::size_t>(index));
}

void Memory_Pins::Preset_Pulses(int index, std::uint32_t pulses)
{
    measures.at(static_cast<std::size_t>(index)).pulses = pulses;
}

void Memory_Pins::Unlatch(int index)
{
    measures.at(static_cast<std::size_t>(index)).latched = false;
}

void Memory_Pins::Set_Edge_Count(int index, std::uint32_t count)
{
    edges_.at(static_cast<std::size_t>(index)) = count;
}

int Memory_Pins::Set_Outputs(const int* indexes, const int* levels, unsigned count)
{
    // The request is recorded before any check, so refused requests appear in `writes` too, one "
    // N=L" per pair.
    std::string text = "set";
    for (unsigned i = 0; i < count; ++i) {
        text.append(" ").append(std::to_string(pins::Number_Of_Index(indexes[i]))).append("=");
        text.append(std::to_string(levels[i]));
    }
    Record(std::move(text));
    // The library's rules: refused as a whole, nothing written.
    std::uint8_t mask = 0;
    std::uint8_t values = 0;
    // A repeated index is caught because its bit is already in the mask; for example, indexes {0,
    // 2} with levels {1, 0} give mask 0b101 and values 0b001. These checks run before the input
    // check, so -EINVAL wins over -EPERM, and a refused request consumes no injected failure.
    for (unsigned i = 0; i < count; ++i) {
        const int index = indexes[i];
        if (!pins::Valid_Index(index) || (levels[i] != 0 && levels[i] != 1) ||
            (mask >> index & 1) != 0) {
            return -EINVAL;
        }
        mask = static_cast<std::uint8_t>(mask | 1u << index);
        values = static_cast<std::uint8_t>(values | levels[i] << index);
    }
    if ((mask & live_.inputs) != 0) {
        return -EPERM;
    }
    if (const int failure = Injected_Failure(); failure != 0) {
        return failure;
    }
    // Example: levels 0b110, mask 0b101 and values 0b001 give (0b110 & 0b010) | 0b001 = 0b011.
    live_.levels = static_cast<std::uint8_t>((live_.levels & ~mask) | values);
    ++writes_;
    return 0;
}

int Memory_Pins::Set_Direction(int index, int direction, int level)
{
    Record("mode " + std::to_string(pins::Number_Of_Index(index)) + " " +
           (direction == ZR4DIDO_INPUT ? "in" : "out") + " " + std::to_string(level));
    if (!pins::Valid_Index(index) || (direction != ZR4DIDO_INPUT && direction != ZR4DIDO_OUTPUT) ||
        level < -1 || level > 1) {
        return -EINVAL;
    }
    if (const int failure = Injected_Failure(); failure != 0) {
        return failure;
    }
    const auto bit = static_cast<std::uint8_t>(1u << index);
    const bool was_input = (live_.inputs & bit) != 0;
    if (direction == ZR4DIDO_INPUT) {
        // A pin that becomes an input keeps its level bit as it was.
        live_.inputs = static_cast<std::uint8_t>(live_.inputs | bit);
    } else {
        live_.inputs = static_cast<std::uint8_t>(live_.inputs & ~bit);
        // -1 keeps an output's level; a pin that becomes one starts low.
        const int drive = level >= 0 ? level : (was_input ? 0 : (live_.levels & bit) != 0);
        live_.levels =
            static_cast<std::uint8_t>(drive != 0 ? live_.levels | bit : live_.levels & ~bit);
    }
    // The write is counted even when nothing changed, such as an input set to input again.
    ++writes_;
    return 0;
}

int Memory_Pins::Pulse(int index, int level, Millis ms, Millis /*now*/)
{
    Record("pulse " + std::to_string(pins::Number_Of_Index(index)) + "=" + std::to_string(level) +
           " " + std::to_string(ms));
    if (!pins::Valid_Index(index) || (level != 0 && level != 1) || ms <= 0) {
        return -EINVAL;
    }
    const auto bit = static_cast<std::uint8_t>(1u << index);
    if ((live_.inputs & bit) != 0) {
        return -EPERM;
    }
    if (const int failure = Injected_Failure(); failure != 0) {
        return failure;
    }
    live_.levels = static_cast<std::uint8_t>(level != 0 ? live_.levels | bit : live_.levels & ~bit);
    ++writes_;
    return 0;
}

namespace {

const char* Cause_Text(Safe_Cause cause)
{
    // Any cause other than lease is reported as watchdog.
    return cause == Safe_Cause::lease ? "lease" : "watchdog";
}

} // namespace

std::string Memory_Pins::Drive_Safe_Levels(Safe_Cause cause)
{
    ++safe_drives;
    safe_calls.push_back(std::string("drive ") + Cause_Text(cause));
    // Without `safe`, the call is still counted and recorded, but nothing is written and the fixed
    // text is returned.
    if (!safe) {
        return "outputs to safe levels: 01=0";
    }
    // The plan is made from the last snapshot, so writes since the last Poll() are not taken into
    // account.
    const Safe_Write plan = Plan_Safe_Write(snapshot_, *safe);
    // An empty plan skips Set_Outputs, so no "set" entry is recorded and no injected failure is
    // used up.
    const int result =
        plan.count == 0 ? 0 : Set_Outputs(plan.indexes.data(), plan.levels.data(), plan.count);
    if (result < 0) {
        return std::string("safe levels not written: ") + std::strerror(-result);
    }
    return "outputs to safe levels: " + (plan.text.empty() ? std::string("no outputs") : plan.text);
}

void Memory_Pins::Forget_Safe_Levels(Safe_Cause cause)
{
    safe_calls.push_back(std::string("forget ") + Cause_Text(cause));
}

void Memory_Pins::Log(const char* line)
{
    if (echo_log) {
        std::fprintf(stderr, "%s\n", line);
    }
    // Once the log is full, each new line drops the oldest one; with max_log 1000, the 1001st line
    // removes the first.
    if (log.size() >= max_log) {
        log.erase(log.begin());
    }
    log.emplace_back(line);
}

void Memory_Pins::Record(std::string text)
{
    if (writes.size() >= max_log) {
        writes.erase(writes.begin());
    }
    writes.push_back(std::move(text));
}

int Memory_Pins::Injected_Failure()
{
    // The count goes down by one per write asked for; once it reaches zero, or if it was negative,
    // writes go through.
    if (failures_ <= 0) {
        return 0;
    }
    --failures_;
    return failure_code_;
}

void Memory_Pins::Poll()
{
    // The XOR marks pins whose level differs from the last snapshot; for example, 0b0001 against
    // 0b0100 gives 0b0101, one edge each for pins 0 and 2. A pin that flips twice between polls
    // shows no change.
    const auto changed = static_cast<std::uint8_t>(live_.levels ^ snapshot_.levels);
    for (int i = 0; i < 8; ++i) {
        if ((changed >> i & 1) != 0) {
            ++edges_[static_cast<std::size_t>(i)];
        }
    }
    snapshot_ = live_;
    debounced = live_.levels;
}

void Memory_Pins::Set_Live(std::uint8_t inputs, std::uint8_t levels)
{
    // The snapshot and edge counters are left alone; the next Poll() sees the change and counts
    // it.
    live_ = {inputs, levels};
}

void Memory_Pins::Fail_Writes(int count, int code)
{
    // This replaces any count of failures still pending.
    failures_ = count;
    failure_code_ = code;
}

} // namespace zr4::didod
