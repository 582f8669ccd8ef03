// Logging helpers: one tagged line per call on standard error.
#pragma once

#include <cstdint>

namespace velor {

// Sets the process-wide verbosity; call on the main thread before workers start.
void set_verbose(bool on);
bool verbose();

// "[tag]" padded to column 12, then the message; printed only when verbose.
void log_tag(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Eleven spaces, then the message; printed only when verbose.
void log_cont(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Always printed, tagged "warn" and "hint".
void log_warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_hint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A 20-character progress bar; redrawn in place on a terminal, one line per call otherwise.
// Printed only when verbose and total > 0.
void log_progress(const char* tag, int64_t done, int64_t total);

}  // namespace velor
