/*
 * Drives systemd-resolved over the system D-Bus with sd-bus. Each public call opens its own
 * connection with a 5 s method timeout, and the unique_ptr wrappers and BusError release the bus,
 * the reply messages and the error structs on every return. resolved_set_link sends SetLinkDNS,
 * SetLinkDomains and SetLinkDefaultRoute in that order and stops at the first failure, leaving the
 * earlier calls in effect. resolved_link_is_set resolves the link's object path with GetLink and
 * reads the same three settings back from it. resolved_revert_link hands the link back through
 * RevertLink.
 */
#include "resolver/resolved.h"

#include <arpa/inet.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>
#include <vector>

namespace kivo::helper_dns {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kManagerPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kLink = "org.freedesktop.resolve1.Link";
// A root service must not hang on a bus that does not answer.
constexpr uint64_t kCallTimeoutUsec = 5'000'000;

struct BusDeleter {
  // Flushes outgoing messages still queued before the connection is closed and released.
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// sd_bus_error freed on every path.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
  // Prefers the error's message, then its name. With no bus error set, sd-bus's negative return is
  // turned back into an errno text: r = -ENOMEM gives "Cannot allocate memory".
  std::string text(int r) const {
    if (sd_bus_error_is_set(&e)) return e.message ? e.message : e.name;
    return std::strerror(-r);
  }
};

// For failures inside sd-bus that set no bus error, such as a reply that cannot be parsed.
Error bus_error(int r) { return err("D-Bus: " + std::string(std::strerror(-r))); }

// Its own connection each time: sd-bus objects belong to one thread, and calls are rare.
Result<Bus> open_bus() {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_system(&raw);
  if (r < 0) return bus_error(r);
  Bus bus(raw);
  // The timeout is in microseconds: 5'000'000 is 5 s, and it also applies to sd_bus_call with a
  // timeout of 0.
  sd_bus_set_method_call_timeout(raw, kCallTimeoutUsec);
  return bus;
}

// GetLink fails when resolved does not know the index. The returned path points into the reply, so
// it is copied into a std::string while `owned` still holds the reply.
Result<std::string> link_path(sd_bus* bus, int ifindex) {
  BusError error;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, kService, kManagerPath, kManager, "GetLink", &error.e, &reply, "i", ifindex);
  Message owned(reply);
  if (r < 0) return err("D-Bus: " + error.text(r));
  const char* path = nullptr;
  r = sd_bus_message_read(reply, "o", &path);
  if (r < 0) return bus_error(r);
  return std::string(path);
}

Result<std::vector<std::string>> read_dns(sd_bus* bus, const std::string& path) {
  BusError error;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_get_property(bus, kService, path.c_str(), kLink, "DNS", &error.e, &reply, "a(iay)");
  Message owned(reply);
  if (r < 0) return err("D-Bus: " + error.text(r));
  std::vector<std::string> servers;
  if ((r = sd_bus_message_enter_container(reply, 'a', "(iay)")) < 0) return bus_error(r);
  // Entering a struct returns 0 after the last entry, which ends the loop. A negative value also
  // ends it and is reported just after.
  while ((r = sd_bus_message_enter_container(reply, 'r', "iay")) > 0) {
    int family = 0;
    const void* bytes = nullptr;
    size_t size = 0;
    if ((r = sd_bus_message_read(reply, "i", &family)) < 0) return bus_error(r);
    if ((r = sd_bus_message_read_array(reply, 'y', &bytes, &size)) < 0) return bus_error(r);
    char text[INET6_ADDRSTRLEN] = {};
    if ((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16))
      inet_ntop(family, bytes, text, sizeof text);
    servers.emplace_back(text);
    if ((r = sd_bus_message_exit_container(reply)) < 0) return bus_error(r);
  }
  if (r < 0) return bus_error(r);
  return servers;
}

// Domains is a list of (domain, routing-only flag). The result is true when "." appears with the
// flag set, which is resolved's "~.". Every entry is read, and each domain pointer stays valid
// only while the reply is held.
Result<bool> has_route_all(sd_bus* bus, const std::string& path) {
  BusError error;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_get_property(bus, kService, path.c_str(), kLink, "Domains", &error.e, &reply, "a(sb)");
  Message owned(reply);
  if (r < 0) return err("D-Bus: " + error.text(r));
  if ((r = sd_bus_message_enter_container(reply, 'a', "(sb)")) < 0) return bus_error(r);
  const char* domain = nullptr;
  int route_only = 0;
  bool found = false;
  while ((r = sd_bus_message_read(reply, "(sb)", &domain, &route_only)) > 0)
    if (route_only && std::strcmp(domain, ".") == 0) found = true;
  if (r < 0) return bus_error(r);
  return found;
}

}  // namespace

