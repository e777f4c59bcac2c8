// The imaging kit and image/transform seen from outside: start-up with a broken or incomplete
// kit in the kit folder.
#include "tests/e2e/service_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

constexpr const char* k_instance_event = "Global\\w3TessivarTwain";
constexpr int k_exit_limit_ms = 20000;

class KitStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox.ok());
    instance = std::make_unique<event_holder>(sandbox, k_instance_event);
    ASSERT_TRUE(instance->held());
  }

  // The child's error log, whole.
  std::string error_log() {
    std::string text;
    for (const std::string& name : files_in(sandbox.log_folder("errors")))
      text += read_file(sandbox.log_folder("errors") + "/" + name);
    return text;
  }

  service_sandbox sandbox;
  std::unique_ptr<event_holder> instance;
  sandbox_process service;
};

TEST_F(KitStartup, KitWithoutAnExportEndsTheChildWithOne) {
  std::filesystem::create_symlink(QUILL_KIT_FIXTURES "/no_remove_border/libvisimage.so",
                                  sandbox.kit_folder() + "/libvisimage.so");
  ASSERT_TRUE(start_quill_scan(service, sandbox));
  ASSERT_EQ(service.wait_exit(k_exit_limit_ms), 1) << service.error_output();
  EXPECT_NE(error_log().find("VisTransformInitInstance error getting function addresses"),
            std::string::npos)
      << error_log();
}

TEST_F(KitStartup, KitFileThatIsNoLibraryEndsTheChildWithOne) {
  std::ofstream(sandbox.kit_folder() + "/libvisimage.so").flush();
  ASSERT_TRUE(start_quill_scan(service, sandbox));
  ASSERT_EQ(service.wait_exit(k_exit_limit_ms), 1) << service.error_output();
  EXPECT_NE(
      error_log().find("VisTransformInitInstance error loading dll 193 The module is not a valid "
                       "application."),
      std::string::npos)
      << error_log();
}

}  // namespace
