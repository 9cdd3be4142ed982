// The in-memory ring of recent sing-box and app log records, and its live stream to the interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kivo {

class Shell;

struct LogLine {
  std::string timestamp;  // milliseconds since the Unix epoch, decimal digits
  std::string source;     // "sing-box" or "app"
  std::string level;      // "error", "warn", "info", "debug"
  std::string message;

  bool operator==(const LogLine&) const = default;
};

Json to_json(const LogLine& line);

constexpr std::size_t kLogRingCapacity = 1000;

// Oldest first; at most `capacity` records, the oldest giving way to the newest. The slots are
// allocated once, by the constructor: a push moves the record into a slot and allocates nothing.
class LogRing {
 public:
  explicit LogRing(std::size_t capacity = kLogRingCapacity);
  void push(LogLine line);
  std::vector<LogLine> snapshot() const;
  void clear();
  std::size_t size() const;
  std::size_t capacity() const { return slots_.size(); }

 private:
  mutable std::mutex mu_;
  std::vector<LogLine> slots_;
  std::size_t oldest_ = 0;
  std::size_t count_ = 0;
};

LogRing& log_ring();  // LOG_RING
extern std::atomic<bool> LOG_STREAM_ENABLED;

// Strips colour sequences, decodes lossily and derives the level of one raw sing-box line.
LogLine make_singbox_line(std::string_view raw);
std::string strip_ansi(std::string_view raw);
std::string derive_level(std::string_view message);
std::string now_millis_text();

// One raw sing-box line (source "sing-box") into the ring, streamed when enabled.
void push_log_line(Shell& app, std::string_view line);
// One record of the backend's own ("app"); level is "info", "warn" or "error".
void push_app_log(Shell& app, std::string_view level, std::string_view message);

// Commands.
Json get_vpn_logs();
void clear_vpn_logs();
void set_log_stream_enabled(bool enabled);

}  // namespace kivo
