/*
 * Keeps recent log records in one process-wide ring of fixed size and, while streaming is on, also
 * emits each record to the interface as a "vpn-log" event. Raw sing-box lines are stripped of
 * ESC-[ sequences, decoded lossily, stamped with wall-clock milliseconds and given a level from
 * keywords; app records carry the level they are given. Every ring access takes `LogRing`'s mutex,
 * so pushes and snapshots may come from different threads. `LOG_STREAM_ENABLED` is a relaxed
 * atomic flag read once per record.
 */
#include "logs/log_ring.h"

#include <algorithm>
#include <chrono>

#include "core/utf8.h"
#include "app/shell.h"

namespace kivo {

std::atomic<bool> LOG_STREAM_ENABLED{false};

Json to_json(const LogLine& l) {
  return Json{{"timestamp", l.timestamp}, {"source", l.source}, {"level", l.level}, {"message", l.message}};
}

// A capacity of zero becomes one slot, so the modulo in `push` and `snapshot` never divides by
// zero.
LogRing::LogRing(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

void LogRing::push(LogLine line) {
  std::lock_guard lock(mu_);
  // Until the ring is full, the record goes just after the newest; once full, it overwrites the
  // oldest slot and `oldest_` advances. For example, 4 pushes into 3 slots leave record 3 in slot
  // 0 with `oldest_` at 1, so `snapshot` reads 1, 2, 3.
  if (count_ < slots_.size()) {
    slots_[(oldest_ + count_) % slots_.size()] = std::move(line);
    ++count_;
  } else {
    slots_[oldest_] = std::move(line);
    oldest_ = (oldest_ + 1) % slots_.size();
  }
}

std::vector<LogLine> LogRing::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<LogLine> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) out.push_back(slots_[(oldest_ + i) % slots_.size()]);
  return out;
}

void LogRing::clear() {
  std::lock_guard lock(mu_);
  // The records' text goes; the slots stay.
  for (auto& slot : slots_) slot = LogLine{};
  oldest_ = 0;
  count_ = 0;
}

std::size_t LogRing::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

LogRing& log_ring() {
  // The ring is never deleted, so it is not destroyed at program exit and a late push still finds
  // it.
  static LogRing* ring = new LogRing();
  return *ring;
}

std::string now_millis_text() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before the epoch gives "0" rather than a negative number.
  return std::to_string(ms < 0 ? 0 : ms);
}

std::string strip_ansi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Only ESC followed by '[' starts a sequence, so a lone ESC is kept. Bytes are skipped up to
    // the first one in 0x40..0x7E, which ends the sequence; "\x1b[31mERROR\x1b[0m" yields "ERROR".
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[j]);
        if (c >= 0x40 && c <= 0x7E) break;
        ++j;
      }
      i = j + 1;  // past the final byte, or past the end when the sequence is cut
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

std::string derive_level(std::string_view message) {
  std::string upper(message);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : char(c); });
  auto has = [&](const char* w) { return upper.find(w) != std::string::npos; };
  // The order breaks ties: a line holding both ERROR and WARN is "error". Matching is by
  // substring, so a word that merely contains a keyword also counts.
  if (has("ERROR") || has("FATAL")) return "error";
  if (has("WARN")) return "warn";
  if (has("DEBUG") || has("TRACE")) return "debug";
  return "info";
}

LogLine make_singbox_line(std::string_view raw) {
  LogLine line;
  line.message = utf8_lossy(strip_ansi(raw));
  line.timestamp = now_millis_text();
  line.source = "sing-box";
  line.level = derive_level(line.message);
  return line;
}

namespace {
void add(Shell& app, LogLine line) {
  if (LOG_STREAM_ENABLED.load(std::memory_order_relaxed)) {
    // The payload is built before `line` is moved into the ring. `emit` is called only after the
    // ring's lock is released.
    Json payload = to_json(line);
    log_ring().push(std::move(line));
    app.emit("vpn-log", payload);
  } else {
    log_ring().push(std::move(line));
  }
}
}  // namespace

void push_log_line(Shell& app, std::string_view raw) { add(app, make_singbox_line(raw)); }

void push_app_log(Shell& app, std::string_view level, std::string_view message) {
  add(app, LogLine{now_millis_text(), "app", std::string(level), utf8_lossy(message)});
}

Json get_vpn_logs() {
  Json arr = Json::array();
  for (const auto& l : log_ring().snapshot()) arr.push_back(to_json(l));
  return arr;
}

void clear_vpn_logs() { log_ring().clear(); }

void set_log_stream_enabled(bool enabled) { LOG_STREAM_ENABLED.store(enabled, std::memory_order_relaxed); }

}  // namespace kivo
