/*
 * Carries out the pin commands through the library on the shared controller: reading and writing
 * one pin, and the report of all pins. A library failure on a single pin becomes the invalid-pin
 * message and status.
 */
#include "gpio_pins.h"

#include <cstdio>

#include "dido_status.h"
#include "sio_config.h"
#include "status_report.h"
#include "zr4dido.h"

int Get_GPIO_Status(int pin, int* dir, int* level)
{
    int direction = 0;
    int value = 0;
    // Results go to locals first, so the caller's dir and level stay untouched when the pin is
    // refused.
    if (zr4dido_get(GPIO_Controller(), pin, &direction, &value) != 0) {
        return Invalid_Pin();
    }
    *dir = direction;
    *level = value;
    return STATUS_DONE;
}

int Set_GPIO_Status(int pin, int dir, int level)
{
    // Any dir other than ZR4DIDO_INPUT drives the pin as an output at the given level.
    const int result = dir == ZR4DIDO_INPUT ? zr4dido_set_input(GPIO_Controller(), pin)
                                            : zr4dido_set_output(GPIO_Controller(), pin, level);
    return result == 0 ? STATUS_DONE : Invalid_Pin();
}

int Show_All_Status()
{
    // The library's pin order is the report's: outputs 01-04, inputs 11-14.
    char dir_chars[REPORT_PIN_COUNT];
    char level_chars[REPORT_PIN_COUNT];
    for (int i = 0; i < REPORT_PIN_COUNT; ++i) {
        // Both start at 0 on each pass, so nothing carries over from the previous pin.
        int direction = 0;
        int level = 0;
        zr4dido_get(GPIO_Controller(), zr4dido_pin(i)->number, &direction, &level);
        dir_chars[i] = direction != 0 ? 'I' : 'O';
        level_chars[i] = level != 0 ? '1' : '0';
    }
    Print_Status_Report(stdout, dir_chars, level_chars);
    return STATUS_DONE;
}
