// The start-up and teardown of the subsystems behind the requests: system values and text images.
#include "documents/sysinfo.h"
#include "documents/text_images.h"
#include "platform/error_text.h"
#include "service/error_text.h"
#include "service/request_dispatch.h"

#include <gtest/gtest.h>

namespace {

// Sources that make adapter reading fail and name lookup find nothing.
uint32_t failing_adapters(sysinfo_adapter_list*) { return PLAT_ERR_NOT_SUPPORTED; }
bool no_names(int, std::string*) { return false; }

TEST(Subsystems, AFailingAdapterSourceFailsTheStart) {
  const sysinfo_sources failing{failing_adapters, no_names};
  set_sysinfo_sources(&failing);
  char error[ERROR_TEXT_SIZE] = "";
  // The adapter source's failure code comes back as the result of initialise_subsystems.
  EXPECT_EQ(initialise_subsystems(0, nullptr, error), static_cast<int>(PLAT_ERR_NOT_SUPPORTED));
  EXPECT_STREQ(error, "build_sys_info error 50 from read_adapter_info");
  // Nothing after the system values started.
  EXPECT_EQ(get_text_glyph('A'), nullptr);
  // Null puts the default sources back for later tests. Teardown is still called after the failed
  // start.
  set_sysinfo_sources(nullptr);
  terminate_subsystems();
}

TEST(Subsystems, StartAndTeardownBringTheValuesAndGlyphs) {
  char error[ERROR_TEXT_SIZE] = "";
  ASSERT_EQ(initialise_subsystems(0, nullptr, error), 0) << error;
  EXPECT_NE(get_text_glyph('A'), nullptr);
  int size = 0;
  EXPECT_EQ(sysinfo_value(sysinfo_option_from_name("dnshostname"), nullptr, &size, error), 0)
      << error;
  EXPECT_GT(size, 1);
  terminate_subsystems();
  EXPECT_EQ(get_text_glyph('A'), nullptr);
  // After teardown the adapter buffer is gone, so a value that needs it fails with 1.
  EXPECT_EQ(sysinfo_value(sysinfo_option_from_name("ipv4"), nullptr, &size, error), 1);
  EXPECT_STREQ(error, "sysinfo_value adapters_buffer is NULL");
}

}  // namespace
