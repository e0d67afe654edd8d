// Windows-1252, the program's code page on this back end, and the UTF-8 of the file system: conversion both ways
// and the case folding of the case-blind name look-up.
#include <string>
#include <string_view>

#include "backend.h"

namespace plat::posix {

namespace {


// Code points of 0x80..0x9F in Windows-1252. The five bytes the code page leaves undefined keep their own value,
// as the system's converter does, so every byte has a name on disk and comes back unchanged.
constexpr char32_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Appends s (Windows-1252) to out as UTF-8. Runs of ASCII, which most names are, go over in one piece.

}  // namespace

void AppendCp1252AsUtf8(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    out.append(s.data() + i, run - i);
    if (run == s.size()) return;
    const auto b = static_cast<unsigned char>(s[run]);
    AppendUtf8(out, b < 0xA0 ? kHighControls[b - 0x80] : b);
    i = run + 1;
  }
}

std::string Cp1252ToUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  AppendCp1252AsUtf8(out, s);
  return out;
}

// The Windows-1252 byte of a code point, or -1 when the code page has none.
int Cp1252Byte(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
  for (int i = 0; i < 32; ++i) {
    if (kHighControls[i] == cp) return 0x80 + i;
  }
  return -1;
}

// Decodes UTF-8 into Windows-1252. Characters the code page lacks and malformed bytes become '?', as the
// system's converter does; exact is cleared when that happened.
std::string Utf8ToCp1252(const std::string& s, bool* exact) {
  std::string out;
  out.reserve(s.size());
  bool ok = true;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    std::size_t len = 0;
    if (b < 0x80) { cp = b; len = 1; }
    else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; len = 2; }
    else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; len = 3; }
    else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; len = 4; }
    bool valid = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) valid = false;
      else cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms do not count as the character they spell.
    if (valid && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000))) valid = false;
    int byte = valid ? Cp1252Byte(cp) : -1;
    if (byte < 0) {
      out += '?';
      ok = false;
      i += valid ? len : 1;
    } else {
      out += static_cast<char>(byte);
      i += len;
    }
  }
  if (exact) *exact = ok;
  return out;
}

// Case folding of Windows-1252 for name lookup: A-Z, the Latin-1 capitals (not the multiplication sign),
// and the four capitals of 0x80..0x9F.
unsigned char FoldCp1252(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 32);
  switch (c) {
    case 0x8A: return 0x9A;
    case 0x8C: return 0x9C;
    case 0x8E: return 0x9E;
    case 0x9F: return 0xFF;
    default: return c;
  }
}

}  // namespace plat::posix
