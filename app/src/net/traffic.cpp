#include "net/traffic.h"

#include <string>
#include <utility>

#include "core/text.h"
#include "core/utf8.h"
#include "net/http.h"
#include "session/controller.h"
#include "session/vpn_state.h"

namespace kivo::net {

Json to_json(const TrafficStats& stats) {
  Json out = Json::object();
  out["up"] = stats.up;
  out["down"] = stats.down;
  if (stats.up_total) out["upTotal"] = *stats.up_total;
  if (stats.down_total) out["downTotal"] = *stats.down_total;
  return out;
}

namespace {

// Two named top-level unsigned members of one object. A SAX reader, because a parsed DOM keeps
// only the last of two equal keys and so cannot tell a duplicated `up` from a single one.
class MemberPairReader : public nlohmann::json_sax<Json> {
 public:
  MemberPairReader(std::string_view up_key, std::string_view down_key) : up_key_(up_key), down_key_(down_key) {}

  std::optional<std::uint64_t> up, down;
  bool duplicate = false;

  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t v) override {
    // "-0" arrives here as 0; a negative value is refused.
    if (depth_ == 1 && target_ && v >= 0) return take(static_cast<std::uint64_t>(v));
    return other();
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 1 && target_) return take(v);
    return other();
  }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool string(string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) saw_object_ = true;
    if (depth_ == 1 && target_) return false;  // up/down holding an object
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    target_ = nullptr;
    if (depth_ != 1) return true;
    if (k == up_key_) target_ = &up;
    if (k == down_key_) target_ = &down;
    if (target_ && target_->has_value()) {
      duplicate = true;
      return false;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    target_ = nullptr;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // the line itself must be an object
    if (depth_ == 1 && target_) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool complete() const { return saw_object_ && up && down && !duplicate; }

 private:
  bool take(std::uint64_t v) {
    *target_ = v;
    target_ = nullptr;
    return true;
  }
  // A value that is not an unsigned integer: fatal for up/down and at the top, ignored elsewhere.
  bool other() {
    if (depth_ == 0) return false;
    if (depth_ == 1 && target_) return false;
    return true;
  }

  std::string_view up_key_, down_key_;
  int depth_ = 0;
  bool saw_object_ = false;
  std::optional<std::uint64_t>* target_ = nullptr;
};

std::optional<std::pair<std::uint64_t, std::uint64_t>> read_pair(std::string_view text, std::string_view up_key,
                                                                  std::string_view down_key) {
  MemberPairReader reader(up_key, down_key);
  bool ok = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true);
  if (!ok || !reader.complete()) return std::nullopt;
  return std::pair{*reader.up, *reader.down};
}

}  // namespace

std::optional<TrafficStats> parse_traffic_line(std::string_view text) {
  auto pair = read_pair(text, "up", "down");
  if (!pair) return std::nullopt;
  return TrafficStats{pair->first, pair->second};
}

std::optional<TrafficTotals> parse_connection_totals(std::string_view text) {
  auto pair = read_pair(text, "uploadTotal", "downloadTotal");
  if (!pair) return std::nullopt;
  return TrafficTotals{pair->first, pair->second};
}

std::optional<TrafficTotals> read_totals(std::string_view controller, std::string_view secret,
                                         std::chrono::milliseconds limit) {
  auto url = Url::parse("http://" + std::string(controller) + "/connections");
  if (!url) return std::nullopt;
  HttpRequest request;
  request.headers = {{"Authorization", "Bearer " + std::string(secret)}};
  // The snapshot lists every open connection after the totals; a busy session's list is bounded.
  std::string body;
  bool too_big = false;
  BodySink keep = [&body, &too_big](std::string_view piece) {
    body.append(piece);
    too_big = body.size() > kConnectionsBodyLimit;
    return !too_big;
  };
  auto response = HTTP().perform(*url, request, HttpLimits{limit, std::nullopt}, keep);
  if (!response || response->read_error || too_big) return std::nullopt;
  if (response->status < 200 || response->status > 299) return std::nullopt;
  return parse_connection_totals(body);
}

TrafficStats read_traffic(std::string_view controller, std::string_view secret, std::chrono::milliseconds limit) {
  auto url = Url::parse("http://" + std::string(controller) + "/traffic");
  if (!url) return {};
  HttpRequest request;
  request.headers = {{"Authorization", "Bearer " + std::string(secret)}};

  // The stream never ends by itself: keep what comes until the first line feed, or give
  // up once more than kTrafficLineLimit bytes came without one.
  std::string buffer;
  BodySink first_line = [&buffer](std::string_view piece) {
    buffer.append(piece);
    if (buffer.empty()) return true;
    if (auto lf = buffer.find('\n'); lf != std::string::npos) {
      buffer.resize(lf);
      return false;
    }
    return buffer.size() <= kTrafficLineLimit;
  };
  auto response = HTTP().perform(*url, request, HttpLimits{limit, std::nullopt}, first_line);
  if (!response || response->read_error) return {};
  if (response->status < 200 || response->status > 299) return {};
  std::string text = utf8_lossy(buffer);
  return parse_traffic_line(trim_ascii(text)).value_or(TrafficStats{});
}

Result<TrafficStats> vpn_traffic_stats(Shell& app) {
  KIVO_TRY(bool alive, session_alive(app));
  if (!alive) return TrafficStats{};
  std::string secret;
  {
    KIVO_TRY(auto state, VPN.lock());
    if (!state->clash_secret) return TrafficStats{};
    secret = *state->clash_secret;
  }
  TrafficStats stats = read_traffic(kClashController, secret);
  if (auto totals = read_totals(kClashController, secret)) {
    stats.up_total = totals->up;
    stats.down_total = totals->down;
  }
  return stats;
}

}  // namespace kivo::net
