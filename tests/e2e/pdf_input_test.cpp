// PDF input seen from outside: start-up with broken PDF libraries in the kit folder, the add-ons
// a reservation announces, and PDF files imported through acquire/file.
#include "tests/e2e/reservation_fixture.h"
#include "tests/e2e/service_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

constexpr int k_exit_limit_ms = 20000;

// The child's error log, whole.
std::string error_log(const service_sandbox& sandbox) {
  std::string text;
  for (const std::string& name : files_in(sandbox.log_folder("errors")))
    text += read_file(sandbox.log_folder("errors") + "/" + name);
  return text;
}

// A library that is there but unusable stops start-up: the child ends with 1 and says why.
TEST(PdfLibraryStartup, AnUnusableLibraryEndsTheChildWithOne) {
  struct row {
    const char* kit;        // the file in the kit folder
    const char* fixture;    // what it is: a fixture kit, or "" for an empty file
    const char* other_kit;  // a good kit beside it, or nullptr
    const char* text;
  };
  const row rows[] = {
      {"librasterel.so", QUILL_KIT_FIXTURES "/rasterel_no_set_passwords/librasterel.so", nullptr,
       "pdfraster_init error getting function addresses"},
      {"librasterel.so", "", nullptr,
       "pdfraster_init error loading dll 193 The module is not a valid application."},
      {"libfolmera.so", "", "librasterel.so",
       "folmera_init error loading dll 193 The module is not a valid application."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    service_sandbox own;
    ASSERT_TRUE(own.ok());
    event_holder marker(own, E2E_INSTANCE_EVENT);
    ASSERT_TRUE(marker.held());
    std::string path = own.kit_folder() + "/" + r.kit;
    if (r.fixture[0] != '\0')
      std::filesystem::create_symlink(r.fixture, path);
    else
      std::ofstream(path).flush();
    if (r.other_kit != nullptr) {
      ASSERT_TRUE(own.link_kits({r.other_kit}));
    }
    sandbox_process child;
    ASSERT_TRUE(start_quill_scan(child, own));
    ASSERT_EQ(child.wait_exit(k_exit_limit_ms), 1) << child.error_output();
    EXPECT_NE(error_log(own).find(r.text), std::string::npos) << error_log(own);
  }
}

class PdfAddOns : public reservation_fixture {};

TEST_F(PdfAddOns, BothLibrariesAreAnnouncedByTheReservation) {
  ASSERT_TRUE(sandbox.link_kits({"librasterel.so", "libfolmera.so"}));
  start();
  reserve();
  EXPECT_NE(first_chunk.find(R"("add_ons_available":{"rasterel":true,"folmera":true})"),
            std::string::npos)
      << first_chunk;
}

TEST_F(PdfAddOns, WithoutThemNoneIsAnnounced) {
  start();
  reserve();
  EXPECT_EQ(first_chunk.find("add_ons_available"), std::string::npos) << first_chunk;
}

}  // namespace
