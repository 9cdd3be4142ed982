#include "helper_client/rpc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "fake_shell.h"

namespace kivo::unix_helper {
namespace {

using namespace std::chrono_literals;
using protocol::Request;
using protocol::Response;

// A one-connection stand-in for the helper: accepts, hands the connection to `serve`, closes.
class FakeHelper {
 public:
  explicit FakeHelper(std::function<void(int fd)> serve) : path_((dir_.path() / "helper.sock").string()) {
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, path_.size());
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    thread_ = std::thread([this, serve = std::move(serve)] {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      serve(fd);
      close(fd);
    });
  }
  ~FakeHelper() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  const std::string& path() const { return path_; }

 private:
  testing::TempDir dir_;
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
};

// Reads the request line the client sent.
std::string read_request(int fd) {
  std::string line;
  char c;
  while (recv(fd, &c, 1, 0) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

void answer(int fd, const std::string& bytes) { send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

TEST(HelperRpc, SendsOneLineAndReadsTheAnswer) {
  std::string received;
  {
    FakeHelper helper([&](int fd) {
      received = read_request(fd);
      answer(fd, "{\"ok\":true,\"pid\":null,\"later\":1}\n{\"ok\":false}\n");
    });
    auto r = rpc(Request{protocol::Status{}}, {helper.path()});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Response::success());
  }
  EXPECT_EQ(received, "{\"cmd\":\"status\"}\n");

  FakeHelper helper([](int fd) {
    read_request(fd);
    answer(fd, "  {\"ok\":false,\"error\":\"sing-box exited immediately after start\",\"log_tail\":\"a\\nb\"}\r\n");
  });
  auto r = rpc(Request{protocol::Start{"/b/sing-box", "/d/sing-box.json", "/d/sing-box.log"}}, {helper.path()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Response::err_with_log("sing-box exited immediately after start", "a\nb"));
}

TEST(HelperRpc, NoHelperIsNotReachableWithTheInstallHint) {
  testing::TempDir dir;
  auto r = rpc(Request{protocol::Ping{}}, {(dir.path() / "none.sock").string()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "VPN helper not reachable (No such file or directory). Install once: make install-helper "
            "(or Settings → Advanced).");
}

TEST(HelperRpc, TheSocketPathComesFromTheEnvironmentWhenSet) {
  FakeHelper helper([](int fd) {
    read_request(fd);
    answer(fd, "{\"ok\":true}\n");
  });
  setenv(protocol::kSocketEnv, helper.path().c_str(), 1);
  auto r = rpc(Request{protocol::Ping{}});
  unsetenv(protocol::kSocketEnv);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->ok);
}

TEST(HelperRpc, BadAnswersAreResponseOrReadErrors) {
  struct Case {
    std::string answer;
    std::string want;  // the error's beginning
  } cases[] = {
      {"", "helper read: the connection closed without an answer"},
      {"  \r\n", "helper read: the connection closed without an answer"},
      {"hello\n", "helper response: [json.exception.parse_error"},
      {"{\"pid\":1}\n", "helper response: missing field `ok`"},
      {"{\"ok\":true,\"pid\":-4}\n", "helper response: invalid type: integer `-4`, expected an unsigned 32-bit integer"},
      {"{\"ok\":false,\"error\":\"\xff\"}\n", "helper read: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    FakeHelper helper([&](int fd) {
      read_request(fd);
      answer(fd, c.answer);
    });
    auto r = rpc(Request{protocol::Ping{}}, {helper.path()});
    ASSERT_FALSE(r) << c.answer;
    EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
  }
}

TEST(HelperRpc, AHelperThatNeverAnswersTimesOut) {
  std::atomic<bool> done{false};
  FakeHelper helper([&](int fd) {
    read_request(fd);
    while (!done) std::this_thread::sleep_for(10ms);
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = rpc(Request{protocol::Ping{}}, {helper.path(), 200ms});
  auto took = std::chrono::steady_clock::now() - t0;
  done = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "helper read: Resource temporarily unavailable");
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 5s);
}

TEST(HelperRpc, AnAnswerSentBeforeTheRequestWasReadStillCounts) {
  // As the helper does for a root peer: answer at once, never read, close. The request is too
  // large for the socket buffer, so writing it fails after the answer has arrived.
  FakeHelper helper([](int fd) { answer(fd, "{\"ok\":false,\"error\":\"refusing root peer\"}\n"); });
  std::string huge(8 * 1024 * 1024, 'x');
  auto r = rpc(Request{protocol::Start{huge, "/c", "/l"}}, {helper.path()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Response::failure("refusing root peer"));
}

TEST(HelperRpc, AWriteToAGonePeerIsAnErrorNotASignal) {
  // The request is far larger than the socket buffer, and the peer leaves without reading.
  FakeHelper helper([](int fd) {
    std::this_thread::sleep_for(50ms);
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  });
  std::string huge(8 * 1024 * 1024, 'x');
  auto r = rpc(Request{protocol::Start{huge, "/c", "/l"}}, {helper.path()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == "helper write: Broken pipe" || r.error() == "helper write: Connection reset by peer")
      << r.error();
}

}  // namespace
}  // namespace kivo::unix_helper
