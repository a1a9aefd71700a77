// Command-line front end: checks and dispatches one command line, prints the
// usage screen, the "-get" result line and the identification lines, and
// turns every outcome into the exit status.
#pragma once

// Prints the usage screen on standard output.
void Show_Usage();

// Carries out the command line (argv[0] is the program name and is not
// read) and returns the exit status: 0, 1, 3 or 99.
int Dispatch_Command(int argc, const char* const argv[]);
