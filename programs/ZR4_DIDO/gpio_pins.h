// GPIO pin services: the board's pin tables, one-pin get and set, and the
// all-pins report. The tables are views of the library's pin map, the one
// place that says where each pin lies.
#pragma once

#include "zr4dido.h"

// Where one pin lies in the controller's configuration registers: logical
// device, GPIO group (describes the row, not read), I/O-select register
// (1 = input), data register (1 = high), and the pin's bit in both.
using GPIO_Pin = zr4dido_pin_location;

constexpr int GPIO_PIN_COUNT = 4;

// Four consecutive pins of the library's map, in board order.
struct GPIO_Pin_Table {
    int first_index;
    const GPIO_Pin& operator[](int entry) const;
};

// Outputs 01..04 (GPO1..GPO4) and inputs 11..14 (GPI1..GPI4).
inline constexpr GPIO_Pin_Table GPO_Pins{0};
inline constexpr GPIO_Pin_Table GPI_Pins{GPIO_PIN_COUNT};

// Reads the pin's direction bit and then its level bit into *dir and *level.
// Returns 0, or STATUS_INVALID after printing "Invalid GPIO pin!" (without a
// line break) and leaving *dir and *level untouched.
int Get_GPIO_Status(int pin, int* dir, int* level);

// Writes the pin's direction bit and then its level bit (each 0 or 1).
// Returns 0, or STATUS_INVALID as above.
int Set_GPIO_Status(int pin, int dir, int level);

// Prints the six-line report of all eight pins. Returns 0.
int Show_All_Status();
