// HTTPS through the client: the TLS handshake happens and the peer is checked against the
// system's trust store, so a certificate nobody vouches for ends the exchange.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "net/http.h"
#include "testing_server.h"

namespace kivo::net {
namespace {

// A loopback TLS server with a fresh self-signed certificate for "localhost"; it serves one
// connection, answering 200 if the handshake completes.
class SelfSignedServer {
 public:
  SelfSignedServer() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert_, name);
    if (!key_ || X509_sign(cert_, key_, EVP_sha256()) == 0) throw std::runtime_error("test certificate");
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);

    listener_ = testing::listen_on_loopback(port_);
    thread_ = std::thread([this] { serve_one(); });
  }

  ~SelfSignedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  std::uint16_t port() const { return port_; }

 private:
  void serve_one() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      SSL_read(ssl, buf, sizeof buf);
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(HttpTls, ACertificateTheSystemDoesNotTrustEndsTheExchange) {
  SelfSignedServer server;
  auto url = Url::parse("https://localhost:" + std::to_string(server.port()) + "/v1/me");
  ASSERT_TRUE(url.ok()) << url.error();
  Http http;
  auto response = http.perform(*url, HttpRequest{}, HttpLimits{std::chrono::seconds(10), std::nullopt});
  ASSERT_FALSE(response.ok()) << "answered " << response->status << " over an untrusted certificate";
  // The verification's own words: TLS was spoken and the trust store consulted (a library without
  // TLS, or without the store, fails with other words).
  EXPECT_NE(response.error().find("SSL certificate problem: self-signed certificate"), std::string::npos)
      << response.error();
}

}  // namespace
}  // namespace kivo::net
