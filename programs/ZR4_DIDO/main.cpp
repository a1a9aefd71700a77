#include "dido_cli.h"

int main(int argc, char* argv[])
{
    // Returning from main flushes standard output, so "Invalid GPIO pin!"
    // arrives even though it has no line break.
    return Dispatch_Command(argc, argv);
}
