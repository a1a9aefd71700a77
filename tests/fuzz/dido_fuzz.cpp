// libFuzzer target: arbitrary bytes become a command line (NUL bytes
// separate the entries, at most five after the program name), which the
// dispatcher runs in process against the platform double. Every input must
// end with a documented status, leave no controller in configuration mode,
// and write no register but the group enable and, for a "-set" that was
// carried out, the named pin's direction and data registers, once each.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dido_cli.h"
#include "fake_platform.h"
#include "gpio_pins.h"
#include "sio_config.h"

namespace {

constexpr std::size_t MAX_OPERANDS = 5;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "dido_fuzz: %s\n", what);
    std::abort();
}

const GPIO_Pin* Pin_Record(int pin)
{
    if (pin >= FIRST_GPO_PIN && pin < FIRST_GPO_PIN + GPIO_PIN_COUNT) {
        return &GPO_Pins[pin - FIRST_GPO_PIN];
    }
    if (pin >= FIRST_GPI_PIN && pin < FIRST_GPI_PIN + GPIO_PIN_COUNT) {
        return &GPI_Pins[pin - FIRST_GPI_PIN];
    }
    return nullptr;
}

} // namespace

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
    const bool set_done = status == 0 && argv.size() > 2 && std::strcmp(argv[1], "-set") == 0;
    const GPIO_Pin* pin = set_done ? Pin_Record(gpio_pin) : nullptr;
    if (set_done && pin == nullptr) {
        Fail("a set succeeded for an invalid pin");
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
    if (pin != nullptr && (io_writes != 1 || data_writes != 1)) {
        Fail("a set did not write its two registers once each");
    }
    return 0;
}
