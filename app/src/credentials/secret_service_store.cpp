// The Secret Service (libsecret) implementation of the credential store, for Linux.
#include "credentials/credential_store.h"

#if !defined(__APPLE__)

#include <libsecret/secret.h>

namespace kivo::credentials {
namespace {

class SecretServiceStore : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string schema_name) : name_(std::move(schema_name)) {
    schema_.name = name_.c_str();
    schema_.flags = SECRET_SCHEMA_NONE;
    schema_.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema_.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }

  Result<std::optional<std::string>> get(const std::string& key) override {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(&schema_, nullptr, &error, "key", key.c_str(), nullptr);
    if (error) return failure(error);
    if (!value) return std::optional<std::string>{};
    std::string out(value);
    secret_password_free(value);  // wipes the copy
    return std::optional<std::string>(std::move(out));
  }

  Status set(const std::string& key, const std::string& value) override {
    GError* error = nullptr;
    std::string label = "Kivo " + key;
    secret_password_store_sync(&schema_, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &error,
                               "key", key.c_str(), nullptr);
    if (error) return failure(error);
    return {};
  }

  Status remove(const std::string& key) override {
    GError* error = nullptr;
    secret_password_clear_sync(&schema_, nullptr, &error, "key", key.c_str(), nullptr);
    if (error) return failure(error);
    return {};
  }

 private:
  // libsecret's messages name the bus or the collection, never a stored value.
  static Error failure(GError* error) {
    std::string text = std::string("credential store unavailable: ") + (error->message ? error->message : "");
    g_error_free(error);
    return err(std::move(text));
  }

  std::string name_;
  SecretSchema schema_{};
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(std::string schema_name) {
  return std::make_unique<SecretServiceStore>(std::move(schema_name));
}

}  // namespace kivo::credentials

#endif
