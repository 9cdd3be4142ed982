// kivo-vpn-helper: everything is in unix_main. `--stop` (root) ends any user's session.
#include <cstring>

#include "unix_main.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--stop") == 0) return kivo::unix_main::stop_from_command_line();
  return kivo::unix_main::run();
}
