/*
 * Splits the pattern text at ';', drops the leading blanks of each piece and tries each against
 * the whole name until one matches. Only ASCII letters are folded for case.
 */
#include "platform/path_match.h"

namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Greedy matching with one back-track point (the last "*"): linear in practice and never
// exponential, whatever pattern a request brings.
bool match_one(std::string_view name, std::string_view pattern) {
  // Without this, a name with no dot could never match, since the '.' must match a character.
  if (pattern == "*.*") return true;
  size_t n = 0, p = 0;
  size_t star = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(name[n]))) {
      p++;
      n++;
    } else if (star != std::string_view::npos) {
      // Back-track: the last star takes one more character. Name "abc" with pattern "*c": 'c'
      // fails on 'a' and 'b', then matches at n = 2.
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') p++;
  return p == pattern.size();
}

}  // namespace

bool plat_path_matches(std::string_view name, std::string_view patterns) {
  for (;;) {
    size_t end = patterns.find(';');
    std::string_view pattern = patterns.substr(0, end);
    while (!pattern.empty() && pattern.front() == ' ') pattern.remove_prefix(1);
    // An empty piece, as from ";;" or blanks only, matches nothing.
    if (!pattern.empty() && match_one(name, pattern)) return true;
    if (end == std::string_view::npos) return false;
    patterns.remove_prefix(end + 1);
  }
}
