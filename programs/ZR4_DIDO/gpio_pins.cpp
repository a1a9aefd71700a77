#include "gpio_pins.h"

#include <cstdio>

#include "dido_status.h"
#include "sio_config.h"
#include "status_report.h"

const GPIO_Pin& GPIO_Pin_Table::operator[](int entry) const
{
    return zr4dido_pin(first_index + entry)->where;
}

namespace {

// The record of a valid pin number (1-4: GPO_Pins, 11-14: GPI_Pins), or
// nullptr.
const GPIO_Pin* Find_GPIO_Pin(int pin)
{
    const int index = zr4dido_pin_index(pin);
    if (index < 0) {
        return nullptr;
    }
    return index < GPIO_PIN_COUNT ? &GPO_Pins[index] : &GPI_Pins[index - GPIO_PIN_COUNT];
}

} // namespace

int Get_GPIO_Status(int pin, int* dir, int* level)
{
    const GPIO_Pin* p = Find_GPIO_Pin(pin);
    if (p == nullptr) {
        return Invalid_Pin();
    }
    *dir = Read_Config_Bit(p->ldn, p->io_reg, p->bit);
    *level = Read_Config_Bit(p->ldn, p->data_reg, p->bit);
    return STATUS_DONE;
}

int Set_GPIO_Status(int pin, int dir, int level)
{
    const GPIO_Pin* p = Find_GPIO_Pin(pin);
    if (p == nullptr) {
        return Invalid_Pin();
    }
    Write_Config_Bit(p->ldn, p->io_reg, p->bit, static_cast<std::uint8_t>(dir));
    Write_Config_Bit(p->ldn, p->data_reg, p->bit, static_cast<std::uint8_t>(level));
    return STATUS_DONE;
}

namespace {

// Report position 0..7: the outputs first, then the inputs.
const GPIO_Pin& Report_Pin(int position)
{
    return position < GPIO_PIN_COUNT ? GPO_Pins[position] : GPI_Pins[position - GPIO_PIN_COUNT];
}

} // namespace

int Show_All_Status()
{
    char dir_chars[REPORT_PIN_COUNT];
    char level_chars[REPORT_PIN_COUNT];
    for (int i = 0; i < REPORT_PIN_COUNT; ++i) {
        const GPIO_Pin& p = Report_Pin(i);
        dir_chars[i] = Read_Config_Bit(p.ldn, p.io_reg, p.bit) != 0 ? 'I' : 'O';
        level_chars[i] = Read_Config_Bit(p.ldn, p.data_reg, p.bit) != 0 ? '1' : '0';
    }
    Print_Status_Report(stdout, dir_chars, level_chars);
    return STATUS_DONE;
}
