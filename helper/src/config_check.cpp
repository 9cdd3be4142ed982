/*
 * Checks a configuration against the allowlist while parsing it only once through nlohmann's SAX
 * interface. Checker gets each parse event and looks up the Node expected at that place from a
 * stack of Frames, one per open object or array. It refuses anything else with a message naming
 * the member path, and hands everything it accepts to ValueBuilder, which assembles the json that
 * check_config returns. In a typed object "type" may come before or after its members; choose_type
 * then checks the members already read. The first failure is kept, and returning false stops the
 * parse.
 */
#include "config_check.h"

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "config_allowlist.h"
#include "paths.h"

namespace kivo::unix_main {
namespace {

using nlohmann::json;
using allowlist::Kind;
using allowlist::Node;
using allowlist::Text;

// A JSON dump escapes control characters, and invalid UTF-8 is replaced instead of throwing.
std::string quoted(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Why a file path is refused, or nothing. sing-box expands "$NAME" and "~" in some members, and
// relative paths start in its working folder (inside the data folder).
std::optional<std::string> file_problem(std::string_view path, const std::string& data_dir) {
  // The empty case comes first because front() below needs at least one character.
  if (path.empty()) return "an empty path";
  if (path.find('$') != std::string_view::npos || path.front() == '~' || has_control(path))
    return quoted(std::string(path)) + " is not a plain path";
  // Every piece between slashes is checked, the last one included. For example, "a/../b" gives
  // "a", "..", "b" and is refused, while "a..b" passes. After the last piece i becomes size()+1
  // and the loop ends.
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return quoted(std::string(path)) + " leaves its folder";
    i = j + 1;
  }
  // Relative paths pass here; only an absolute path must lie within the data folder.
  if (path.front() == '/' && !is_within(std::string(path), data_dir))
    return quoted(std::string(path)) + " is outside the data folder " + data_dir;
  return std::nullopt;
}

bool is_loopback_host_port(std::string_view v) {
  std::string_view port;
  if (v.starts_with("127.0.0.1:")) {
    port = v.substr(10);
  } else if (v.starts_with("[::1]:")) {
    port = v.substr(6);
  } else {
    return false;
  }
  // One to five digits with no leading zero, so "0" and "080" are refused and n cannot overflow;
  // "65536" fails the last check.
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  unsigned n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n <= 65535;
}

// The value as it is read: only what the checker has let through is ever added, so the
// configuration is parsed once, and the parts of the helper read this value.
class ValueBuilder {
 public:
  // Scalars go through value. Containers go through open and later close, and key must come before
  // each member's value.
  void value(json v) { place(std::move(v)); }
  void open(json v) { open_.push_back(place(std::move(v))); }
  void close() { open_.pop_back(); }
  void key(const std::string& k) { key_ = k; }
  json take() { return std::move(root_); }

 private:
  // Pointers to the open containers stay valid: an array only grows at its end, past the element
  // that is open, and an object's members do not move.
  json* place(json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& into = *open_.back();
    if (into.is_array()) {
      into.push_back(std::move(v));
      return &into.back();
    }
    // key_ was set by the member's key event just before its value arrives.
    json& slot = into[key_];
    slot = std::move(v);
    return &slot;
  }

  json root_;
  std::vector<json*> open_;
  std::string key_;
};

class Checker : public nlohmann::json_sax<json> {
 public:
  explicit Checker(const ConfigRules& rules) : rules_(rules) {}

  std::optional<std::string> error;
  ValueBuilder value;

  // null is refused wherever it appears.
  bool null() override { return wrong_kind(); }
  bool boolean(bool b) override {
    if (expected() != Kind::kBool) return wrong_kind();
    value.value(b);
    return scalar_done();
  }
  bool number_integer(number_integer_t n) override {
    // Negative integers are refused; the others share the unsigned path and its range check.
    return n >= 0 ? number_unsigned(static_cast<number_unsigned_t>(n)) : wrong_kind();
  }
  bool number_unsigned(number_unsigned_t n) override {
    const Node* node = expected_node();
    if (node == nullptr || node->kind != Kind::kUint) return wrong_kind();
    // For example, an mtu of 70000 is refused with "70000 is above 65535".
    if (n > node->max) return refuse_value(std::to_string(n) + " is above " + std::to_string(node->max));
    value.value(n);
    return scalar_done();
  }
  bool number_float(number_float_t, const string_t&) override { return wrong_kind(); }
  bool binary(binary_t&) override { return wrong_kind(); }
  bool string(string_t& text) override {
    // This is the value of a "type" member, which is not in the merged member list and so has no
    // expected node.
    if (!frames_.empty() && frames_.back().type_pending) {
      if (!choose_type(text)) return false;
      // No index is advanced, because a typed frame is never an array.
      value.value(text);
      return true;
    }
    const Node* node = expected_node();
    if (node == nullptr || node->kind != Kind::kString) return wrong_kind();
    if (auto why = text_problem(*node, text)) return refuse_value(*why);
    value.value(text);
    return scalar_done();
  }

