// Serialises whole commands across ZR4_DIDO processes. The controller has
// one index register and one configuration mode for everybody, so two
// commands whose cycles interleave would corrupt each other's accesses.
#pragma once

// In a root-owned directory, so that no unprivileged user can create or
// hold it.
constexpr const char* PORT_LOCK_PATH = "/run/ZR4_DIDO.lock";

// Opens `path` (created with mode 0600; never through a link, never
// anything but a regular file) and waits for an exclusive flock on it.
// Returns the descriptor, which stays open, and the lock held, until the
// process ends; or -1 when the file cannot be opened or locked, in which
// case the command goes on unserialised.
int Hold_Port_Lock(const char* path);
