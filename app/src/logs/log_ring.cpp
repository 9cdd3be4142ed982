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

LogRing::LogRing() {
  // std::deque has no reserve; allocate its blocks once so the steady state recycles them.
  lines_.resize(kLogRingCapacity);
  lines_.clear();
}

void LogRing::push(LogLine line) {
  std::lock_guard lock(mu_);
  while (lines_.size() >= kLogRingCapacity) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<LogLine> LogRing::snapshot() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

void LogRing::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

LogRing& log_ring() {
  static LogRing* ring = new LogRing();
  return *ring;
}

std::string now_millis_text() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::to_string(ms < 0 ? 0 : ms);
}

std::string strip_ansi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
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
