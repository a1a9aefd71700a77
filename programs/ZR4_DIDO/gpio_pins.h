// One-pin get and set and the all-pins report, through the library's calls
// on the utility's handle.
#pragma once

// Reads the pin's direction bit and then its level bit into *dir and *level.
// Returns 0, or STATUS_INVALID after Invalid_Pin(), *dir and *level
// untouched.
int Get_GPIO_Status(int pin, int* dir, int* level);

// Writes the pin's direction bit (1 input, 0 output) and then its level bit.
// Returns 0, or STATUS_INVALID as above.
int Set_GPIO_Status(int pin, int dir, int level);

// Prints the six-line report of all eight pins. Returns 0.
int Show_All_Status();
