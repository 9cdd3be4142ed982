// libFuzzer target: the helper's configuration check (built by scripts/fuzz.sh). At any size up to
// its cap it answers without crashing or hanging; what it accepts is the configuration as written,
// and is accepted again, with the same facts, after a round trip through a JSON writer.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_config.h"

namespace {

using kivo::fuzz::fail;
using kivo::unix_main::check_config;
using kivo::unix_main::config_facts;
using kivo::unix_main::kMaxConfigBytes;

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned seed) {
  return kivo::fuzz::mutate(data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto checked = check_config(bytes, kivo::fuzz::rules());
  if (size > kMaxConfigBytes) {
    if (checked || checked.error() != "configuration is too large") fail("a configuration past the cap was read");
    return 0;
  }
  if (!checked) {
    if (!checked.error().starts_with("configuration ")) fail("an error of no known form: " + checked.error());
    return 0;
  }
  // The value every part reads is what the bytes say, member for member.
  auto plain = nlohmann::json::parse(bytes, nullptr, false);
  if (plain.is_discarded() || plain != *checked) fail("the checked value differs from the configuration as parsed");
  const auto facts = config_facts(*checked);
  for (int indent : {-1, 2}) {
    const std::string written = checked->dump(indent);
    if (written.size() > kMaxConfigBytes) continue;  // the indented form may pass the cap
    auto again = check_config(written, kivo::fuzz::rules());
    if (!again) fail("accepted, then refused as written again: " + again.error());
    if (*again != *checked) fail("a round trip changed the checked value");
    if (!kivo::fuzz::same_facts(config_facts(*again), facts)) fail("a round trip changed the facts");
  }
  return 0;
}
