#include "tests/program_checks.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

constexpr size_t k_report_limit = 6000;
constexpr std::string_view k_markers[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                          "runtime error:"};

// The variable's value followed by the option, or the option alone.
std::string with_option(const char* name, const std::string& option) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? std::string(value) + ":" + option : option;
}

}  // namespace

std::string sanitizer_report(std::string_view output) {
  size_t first = std::string_view::npos;
  for (std::string_view marker : k_markers) first = std::min(first, output.find(marker));
  if (first == std::string_view::npos) return {};
  size_t line = output.rfind('\n', first);
  size_t start = line == std::string_view::npos ? 0 : line + 1;
  return std::string(output.substr(start, k_report_limit));
}

const char* lsan_suppressions_file() { return QUILL_LSAN_SUPPRESSIONS; }

void report_program_problem(const std::string& text) {
  if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr)
    ADD_FAILURE() << text;
  else
    std::fprintf(stderr, "%s\n", text.c_str());
}

sanitizer_log_folder::sanitizer_log_folder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/quill_sanitizer_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return;
  folder_ = pattern;
  if (const char* asan = std::getenv("ASAN_OPTIONS")) saved_asan_ = asan, had_asan_ = true;
  if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) saved_ubsan_ = ubsan, had_ubsan_ = true;
  // This process read its options when it started; only the programs it starts see these.
  setenv("ASAN_OPTIONS", with_option("ASAN_OPTIONS", "log_path=" + folder_ + "/asan").c_str(), 1);
  setenv("UBSAN_OPTIONS", with_option("UBSAN_OPTIONS", "log_path=" + folder_ + "/ubsan").c_str(),
         1);
}

sanitizer_log_folder::~sanitizer_log_folder() {
  if (folder_.empty()) return;
  if (had_asan_)
    setenv("ASAN_OPTIONS", saved_asan_.c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
  if (had_ubsan_)
    setenv("UBSAN_OPTIONS", saved_ubsan_.c_str(), 1);
  else
    unsetenv("UBSAN_OPTIONS");
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string sanitizer_log_folder::reports() const {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream report;
    report << in.rdbuf();
    text += entry.path().filename().string() + ":\n" + report.str().substr(0, k_report_limit);
  }
  return text;
}
