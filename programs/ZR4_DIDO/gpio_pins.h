// GPIO pin services: the board's pin map, one-pin get and set, and the
// all-pins report.
#pragma once

#include <cstdint>

// Where one pin lies in the controller's configuration registers.
struct GPIO_Pin {
    std::uint8_t ldn;      // logical device (GPIO device, 7)
    std::uint8_t group;    // GPIO group, 3 or 4; describes the row, not read
    std::uint8_t io_reg;   // I/O-select register: 1 = input, 0 = output
    std::uint8_t data_reg; // data register: 1 = high, 0 = low
    std::uint8_t bit;      // the pin's bit in both registers
};

constexpr int GPIO_PIN_COUNT = 4;

// Outputs 01..04 (GPO1..GPO4) and inputs 11..14 (GPI1..GPI4).
extern const GPIO_Pin GPO_Pins[GPIO_PIN_COUNT];
extern const GPIO_Pin GPI_Pins[GPIO_PIN_COUNT];

constexpr int FIRST_GPO_PIN = 1;
constexpr int FIRST_GPI_PIN = 11;

// Exit status of an invalid pin.
constexpr int STATUS_INVALID = 1;

// Reads the pin's direction bit and then its level bit into *dir and *level.
// Returns 0, or STATUS_INVALID after printing "Invalid GPIO pin!" (without a
// line break) and leaving *dir and *level untouched.
int Get_GPIO_Status(int pin, int* dir, int* level);

// Writes the pin's direction bit and then its level bit (each 0 or 1).
// Returns 0, or STATUS_INVALID as above.
int Set_GPIO_Status(int pin, int dir, int level);

// Prints the six-line report of all eight pins. Returns 0.
int Show_All_Status();
