/*
 * Turns a running sing-box session into one line of JSON and back, kept in the state folder as
 * session.json. identify_process reads the pid, start ticks, real uid, argv[0] and boot id from
 * /proc, which together tell a process apart from a later one with the same pid.
 * session_record_text writes exactly eight members, and parse_session_record accepts only those
 * eight, each checked for type and range. read_session_record returns an empty optional when the
 * file is absent, and an error when it cannot be read or parsed.
 */
#include "session_record.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "core/json.h"
#include "state_file.h"

namespace kivo::unix_main {
namespace {

constexpr const char* kSessionFile = "session.json";
constexpr std::size_t kMaxRecordBytes = 1024 * 1024;
constexpr std::size_t kMaxLinks = 65536;

// Only trailing newlines and spaces are removed; the boot_id file ends in a newline that is not
// part of the id.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool is_digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

template <class T>
Result<T> unsigned_member(const Json& j, const char* key, std::uint64_t max) {
  auto it = j.find(key);
  // Negative, fractional and non-number values all fail is_number_unsigned, and a value above
  // `max` fails before the narrowing cast, so the cast never truncates.
  if (it == j.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > max)
    return err(std::string("member ") + key + " is not a number in range");
  return static_cast<T>(it->get<std::uint64_t>());
}

// A file of /proc, or none when it cannot be read (the process is gone).
std::optional<std::string> proc_file(const std::string& path, std::size_t max) {
  auto read = read_small_file(path, max);
  // A read error and an absent file both give none, since either way the process cannot be
  // identified.
  return read ? *read : std::nullopt;
}

}  // namespace

std::optional<ProcessIdentity> identify_process(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  auto stat = proc_file(base + "/stat", 4096);
  // The name in parentheses may hold anything, spaces and parentheses included: fields follow the
  // last ')'. Field 22 (starttime) is the 20th after it.
  auto close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos) return std::nullopt;
  // close + 2 skips the ')' and the space after it, so the first field read is field 3.
  std::istringstream fields(stat->substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) {
      if (!is_digits(field)) return std::nullopt;
      ProcessIdentity id;
      id.pid = pid;
      id.start_ticks = std::strtoull(field.c_str(), nullptr, 10);
      auto status = proc_file(base + "/status", 16384);
      auto at = status ? status->find("\nUid:\t") : std::string::npos;
      if (at == std::string::npos) return std::nullopt;
      // The first number after "Uid:\t" is the real uid, ended by the tab that comes before the
      // next uid on the line.
      std::string uid = status->substr(at + 6, status->find('\t', at + 6) - (at + 6));
      if (!is_digits(uid)) return std::nullopt;
      id.uid = static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10));
      // Readable although the process is not dumpable, which its capabilities make it.
      auto cmdline = proc_file(base + "/cmdline", 8192);
      if (!cmdline || cmdline->empty()) return std::nullopt;
      // cmdline holds the arguments separated by NUL bytes, and only argv[0] is kept.
      id.exe = cmdline->substr(0, cmdline->find('\0'));
      auto boot_id = proc_file("/proc/sys/kernel/random/boot_id", 128);
      if (!boot_id) return std::nullopt;
      id.boot_id = trimmed(*boot_id);
      return id;
    }
  // When fewer than 20 fields follow the name, the loop ends without reaching field 22.
  return std::nullopt;
}

std::string session_record_text(const SessionRecord& r) {
  Json j = Json::object();
  j["owner"] = r.owner;
  j["pid"] = r.process.pid;
  j["start_ticks"] = r.process.start_ticks;
  j["boot_id"] = r.process.boot_id;
  j["uid"] = r.process.uid;
  j["exe"] = r.process.exe;
  j["tun_address"] = r.tun_address ? Json(*r.tun_address) : Json(nullptr);
  j["links_before"] = r.links_before;
  return j.dump() + "\n";
}

Result<SessionRecord> parse_session_record(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return err("not a JSON object");
  // Each of the eight members is required below, so any extra member changes the count and fails
  // here.
  if (j.size() != 8) return err("unexpected members");
  SessionRecord r;
  // Owner and uid may be at most 0xfffffffe and pid at most 0x3fffffff; a pid of 0 or 1 passes
  // this range but is refused just after.
  KIVO_TRY(r.owner, unsigned_member<uid_t>(j, "owner", 0xfffffffeu));
  KIVO_TRY(r.process.pid, unsigned_member<pid_t>(j, "pid", 0x3fffffff));
  KIVO_TRY(r.process.start_ticks, unsigned_member<std::uint64_t>(j, "start_ticks", UINT64_MAX));
  KIVO_TRY(r.process.uid, unsigned_member<uid_t>(j, "uid", 0xfffffffeu));
  if (r.process.pid <= 1) return err("member pid is not a process");
  auto text_member = [&](const char* key, std::string& out) -> Status {
    auto it = j.find(key);
    // Empty text and text over 4096 bytes are both refused, which also keeps front() valid for exe
    // below.
    if (it == j.end() || !it->is_string() || it->get<std::string>().empty() || it->get<std::string>().size() > 4096)
      return err(std::string("member ") + key + " is not a text");
    out = it->get<std::string>();
    return {};
  };
  KIVO_CHECK(text_member("boot_id", r.process.boot_id));
  KIVO_CHECK(text_member("exe", r.process.exe));
  if (r.process.exe.front() != '/') return err("member exe is not an absolute path");
  auto tun = j.find("tun_address");
  if (tun == j.end()) return err("member tun_address is missing");
  // A string tun_address must pass the same non-empty, 4096-byte check; null means no address,
  // which is what session_record_text writes for an empty optional.
  if (tun->is_string()) {
    std::string address;
    KIVO_CHECK(text_member("tun_address", address));
    r.tun_address = address;
  } else if (!tun->is_null()) {
    return err("member tun_address is neither a text nor null");
  }
  auto links = j.find("links_before");
  if (links == j.end() || !links->is_array() || links->size() > kMaxLinks) return err("member links_before is not a list");
  for (const auto& l : *links) {
    // Each index must be from 1 through 0x7fffffff, so the cast to int cannot go negative; a
    // repeated index collapses into one entry of the set.
    if (!l.is_number_unsigned() || l.get<std::uint64_t>() == 0 || l.get<std::uint64_t>() > 0x7fffffff)
      return err("member links_before holds something that is not a link index");
    r.links_before.insert(static_cast<int>(l.get<std::uint64_t>()));
  }
  return r;
}

Status write_session_record(const std::string& dir, const SessionRecord& record) {
  return write_state_file(dir, kSessionFile, session_record_text(record));
}

// The unlink result is ignored, since a file that is already gone leaves the same end state.
void remove_session_record(const std::string& dir) { ::unlink((dir + "/" + kSessionFile).c_str()); }

Result<std::optional<SessionRecord>> read_session_record(const std::string& dir) {
  KIVO_TRY(auto text, read_small_file(dir + "/" + kSessionFile, kMaxRecordBytes));
  if (!text) return std::optional<SessionRecord>();
  KIVO_TRY(auto record, parse_session_record(*text));
  return std::optional<SessionRecord>(std::move(record));
}

}  // namespace kivo::unix_main
