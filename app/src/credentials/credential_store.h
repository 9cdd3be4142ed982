// The credential store behind credential_get / credential_set / credential_delete.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace kivo::credentials {

// The system's store of secrets (Secret Service on Linux, the Keychain on macOS). Values
// never appear in an error text or a log.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Result<std::optional<std::string>> get(const std::string& key) = 0;
  virtual Status set(const std::string& key, const std::string& value) = 0;
  // Removing an absent item is not an error.
  virtual Status remove(const std::string& key) = 0;
};

// The only keys the interface keeps there: its storage keys of the three credentials.
inline constexpr std::array<std::string_view, 3> kCredentialKeys = {"kivo.accessToken", "kivo.refreshToken",
                                                                    "kivo.deviceSecret"};

// The store of the platform the program is built for; process-wide, created on first use.
CredentialStore& platform_credential_store();

// Linux: a Secret Service store filing items under the schema `schema_name` with the
// attribute "key".
std::unique_ptr<CredentialStore> make_secret_service_store(std::string schema_name);
// macOS: a Keychain store filing items under the service `service`, account = key. Its
// implementation (Security framework) lives beside the Cocoa shell and is not built on Linux.
std::unique_ptr<CredentialStore> make_keychain_store(std::string service);

// The commands. Error "unknown credential key: {key}" for any other key.
Result<Json> credential_get(CredentialStore& store, const std::string& key);
Result<Json> credential_set(CredentialStore& store, const std::string& key, const std::string& value);
Result<Json> credential_delete(CredentialStore& store, const std::string& key);

}  // namespace kivo::credentials
