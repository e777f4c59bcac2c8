/*
 * Splits the guide's markdown into lines and reads three structures from them: fenced blocks with
 * the comment line just before each fence, pipe-table rows, and sections opened by headings.
 * walk_lines marks the lines inside a fence, so table_rows and sections skip pipes and hashes that
 * sit in code; fenced_blocks does its own fence scan. read_text_file yields an empty string for a
 * file it cannot open, which callers check as "missing". text_between finds its markers only as
 * whole lines.
 */
#include "tests/docs/guide_text.h"

#include <fstream>
#include <sstream>

namespace {

constexpr const char* k_fence = "```";

// getline splits on line feeds only, so a carriage return stays at the end of its line, and a
// final line feed adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Spaces and tabs only: " a b\t" gives "a b", and a blank line gives "".
std::string trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The heading level of a line outside fenced blocks ("## x" is 2), or 0.
int heading_level(const std::string& line) {
  // 0 means no leading '#', npos means the line is all hashes, and the hashes must be followed by
  // a space: "#### `x`" is 4, "#x" is 0.
  size_t hashes = line.find_first_not_of('#');
  if (hashes == 0 || hashes == std::string::npos || line[hashes] != ' ') return 0;
  return static_cast<int>(hashes);
}

// Calls take(line, inside) for every line: inside is true for the lines of fenced blocks and their
// fences.
template <typename Take>
void walk_lines(const std::string& text, Take take) {
  bool inside = false;
  for (const std::string& line : lines_of(text)) {
    // Both fences count as inside: the opening one because fence is true, the closing one because
    // inside is still true until the flip below.
    bool fence = starts_with(line, k_fence);
    take(line, inside || fence);
    if (fence) inside = !inside;
  }
}

}  // namespace

std::string guide_path() { return std::string(QUILL_DOCS_DIR) + "/api.md"; }

std::string read_text_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<guide_block> fenced_blocks(const std::string& text) {
  std::vector<guide_block> blocks;
  std::vector<std::string> lines = lines_of(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!starts_with(lines[i], k_fence)) continue;
    guide_block block;
    block.info = trimmed(lines[i].substr(3));
    block.line = i + 1;
    // The marker is taken only from the line right before the fence; a blank line between them
    // leaves it empty.
    if (i > 0 && starts_with(lines[i - 1], "<!--")) block.marker = trimmed(lines[i - 1]);
    size_t j = i + 1;
    // Every line gets its own line feed, so a block compares equal to a file that ends with one.
    for (; j < lines.size() && !starts_with(lines[j], k_fence); ++j) block.text += lines[j] + "\n";
    blocks.push_back(block);
    // i lands on the closing fence and the loop's ++i steps past it; a block with no closing fence
    // runs to the end of the text.
    i = j;
  }
  return blocks;
}

std::vector<std::vector<std::string>> table_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  walk_lines(text, [&](const std::string& line, bool inside) {
    if (inside || !starts_with(line, "|")) return;
    std::vector<std::string> cells;
    std::string cell;
    bool in_code = false;
    // Starts at 1 to skip the leading pipe; a pipe inside backticks stays in the cell, so "| `a|b`
    // | GET |" gives "`a|b`" and "GET", and text after the last pipe is dropped.
    for (size_t i = 1; i < line.size(); ++i) {
      char c = line[i];
      if (c == '`') in_code = !in_code;
      if (c == '|' && !in_code) {
        cells.push_back(trimmed(cell));
        cell.clear();
      } else {
        cell.push_back(c);
      }
    }
    bool separator = !cells.empty() && cells[0].find_first_not_of("-: ") == std::string::npos;
    if (!separator) rows.push_back(cells);
  });
  return rows;
}

std::optional<std::string> text_between(const std::string& text, const std::string& begin,
                                        const std::string& end) {
  // Begin must be a whole line with a line feed before it, so a marker on the very first line is
  // not found.
  size_t from = text.find("\n" + begin + "\n");
  if (from == std::string::npos) return std::nullopt;
  from += begin.size() + 2;
  // Searching from the line feed that ends begin's line lets end follow begin directly:
  // "x\nB\ny\nE\n" gives "y\n", and "\nB\nE\n" gives "".
  size_t to = text.find("\n" + end + "\n", from - 1);
  if (to == std::string::npos) return std::nullopt;
  return text.substr(from, to + 1 - from);
}

std::vector<guide_section> sections(const std::string& text) {
  std::vector<guide_section> all;
  std::vector<size_t> open;  // sections whose text is still being gathered
  walk_lines(text, [&](const std::string& line, bool inside) {
    // Hash lines inside fenced blocks are text, not headings.
    int level = inside ? 0 : heading_level(line);
    // A new heading closes every open section of its level or deeper, so an open ancestor keeps
    // gathering; heading lines themselves go into no section's text, and lines before the first
    // heading go nowhere.
    if (level > 0) {
      while (!open.empty() && all[open.back()].level >= level) open.pop_back();
      all.push_back({level, trimmed(line.substr(static_cast<size_t>(level))), ""});
      open.push_back(all.size() - 1);
      return;
    }
    // A line goes to every open section, so a level-3 section's text holds its level-4
    // subsections' lines too.
    for (size_t index : open) all[index].text += line + "\n";
  });
  return all;
}

std::vector<std::string> backticked(const std::string& text) {
  std::vector<std::string> names;
  size_t at = 0;
  for (;;) {
    // Backticks pair up in order; a last unmatched one is ignored, and "``" gives an empty name.
    size_t open = text.find('`', at);
    if (open == std::string::npos) break;
    size_t close = text.find('`', open + 1);
    if (close == std::string::npos) break;
    names.push_back(text.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  return names;
}
