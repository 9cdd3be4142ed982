#include "credentials/credential_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>

#include "bridge/commands.h"
#include "fake_shell.h"

namespace kivo::credentials {
namespace {

// Records what reaches the store.
class RecordingStore : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(const std::string& key) override {
    calls.push_back("get " + key);
    auto it = items.find(key);
    if (it == items.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  Status set(const std::string& key, const std::string& value) override {
    calls.push_back("set " + key);
    items[key] = value;
    return {};
  }
  Status remove(const std::string& key) override {
    calls.push_back("remove " + key);
    items.erase(key);
    return {};
  }
  std::vector<std::string> calls;
  std::map<std::string, std::string> items;
};

TEST(CredentialCommands, OnlyTheThreeCredentialKeysReachTheStore) {
  RecordingStore store;
  for (const char* key : {"accessToken", "kivo.email", "kivo.token", "", "kivo.accessToken ", "KIVO.ACCESSTOKEN"}) {
    auto g = credential_get(store, key);
    auto s = credential_set(store, key, "v");
    auto d = credential_delete(store, key);
    for (const auto* r : {&g, &s, &d}) {
      ASSERT_FALSE(r->ok()) << key;
      EXPECT_EQ(r->error(), std::string("unknown credential key: ") + key);
    }
  }
  EXPECT_TRUE(store.calls.empty());

  for (auto key : kCredentialKeys) {
    std::string k(key);
    ASSERT_TRUE(credential_set(store, k, "secret-" + k).ok());
    EXPECT_EQ(*credential_get(store, k), Json("secret-" + k));
    ASSERT_TRUE(credential_delete(store, k).ok());
    EXPECT_EQ(*credential_get(store, k), Json(nullptr));
  }
}

// The tests below need a Secret Service of their own; tests/net/secret-service.sh starts one
// (gnome-keyring in a private D-Bus session) and says which case it prepared.
bool prepared(const char* which) {
  const char* v = std::getenv("KIVO_TEST_SECRET_SERVICE");
  return v && std::string(v) == which;
}

Result<Json> call(Shell& app, const std::string& name, Json args) {
  std::promise<Result<Json>> done;
  auto fut = done.get_future();
  bridge::dispatch(app, name, std::move(args), [&done](Result<Json> r) { done.set_value(std::move(r)); });
  if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return err("no reply");
  return fut.get();
}

TEST(SecretService, CommandsSetGetAndDeleteRealItems) {
  if (!prepared("reachable")) GTEST_SKIP() << "run by tests/net/secret-service.sh";
  testing::FakeShell app;
  const std::string value = "eyJhbGciOi.J9\xC3\xA9 \"quoted\" {json}";

  auto absent = call(app, "credential_get", {{"key", "kivo.refreshToken"}});
  ASSERT_TRUE(absent.ok()) << absent.error();
  EXPECT_EQ(*absent, Json(nullptr));

  auto set = call(app, "credential_set", {{"key", "kivo.accessToken"}, {"value", value}});
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(*set, Json(nullptr));
  ASSERT_TRUE(call(app, "credential_set", {{"key", "kivo.deviceSecret"}, {"value", "device"}}).ok());

  auto got = call(app, "credential_get", {{"key", "kivo.accessToken"}});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, Json(value));

  // A second set replaces the item instead of adding one.
  ASSERT_TRUE(call(app, "credential_set", {{"key", "kivo.accessToken"}, {"value", "second"}}).ok());
  EXPECT_EQ(*call(app, "credential_get", {{"key", "kivo.accessToken"}}), Json("second"));

  auto deleted = call(app, "credential_delete", {{"key", "kivo.accessToken"}});
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(*deleted, Json(nullptr));
  EXPECT_EQ(*call(app, "credential_get", {{"key", "kivo.accessToken"}}), Json(nullptr));
  // Deleting what is not there succeeds; the other key is untouched.
  EXPECT_TRUE(call(app, "credential_delete", {{"key", "kivo.accessToken"}}).ok());
  EXPECT_EQ(*call(app, "credential_get", {{"key", "kivo.deviceSecret"}}), Json("device"));

  // Items are filed under the application identifier: another schema does not see them.
  auto other = make_secret_service_store("dev.kivo.other");
  auto foreign = other->get("kivo.deviceSecret");
  ASSERT_TRUE(foreign.ok()) << foreign.error();
  EXPECT_EQ(*foreign, std::nullopt);
  ASSERT_TRUE(call(app, "credential_delete", {{"key", "kivo.deviceSecret"}}).ok());
}

TEST(SecretService, AnUnreachableStoreIsAClearErrorWithoutTheValue) {
  if (!prepared("unreachable")) GTEST_SKIP() << "run by tests/net/secret-service.sh";
  testing::FakeShell app;
  const std::string value = "tok-7f3a9c-never-shown";
  for (auto [name, args] : std::initializer_list<std::pair<const char*, Json>>{
           {"credential_set", {{"key", "kivo.accessToken"}, {"value", value}}},
           {"credential_get", {{"key", "kivo.accessToken"}}},
           {"credential_delete", {{"key", "kivo.accessToken"}}},
       }) {
    auto r = call(app, name, args);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().rfind("credential store unavailable: ", 0), 0u) << r.error();
    EXPECT_GT(r.error().size(), std::string("credential store unavailable: ").size());
    EXPECT_EQ(r.error().find(value), std::string::npos);
  }
}

}  // namespace
}  // namespace kivo::credentials
