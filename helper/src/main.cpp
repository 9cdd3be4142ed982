// kivo-vpn-helper: everything is in unix_main. `--stop` (root) ends any user's session.
#include <cstdio>
#include <cstring>

#include "kivo/protocol.h"
#include "unix_main.h"

namespace {

void usage(std::FILE* to) {
  std::fprintf(to,
               "Usage: kivo-vpn-helper [--stop | --help | --version]\n"
               "\n"
               "Kivo's VPN helper: a root service that starts and stops sing-box for the user at the\n"
               "machine and for members of the group kivo, on the socket\n"
               "  %s\n"
               "Run it as a service (kivo-vpn-helper.service); a second one refuses to start while one\n"
               "runs.\n"
               "\n"
               "  --stop     (root) end every VPN session and the kill switch's block, then exit\n"
               "  --help     show this text\n"
               "  --version  show the helper's version\n",
               kivo::protocol::socket_path().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return kivo::unix_main::run();
  if (argc == 2 && std::strcmp(argv[1], "--stop") == 0) return kivo::unix_main::stop_from_command_line();
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    usage(stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kivo-vpn-helper %s\n", KIVO_HELPER_VERSION);
    return 0;
  }
  if (argc > 2) std::fputs("kivo-vpn-helper: too many arguments\n", stderr);
  else std::fprintf(stderr, "kivo-vpn-helper: unknown argument: %s\n", argv[1]);
  usage(stderr);
  return 2;
}
