// The Modbus face's configuration read from INI text through the rows
// zr4-didod's file is read with: the [modbus] section's keys, and the `safe`
// key of the [pin NN] sections. For tests that build a face without the
// whole daemon.
#pragma once

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "key_table.h"
#include "modbus_config.h"
#include "pins.h"

namespace zr4::didod::test {

// What such a text gives: the face's configuration and the pins' safe
// levels (which the daemon's one writer of them takes).
struct Modbus_File {
    Modbus_Config modbus;
    Safe_Levels safe{};
};

inline Modbus_Config& Modbus_Of(Modbus_File& file, int /*instance*/)
{
    return file.modbus;
}

inline Safe_Level& Safe_Of(Modbus_File& file, int index)
{
    return file.safe.at(static_cast<std::size_t>(index));
}

// "1" or "01" to 14: the pin's index, or -1.
inline int Pin_Index_Of(std::string_view text)
{
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || text.size() > 2) {
        return -1;
    }
    return zr4dido_pin_index(number);
}

inline std::string Pin_Section_Of(int index)
{
    return "pin " + common::Text_Of_Index(index);
}

inline constexpr ini::Key_Row<Safe_Level> SAFE_ROWS[] = {{"safe", &Safe_Into}};

// Reads `text` into `file` as the daemon reads its file, then checks the
// section as a whole: the first error, or nothing (and `file` untouched).
inline std::optional<ini::Config_Error> Read_Modbus_Ini(const std::string& text, Modbus_File& file)
{
    const std::vector<ini::Section<Modbus_File>> sections = {
        ini::Section_Of({"modbus"}, Modbus_Keys(), &Modbus_Of),
        ini::Section_Of({"pin ", &Pin_Index_Of, &Pin_Section_Of}, SAFE_ROWS, &Safe_Of),
    };
    std::string copy = text + "\n"; // fmemopen takes no empty buffer
    std::FILE* in = ::fmemopen(copy.data(), copy.size(), "r");
    if (in == nullptr) {
        return ini::Config_Error{0, "fmemopen failed"};
    }
    auto error = ini::Parse_File<Modbus_File>(
        in, {}, sections, file, [](ini::Read_Log& log, Modbus_File& fresh) {
            // The section switches the face on even without
            // a key.
            for (const ini::Header& header : log.headers) {
                if (header.text.starts_with("[modbus]")) {
                    fresh.modbus.enabled = true;
                }
            }
            std::string message;
            if (!Finish_Modbus_Config(fresh.modbus, message)) {
                log.Fail(0, message);
            }
        });
    std::fclose(in);
    return error;
}

// The same for the face's configuration alone.
inline std::optional<ini::Config_Error> Read_Modbus_Ini(const std::string& text,
                                                        Modbus_Config& config)
{
    Modbus_File file{.modbus = config};
    auto error = Read_Modbus_Ini(text, file);
    config = file.modbus;
    return error;
}

} // namespace zr4::didod::test
