// The PDF writer at start-up: a writer that is there but unusable stops the child with exit
// code 1 and its reason in the error log.
#include "tests/e2e/service_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

constexpr const char* k_instance_event = "Global\\w3TessivarTwain";
constexpr int k_exit_limit_ms = 20000;

class PdfWriterStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox.ok());
    instance = std::make_unique<event_holder>(sandbox, k_instance_event);
    ASSERT_TRUE(instance->held());
  }
  // Starts the child and returns its error log once it ended with 1.
  std::string error_log_after_exit_one() {
    service.expect_exit(1);
    EXPECT_TRUE(start_quill_scan(service, sandbox));
    EXPECT_EQ(service.wait_exit(k_exit_limit_ms), 1) << service.error_output();
    auto errors = files_in(sandbox.log_folder("errors"));
    if (errors.size() != 1u) return {};
    return read_file(sandbox.log_folder("errors") + "/" + errors[0]);
  }

  service_sandbox sandbox;
  std::unique_ptr<event_holder> instance;
  sandbox_process service;
};

TEST_F(PdfWriterStartup, AWriterWithoutAllItsExportsEndsTheChildWithOne) {
  std::filesystem::copy_file(std::string(TARVELO_PARTIAL_DIR) + "/libtarvelo.so",
                             sandbox.kit_folder() + "/libtarvelo.so");
  std::string text = error_log_after_exit_one();
  EXPECT_NE(text.find("pdfoutput_init error getting function addresses"), std::string::npos)
      << text;
}

TEST_F(PdfWriterStartup, AnEmptyFileUnderTheWritersNameEndsTheChildWithOne) {
  std::ofstream(sandbox.kit_folder() + "/libtarvelo.so").flush();
  std::string text = error_log_after_exit_one();
  EXPECT_NE(text.find("pdfoutput_init error loading dll"), std::string::npos) << text;
}

}  // namespace
