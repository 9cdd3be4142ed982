#include "logs/log_tail.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "runtime/runtime.h"
#include "core/text.h"
#include "logs/log_ring.h"
#include "session/controller.h"
#include "session/vpn_state.h"

namespace kivo {

std::atomic<std::uint32_t> LOG_TAIL_PID{0};

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(2000);
constexpr std::uint32_t kLivenessEvery = 5;
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

std::vector<std::string> LogFileReader::poll() {
  std::vector<std::string> lines;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lines;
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
  ::close(fd);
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
  Shell& app;
  std::uint32_t pid;
  LogFileReader reader;
  std::uint32_t polls = 0;
};

void finish(const std::shared_ptr<Tail>& t) {
  // What the core wrote between the last pass and its end.
  auto lines = runtime::spawn_blocking([t] { return t->reader.poll(); }).get();
  for (const auto& line : lines) push_log_line(t->app, line);
  std::string rest = t->reader.take_rest();
  if (!rest.empty()) push_log_line(t->app, rest);
  std::uint32_t expected = t->pid;
  LOG_TAIL_PID.compare_exchange_strong(expected, 0);
  end_session_of(t->app, t->pid);
}

void pass(std::shared_ptr<Tail> t) {
  if (t->polls % kLivenessEvery == 0 && !is_pid_alive(t->pid)) {
    finish(t);
    return;
  }
  ++t->polls;
  runtime::spawn_after(kPollInterval, [t] {
    // The read runs on the blocking pool; the worker only waits for its lines.
    auto lines = runtime::spawn_blocking([t] { return t->reader.poll(); }).get();
    for (const auto& line : lines) push_log_line(t->app, line);
    pass(t);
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
  auto tail = std::make_shared<Tail>(Tail{app, pid, LogFileReader(log_path)});
  runtime::spawn([tail] { pass(tail); });
}

}  // namespace kivo
