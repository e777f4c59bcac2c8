// What the import, dialog and acquire tests share: a test with its own temporary folder, an
// initialised and open document store and a pulse buffer that records the events posted, plus
// small readers of stored pages and import records, and image files written by Leptonica.
#pragma once

#include "documents/document_store.h"
#include "documents/reading_glue.h"
#include "service/error_text.h"
#include "service/pulse_events.h"
#include "tests/documents/tiff_fixtures.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

class import_test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    ASSERT_EQ(init_document_store("test", error_), 0) << error_;
    ASSERT_EQ(open_document_store(error_, nullptr, 0), 0) << error_;
    ASSERT_EQ(init_pulse(nullptr, nullptr, error_), 0) << error_;
    // The tasks read their files in the reading process of the bin folder, as beside the service.
    reading_set_process_folder_for_tests(std::getenv("QUILL_TEST_BIN"));
  }

  void TearDown() override {
    end_reading_process();
    reading_set_process_folder_for_tests(nullptr);
    terminate_pulse();
    close_document_store(nullptr);
    free_document_store();
    if (saved_tmpdir_)
      setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  // A new store, session and event record, as for the next reservation.
  void restart() {
    ASSERT_EQ(close_document_store(error_), 0) << error_;
    ASSERT_EQ(open_document_store(error_, nullptr, 0), 0) << error_;
    terminate_pulse();
    ASSERT_EQ(init_pulse(nullptr, nullptr, error_), 0);
    end_acquire_session();
    start_acquire_session();
  }

  std::string path(const std::string& name) const { return tmp_.file(name).string(); }
  std::string write(const std::string& name, const fixtures::bytes& data) const {
    fixtures::write_file(tmp_.file(name), data);
    return path(name);
  }

  // The event lines posted so far, each without its newline.
  std::vector<std::string> events() const {
    std::vector<std::string> lines;
    std::stringstream text(pulse_pending_text());
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  document_info page_info(int index) {
    document_info info{};
    EXPECT_EQ(get_document_info(index, &info, sizeof info, error_), 0) << error_;
    return info;
  }

  fixtures::bytes page_bytes(int index) {
    uint32_t size = 0;
    EXPECT_EQ(get_document_size(index, nullptr, &size, nullptr, nullptr, error_), 0) << error_;
    fixtures::bytes bytes(size);
    if (size > 0) {
      EXPECT_EQ(get_document(index, bytes.data(), size, error_), 0) << error_;
    }
    return bytes;
  }

  std::optional<import_info> import_record(int index) {
    import_info record{};
    if (get_import_info(index, &record) != 0) return std::nullopt;
    return record;
  }

  // An image file written by Leptonica: width x height of the depth, in the given format.
  std::string image_file(const std::string& name, int depth, int format, int width = 40,
                         int height = 30) {
    PIX* pix = pixCreate(width, height, depth);
    pixSetResolution(pix, 150, 150);
    pixSetAllArbitrary(pix, depth == 1 ? 0 : 0x336699);
    pixRasterop(pix, 2, 2, 10, 10, PIX_SET, nullptr, 0, 0);
    std::string file = path(name);
    EXPECT_EQ(pixWrite(file.c_str(), pix, format), 0) << name;
    pixDestroy(&pix);
    return file;
  }

  fixtures::temp_dir tmp_;
  char error_[ERROR_TEXT_SIZE] = {};
  std::optional<std::string> saved_tmpdir_;
};

// One expected event line of an import.
inline std::string page_event(const char* method, const std::string& file, int page, int count,
                              int acquired) {
  return std::string(R"({"method":")") + method + R"(","appref":"a1","data":{"image_count":)" +
         std::to_string(count) + R"(,"acquired_count":)" + std::to_string(acquired) +
         R"(,"filename":")" + file + R"(","page":)" + std::to_string(page) + "}}";
}

inline std::string error_event(const char* method, const std::string& file, int page,
                               const std::string& text) {
  return std::string(R"({"method":")") + method + R"(","appref":"a1","data":{"filename":")" + file +
         "\"" + (page != 0 ? R"(,"page":)" + std::to_string(page) : std::string()) +
         R"(,"error":")" + text + "\"}}";
}