Result<bool> resolved_on_bus() {
  KIVO_TRY(Bus bus, open_bus());
  BusError error;
  sd_bus_message* reply = nullptr;
  // NameHasOwner only asks the bus daemon and does not start the service.
  int r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &error.e, &reply, "s", kService);
  Message owned(reply);
  if (r < 0) return err("D-Bus: " + error.text(r));
  int has = 0;
  if ((r = sd_bus_message_read(reply, "b", &has)) < 0) return bus_error(r);
  return has != 0;
}

Status resolved_set_link(int ifindex, const std::string& server) {
  in_addr addr{};
  // The address is checked before any bus traffic. addr then holds the 4 bytes in network order
  // that SetLinkDNS receives as "ay".
  if (inet_pton(AF_INET, server.c_str(), &addr) != 1) return err("not an IPv4 address: " + server);
  KIVO_TRY(Bus bus, open_bus());

  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &raw, kService, kManagerPath, kManager, "SetLinkDNS");
  if (r < 0) return bus_error(r);
  Message call(raw);
  // The body is the link index and a one-element array holding (AF_INET, the 4 address bytes).
  // Each append stops the chain at its first negative result.
  if ((r = sd_bus_message_append(raw, "i", ifindex)) < 0 || (r = sd_bus_message_open_container(raw, 'a', "(iay)")) < 0 ||
      (r = sd_bus_message_open_container(raw, 'r', "iay")) < 0 || (r = sd_bus_message_append(raw, "i", AF_INET)) < 0 ||
      (r = sd_bus_message_append_array(raw, 'y', &addr, sizeof addr)) < 0 ||
      (r = sd_bus_message_close_container(raw)) < 0 || (r = sd_bus_message_close_container(raw)) < 0)
    return bus_error(r);
  {
    BusError error;
    if ((r = sd_bus_call(bus.get(), raw, 0, &error.e, nullptr)) < 0) return err("SetLinkDNS: " + error.text(r));
  }
  {
    // "." marked routing-only is "~.": this link answers for every name not claimed more narrowly.
    BusError error;
    // "ia(sb)" takes the index, an array count of 1, then the single pair ".", true.
    r = sd_bus_call_method(bus.get(), kService, kManagerPath, kManager, "SetLinkDomains", &error.e, nullptr, "ia(sb)",
                           ifindex, 1, ".", 1);
    if (r < 0) return err("SetLinkDomains: " + error.text(r));
  }
  {
    BusError error;
    r = sd_bus_call_method(bus.get(), kService, kManagerPath, kManager, "SetLinkDefaultRoute", &error.e, nullptr, "ib",
                           ifindex, 1);
    if (r < 0) return err("SetLinkDefaultRoute: " + error.text(r));
  }
  return {};
}

Status resolved_revert_link(int ifindex) {
  KIVO_TRY(Bus bus, open_bus());
  BusError error;
  int r = sd_bus_call_method(bus.get(), kService, kManagerPath, kManager, "RevertLink", &error.e, nullptr, "i", ifindex);
  if (r < 0) return err("RevertLink: " + error.text(r));
  return {};
}

Result<bool> resolved_link_is_set(int ifindex, const std::string& server) {
  KIVO_TRY(Bus bus, open_bus());
  KIVO_TRY(std::string path, link_path(bus.get(), ifindex));
  KIVO_TRY(auto servers, read_dns(bus.get(), path));
  if (servers.size() != 1 || servers[0] != server) return false;
  KIVO_TRY(bool route_all, has_route_all(bus.get(), path));
  if (!route_all) return false;
  BusError error;
  int default_route = 0;
  int r = sd_bus_get_property_trivial(bus.get(), kService, path.c_str(), kLink, "DefaultRoute", &error.e, 'b',
                                      &default_route);
  if (r < 0) return err("D-Bus: " + error.text(r));
  return default_route != 0;
}

}  // namespace kivo::helper_dns
