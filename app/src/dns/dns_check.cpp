#include "dns/dns_check.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "core/dns_check.h"

namespace kivo {

using namespace std::chrono_literals;

Json dns_check_verdict(const DnsLookup& lookup, std::chrono::milliseconds limit) {
  auto verdict = [](const std::optional<std::string>& reason) {
    Json out = Json::object();
    out["through_tunnel"] = !reason;
    out["reason"] = reason ? Json(*reason) : Json(nullptr);
    return out;
  };
  switch (lookup.outcome) {
    case DnsLookup::Outcome::kAnswered: {
      bool marker_only = !lookup.addresses.empty();
      for (const auto& a : lookup.addresses) marker_only = marker_only && a == dns_check::kMarker;
      if (marker_only) return verdict(std::nullopt);
      return verdict("answered by the network's own resolver");
    }
    case DnsLookup::Outcome::kNotFound:
      return verdict("the network's own resolver answered: no such name");
    case DnsLookup::Outcome::kTimedOut:
      return verdict(no_answer_within(limit));
    case DnsLookup::Outcome::kFailed:
      break;
  }
  return verdict("the system resolver failed: " + lookup.error);
}

DnsLookup lookup_within(std::function<DnsLookup()> ask, std::chrono::milliseconds limit) {
  // Shared with the thread, which may outlive this call when the resolver hangs.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<DnsLookup> result;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, ask = std::move(ask)] {
    DnsLookup r = ask();
    std::lock_guard lock(shared->mu);
    shared->result = std::move(r);
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait_for(lock, limit, [&] { return shared->result.has_value(); }))
    return DnsLookup{.outcome = DnsLookup::Outcome::kTimedOut};
  return *shared->result;
}

DnsLookup system_lookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  DnsLookup out;
  if (rc == EAI_NONAME
#ifdef EAI_NODATA
      || rc == EAI_NODATA
#endif
  ) {
    out.outcome = DnsLookup::Outcome::kNotFound;
    return out;
  }
  if (rc != 0) {
    out.error = gai_strerror(rc);
    return out;
  }
  out.outcome = DnsLookup::Outcome::kAnswered;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.addresses.emplace_back(text);
  }
  freeaddrinfo(found);
  return out;
}

std::string no_answer_within(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return "no answer within " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
}

std::string fresh_name_below(std::string_view suffix) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device rd;
  std::uniform_int_distribution<int> pick(0, 35);
  std::string label(16, '0');
  for (auto& c : label) c = kDigits[pick(rd)];
  if (suffix.ends_with('.')) suffix.remove_suffix(1);
  return label + "." + std::string(suffix);
}

std::string fresh_dns_check_name() { return fresh_name_below(dns_check::kSuffix); }

Result<Json> vpn_dns_check(Shell&) {
  constexpr auto kLimit = 3s;
  const std::string name = fresh_dns_check_name();
  return dns_check_verdict(lookup_within([name] { return system_lookup(name); }, kLimit), kLimit);
}

}  // namespace kivo
