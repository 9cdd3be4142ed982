#include "credentials/credential_store.h"

#include <algorithm>

#include "config/build_config.h"

namespace kivo::credentials {
namespace {

Status check_key(const std::string& key) {
  if (std::find(kCredentialKeys.begin(), kCredentialKeys.end(), key) == kCredentialKeys.end())
    return err("unknown credential key: " + key);
  return {};
}

}  // namespace

CredentialStore& platform_credential_store() {
  // Filed under the application identifier; never destroyed (tasks may outlive main).
#if defined(__APPLE__)
  static CredentialStore* store = make_keychain_store(config::kIdentifier).release();
#else
  static CredentialStore* store = make_secret_service_store(config::kIdentifier).release();
#endif
  return *store;
}

Result<Json> credential_get(CredentialStore& store, const std::string& key) {
  KIVO_CHECK(check_key(key));
  KIVO_TRY(auto value, store.get(key));
  if (!value) return Json(nullptr);
  return Json(*value);
}

Result<Json> credential_set(CredentialStore& store, const std::string& key, const std::string& value) {
  KIVO_CHECK(check_key(key));
  KIVO_CHECK(store.set(key, value));
  return Json(nullptr);
}

Result<Json> credential_delete(CredentialStore& store, const std::string& key) {
  KIVO_CHECK(check_key(key));
  KIVO_CHECK(store.remove(key));
  return Json(nullptr);
}

}  // namespace kivo::credentials
