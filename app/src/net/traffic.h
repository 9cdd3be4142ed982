// Traffic rates of the running session, read from the first line of sing-box's Clash API stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace kivo {
class Shell;
}

namespace kivo::net {

struct TrafficStats {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  // Bytes moved since sing-box started, when its connection snapshot could be read.
  std::optional<std::uint64_t> up_total;
  std::optional<std::uint64_t> down_total;
  bool operator==(const TrafficStats&) const = default;
};

struct TrafficTotals {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  bool operator==(const TrafficTotals&) const = default;
};

Json to_json(const TrafficStats& stats);

// Fixed here, whatever the configuration says; the configuration builder writes the same one.
inline constexpr const char* kClashController = "127.0.0.1:9090";
inline constexpr std::chrono::milliseconds kTrafficLimit{2000};
// Bytes read without a line feed before giving up on the stream.
inline constexpr std::size_t kTrafficLineLimit = 4096;
// The largest connection snapshot read for its totals.
inline constexpr std::size_t kConnectionsBodyLimit = 4 * 1024 * 1024;

// One ClashTrafficLine: an object holding `up` and `down` once each as unsigned 64-bit
// integers (other members ignored). Anything else gives none.
std::optional<TrafficStats> parse_traffic_line(std::string_view text);

// One reading of "http://{controller}/traffic" with the Bearer secret, all of it within
// `limit`; zeros for any failure.
TrafficStats read_traffic(std::string_view controller, std::string_view secret,
                          std::chrono::milliseconds limit = kTrafficLimit);

// The totals of "http://{controller}/connections" (`uploadTotal`, `downloadTotal`, unsigned, once
// each; the connection list is skipped); none for any failure.
std::optional<TrafficTotals> parse_connection_totals(std::string_view text);
std::optional<TrafficTotals> read_totals(std::string_view controller, std::string_view secret,
                                         std::chrono::milliseconds limit = kTrafficLimit);

// The command: the rates, and the session totals when they could be read. Zeros, without any
// request, when no session runs or it has no Clash secret; a core found dead ends its session.
// Fails only with the poisoned-lock text.
Result<TrafficStats> vpn_traffic_stats(Shell& app);

}  // namespace kivo::net
