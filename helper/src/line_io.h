// Reading one bounded request line and writing one response line on a client connection.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kivo::unix_main {

// The largest real request (three paths) is a few kilobytes.
inline constexpr std::size_t kMaxRequestLine = 64 * 1024;

// Reads up to and including the first line feed, or to the end of the stream. Errors:
// "request line too long" past `max_bytes`, "request read timed out" when the whole line has not
// arrived within `timeout`, or the system message.
Result<std::string> read_line(int fd, std::size_t max_bytes, std::chrono::milliseconds timeout);

// Writes all bytes; a peer that has gone away is an error (the system message), never a signal.
Status write_all(int fd, std::string_view bytes);

}  // namespace kivo::unix_main
