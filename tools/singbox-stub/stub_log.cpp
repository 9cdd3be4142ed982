#include "stub_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace kivo::stub {
namespace {

std::mutex mu;
LogOptions opts;
int out_fd = 1;
const auto start = std::chrono::steady_clock::now();

const char* name(Level level) {
  switch (level) {
    case Level::kTrace: return "TRACE";
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kFatal: return "FATAL";
  }
  return "INFO";
}

std::string format(Level level, const std::string& message, const LogOptions& o) {
  char prefix[64];
  if (o.timestamp) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(prefix, sizeof prefix, "%z %Y-%m-%d %H:%M:%S ", &tm);
    return prefix + std::string(name(level)) + " " + message + "\n";
  }
  if (!o.output.empty()) return std::string(name(level)) + " " + message + "\n";
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  std::snprintf(prefix, sizeof prefix, "%s[%04lld] ", name(level), static_cast<long long>(secs));
  return prefix + message + "\n";
}

void write_line(int fd, const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

bool open_log(const LogOptions& options) {
  std::lock_guard lock(mu);
  opts = options;
  if (!options.output.empty()) {
    int fd = open(options.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    out_fd = fd;
  }
  return true;
}

void log(Level level, const std::string& message) {
  std::lock_guard lock(mu);
  if (opts.disabled || level < opts.level) return;
  write_line(out_fd, format(level, message, opts));
}

void log_early(Level level, const std::string& message) {
  std::lock_guard lock(mu);
  write_line(1, format(level, message, LogOptions{}));
}

}  // namespace kivo::stub
