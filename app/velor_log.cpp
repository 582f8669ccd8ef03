// Logging helpers: tag prefixes, colour on a terminal, quiet mode, progress bars.
#include "app/velor_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace velor {
namespace {

// Starts false, so log_tag, log_cont and log_progress print nothing until set_verbose(true);
// log_warn and log_hint print regardless.
bool g_verbose = false;

bool stderr_is_tty() { return isatty(fileno(stderr)) != 0; }

// Builds "[tag]" followed by padding to column 12 into buf (96 bytes).
void format_padded_tag(char* buf, size_t size, const char* tag, bool colour) {
  // Pads short tags to eight characters: "tile" gets 4 spaces, so the text starts at column 12
  // after the separating space. Tags of eight or more characters get no padding and push the text
  // right.
  int w = 8 - static_cast<int>(std::strlen(tag));
  if (w < 0) w = 0;
  if (colour) {
    // "warn" is bold yellow and every other tag bold cyan. The reset follows the bracket, so the
    // padding stays uncoloured.
    const char* c = std::strcmp(tag, "warn") == 0 ? "\033[1;33m" : "\033[1;36m";
    std::snprintf(buf, size, "%s[%s]%s%*s ", c, tag, "\033[0m", w, "");
  } else {
    std::snprintf(buf, size, "[%s]%*s ", tag, w, "");
  }
}

void emit_formatted(const char* prefix, const char* fmt, va_list ap) {
  char msg[4096];
  // Messages longer than 4095 characters are cut off. Prefix and message go out in a single fputs.
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  char line[4160];
  std::snprintf(line, sizeof line, "%s%s\n", prefix, msg);
  std::fputs(line, stderr);
}

void emit_tagged(const char* tag, const char* fmt, va_list ap) {
  char prefix[96];
  format_padded_tag(prefix, sizeof prefix, tag, stderr_is_tty());
  emit_formatted(prefix, fmt, ap);
}

}  // namespace

void set_verbose(bool on) { g_verbose = on; }
bool verbose() { return g_verbose; }

void log_tag(const char* tag, const char* fmt, ...) {
  if (!g_verbose) return;
  va_list ap;
  va_start(ap, fmt);
  emit_tagged(tag, fmt, ap);
  va_end(ap);
}

void log_cont(const char* fmt, ...) {
  if (!g_verbose) return;
  va_list ap;
  va_start(ap, fmt);
  // Eleven spaces line continuation text up with the text after a padded tag.
  emit_formatted("           ", fmt, ap);
  va_end(ap);
}

void log_warn(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit_tagged("warn", fmt, ap);
  va_end(ap);
}

void log_hint(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit_tagged("hint", fmt, ap);
  va_end(ap);
}

void log_progress(const char* tag, int64_t done, int64_t total) {
  // A total of zero or below prints nothing and never divides by zero.
  if (!g_verbose || total <= 0) return;
  const bool tty = stderr_is_tty();
  char prefix[96];
  format_padded_tag(prefix, sizeof prefix, tag, tty);
  // Example: 7 of 28 gives 5 '#' out of 20.
  int64_t d = done * 20 / total;
  if (d < 0) d = 0;
  if (d > 20) d = 20;
  char bar[21];
  for (int k = 0; k < 20; ++k) bar[k] = k < d ? '#' : '-';
  bar[20] = '\0';
  const double pct = static_cast<double>(done) * 100.0 / static_cast<double>(total);
  char line[256];
  // On a terminal, \r redraws the same line, and the trailing spaces blank longer earlier text.
  // The newline is written only once done reaches total.
  if (tty) {
    std::snprintf(line, sizeof line, "\r%s[%s] %lld/%lld (%.0f%%)        ", prefix, bar,
                  static_cast<long long>(done), static_cast<long long>(total), pct);
    std::fputs(line, stderr);
    if (done >= total) std::fputs("\n", stderr);
    std::fflush(stderr);
  } else {
    std::snprintf(line, sizeof line, "%s[%s] %lld/%lld (%.0f%%)\n", prefix, bar,
                  static_cast<long long>(done), static_cast<long long>(total), pct);
    std::fputs(line, stderr);
  }
}

}  // namespace velor
