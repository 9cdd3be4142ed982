// libFuzzer target: the application's response reader (built by scripts/fuzz.sh). Whatever it
// accepts must survive a round trip through the writer unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kivo/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto response = kivo::protocol::decode_response(kivo::protocol::trim(line));
  if (!response) return 0;
  auto again = kivo::protocol::decode_response(kivo::protocol::encode(*response));
  if (!again || !(*again == *response)) std::abort();
  return 0;
}
