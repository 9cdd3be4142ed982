#include "cli/remote_commands.h"

#include <map>
#include <memory>
#include <mutex>

#include "app/shell.h"
#include "runtime/runtime.h"

namespace kivo::remote {

namespace {

struct Waiting {
  cli::Request request;
  Json payload;
  Reply reply;
};

std::mutex mu;
std::map<std::uint64_t, std::shared_ptr<Waiting>>& waiting() {
  static auto* m = new std::map<std::uint64_t, std::shared_ptr<Waiting>>();
  return *m;
}
std::uint64_t next_id = 1;

std::shared_ptr<Waiting> take(std::uint64_t id) {
  std::lock_guard lock(mu);
  auto it = waiting().find(id);
  if (it == waiting().end()) return nullptr;
  auto w = it->second;
  waiting().erase(it);
  return w;
}

}  // namespace

void run(Shell& app, const std::vector<std::string>& args, Reply reply, const std::function<void()>& show,
         const std::function<void()>& quit) {
  std::vector<std::string_view> views(args.begin(), args.end());
  auto request = cli::parse(views);
  if (!request) {
    reply(cli::Outcome{cli::kUsage, "", "kivo-desktop: " + request.error() + "\n"});
    return;
  }
  switch (request->action) {
    case cli::Action::Run:
    case cli::Action::Help:
    case cli::Action::Version:
      // Not commands for a running instance; the caller handles them itself.
      reply(cli::Outcome{cli::kUsage, "", "kivo-desktop: not a command for the running Kivo\n"});
      return;
    case cli::Action::Show:
      show();
      reply(cli::Outcome{cli::kDone, "", ""});
      return;
    case cli::Action::Quit:
      reply(cli::Outcome{cli::kDone, "", ""});
      quit();
      return;
    default:
      break;
  }
  auto w = std::make_shared<Waiting>(Waiting{*request, cli::to_json(*request), std::move(reply)});
  std::uint64_t id;
  {
    std::lock_guard lock(mu);
    id = next_id++;
    w->payload["id"] = id;
    waiting()[id] = w;
  }
  app.emit("remote-command", w->payload);
  runtime::spawn_after(std::chrono::duration_cast<std::chrono::milliseconds>(request->timeout), [id] {
    if (auto late = take(id)) late->reply(cli::timed_out(late->request));
  });
}

bool answer(std::uint64_t id, const Json& answer) {
  auto w = take(id);
  if (!w) return false;
  w->reply(cli::outcome(w->request, answer));
  return true;
}

Json pending() {
  std::lock_guard lock(mu);
  Json out = Json::array();
  for (const auto& [id, w] : waiting()) out.push_back(w->payload);
  return out;
}

}  // namespace kivo::remote
