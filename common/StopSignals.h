#pragma once
// SIGINT and SIGTERM as a request to stop the program in order, the way closing its window does: the first one
// only records itself, for the loop that watches for it; a second one, while that stop is still running, ends the
// process at once with 128 + its number.

namespace StopSignals {

// Installs the handlers for SIGINT and SIGTERM (process-wide; any thread may receive them).
void install();

// The number of the first stop signal received, or 0.
int received();

// "SIGINT" or "SIGTERM".
const char* name(int signal);

}  // namespace StopSignals
