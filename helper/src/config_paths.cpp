#include "config_paths.h"

#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "paths.h"

namespace kivo::unix_main {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Member names as sing-box's JSON reader matches them: case-insensitively, including the two
// non-ASCII letters that fold to ASCII ones (Kelvin sign, long s).
std::string fold(const std::string& key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 2;
    } else if (key.compare(i, 2, "\xC5\xBF") == 0) {
      out += 's';
      i += 1;
    } else {
      char c = key[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

bool names_a_file_anywhere(const std::string& key) {
  return (key.ends_with("_path") && !key.starts_with("process_path")) || key == "data_directory" ||
         key == "state_directory";
}

class PathChecker : public nlohmann::json_sax<json> {
 public:
  explicit PathChecker(const ConfigPathRules& rules) : rules_(rules) {}

  std::optional<std::string> error;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return scalar(nullptr); }
  bool number_integer(number_integer_t) override { return scalar(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
  bool binary(binary_t&) override { return scalar(nullptr); }
  bool string(string_t& value) override { return scalar(&value); }

  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    if (deep_.empty() && !frames_.empty()) {
      frames_.back().raw_key = k;
      frames_.back().key = fold(k);
    } else {
      deep_key_ = fold(k);
      deep_raw_key_ = k;
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    error = "config is not valid JSON";
    return false;
  }

 private:
  struct Frame {
    bool array = false;
    std::string key;      // object: the current member's folded name
    std::string raw_key;  // … as written
    std::size_t index = 0;  // array: the current element
    bool hosts = false;     // a DNS server of type "hosts"
    std::vector<std::pair<std::string, std::string>> deferred;  // paths judged once "type" is known
  };
  static constexpr std::size_t kTrackedDepth = 64;  // beyond, only the name rules apply

  enum class Kind { kNone, kCheck, kHostsPath };

  bool open(bool array) {
    if (deep_.empty() && frames_.size() < kTrackedDepth) {
      frames_.push_back(Frame{array});
    } else {
      deep_.push_back(array);
    }
    return true;
  }

  bool close() {
    if (!deep_.empty()) {
      deep_.pop_back();
      return true;
    }
    Frame done = std::move(frames_.back());
    frames_.pop_back();
    if (done.hosts)
      for (const auto& [name, value] : done.deferred)
        if (!check(name, value)) return false;
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
    return true;
  }

  // The object whose member holds the value (directly, or as an element of an array member).
  std::optional<std::size_t> member_object() const {
    if (frames_.empty()) return std::nullopt;
    std::size_t last = frames_.size() - 1;
    if (!frames_[last].array) return last;
    if (last > 0 && !frames_[last - 1].array) return last - 1;
    return std::nullopt;
  }

  bool is_key(std::size_t i, const char* key) const { return !frames_[i].array && frames_[i].key == key; }

  Kind classify(std::size_t obj) const {
    const std::string& key = frames_[obj].key;
    if (obj == 1 && is_key(0, "log") && key == "output") return Kind::kCheck;
    if (obj == 2 && is_key(0, "experimental") && is_key(1, "cache_file") && key == "path") return Kind::kCheck;
    if (obj == 2 && is_key(0, "experimental") && is_key(1, "clash_api") && key == "external_ui") return Kind::kCheck;
    if (obj == 3 && is_key(0, "route") && is_key(1, "rule_set") && frames_[2].array && key == "path")
      return Kind::kCheck;
    if (obj == 3 && is_key(0, "dns") && is_key(1, "servers") && frames_[2].array && key == "path")
      return Kind::kHostsPath;
    return names_a_file_anywhere(key) ? Kind::kCheck : Kind::kNone;
  }

  std::string name_of(std::size_t obj) const {
    std::string name;
    for (std::size_t i = 0; i <= obj; ++i) {
      if (frames_[i].array) {
        name += "[" + std::to_string(frames_[i].index) + "]";
      } else {
        if (!name.empty()) name += ".";
        name += frames_[i].raw_key;
      }
    }
    return name;
  }

  bool scalar(const std::string* value) {
    bool ok = true;
    if (!deep_.empty()) {
      if (value != nullptr && !deep_.back() && names_a_file_anywhere(deep_key_)) ok = check("…." + deep_raw_key_, *value);
    } else if (auto obj = member_object()) {
      Frame& f = frames_[*obj];
      bool dns_server = *obj == 3 && is_key(0, "dns") && is_key(1, "servers") && frames_[2].array;
      if (dns_server && f.key == "type" && value != nullptr && *value == "hosts") f.hosts = true;
      if (value != nullptr) {
        switch (classify(*obj)) {
          case Kind::kCheck: ok = check(name_of(*obj), *value); break;
          case Kind::kHostsPath: f.deferred.emplace_back(name_of(*obj), *value); break;
          case Kind::kNone: break;
        }
      }
    }
    if (deep_.empty() && !frames_.empty() && frames_.back().array) ++frames_.back().index;
    return ok;
  }

  bool check(const std::string& name, const std::string& value) {
    if (value.empty()) return true;
    fs::path p(value);
    if (p.is_relative()) p = fs::path(rules_.base_dir) / p;
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(p, ec);
    if (ec) {
      error = "config " + name + ": canonicalize " + value + ": " + ec.message();
      return false;
    }
    if (!is_within(canonical.string(), rules_.allowed_dir)) {
      error = "config " + name + ": path " + value + " is outside allowed dir " + rules_.allowed_dir_text;
      return false;
    }
    return true;
  }

  const ConfigPathRules& rules_;
  std::vector<Frame> frames_;
  std::vector<bool> deep_;  // containers beyond the tracked depth: true for arrays
  std::string deep_key_, deep_raw_key_;
};

template <class Input>
Status run_checker(Input&& in, const ConfigPathRules& rules) {
  PathChecker checker(rules);
  bool ok = false;
  try {
    ok = json::sax_parse(std::forward<Input>(in), &checker, json::input_format_t::json, true, true);
  } catch (const json::exception&) {
    ok = false;
  }
  if (ok) return {};
  return err(checker.error.value_or("config is not valid JSON"));
}

}  // namespace

Status check_config_paths(std::FILE* in, const ConfigPathRules& rules) { return run_checker(in, rules); }

Status check_config_paths(const std::string& text, const ConfigPathRules& rules) { return run_checker(text, rules); }

}  // namespace kivo::unix_main
