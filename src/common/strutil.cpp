// String routines of the update run: words of a list line and German-aware lower case.
#include "strutil.h"

char LowerChar(char c) {
  switch (static_cast<unsigned char>(c)) {
    case 196: return static_cast<char>(228);  // Ä -> ä
    case 214: return static_cast<char>(246);  // Ö -> ö
    case 220: return static_cast<char>(252);  // Ü -> ü
    default: break;
  }
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c + 32);
  return c;
}

std::string LowerStr(const std::string& s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

void StripLeadingChar(std::string& s, char c) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == c) ++n;
  s.erase(0, n);
}

void SplitFirstWord(std::string& s, std::string& w) {
  for (;;) {
    std::size_t p = s.find(' ');
    if (p == std::string::npos) {
      w = s;
      s.clear();
      return;
    }
    if (p == 0) {
      StripLeadingChar(s, ' ');
      continue;
    }
    w = s.substr(0, p);
    s.erase(0, p + 1);  // only the one blank after the word; further blanks go at the next call
    return;
  }
}

std::string GetWord(const std::string& line, int n) {
  std::string rest = line;
  std::string word;
  int count = 0;
  do {
    SplitFirstWord(rest, word);
    ++count;
  } while (count != n && !word.empty());
  return word;
}
