#include "rulesets/rule_sets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "config/build_config.h"
#include "core/utf8.h"
#include "session/core_prep.h"
#include "app/shell.h"

namespace kivo::rulesets {
namespace fs = std::filesystem;

namespace {

std::string system_text(int code) { return std::system_category().message(code); }

// Replaces `to` with a copy of `from`; the error is the system's text.
Status replace_with_copy(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return err(system_text(errno));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return err(system_text(e));
  }
  char buf[65536];
  int failure = 0;
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = errno;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n && !failure;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) failure = errno;
      else done += w;
    }
    if (failure) break;
  }
  ::close(in);
  if (::close(out) != 0 && !failure) failure = errno;
  if (failure) return err(system_text(failure));
  return {};
}

}  // namespace

std::vector<fs::path> preset_dir_candidates(const std::optional<fs::path>& resource_dir, const fs::path& source_dir) {
  std::vector<fs::path> out;
  if (resource_dir) {
    out.push_back(*resource_dir / "resources" / "route-preset");
    out.push_back(*resource_dir / "route-preset");
  }
  out.push_back(source_dir / ".." / "resources" / "route-preset");
  return out;
}

std::optional<fs::path> find_preset_dir(const std::vector<fs::path>& candidates) {
  for (const auto& dir : candidates) {
    std::error_code ec;
    if (fs::exists(dir / "locales.json", ec)) return dir;
  }
  return std::nullopt;
}

Result<Json> materialize_rule_sets(Shell& app) { return materialize_rule_sets(app, config::kSourceDir); }

Result<Json> materialize_rule_sets(Shell& app, const fs::path& source_dir) {
  auto preset_dir = find_preset_dir(preset_dir_candidates(app.resource_dir(), source_dir));
  if (!preset_dir)
    return err(std::string("route-preset resources not found (run ") + config::kPresetSyncCommand + ")");
  KIVO_TRY(fs::path data_dir, app_data_dir(app));
  fs::path dest_dir = fs::absolute(data_dir / kRuleSetsDirName);
  std::error_code ec;
  fs::create_directories(dest_dir, ec);
  if (ec) return err(ec.message());

  Json result = Json::object();
  for (const auto& entry : kRuleSetFiles) {
    fs::path shipped = *preset_dir / "rule-sets" / entry.file;
    std::error_code missing;
    if (!fs::exists(shipped, missing)) continue;
    fs::path copy = dest_dir / (std::string(entry.tag) + ".srs");
    if (auto copied = replace_with_copy(shipped, copy); !copied)
      return err(std::string("copy ") + entry.file + ": " + copied.error());
    result[entry.tag] = utf8_lossy(copy.string());
  }
  return result;
}

}  // namespace kivo::rulesets
