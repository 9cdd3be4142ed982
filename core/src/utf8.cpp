/*
 * Checks UTF-8 one sequence at a time. utf8_sequence_length tests a single sequence against the
 * length its lead byte allows and the range allowed for its second byte. is_valid_utf8 and
 * utf8_lossy both walk a string with it; utf8_lossy copies valid sequences and puts U+FFFD in
 * place of each invalid stretch.
 */
#include "core/utf8.h"

namespace kivo {

std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t len;
  // The narrowed second-byte ranges reject overlong forms (E0, F0), surrogates (ED) and code
  // points above U+10FFFF (F4); C0, C1 and F5 to FF never lead a sequence.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return len;
}

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = utf8_sequence_length(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = utf8_sequence_length(s.substr(i));
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // One replacement per maximal invalid prefix, as the usual lossy decoders do.
    out.append("\xEF\xBF\xBD");
    // The skip covers the lead byte plus the continuation bytes that still fit. For example, E2 82
    // 41 gives one U+FFFD and then 'A', because 41 stops the skip at 2.
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t skip = 1;
    if (c >= 0xC2 && c <= 0xF4) {
      std::size_t want = c <= 0xDF ? 2 : c <= 0xEF ? 3 : 4;
      unsigned char lo = 0x80, hi = 0xBF;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
      while (skip < want && i + skip < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[i + skip]);
        if (skip == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) break;
        ++skip;
      }
    }
    i += skip;
  }
  return out;
}

}  // namespace kivo
