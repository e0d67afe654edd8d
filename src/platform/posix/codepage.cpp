// Windows-1252, the program's code page on this back end, and the UTF-8 of the file system: conversion both ways,
// the characters the code page lacks, and the case folding of the case-blind name look-up.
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

// The byte that carries a character Windows-1252 lacks (see backend.h).
constexpr char kCarrier = '\x1B';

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

// The Windows-1252 byte of a code point, or -1 when the code page has none.
int Cp1252Byte(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
  for (int i = 0; i < 32; ++i) {
    if (kHighControls[i] == cp) return 0x80 + i;
  }
  return -1;
}

// The length of the well-formed UTF-8 character at s[i] and its code point; 0 for a malformed one (a stray or
// missing continuation byte, an overlong form, a surrogate, a value beyond U+10FFFF).
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  if (i >= s.size()) return 0;
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  if (b < 0x80) { cp = b; len = 1; }
  else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; len = 2; }
  else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; len = 3; }
  else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; len = 4; }
  if (len == 0 || i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms do not count as the character they spell.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return len;
}

}  // namespace

std::size_t CarriedLength(std::string_view s, std::size_t i) {
  if (i >= s.size() || s[i] != kCarrier) return 0;
  char32_t cp = 0;
  const std::size_t len = DecodeUtf8(s, i + 1, cp);
  return len > 1 && Cp1252Byte(cp) < 0 ? len + 1 : 0;
}

void AppendProgramAsUtf8(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, which most names are, go over in one piece.
    std::size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80 && s[run] != kCarrier) ++run;
    out.append(s.data() + i, run - i);
    if (run == s.size()) return;
    const auto b = static_cast<unsigned char>(s[run]);
    if (const std::size_t carried = CarriedLength(s, run)) {
      out.append(s.data() + run + 1, carried - 1);
      i = run + carried;
      continue;
    }
    if (b < 0x80) {
      out += static_cast<char>(b);  // a carrier byte that carries nothing stands for itself
    } else {
      AppendUtf8(out, b < 0xA0 ? kHighControls[b - 0x80] : b);
    }
    i = run + 1;
  }
}

std::string ProgramToUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  AppendProgramAsUtf8(out, s);
  return out;
}

std::string Utf8ToProgram(const std::string& s, bool* exact, bool carry) {
  std::string out;
  out.reserve(s.size());
  bool ok = true;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(s, i, cp);
    const int byte = len > 0 ? Cp1252Byte(cp) : -1;
    if (byte >= 0) {
      out += static_cast<char>(byte);
    } else if (len > 0 && carry) {
      out += kCarrier;
      out.append(s, i, len);
    } else {
      out += '?';
      ok = false;
    }
    i += len > 0 ? len : 1;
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

std::string FoldedName(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    if (const std::size_t carried = CarriedLength(name, i)) {
      key.append(name, i, carried);
      i += carried;
    } else {
      key += static_cast<char>(FoldCp1252(static_cast<unsigned char>(name[i++])));
    }
  }
  return key;
}

}  // namespace plat::posix

namespace plat {

bool NameFromUtf8(const std::string& utf8, std::string& name) {
  bool exact = false;
  name = posix::Utf8ToProgram(utf8, &exact, true);
  return exact;
}

}  // namespace plat
