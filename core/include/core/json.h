// The JSON type of the bridge: objects keep their members in insertion order,
// because several answers have a fixed key order.
#pragma once

#include <nlohmann/json.hpp>

namespace kivo {
using Json = nlohmann::ordered_json;
}
