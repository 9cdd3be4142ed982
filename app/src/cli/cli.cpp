#include "cli/cli.h"

#include <charconv>

#include "config/build_config.h"

namespace kivo::cli {

namespace {

constexpr int kMaxTimeout = 3600;

const char* action_name(Action a) {
  switch (a) {
    case Action::Run: return "run";
    case Action::Help: return "help";
    case Action::Version: return "version";
    case Action::Status: return "status";
    case Action::Connect: return "connect";
    case Action::Disconnect: return "disconnect";
    case Action::Show: return "show";
    case Action::Quit: return "quit";
  }
  return "run";
}

std::optional<Action> action_of(std::string_view arg) {
  if (arg == "--help" || arg == "-h") return Action::Help;
  if (arg == "--version") return Action::Version;
  if (arg == "--status") return Action::Status;
  if (arg == "--connect") return Action::Connect;
  if (arg == "--disconnect") return Action::Disconnect;
  if (arg == "--show") return Action::Show;
  if (arg == "--quit") return Action::Quit;
  return std::nullopt;
}

std::string usage_error(const std::string& what) { return what + " (kivo-desktop --help lists the options)"; }

}  // namespace

bool is_remote(Action action) { return action != Action::Run && action != Action::Help && action != Action::Version; }

Result<Request> parse(const std::vector<std::string_view>& args) {
  Request r;
  std::optional<Action> chosen;
  bool mode_given = false, timeout_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // GTK's and GLib's own options are taken out by them before; what is left here is Kivo's.
    if (auto act = action_of(a)) {
      if (chosen && *chosen != *act)
        return err(usage_error(std::string("--") + action_name(*chosen) + " and " + std::string(a) + " cannot be combined"));
      chosen = act;
      continue;
    }
    auto value = [&](std::string_view option) -> Result<std::string_view> {
      if (auto eq = a.find('='); eq != std::string_view::npos) return a.substr(eq + 1);
      if (i + 1 >= args.size() || args[i + 1].starts_with("--"))
        return err(usage_error(std::string(option) + " needs a value"));
      return args[++i];
    };
    if (a == "--hidden") {
      r.hidden = true;
    } else if (a == "--json") {
      r.json = true;
    } else if (a == "--mode" || a.starts_with("--mode=")) {
      KIVO_TRY(auto v, value("--mode"));
      if (v != "global" && v != "smart" && v != "selective")
        return err(usage_error("--mode is global, smart or selective, not \"" + std::string(v) + "\""));
      r.mode = std::string(v);
      mode_given = true;
    } else if (a == "--timeout" || a.starts_with("--timeout=")) {
      KIVO_TRY(auto v, value("--timeout"));
      int seconds = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
      if (ec != std::errc() || end != v.data() + v.size() || seconds < 1 || seconds > kMaxTimeout)
        return err(usage_error("--timeout is a number of seconds from 1 to " + std::to_string(kMaxTimeout)));
      r.timeout = std::chrono::seconds(seconds);
      timeout_given = true;
    } else if (a.starts_with("-")) {
      return err(usage_error("unknown option " + std::string(a)));
    } else if (chosen == Action::Connect && !r.region) {
      if (a.empty() || a.size() > 100) return err(usage_error("a region is a code or a name of at most 100 characters"));
      r.region = std::string(a);
    } else {
      return err(usage_error("unexpected argument \"" + std::string(a) + "\""));
    }
  }
  r.action = chosen.value_or(Action::Run);
  if (r.json && r.action != Action::Status) return err(usage_error("--json goes with --status"));
  if (mode_given && r.action != Action::Connect) return err(usage_error("--mode goes with --connect"));
  if (timeout_given && !is_remote(r.action)) return err(usage_error("--timeout goes with a command to the running Kivo"));
  if (r.hidden && r.action != Action::Run) return err(usage_error("--hidden goes with a plain start"));
  return r;
}

std::string help_text() {
  return std::string("Usage: kivo-desktop [--hidden]\n"
                     "       kivo-desktop COMMAND [--timeout SECONDS]\n"
                     "\n"
                     "Without a command, starts Kivo (or brings its window to the front).\n"
                     "  --hidden               start with the window hidden where a tray shows the icon\n"
                     "\n"
                     "Commands to the running Kivo:\n"
                     "  --status [--json]      the connection's state, one line (or a JSON object)\n"
                     "  --connect [REGION] [--mode global|smart|selective]\n"
                     "                         connect (or reconnect with a new choice) and wait until\n"
                     "                         connected; starts Kivo hidden when it is not running\n"
                     "  --disconnect           disconnect and wait until disconnected\n"
                     "  --show                 bring the window to the front\n"
                     "  --quit                 disconnect and end Kivo\n"
                     "  --timeout SECONDS      give up after this long (default 30)\n"
                     "\n"
                     "  --help                 this text\n"
                     "  --version              Kivo's version and the sing-box it ships\n"
                     "\n"
                     "Exit status: 0 done, 1 failed, 2 usage, 3 not signed in, 4 VPN helper missing,\n"
                     "5 Kivo not running.\n");
}

std::string version_text() {
  return std::string(config::kProductName) + " " + config::kVersion + "\nsing-box " + config::kSingBoxVersion +
         "\nbuild: " + (config::kDevelopmentBuild ? "development" : "package") + "\n";
}

Json to_json(const Request& request) {
  Json out = Json::object();
  out["command"] = action_name(request.action);
  if (request.action == Action::Connect) {
    out["region"] = request.region ? Json(*request.region) : Json(nullptr);
    out["mode"] = request.mode ? Json(*request.mode) : Json(nullptr);
  }
  out["timeoutMs"] = static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count());
  return out;
}

namespace {

std::string text_member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string with_newline(std::string s) {
  if (!s.empty() && s.back() != '\n') s += '\n';
  return s;
}

}  // namespace

Outcome outcome(const Request& request, const Json& answer) {
  Outcome o;
  if (!answer.is_object()) {
    o.err = "kivo-desktop: the running Kivo gave no usable answer\n";
    return o;
  }
  const bool ok = answer.value("ok", false);
  if (ok) {
    o.exit_code = kDone;
    if (request.action == Action::Status && request.json) {
      auto it = answer.find("status");
      o.out = (it != answer.end() ? it->dump() : Json::object().dump()) + "\n";
    } else {
      o.out = with_newline(text_member(answer, "line"));
    }
    return o;
  }
  const std::string code = text_member(answer, "code");
  std::string error = text_member(answer, "error");
  if (error.empty()) error = "the running Kivo could not do it";
  o.err = with_newline(error);
  if (code == "not-signed-in") {
    o.exit_code = kNotSignedIn;
  } else if (code == "helper-missing") {
    o.exit_code = kHelperMissing;
  } else if (code == "unknown-region") {
    o.exit_code = kUsage;
    if (auto it = answer.find("regions"); it != answer.end() && it->is_array()) {
      o.err += "Known regions:\n";
      for (const auto& r : *it)
        if (r.is_string()) o.err += "  " + r.get<std::string>() + "\n";
    }
  } else {
    o.exit_code = kFailed;
  }
  return o;
}

Outcome timed_out(const Request& request) {
  Outcome o;
  o.exit_code = kFailed;
  o.err = "kivo-desktop: gave up after " + std::to_string(request.timeout.count()) +
          " s without an answer from the running Kivo (--timeout changes the limit)\n";
  return o;
}

Outcome not_running() {
  Outcome o;
  o.exit_code = kNotRunning;
  o.err = "Kivo is not running\n";
  return o;
}

}  // namespace kivo::cli
