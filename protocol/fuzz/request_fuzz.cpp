// libFuzzer target: the helper's request reader (built by scripts/fuzz.sh). Whatever it accepts
// must survive a round trip through the writer unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kivo/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = kivo::protocol::decode_request(kivo::protocol::trim(line));
  if (!request) return 0;
  auto again = kivo::protocol::decode_request(kivo::protocol::encode(*request));
  if (!again || !(*again == *request)) std::abort();
  return 0;
}
