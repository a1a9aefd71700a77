// The six-line report of all eight pins: what ZR4_DIDO -all prints and
// vboard --show repeats for a modelled controller.
#pragma once

#include <cstdio>

// Report positions: pins 01-04, then 11-14.
constexpr int REPORT_PIN_COUNT = 8;

// `directions` holds 'I' (input) or 'O' (output) and `levels` '1' or '0' for
// each position. Writes the four fixed lines and the In/Out and Level rows.
void Print_Status_Report(std::FILE* out, const char (&directions)[REPORT_PIN_COUNT],
                         const char (&levels)[REPORT_PIN_COUNT]);
