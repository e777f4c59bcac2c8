// A test fixture with its own temporary folder (TMPDIR, where the store puts its files), an
// initialised store and an open store file.
#pragma once

#include "documents/document_store.h"
#include "service/error_text.h"
#include "tests/platform/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

class open_store_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    ASSERT_EQ(init_document_store("test", error_), 0) << error_;
    ASSERT_EQ(open_document_store(error_, nullptr, 0), 0) << error_;
  }
  void TearDown() override {
    close_document_store(nullptr);
    free_document_store();
    if (saved_tmpdir_)
      setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  temp_folder tmp_;
  std::optional<std::string> saved_tmpdir_;
  char error_[ERROR_TEXT_SIZE] = "";
};
