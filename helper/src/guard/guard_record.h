// The kill switch's block as the helper writes it down (root-only, in its state folder), so that a
// restarted helper, or the helper at boot, puts the same block back for the same owner.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "core/result.h"
#include "guard/guard_rules.h"

namespace kivo::helper_guard {

struct BlockRecord {
  uid_t owner = 0;
  GuardPlan plan;                          // allow_lan, the servers, sing-box's mark, the tunnel's link
  std::optional<std::string> tun_address;  // how the tunnel's link is found again
  bool operator==(const BlockRecord&) const = default;
};

std::string block_record_text(const BlockRecord& record);
// Strict: exactly the members block_record_text writes, every address parsed, the link name
// allowed (is_link_name), the mark and ports in range.
Result<BlockRecord> parse_block_record(const std::string& text);

// Written atomically (0600) under `dir`.
Status write_block_record(const std::string& dir, const BlockRecord& record);
void remove_block_record(const std::string& dir);
// Absent: none without an error.
Result<std::optional<BlockRecord>> read_block_record(const std::string& dir);

}  // namespace kivo::helper_guard
