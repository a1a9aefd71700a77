// The utility's process-wide pin, direction and level (programs/ZR4_DIDO/
// dido_cli.cpp), which the in-process tests set back to 0 before each case,
// as a new process starts with them. Not part of the utility's header: no
// code of the utility outside dido_cli.cpp uses them.
#pragma once

extern int gpio_pin;
extern int gpio_dir;
extern int gpio_level;
