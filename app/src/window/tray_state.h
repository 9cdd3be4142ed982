// What the tray shows of the connection: the state the interface reports, turned into the tray's
// icon, title (the tooltip where the host shows one) and menu.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "app/shell.h"

namespace kivo {

enum class TrayConnection { Disconnected, Connecting, Reconnecting, Connected, Error };

struct TrayState {
  TrayConnection connection = TrayConnection::Disconnected;
  std::string region;  // the region's name as the user knows it; empty when none is chosen
  // Whether the interface could connect now (signed in, the helper answering, a plan); without it
  // the tray's Connect is shown but cannot be chosen.
  bool can_connect = false;
  // Current rates in bytes per second; none while the interface is not measuring them.
  std::optional<double> down;
  std::optional<double> up;
};

// Reads `{state, region, canConnect, down?, up?}` from the interface; an "invalid args" error names the field.
Result<TrayState> tray_state_from_json(const Json& args);

// The tray for a state: icon name, title and menu ("region", "connect" or "disconnect", "show", "quit").
TrayView tray_view(const TrayState& state);

// "512B/s", "1.5KB/s", "230MB/s": the rates as the interface writes them (1024 steps).
std::string format_rate(double bytes_per_second);

}  // namespace kivo
