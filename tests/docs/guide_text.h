// The guide for web developers (docs/api.md) as the doc tests read it: its fenced blocks, the
// rows of its tables and its sections.
//
// What the guide marks for the tests: an HTML comment "<!-- file: <path> -->" on the line before
// a fenced block says that the block shows that file of the repository whole; the lines
// "<!-- curl-flow: begin -->" and "<!-- curl-flow: end -->" enclose the curl flow, whose "sh"
// blocks run in one shell, each followed by the block of what it printed (when there is one).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The guide's path and text.
std::string guide_path();
std::string read_text_file(const std::string& path);

struct guide_block {
  std::string info;    // the word after the opening fence: "sh", "json", ...
  std::string text;    // the lines between the fences, each ended by a line feed
  size_t line = 0;     // of the opening fence, counted from 1
  std::string marker;  // the "<!-- ... -->" line just before the fence, or empty
};

std::vector<guide_block> fenced_blocks(const std::string& text);

// The cells of every table row outside fenced blocks (separator rows left out), trimmed.
std::vector<std::vector<std::string>> table_rows(const std::string& text);

// The text between the lines begin and end (excluded), or none when either is missing.
std::optional<std::string> text_between(const std::string& text, const std::string& begin,
                                        const std::string& end);

// A heading with the section it opens: up to the next heading of the same or a higher level.
struct guide_section {
  int level = 0;
  std::string heading;  // the heading line without its "#"s
  std::string text;     // the section's lines after the heading
};

std::vector<guide_section> sections(const std::string& text);

// The names in backticks of a text, in order (`a`, `b` give a and b).
std::vector<std::string> backticked(const std::string& text);