  bool start_object(std::size_t) override {
    const Node* node = expected_node();
    if (node == nullptr || (node->kind != Kind::kObject && node->kind != Kind::kTyped)) return wrong_kind();
    // The frame and the open container are pushed together and popped together in close().
    frames_.push_back(Frame{node});
    value.open(json::object());
    return true;
  }
  bool start_array(std::size_t) override {
    const Node* node = expected_node();
    if (node == nullptr || node->kind != Kind::kArray) return wrong_kind();
    frames_.push_back(Frame{node});
    value.open(json::array());
    return true;
  }
  bool key(string_t& k) override {
    // Keys only arrive inside an object, so a frame is always open here.
    Frame& f = frames_.back();
    f.key = k;
    f.member = nullptr;
    value.key(k);
    if (f.node->kind == Kind::kTyped && k == "type") {
      // A second "type" is refused whether the first is still pending or already chosen.
      if (f.variant != nullptr || f.type_pending) return fail("configuration member repeated: " + name());
      f.type_pending = true;
      return true;
    }
    const auto& members = f.node->members;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].first != k) continue;
      // Once a variant is chosen, a member of another variant breaks out to the not-allowed
      // message.
      if (f.variant != nullptr && !has_member(*f.variant, k)) break;
      // Each member has one bit in `seen`, by its position in the merged list, so duplicates are
      // caught.
      if (f.seen & (std::uint64_t{1} << i)) return fail("configuration member repeated: " + name());
      f.seen |= std::uint64_t{1} << i;
      f.member = members[i].second;
      return true;
    }
    return fail("configuration member not allowed: " + name());
  }
  bool end_object() override {
    Frame& f = frames_.back();
    if (f.node->kind == Kind::kTyped && f.variant == nullptr) {
      // The current key is cleared so the path ends at this object and name() appends the missing
      // member.
      f.key.clear();
      return fail("configuration member missing: " + name("type"));
    }
    // For example, clash_api without "secret" is refused here.
    for (std::string_view must : f.node->required)
      if (!seen_member(f, must)) {
        f.key.clear();
        return fail("configuration member missing: " + name(must));
      }
    return close();
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string what = e.what();
    // nlohmann's prefix is dropped, keeping the position and the cause that follow "parse error at
    // ".
    if (auto at = what.find("parse error at "); at != std::string::npos) what = what.substr(at + 15);
    return fail("configuration is not valid JSON: " + what);
  }

 private:
  struct Frame {
    const Node* node;               // kObject, kTyped or kArray
    const Node* variant = nullptr;  // kTyped: the members its "type" chose
    std::string key;                // the current member
    const Node* member = nullptr;
    std::size_t index = 0;  // arrays: the current element
    std::uint64_t seen = 0;
    bool type_pending = false;
  };

  static bool seen_member(const Frame& f, std::string_view k) {
    for (std::size_t i = 0; i < f.node->members.size(); ++i)
      if (f.node->members[i].first == k) return (f.seen & (std::uint64_t{1} << i)) != 0;
    return false;
  }

  bool fail(std::string message) {
    // Only the first message is kept; a later failure does not replace it.
    if (!error) error = std::move(message);
    return false;
  }

  // The member being read, e.g. `outbounds[2].type`; `last` names a member of the innermost object.
  std::string name(std::string_view last = {}) const {
    // Objects add their current key and arrays their element index; an object with no key yet adds
    // nothing.
    std::string out;
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      bool innermost = i + 1 == frames_.size();
      if (f.node->kind == Kind::kArray) {
        out += "[" + std::to_string(f.index) + "]";
      } else {
        std::string_view k = innermost && !last.empty() ? last : std::string_view(f.key);
        if (k.empty()) continue;
        if (!out.empty()) out += ".";
        out += k;
      }
    }
    return out.empty() ? "(top level)" : out;
  }

  const Node* expected_node() const {
    // Before the top-level value the root is expected; once it has closed, nothing more is
    // allowed.
    if (frames_.empty()) return done_ ? nullptr : &allowlist::root();
    const Frame& f = frames_.back();
    // member is null when the key matched nothing, and every handler then refuses the value.
    return f.node->kind == Kind::kArray ? f.node->element : f.member;
  }
  Kind expected() const {
    const Node* n = expected_node();
    // With no node this gives kObject, which never equals kBool, so boolean refuses the value.
    return n ? n->kind : Kind::kObject;
  }

  bool wrong_kind() {
    const Node* node = expected_node();
    if (node == nullptr) return fail("configuration value not allowed: " + name());
    // The order follows Kind, and both object kinds read "an object".
    static constexpr const char* kinds[] = {"an object", "an object", "a list", "a string", "true or false",
                                            "a whole number"};
    return refuse_value("expected " + std::string(kinds[static_cast<int>(node->kind)]));
  }
  bool refuse_value(const std::string& why) { return fail("configuration value not allowed: " + name() + ": " + why); }

  std::optional<std::string> text_problem(const Node& node, const std::string& v) const {
    switch (node.text) {
      case Text::kAny: return std::nullopt;
      case Text::kOneOf:
        for (auto allowed : node.one_of)
          if (allowed == v) return std::nullopt;
        return quoted(v) + " is not one of the values allowed";
      case Text::kFile: return file_problem(v, rules_.data_dir);
      case Text::kLoopback:
        if (is_loopback_host_port(v)) return std::nullopt;
        return quoted(v) + " is not a loopback address and port";
      case Text::kHttpsUrl:
        // More than the bare scheme is needed, with no control character or space anywhere.
        if (v.starts_with("https://") && v.size() > 8 && !has_control(v) && v.find(' ') == std::string::npos)
          return std::nullopt;
        return quoted(v) + " is not an https address";
      case Text::kSecret:
        if (!v.empty() && !has_control(v)) return std::nullopt;
        return std::string("the secret is empty or holds control characters");
    }
    return std::nullopt;
  }

  static bool has_member(const Node& object, std::string_view k) {
    for (const auto& m : object.members)
      if (m.first == k) return true;
    return false;
  }

  // The type chooses the members: the ones already read must be among them.
  bool choose_type(const std::string& value) {
    Frame& f = frames_.back();
    f.type_pending = false;
    for (const auto& [type, variant] : f.node->variants) {
      if (type != value) continue;
      f.variant = variant;
      // For example, "server" read before "type": "local" is refused, because local_dns has only
      // "tag".
      for (std::size_t i = 0; i < f.node->members.size(); ++i)
        if ((f.seen & (std::uint64_t{1} << i)) && !has_member(*variant, f.node->members[i].first))
          return fail("configuration member not allowed: " + name(f.node->members[i].first) + " with type " + quoted(value));
      return true;
    }
    // A type that no variant names is refused.
    return fail("configuration member not allowed: " + name() + " " + quoted(value));
  }

  bool scalar_done() {
    // Advancing the index keeps names such as outbounds[2] right. close() calls this too, so a
    // finished container counts as an element of its parent array.
    if (!frames_.empty() && frames_.back().node->kind == Kind::kArray) ++frames_.back().index;
    return true;
  }
  bool close() {
    frames_.pop_back();
    value.close();
    // done_ marks the top-level value as complete.
    if (frames_.empty()) done_ = true;
    return scalar_done();
  }

  const ConfigRules& rules_;
  std::vector<Frame> frames_;
  bool done_ = false;
};

}  // namespace

Result<json> check_config(std::string_view bytes, const ConfigRules& rules) {
  // The size limit is checked before any parsing.
  if (bytes.size() > kMaxConfigBytes) return err("configuration is too large");
  Checker checker(rules);
  bool ok = false;
  try {
    // The strict flag makes trailing bytes an error; comments are not allowed.
    ok = json::sax_parse(bytes.begin(), bytes.end(), &checker, json::input_format_t::json, true, false);
  } catch (const json::exception& e) {
    // A message already set by a handler wins over the exception's.
    checker.error = checker.error.value_or(std::string("configuration is not valid JSON: ") + e.what());
  }
  // ok is true only when every event was accepted and the input ended cleanly.
  if (ok) return checker.value.take();
  return err(checker.error.value_or("configuration is not valid JSON"));
}

}  // namespace kivo::unix_main
