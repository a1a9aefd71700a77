// ZR4_DIDO's exit statuses and the messages of its refusals: the one place
// that decides what a failed step prints and which status it ends with. The
// library reports its failures as codes and prints nothing.
#pragma once

constexpr int STATUS_DONE = 0;
constexpr int STATUS_INVALID = 1;       // invalid parameters or invalid pin; nothing written
constexpr int STATUS_NO_PERMISSION = 3; // the port permission was refused
constexpr int STATUS_USAGE = 99;        // usage screen shown, or command word not recognised

// Each refusal prints its message (the texts are in dido_status.cpp, on
// standard output, or standard error for the permission) and returns the
// status the command ends with.
int Invalid_Parameters(); // STATUS_INVALID
int Invalid_Pin();        // STATUS_INVALID; the message has no line break
int Unknown_Argument();   // STATUS_USAGE
// Whatever the kernel's reason; `operation` is the step that was refused.
int Permission_Refused(const char* operation); // STATUS_NO_PERMISSION

// Not a refusal: the command goes on without the lock file at `path`, for
// the reason `code` (zr4dido_lock_state()). One line on standard error.
void Lock_Not_In_Use(const char* path, int code);
