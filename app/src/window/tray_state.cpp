#include "window/tray_state.h"

#include <cmath>
#include <cstdio>

#include "bridge/args.h"

namespace kivo {
namespace {

constexpr const char* kCommand = "set_tray_state";
// A region's name is a short place name; anything longer is not one.
constexpr std::size_t kMaxRegion = 100;

struct Named {
  const char* name;
  TrayConnection connection;
  const char* icon;
  const char* words;
};
constexpr Named kStates[] = {
    {"disconnected", TrayConnection::Disconnected, "kivo-disconnected", "Disconnected"},
    {"connecting", TrayConnection::Connecting, "kivo-connecting", "Connecting"},
    // After a drop, between the tries: on its way back, and Disconnect ends the tries.
    {"reconnecting", TrayConnection::Reconnecting, "kivo-connecting", "Reconnecting…"},
    {"connected", TrayConnection::Connected, "kivo-connected", "Connected"},
    {"error", TrayConnection::Error, "kivo-error", "Connection failed"},
};

const Named& named(TrayConnection c) {
  for (const auto& n : kStates)
    if (n.connection == c) return n;
  return kStates[0];
}

Result<std::optional<double>> read_rate(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<double>{};
  if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() < 0)
    return err(bridge::invalid_args(key, kCommand, "expected a rate in bytes per second: " + bridge::describe_json_value(*it)));
  return std::optional<double>(it->get<double>());
}

bool printable(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

Result<TrayState> tray_state_from_json(const Json& args) {
  KIVO_TRY(auto state, bridge::arg<std::string>(args, "state", kCommand));
  KIVO_TRY(auto region, bridge::arg<std::string>(args, "region", kCommand));
  TrayState out;
  const Named* found = nullptr;
  for (const auto& n : kStates)
    if (state == n.name) found = &n;
  if (!found) return err(bridge::invalid_args("state", kCommand, "unknown state: " + state));
  out.connection = found->connection;
  // The title and menu are single lines the desktop draws; a control character has no place there.
  if (region.size() > kMaxRegion || !printable(region))
    return err(bridge::invalid_args("region", kCommand, "not a region name"));
  out.region = std::move(region);
  KIVO_TRY(out.can_connect, bridge::arg<bool>(args, "canConnect", kCommand));
  KIVO_TRY(out.down, read_rate(args, "down"));
  KIVO_TRY(out.up, read_rate(args, "up"));
  return out;
}

std::string format_rate(double bytes) {
  if (!(bytes >= 1024)) return std::to_string(static_cast<long long>(bytes)) + "B/s";
  double value = bytes / 1024;
  const char* unit = "KB";
  for (const char* next : {"MB", "GB"}) {
    if (value < 1024) break;
    value /= 1024;
    unit = next;
  }
  char shown[32];
  if (value >= 100)
    std::snprintf(shown, sizeof shown, "%.0f", std::floor(value));
  else
    std::snprintf(shown, sizeof shown, "%.1f", std::floor(value * 10) / 10);
  return std::string(shown) + unit + "/s";
}

TrayView tray_view(const TrayState& state) {
  const Named& n = named(state.connection);
  TrayView view;
  view.icon = n.icon;
  view.tooltip = std::string("Kivo: ") + n.words;
  if (!state.region.empty()) view.tooltip += " · " + state.region;
  if (state.connection == TrayConnection::Connected && state.down && state.up)
    view.tooltip += " · ↓ " + format_rate(*state.down) + " ↑ " + format_rate(*state.up);

  if (!state.region.empty()) view.menu.push_back({"region", state.region, false});
  if (state.connection == TrayConnection::Connected || state.connection == TrayConnection::Reconnecting)
    view.menu.push_back({"disconnect", "Disconnect", true});
  else
    // Connect goes to the last region: without one there is nothing to connect to.
    view.menu.push_back({"connect", "Connect",
                         state.can_connect && state.connection != TrayConnection::Connecting && !state.region.empty()});
  view.menu.push_back({"show", "Show Kivo", true});
  view.menu.push_back({"quit", "Quit", true});
  return view;
}

}  // namespace kivo
