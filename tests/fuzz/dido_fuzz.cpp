// libFuzzer target: arbitrary bytes become a command line (NUL bytes
// separate the entries, at most five after the program name), which the
// dispatcher runs in process against the platform double. Every input must
// end with a documented status, leave no controller in configuration mode,
// and write no register but the group enable and, for a "-set" that was
// carried out, the named pin's direction and data registers, once each.
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "cycles.h"
#include "dido_cli.h"
#include "dido_cli_state.h"
#include "fake_platform.h"
#include "sio_config.h"
#include "sio_protocol.h"

namespace {

constexpr std::size_t MAX_OPERANDS = 5;

// The fuzzer runs with the utility's console closed (-close_fd_mask); the
// findings go to a copy of standard error made before that.
int report_fd = 2;

[[noreturn]] void Fail(const char* what)
{
    dprintf(report_fd, "dido_fuzz: %s\n", what);
    std::abort();
}

// The operand rule, written independently of the dispatcher: optional
// leading white space, an optional sign, decimal digits and nothing else,
// within the signed 32-bit range.
std::optional<int> Whole_Number(const char* text)
{
    while (std::isspace(static_cast<unsigned char>(*text)) != 0) {
        ++text;
    }
    if (*text == '+') {
        ++text;
        if (*text == '-') {
            return std::nullopt;
        }
    }
    const char* end = text + std::strlen(text);
    int value = 0;
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc{} || stop != end || stop == text) {
        return std::nullopt;
    }
    return value;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    report_fd = dup(2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> operands(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            if (operands.size() == MAX_OPERANDS) {
                break;
            }
            operands.emplace_back();
        } else {
            operands.back() += static_cast<char>(data[i]);
        }
    }
    std::vector<const char*> argv{"ZR4_DIDO"};
    if (size > 0) {
        for (const std::string& o : operands) {
            argv.push_back(o.c_str());
        }
    }
    argv.push_back(nullptr);

    fake_hw::Reset();
    // Each input may also face a refused permission or an absent second
    // controller, chosen by its length.
    if (size % 7 == 3) {
        fake_hw::Refuse_Port(size % 2 == 0 ? SIO_INDEX_PORT : SIO_ALT_INDEX_PORT);
    }
    fake_hw::Board().present[1] = size % 5 != 1;
    gpio_pin = 0;
    gpio_dir = 0;
    gpio_level = 0;

    const int status = Dispatch_Command(static_cast<int>(argv.size() - 1), argv.data());
    Release_GPIO_Controller(); // left open after an unknown command word, as a process would

    if (status != 0 && status != 1 && status != 3 && status != 99) {
        Fail("undocumented exit status");
    }
    if (fake_hw::Violations() != 0) {
        Fail("port access without permission");
    }
    for (const sio_model::Chip_State& chip : fake_hw::Board().state->chip) {
        if (chip.config_mode != 0) {
            Fail("controller left in configuration mode");
        }
    }
    // The pin that a sound "-set" names, or nullptr.
    const int argc = static_cast<int>(argv.size() - 1);
    const cycles::Pin_Place* pin = nullptr;
    if (argc >= 4 && std::strcmp(argv[1], "-set") == 0) {
        const bool in = std::strcmp(argv[3], "in") == 0;
        const bool out =
            std::strcmp(argv[3], "out") == 0 && argc >= 5 && Whole_Number(argv[4]).has_value();
        const std::optional<int> n = Whole_Number(argv[2]);
        pin = (in || out) && n.has_value() ? cycles::Place_Of(*n) : nullptr;
    }
    const bool set_done = status == 0 && argc >= 2 && std::strcmp(argv[1], "-set") == 0;
    if (set_done != (pin != nullptr && status != 3)) {
        Fail("a set was carried out or refused against the operand rules");
    }
    int io_writes = 0;
    int data_writes = 0;
    for (const fake_hw::Register_Write& w : fake_hw::Register_Writes()) {
        if (w.reg == SIO_LDN_REG) {
            continue; // selecting a device is how every cycle starts
        }
        if (w.chip != 0 || w.ldn != GPIO_LDN) {
            Fail("register written outside the GPIO device at 0x2E");
        }
        if (w.reg == GPIO_ENABLE_REG) {
            continue;
        }
        if (pin != nullptr && w.reg == pin->io_reg) {
            ++io_writes;
        } else if (pin != nullptr && w.reg == pin->data_reg) {
            ++data_writes;
        } else {
            Fail("register written that the command line did not name");
        }
    }
    if (set_done && (io_writes != 1 || data_writes != 1)) {
        Fail("a set did not write its two registers once each");
    }
    return 0;
}
