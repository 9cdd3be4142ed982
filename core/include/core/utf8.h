// Lossy UTF-8 decoding: invalid sequences become U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo {

std::string utf8_lossy(std::string_view bytes);

// True when every byte belongs to a valid UTF-8 sequence.
bool is_valid_utf8(std::string_view bytes);

// Length of the valid UTF-8 sequence starting at bytes[0], or 0 when it is invalid or cut.
std::size_t utf8_sequence_length(std::string_view bytes);

}  // namespace kivo
