// What the helper writes down, root-only in its state folder, so that a restarted helper (a crash,
// an upgrade) takes back the sing-box the last one started instead of orphaning it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "core/result.h"
#include "state_file.h"

namespace kivo::unix_main {

// The process, as it can be told apart from any later one with the same id: its start time (in
// clock ticks since boot), the boot, its real uid and the executable it was started as.
struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t start_ticks = 0;
  std::string boot_id;
  uid_t uid = 0;
  std::string exe;  // argv[0]: the canonical path of the trusted binary
  bool operator==(const ProcessIdentity&) const = default;
};

struct SessionRecord {
  uid_t owner = 0;
  ProcessIdentity process;
  std::optional<std::string> tun_address;  // where its DNS goes on (the TUN inbound's IPv4)
  std::set<int> links_before;              // the links there were before it started: not its own
  bool operator==(const SessionRecord&) const = default;
};

// The identity of a running process from /proc, or none when it is gone or unreadable.
std::optional<ProcessIdentity> identify_process(pid_t pid);

// Written atomically (0600) under `dir`; removed when the session ends.
Status write_session_record(const std::string& dir, const SessionRecord& record);
void remove_session_record(const std::string& dir);

// The record, read strictly: a record that is not exactly what write_session_record writes is
// none (and logged by the caller as unreadable). Absent: none with no error.
Result<std::optional<SessionRecord>> read_session_record(const std::string& dir);

// The text form, for tests and the fuzzer.
std::string session_record_text(const SessionRecord& record);
Result<SessionRecord> parse_session_record(const std::string& text);

}  // namespace kivo::unix_main
