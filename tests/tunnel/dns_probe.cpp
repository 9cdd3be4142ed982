/*
 * Builds one DNS A question by hand and sends it to a server given as a literal address, over UDP
 * or over TCP with the two-byte length prefix. It then parses the reply into its rcode and its A
 * records as text. dns_ask picks the socket family from the address, gives the question a random
 * id and hands the raw reply to parse, which checks that id and the reply bit before reading
 * anything. A failure before parsing is kept in DnsReply::error instead. dns_reply_text turns
 * either outcome into one line for test messages.
 */
#include "dns_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

namespace kivo::tunnel {
namespace {

// The header is the 16-bit id, high byte first, then flags with recursion desired and a question
// count of 1. The name follows as length-prefixed labels.
std::string query(const std::string& name, std::uint16_t id) {
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xff);
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // RD; one question
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    // Each label is written as its length in one byte, then its text: "web.kivo.test" gives 3 web
    // 4 kivo 4 test.
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);  // end of name, A, IN
  return q;
}

// Past a (possibly compressed) name at `at`; npos when it runs off the end.
std::size_t skip_name(const std::string& m, std::size_t at) {
  // A zero byte ends the name. A byte of 0xc0 or more starts a two-byte compression pointer, which
  // also ends the name here because the pointer is not followed. Any other byte is a label length
  // to jump over.
  while (at < m.size()) {
    auto len = static_cast<unsigned char>(m[at]);
    if (len == 0) return at + 1;
    if (len >= 0xc0) return at + 2 <= m.size() ? at + 2 : std::string::npos;
    at += 1 + len;
  }
  return std::string::npos;
}

// Reads a big-endian 16-bit field; the caller keeps at + 1 inside m.
unsigned u16(const std::string& m, std::size_t at) {
  return static_cast<unsigned>(static_cast<unsigned char>(m[at])) << 8 | static_cast<unsigned char>(m[at + 1]);
}

DnsReply parse(const std::string& m, std::uint16_t id) {
  DnsReply r;
  // A reply must hold at least the 12-byte header, carry the question's id and have the QR bit set
  // in its flags.
  if (m.size() < 12 || u16(m, 0) != id || !(m[2] & 0x80)) {
    r.error = "not a reply to the question";
    return r;
  }
  // The rcode is the low four bits of the second flag byte.
  r.rcode = m[3] & 0x0f;
  // Skips the one question echoed after the header: its name, then 4 bytes of type and class.
  std::size_t at = skip_name(m, 12);
  if (at == std::string::npos || at + 4 > m.size()) {
    r.error = "a reply without its question";
    return r;
  }
  at += 4;
  // The answer count sits at offset 6. Each record is a name, then 10 fixed bytes (type 2, class
  // 2, TTL 4, data length 2), then the data. A record that runs past the end stops the loop, and
  // the addresses read so far are kept.
  for (unsigned i = 0, n = u16(m, 6); i < n; ++i) {
    at = skip_name(m, at);
    if (at == std::string::npos || at + 10 > m.size()) break;
    unsigned type = u16(m, at), len = u16(m, at + 8);
    at += 10;
    if (at + len > m.size()) break;
    // Only type 1 with 4 data bytes is kept; CNAMEs and other records are stepped over by their
    // length.
    if (type == 1 && len == 4) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, m.data() + at, text, sizeof text);
      r.a.emplace_back(text);
    }
    at += len;
  }
  return r;
}

}  // namespace

// No name lookup is done: the server must parse as an IPv4 or IPv6 address.
DnsReply dns_ask(const std::string& server, int port, const std::string& name, bool tcp,
                 std::chrono::milliseconds timeout) {
  DnsReply r;
  sockaddr_storage to{};
  socklen_t to_len = 0;
  // The same sockaddr_storage is tried as IPv4 first, then as IPv6.
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&to); inet_pton(AF_INET, server.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    to_len = sizeof *v4;
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&to); inet_pton(AF_INET6, server.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    to_len = sizeof *v6;
  } else {
    r.error = "not an address: " + server;
    return r;
  }
  // A random id lets parse turn away a reply that answers some other question.
  const auto id = static_cast<std::uint16_t>(std::random_device{}());
  const std::string q = query(name, id);
  int fd = socket(to.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    r.error = std::string("socket: ") + std::strerror(errno);
    return r;
  }
  // The milliseconds split into seconds and microseconds: 2500 ms gives 2 s and 500000 µs, applied
  // to sending and receiving alike.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string reply;
  // On a UDP socket, connect fixes the peer, so send and recv need no address and datagrams from
  // other sources are not delivered.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), to_len) != 0) {
    r.error = std::string("connect: ") + std::strerror(errno);
  } else if (tcp) {
    // Over TCP the message is prefixed with its length as two big-endian bytes.
    std::string framed = std::string(1, static_cast<char>(q.size() >> 8)) + static_cast<char>(q.size() & 0xff) + q;
    if (send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size())) {
      r.error = std::string("send: ") + std::strerror(errno);
    } else {
      char buf[4096];
      // Reads until the prefix's length has arrived: a 40-byte message is complete at 42 bytes. A
      // close or a timeout ends the loop early.
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
        reply.append(buf, static_cast<std::size_t>(n));
        if (reply.size() >= 2 && reply.size() >= 2 + u16(reply, 0)) break;
      }
      if (reply.size() < 2 || reply.size() < 2 + u16(reply, 0))
        r.error = reply.empty() ? std::string("receive: ") + std::strerror(errno) : "a cut-off reply";
      else
        reply = reply.substr(2, u16(reply, 0));
    }
  } else if (send(fd, q.data(), q.size(), 0) != static_cast<ssize_t>(q.size())) {
    r.error = std::string("send: ") + std::strerror(errno);
  } else {
    char buf[4096];
    // The UDP answer is one datagram, read whole by a single recv of up to 4096 bytes.
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) r.error = std::string("receive: ") + std::strerror(errno);
    else reply.assign(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  // parse runs only when nothing failed before it, and its result then takes the place of r.
  return r.error.empty() ? parse(reply, id) : r;
}

// An error is reported before the rcode. For NOERROR the A records follow in the reply's order.
std::string dns_reply_text(const DnsReply& r) {
  if (!r.error.empty()) return "no answer: " + r.error;
  if (r.rcode == 3) return "NXDOMAIN";
  if (r.rcode != 0) return "rcode " + std::to_string(r.rcode);
  std::string s = "NOERROR";
  for (const auto& a : r.a) s += " " + a;
  return s;
}

}  // namespace kivo::tunnel
