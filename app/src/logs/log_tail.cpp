#include "logs/log_tail.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>

#include "runtime/runtime.h"
#include "core/text.h"
#include "logs/log_ring.h"
#include "app/shell.h"
#include "core/utf8.h"
#include "dns/dns_health.h"
#include "logs/redact.h"
#include "session/controller.h"
#include "session/exit_watch.h"
#include "session/vpn_state.h"

namespace kivo {

std::atomic<std::uint32_t> LOG_TAIL_PID{0};

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(2000);
// Where the end is watched, the passes only read; elsewhere every pass asks.
constexpr std::uint32_t kLivenessEvery = 1;
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

LogFileReader::~LogFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool LogFileReader::open() {
  if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

std::vector<std::string> LogFileReader::poll() {
  std::vector<std::string> lines;
  if (!open()) return lines;
  const int fd = fd_;
  std::string fresh;
  char buf[kReadChunk];
  off_t at = static_cast<off_t>(position_);
  bool failed = false;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    fresh.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  if (failed) return lines;
  position_ += fresh.size();
  pending_ += fresh;

  std::size_t start = 0;
  for (std::size_t lf; (lf = pending_.find('\n', start)) != std::string::npos; start = lf + 1) {
    std::size_t end = lf;
    while (end > start && pending_[end - 1] == '\r') --end;
    if (end > start) lines.emplace_back(pending_, start, end - start);
  }
  pending_.erase(0, start);
  return lines;
}

std::string LogFileReader::take_rest() {
  std::string rest(trim_ascii(pending_));
  pending_.clear();
  return rest;
}

namespace {

struct Tail {
  Tail(Shell& app, std::uint32_t pid, const std::filesystem::path& log_path) : app(app), pid(pid), reader(log_path) {}
  Shell& app;
  std::uint32_t pid;
  LogFileReader reader;
  bool watched = false;  // the end arrives through watch_exit
  std::uint32_t polls = 0;
  // One reader at a time: the passes and the end run on different threads.
  std::mutex mu;
  bool done = false;
};

bool current(const Tail& t) { return LOG_TAIL_PID.load() == t.pid; }

constexpr auto kDnsErrorEvery = std::chrono::seconds(2);
constexpr std::size_t kDnsErrorLimit = 300;

// Into the ring; a failed DNS exchange also tells the interface at once (at most every 2 s), so
// the Network card need not wait for its next health check.
void push_line(Shell& app, const std::string& raw) {
  push_log_line(app, raw);
  if (raw.find("exchange failed") == std::string::npos) return;
  LogLine line = make_singbox_line(raw);
  if (!is_dns_failure_line(line.level, line.message)) return;
  static std::atomic<std::int64_t> last_ms{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = last_ms.load();
  if (last != 0 && now - last < std::chrono::milliseconds(kDnsErrorEvery).count()) return;
  if (!last_ms.compare_exchange_strong(last, now)) return;
  std::string said = redact_secrets(line.message);
  if (said.size() > kDnsErrorLimit) said = utf8_lossy(said.substr(0, kDnsErrorLimit)) + "…";
  app.emit("vpn-dns-error", Json{{"message", said}});
}

// Pushes what the file holds now; false once the tail has ended or is no longer current.
bool read_lines(Tail& t) {
  std::lock_guard lock(t.mu);
  if (t.done) return false;
  if (!current(t)) {
    // Stopped, or a session started since (its own tail reads its own file). A watched core's
    // end still reads its last words from this one's file.
    if (!t.watched) t.done = true;
    return false;
  }
  for (const auto& line : t.reader.poll()) push_line(t.app, line);
  return true;
}

void finish(const std::shared_ptr<Tail>& t) {
  {
    std::lock_guard lock(t->mu);
    if (t->done) return;
    t->done = true;
    // What the core wrote between the last pass and its end (the reader holds this core's file).
    for (const auto& line : t->reader.poll()) push_line(t->app, line);
    std::string rest = t->reader.take_rest();
    if (!rest.empty()) push_line(t->app, rest);
  }
  std::uint32_t expected = t->pid;
  LOG_TAIL_PID.compare_exchange_strong(expected, 0);
  end_session_of(t->app, t->pid);
}

void pass(std::shared_ptr<Tail> t) {
  if (!t->watched && t->polls % kLivenessEvery == 0 && !is_pid_alive(t->pid)) {
    finish(t);
    return;
  }
  ++t->polls;
  runtime::spawn_after(kPollInterval, [t] {
    // The read runs on the blocking pool; the worker only waits for it.
    if (runtime::spawn_blocking([t] { return read_lines(*t); }).get()) pass(t);
  });
}

}  // namespace

std::string last_error_lines(const std::filesystem::path& log_path) {
  constexpr std::size_t kTailBytes = 8 * 1024;
  constexpr std::size_t kMaxLines = 3;
  std::ifstream in(log_path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  const std::streamoff from = size > std::streamoff(kTailBytes) ? size - std::streamoff(kTailBytes) : 0;
  in.seekg(from);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (from > 0) bytes.erase(0, std::min(bytes.size(), bytes.find('\n') + 1));  // a cut first line

  std::vector<std::string> errors;
  std::istringstream lines(bytes);
  for (std::string raw; std::getline(lines, raw);) {
    LogLine line = make_singbox_line(raw);
    auto message = trim_ascii(line.message);
    if (line.level == "error" && !message.empty()) errors.emplace_back(message);
  }
  if (errors.size() > kMaxLines) errors.erase(errors.begin(), errors.end() - kMaxLines);
  std::string joined;
  for (const auto& e : errors) joined += (joined.empty() ? "" : " | ") + e;
  return joined;
}

void ensure_log_file_tail(Shell& app, const std::filesystem::path& log_path, std::uint32_t pid) {
  if (LOG_TAIL_PID.exchange(pid) == pid) return;
  auto tail = std::make_shared<Tail>(app, pid, log_path);
  // Opened now, so that the reader holds this session's file even if the next replaces it soon.
  tail->reader.open();
  tail->watched = watch_exit(pid, [tail] { runtime::spawn([tail] { finish(tail); }); });
  runtime::spawn([tail] { pass(tail); });
}

}  // namespace kivo
