// A test fixture with its own temporary folder (TMPDIR, where the store puts its files), an
// initialised store and an open store file; and a holder of the store's lock.
#pragma once

#include "documents/document_store.h"
#include "documents/document_store_test_hooks.h"
#include "documents/file_digest.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "service/error_text.h"
#include "tests/platform/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

// The record of a file as its import gives it: with the digest of its bytes as they are now.
inline int add_import_record(int32_t method, const std::string& path, int32_t start_image,
                             int32_t num_images, const char* content_type, char* error) {
  file_digest digest{};
  take_file_digest(path.c_str(), &digest);
  return add_import_info(method, path.c_str(), start_image, num_images, content_type, error,
                         &digest);
}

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

// Holds the store's lock on a thread of its own (a lock belongs to the thread that took it) for
// as long as it lives.
class store_lock_holder {
 public:
  store_lock_holder()
      : thread_([this] {
          if (plat_wait_one(document_store_lock_for_tests(), 1000) != PLAT_WAIT_OBJECT_0) {
            state_ = -1;
            return;
          }
          state_ = 1;
          while (!done_) plat_sleep(10);
          plat_mutex_release(document_store_lock_for_tests());
        }) {
    while (state_ == 0) plat_sleep(10);
  }
  ~store_lock_holder() {
    done_ = true;
    thread_.join();
  }
  store_lock_holder(const store_lock_holder&) = delete;
  store_lock_holder& operator=(const store_lock_holder&) = delete;
  bool held() const { return state_ == 1; }

 private:
  std::atomic<int> state_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};
