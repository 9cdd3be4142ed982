// Times ping exchanges (connect, request, answer) with a running kivo-vpn-helper and prints the
// median and 99th percentile. Usage: helper_ping_bench SOCKET [COUNT]. Run as a non-root user.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kivo/protocol.h"

namespace {

bool ping(const std::string& path, const std::string& line) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  std::string answer;
  char buf[256];
  while (ok) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    if (answer.back() == '\n') break;
  }
  close(fd);
  auto r = kivo::protocol::decode_response(kivo::protocol::trim(answer));
  return ok && r && r->ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SOCKET [COUNT]\n", argv[0]);
    return 2;
  }
  std::string path = argv[1];
  int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  std::string line = kivo::protocol::encode(kivo::protocol::Request{kivo::protocol::Ping{}}) + "\n";
  for (int i = 0; i < 20; ++i) ping(path, line);  // warm-up
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!ping(path, line)) {
      std::fprintf(stderr, "ping %d failed\n", i);
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  std::printf("ping exchanges: %d\nmedian: %.1f us\np99: %.1f us\nmax: %.1f us\n", count, at(0.5), at(0.99),
              micros.back());
  return 0;
}
