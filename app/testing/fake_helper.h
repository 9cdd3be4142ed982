// Test double of kivo-vpn-helper: a socket that answers scripted lines and records the requests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_shell.h"
#include "kivo/protocol.h"

namespace kivo::testing {

// Sets an environment variable for the scope, restoring the earlier value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Listens on a temporary socket that the application's client is pointed at (KIVO_HELPER_SOCKET)
// for its lifetime. Connection n gets replies[n] and a line feed; a missing reply or nullopt
// closes the connection without a line, as the real helper does with a bad request.
class FakeHelper {
 public:
  explicit FakeHelper(std::vector<std::optional<std::string>> replies)
      : replies_(std::move(replies)), env_(protocol::kSocketEnv, (dir_.path() / "helper.sock").string()) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir_.path() / "helper.sock").string();
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error(std::string("fake helper: ") + std::strerror(errno));
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("fake helper: pipe");
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHelper() {
    char c = 0;
    (void)::write(wake_[1], &c, 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  FakeHelper(const FakeHelper&) = delete;
  FakeHelper& operator=(const FakeHelper&) = delete;

  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t connections() const { return connections_; }

 private:
  void serve() {
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      const std::size_t n = connections_++;
      std::string line;
      char ch;
      while (::read(conn, &ch, 1) == 1 && ch != '\n') line += ch;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(line);
      }
      if (n < replies_.size() && replies_[n]) {
        const std::string out = *replies_[n] + "\n";
        (void)::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
      }
      ::close(conn);
    }
  }

  std::vector<std::optional<std::string>> replies_;
  TempDir dir_;
  ScopedEnv env_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace kivo::testing
