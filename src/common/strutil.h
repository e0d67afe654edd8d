// String routines of the update run: words of a list line and German-aware lower case, on 8-bit strings.
#pragma once

#include <string>

// A-Z and the umlauts Ä Ö Ü (Windows-1252) to lower case; every other character unchanged.
char LowerChar(char c);
// s with LowerChar applied to every character.
std::string LowerStr(const std::string& s);
// Removes the leading run of c from s.
void StripLeadingChar(std::string& s, char c);
// w := the first blank-separated word of s, s := the rest (only the one blank after the word is consumed).
void SplitFirstWord(std::string& s, std::string& w);
// The n-th (from 1) blank-separated word of line, or the empty string.
std::string GetWord(const std::string& line, int n);
