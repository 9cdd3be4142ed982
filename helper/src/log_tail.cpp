#include "log_tail.h"

#include "kivo/protocol.h"
#include "paths.h"

namespace kivo::unix_main {
std::optional<std::string> tail_text(std::string_view bytes) {
  // A character has at most three continuation bytes.
  for (int i = 0; i < 3 && !bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0xC0) == 0x80; ++i)
    bytes.remove_prefix(1);
  if (!is_valid_utf8(bytes)) return std::nullopt;
  auto trimmed = protocol::trim(bytes);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> tail_log(const UserIds& user, const std::string& path) {
  auto bytes = read_as(user, path, kLogTailBytes, ReadPart::kTail);
  if (!bytes) return std::nullopt;
  return tail_text(*bytes);
}

}  // namespace kivo::unix_main
