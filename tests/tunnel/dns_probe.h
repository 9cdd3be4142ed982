// One DNS question straight to a server, over UDP or TCP, for the real-tunnel test: what a
// resolver of the namespace "internet" answers, without the system resolver in between.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kivo::tunnel {

struct DnsReply {
  std::string error;  // empty when an answer came
  int rcode = -1;     // 0 NOERROR, 3 NXDOMAIN, …
  std::vector<std::string> a;  // the A records, as text
};

// An A question for `name` to `server` (an IPv4 or IPv6 address) on `port`.
DnsReply dns_ask(const std::string& server, int port, const std::string& name, bool tcp,
                 std::chrono::milliseconds timeout = std::chrono::seconds(2));

// "NOERROR 192.0.2.80", "NXDOMAIN", "rcode N", or "no answer: why".
std::string dns_reply_text(const DnsReply& r);

}  // namespace kivo::tunnel
