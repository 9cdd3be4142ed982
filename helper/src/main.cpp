// kivo-vpn-helper: everything is in unix_main.
#include "unix_main.h"

int main() { return kivo::unix_main::run(); }
