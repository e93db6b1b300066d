#pragma once

namespace vellumia {

// Keeps the memory of a crashed process, which holds the typed API key, off the disk.
// Linux and macOS: the core file size limit goes to 0, soft and hard, so nothing later in the
// process (or started by it) can raise it again. Linux also marks the process not dumpable:
// crash handlers that take the core through a pipe (apport, systemd-coredump) are not bound by
// the size limit, and the same mark keeps other programs of the same user from attaching to the
// process or reading its memory. Windows writes no core files; nothing to do there.
// Returns false when a step failed (the others are still done).
bool disable_core_dumps();

}  // namespace vellumia
