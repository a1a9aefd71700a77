#include "gpio_pins.h"

#include <cstdio>

#include "sio_config.h"

//                                   ldn       group io_reg data_reg bit
const GPIO_Pin GPO_Pins[GPIO_PIN_COUNT] = {
    {GPIO_LDN, 4, 0xF0, 0xF1, 2}, // 01 GPO1
    {GPIO_LDN, 4, 0xF0, 0xF1, 1}, // 02 GPO2
    {GPIO_LDN, 4, 0xF0, 0xF1, 0}, // 03 GPO3
    {GPIO_LDN, 3, 0xEC, 0xED, 7}, // 04 GPO4: group 3, beside the inputs
};

const GPIO_Pin GPI_Pins[GPIO_PIN_COUNT] = {
    {GPIO_LDN, 3, 0xEC, 0xED, 6}, // 11 GPI1
    {GPIO_LDN, 3, 0xEC, 0xED, 5}, // 12 GPI2
    {GPIO_LDN, 3, 0xEC, 0xED, 4}, // 13 GPI3
    {GPIO_LDN, 3, 0xEC, 0xED, 3}, // 14 GPI4
};

namespace {

// The record of a valid pin number, or nullptr after printing the message.
const GPIO_Pin* Find_GPIO_Pin(int pin)
{
    if (pin >= FIRST_GPO_PIN && pin < FIRST_GPO_PIN + GPIO_PIN_COUNT) {
        return &GPO_Pins[pin - FIRST_GPO_PIN];
    }
    if (pin >= FIRST_GPI_PIN && pin < FIRST_GPI_PIN + GPIO_PIN_COUNT) {
        return &GPI_Pins[pin - FIRST_GPI_PIN];
    }
    std::fputs("Invalid GPIO pin!", stdout);
    return nullptr;
}

} // namespace

int Get_GPIO_Status(int pin, int* dir, int* level)
{
    const GPIO_Pin* p = Find_GPIO_Pin(pin);
    if (p == nullptr) {
        return STATUS_INVALID;
    }
    *dir = Read_Config_Bit(p->ldn, p->io_reg, p->bit);
    *level = Read_Config_Bit(p->ldn, p->data_reg, p->bit);
    return 0;
}

int Set_GPIO_Status(int pin, int dir, int level)
{
    const GPIO_Pin* p = Find_GPIO_Pin(pin);
    if (p == nullptr) {
        return STATUS_INVALID;
    }
    Write_Config_Bit(p->ldn, p->io_reg, p->bit, static_cast<std::uint8_t>(dir));
    Write_Config_Bit(p->ldn, p->data_reg, p->bit, static_cast<std::uint8_t>(level));
    return 0;
}

namespace {

constexpr int REPORT_PIN_COUNT = 2 * GPIO_PIN_COUNT;

// Report position 0..7: the outputs first, then the inputs.
const GPIO_Pin& Report_Pin(int position)
{
    return position < GPIO_PIN_COUNT ? GPO_Pins[position] : GPI_Pins[position - GPIO_PIN_COUNT];
}

// One character per position, with a blank after the 4th and the 8th.
void Print_Report_Row(const char (&chars)[REPORT_PIN_COUNT])
{
    for (int i = 0; i < REPORT_PIN_COUNT; ++i) {
        std::putchar(chars[i]);
        if (i % GPIO_PIN_COUNT == GPIO_PIN_COUNT - 1) {
            std::putchar(' ');
        }
    }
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
    std::puts(" Borad DIO Status :");
    std::puts("             OOOO-IIII ");
    std::puts("      DIO    1234-1234 ");
    std::puts("             ==== ==== ");
    std::fputs("     In/Out: ", stdout);
    Print_Report_Row(dir_chars);
    std::fputs("\n     Level : ", stdout);
    Print_Report_Row(level_chars);
    std::putchar('\n');
    return 0;
}
