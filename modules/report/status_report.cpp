/*
 * Prints the fixed heading of the DIO report, then the In/Out and Level rows. Print_Report_Row
 * writes each row as one character per pin, in two groups of four.
 */
#include "status_report.h"

namespace {

constexpr int GROUP_SIZE = 4;

// One character per position, with a blank after the 4th and the 8th.
void Print_Report_Row(std::FILE* out, const char (&chars)[REPORT_PIN_COUNT])
{
    for (int i = 0; i < REPORT_PIN_COUNT; ++i) {
        std::fputc(chars[i], out);
        // Indexes 3 and 7 end a group, so the row OOOOIIII prints as "OOOO IIII " with a trailing
        // blank.
        if (i % GROUP_SIZE == GROUP_SIZE - 1) {
            std::fputc(' ', out);
        }
    }
}

} // namespace

void Print_Status_Report(std::FILE* out, const char (&directions)[REPORT_PIN_COUNT],
                         const char (&levels)[REPORT_PIN_COUNT])
{
    std::fputs(" Borad DIO Status :\n", out);
    // The heading's 13 leading blanks match the 13-character row labels, so the columns line up.
    std::fputs("             OOOO-IIII \n", out);
    std::fputs("      DIO    1234-1234 \n", out);
    std::fputs("             ==== ==== \n", out);
    std::fputs("     In/Out: ", out);
    Print_Report_Row(out, directions);
    std::fputs("\n     Level : ", out);
    Print_Report_Row(out, levels);
    std::fputc('\n', out);
}
