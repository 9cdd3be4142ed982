#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/run.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string_view> views(args.begin(), args.end());
  auto request = kivo::cli::parse(views);
  if (!request) {
    // A plain start may carry the toolkit's own options (--display, --gtk-…), which the toolkit
    // takes; a line naming one of Kivo's commands is Kivo's alone and must be right.
    bool own = false;
    for (auto a : views)
      for (const char* o : {"--help", "-h", "--version", "--status", "--connect", "--disconnect", "--show", "--quit",
                            "--json", "--mode", "--timeout"})
        own = own || a == o || (a.starts_with(o) && a.size() > std::string_view(o).size() && a[std::string_view(o).size()] == '=');
    if (own) {
      std::fprintf(stderr, "kivo-desktop: %s\n", request.error().c_str());
      return kivo::cli::kUsage;
    }
    kivo::run(argc, argv);
  }
  switch (request->action) {
    case kivo::cli::Action::Help:
      std::fputs(kivo::cli::help_text().c_str(), stdout);
      return 0;
    case kivo::cli::Action::Version:
      std::fputs(kivo::cli::version_text().c_str(), stdout);
      return 0;
    case kivo::cli::Action::Run:
      kivo::run(argc, argv);
    default:
      return kivo::run_remote(*request, args);
  }
}
