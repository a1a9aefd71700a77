// ZR4_DIDO's exit statuses and the messages of its refusals: the one place
// that decides what a failed step prints and which status it ends with. The
// library reports its failures as codes and prints nothing.
#pragma once

constexpr int STATUS_DONE = 0;
constexpr int STATUS_INVALID = 1;       // invalid parameters or invalid pin; nothing written
constexpr int STATUS_NO_PERMISSION = 3; // the port permission was refused
constexpr int STATUS_USAGE = 99;        // usage screen shown, or command word not recognised

// "Invalid parameters! use -h or -? to get help. " and a line break on
// standard output. Returns STATUS_INVALID.
int Invalid_Parameters();

// "Invalid GPIO pin!" on standard output, without a line break. Returns
// STATUS_INVALID.
int Invalid_Pin();

// "Unknown argument! use -h or -? to get help." and a line break on
// standard output. Returns STATUS_USAGE.
int Unknown_Argument();

// The one-line permission error of `operation` on standard error, whatever
// the kernel's reason. Returns STATUS_NO_PERMISSION.
int Permission_Refused(const char* operation);
