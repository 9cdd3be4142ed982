// The shape of every configuration the interface's builder writes (ui/src/config/): which
// members, which types, and which values are checked. The helper accepts nothing else.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::unix_main::allowlist {

enum class Kind {
  kObject,  // the members listed, each at most once
  kTyped,   // an object whose "type" member chooses its members (kept in `variants`)
  kArray,   // elements of one shape
  kString,
  kBool,
  kUint,    // a whole number from 0 to `max`
};

enum class Text {
  kAny,
  kOneOf,     // one of `one_of`
  kFile,      // a file in the user's data folder
  kLoopback,  // "host:port" on the loopback interface
  kHttpsUrl,  // an https:// address
  kSecret,    // a non-empty text without control characters
};

struct Node {
  Kind kind = Kind::kString;
  std::vector<std::pair<std::string_view, const Node*>> members;   // kObject; kTyped: of all variants
  std::vector<std::pair<std::string_view, const Node*>> variants;  // kTyped: type -> kObject
  const Node* element = nullptr;                                   // kArray
  Text text = Text::kAny;                                          // kString
  std::vector<std::string_view> one_of;                            // kString, kOneOf
  std::uint64_t max = 0;                                           // kUint
  std::vector<std::string_view> required;                          // kObject: members that must be there
};

// The top-level object.
const Node& root();

}  // namespace kivo::unix_main::allowlist
