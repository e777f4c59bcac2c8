// The guide's curl flow runs as a reader runs it: its "sh" blocks, one after the other in one
// shell, against the service as scripts/run starts it (the built-in simulated scanner, every kit
// beside it) but in a sandbox of its own; the guide's address of the service is replaced by the
// sandbox's. What each block printed must be what the guide shows after it: the same lines, JSON
// lines with the same members in the same order and the same values, except where the guide has a
// placeholder: "<name>" in quotes stands for any text, <name> without quotes for any number, and
// <name> in a line that is not JSON for any run of characters.
#include "tests/docs/guide_text.h"
#include "tests/e2e/reservation_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>

namespace {

using ordered = nlohmann::ordered_json;

constexpr const char* k_guide_base_url = "http://127.0.0.1:47615/marlune/";
constexpr const char* k_block_mark = "@@quill-guide-block ";
constexpr int k_flow_limit_ms = 90000;
// What the guide's text stands for where it writes an unquoted <placeholder> (a number).
constexpr const char* k_any_number = "\x01number";

struct flow_step {
  std::string commands;
  size_t line = 0;
  std::optional<std::string> printed;  // what the guide shows, when it shows something
};

std::vector<flow_step> curl_flow(const std::string& guide) {
  std::vector<flow_step> steps;
  auto flow = text_between(guide, "<!-- curl-flow: begin -->", "<!-- curl-flow: end -->");
  if (!flow) return steps;
  for (const guide_block& block : fenced_blocks(*flow)) {
    if (block.info == "sh")
      steps.push_back({block.text, block.line, std::nullopt});
    else if (!steps.empty() && !steps.back().printed)
      steps.back().printed = block.text;
  }
  return steps;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
  return lines;
}

bool is_placeholder(const std::string& text) {
  return std::regex_match(text, std::regex("<[a-z_]+>"));
}

// The guide's JSON line with its unquoted placeholders turned into the any-number mark.
std::string mark_number_placeholders(const std::string& line) {
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < line.size())
        out.push_back(line[++i]);
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    size_t close = c == '<' ? line.find('>', i) : std::string::npos;
    if (close != std::string::npos && is_placeholder(line.substr(i, close - i + 1))) {
      out += "\"\\u0001number\"";
      i = close;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Why the real value does not match the guide's, or empty when it does.
std::string json_difference(const ordered& shown, const ordered& real, const std::string& where) {
  if (shown.is_string() && shown.get<std::string>() == k_any_number)
    return real.is_number() ? "" : where + ": a number in the guide, " + real.dump() + " here";
  if (shown.is_string() && is_placeholder(shown.get<std::string>()))
    return real.is_string() ? "" : where + ": a text in the guide, " + real.dump() + " here";
  if (shown.is_object()) {
    if (!real.is_object()) return where + ": an object in the guide, " + real.dump() + " here";
    std::vector<std::string> shown_keys, real_keys;
    for (const auto& item : shown.items()) shown_keys.push_back(item.key());
    for (const auto& item : real.items()) real_keys.push_back(item.key());
    if (shown_keys != real_keys)
      return where + ": members " + ordered(shown_keys).dump() + " in the guide, " +
             ordered(real_keys).dump() + " here";
    for (const std::string& key : shown_keys)
      if (std::string why = json_difference(shown[key], real[key], where + "." + key); !why.empty())
        return why;
    return "";
  }
  if (shown.is_array()) {
    if (!real.is_array() || real.size() != shown.size())
      return where + ": " + shown.dump() + " in the guide, " + real.dump() + " here";
    for (size_t i = 0; i < shown.size(); ++i)
      if (std::string why =
              json_difference(shown[i], real[i], where + "[" + std::to_string(i) + "]");
          !why.empty())
        return why;
    return "";
  }
  if (shown.is_number() && real.is_number())
    return shown.get<double>() == real.get<double>()
               ? ""
               : where + ": " + shown.dump() + " in the guide, " + real.dump() + " here";
  return shown == real ? ""
                       : where + ": " + shown.dump() + " in the guide, " + real.dump() + " here";
}

// Why the printed line does not match the guide's line, or empty when it does.
std::string line_difference(const std::string& shown, const std::string& real) {
  if (!shown.empty() && (shown.front() == '{' || shown.front() == '[')) {
    ordered expected = ordered::parse(mark_number_placeholders(shown), nullptr, false);
    if (expected.is_discarded()) return "the guide's line is not JSON: " + shown;
    ordered got = ordered::parse(real, nullptr, false);
    if (got.is_discarded()) return "not JSON: " + real;
    return json_difference(expected, got, "the answer");
  }
  std::string pattern;
  std::regex placeholder("<[a-z_]+>");
  auto at = std::sregex_iterator(shown.begin(), shown.end(), placeholder);
  size_t done = 0;
  auto literal = [](const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  };
  for (; at != std::sregex_iterator(); ++at) {
    pattern += literal(shown.substr(done, static_cast<size_t>(at->position()) - done)) + ".+";
    done = static_cast<size_t>(at->position() + at->length());
  }
  pattern += literal(shown.substr(done));
  return std::regex_match(real, std::regex(pattern)) ? "" : "a line that differs";
}

class GuideCurlFlow : public reservation_fixture {
 protected:
  void SetUp() override {
    reservation_fixture::SetUp();
    // As scripts/run has it: every kit beside the service.
    ASSERT_TRUE(
        sandbox.link_kits({"librasterel.so", "libvisimage.so", "libfolmera.so", "libtarvelo.so"}));
    start();
  }
};

TEST_F(GuideCurlFlow, EachCommandPrintsWhatTheGuideShows) {
  std::string guide = read_text_file(guide_path());
  std::vector<flow_step> steps = curl_flow(guide);
  ASSERT_GE(steps.size(), 5u) << "no curl flow in " << guide_path();

  std::string folder = sandbox.root() + "/reader";
  ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
  std::string script = "cd '" + folder + "' || exit 1\n";
  int replaced = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    std::string commands = steps[i].commands;
    for (size_t at = commands.find(k_guide_base_url); at != std::string::npos;
         at = commands.find(k_guide_base_url, at)) {
      commands.replace(at, std::strlen(k_guide_base_url), sandbox.base_url());
      ++replaced;
    }
    script += "printf '\\n" + std::string(k_block_mark) + std::to_string(i) + "\\n'\n" + commands;
  }
  ASSERT_GE(replaced, 1) << "the flow never names the service's address " << k_guide_base_url;
  std::string path = write_script(sandbox, "curl_flow.sh", script);

  sandbox_process shell;
  ASSERT_TRUE(shell.start(sandbox, "/bin/bash", {path}));
  std::optional<int> exit_code = shell.wait_exit(k_flow_limit_ms);
  if (!exit_code) shell.signal(SIGKILL);
  ASSERT_TRUE(exit_code.has_value()) << "the flow did not end; it printed:\n" << shell.output();
  EXPECT_EQ(*exit_code, 0) << shell.error_output();

  // What each block printed, by the marks the script printed before each.
  std::vector<std::string> printed(steps.size());
  std::string output = shell.output();
  for (size_t i = 0; i < steps.size(); ++i) {
    std::string mark = std::string(k_block_mark) + std::to_string(i) + "\n";
    size_t from = output.find(mark);
    ASSERT_NE(from, std::string::npos) << "block " << i << " never ran:\n" << output;
    from += mark.size();
    std::string next = "\n" + std::string(k_block_mark) + std::to_string(i + 1) + "\n";
    size_t to = output.find(next, from);
    printed[i] = output.substr(from, to == std::string::npos ? std::string::npos : to - from);
  }

  int compared = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].printed) continue;
    ++compared;
    std::vector<std::string> shown = lines_of(*steps[i].printed);
    std::vector<std::string> real = lines_of(printed[i]);
    std::string why;
    if (shown.size() != real.size())
      why = std::to_string(shown.size()) + " lines in the guide, " + std::to_string(real.size()) +
            " here";
    for (size_t l = 0; why.empty() && l < shown.size(); ++l)
      if (std::string line_why = line_difference(shown[l], real[l]); !line_why.empty())
        why = "line " + std::to_string(l + 1) + ": " + line_why;
    EXPECT_TRUE(why.empty()) << "the commands of the guide's line " << steps[i].line << ":\n"
                             << steps[i].commands << "printed what the guide does not show (" << why
                             << "):\n"
                             << printed[i] << "\nthe guide shows:\n"
                             << *steps[i].printed;
  }
  EXPECT_GE(compared, 5);
  EXPECT_TRUE(tray_reads("104 quill_scan ready")) << "the flow ends released";
}

}  // namespace
