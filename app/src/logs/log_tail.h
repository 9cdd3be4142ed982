// Follows sing-box's log file for one process: lines into the log ring, teardown when it dies.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kivo {

class Shell;

// The process id whose log is being tailed; 0 when none.
extern std::atomic<std::uint32_t> LOG_TAIL_PID;

// Reads what was appended to a file since the last pass and cuts it into complete lines.
// Works on bytes: a line holding invalid UTF-8 is still a line (decoded later with
// replacement characters), and an incomplete last line waits in the buffer.
// It follows the file it first opened: a new session replaces the log at the same path, and a
// reader left from the session before must not read the new one's lines a second time.
class LogFileReader {
 public:
  explicit LogFileReader(std::filesystem::path path) : path_(std::move(path)) {}
  ~LogFileReader();
  LogFileReader(const LogFileReader&) = delete;
  LogFileReader& operator=(const LogFileReader&) = delete;

  // Opens the file unless open; false while it cannot be opened (a later pass tries again).
  bool open();
  // One pass: the complete, non-empty lines appended since the previous pass, carriage
  // returns stripped from their ends. An unreadable file yields nothing and keeps the position.
  std::vector<std::string> poll();
  // What is left without a line feed, trimmed of white space at both ends.
  std::string take_rest();
  std::uint64_t position() const { return position_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t position_ = 0;
  std::string pending_;
};

// The error lines among the last few kilobytes of a sing-box log, oldest first, joined by " | ";
// empty when there are none or the file cannot be read. What a dead core last said.
std::string last_error_lines(const std::filesystem::path& log_path);

// Starts the tail for `pid` unless one already runs for that process id. Every pass, the first
// included, runs on a worker: a dead core's teardown takes the session lock, which the caller
// (a start, a reconciliation) may hold. The core's end is noticed when it happens (a pidfd),
// and by the passes where that cannot be watched. A tail whose process id is no longer the
// tailed one (a newer session started) stops without pushing another line.
void ensure_log_file_tail(Shell& app, const std::filesystem::path& log_path, std::uint32_t pid);

}  // namespace kivo
