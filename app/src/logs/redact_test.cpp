#include "logs/redact.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/build_config.h"
#include "core/json.h"

namespace kivo {
namespace {

// The interface's table of cases: the two redactions must agree on every one.
TEST(RedactSecrets, AgreesWithTheLogViewOnEveryCase) {
  std::ifstream in(std::string(config::kSourceDir) + "/../ui/src/logs/redaction-cases.json");
  ASSERT_TRUE(in) << "the shared table of cases is missing";
  std::stringstream text;
  text << in.rdbuf();
  Json cases = Json::parse(text.str());
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.at("input").get<std::string>()), c.at("expected").get<std::string>())
        << c.at("name").get<std::string>();
  }
}

TEST(RedactSecrets, ChangesNothingMoreWhenAppliedAgain) {
  std::string once = redact_secrets("Authorization: x\nBearer abc {\"password\":\"p\"} secret=1 bob@example.com eyJa.b.c");
  EXPECT_EQ(redact_secrets(once), once);
}

}  // namespace
}  // namespace kivo
