// The TWAIN thread in the test's own process, with the stand-in manager: start and shutdown,
// the hidden window's messages, and requests handed over that are always finished or released.
#include "twain/twain_thread.h"

#include "documents/acquire_requests.h"
#include "documents/file_dialogs.h"
#include "documents/transfer_requests.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "service/pulse_events.h"
#include "service/request_dispatch.h"
#include "service/routes.h"
#include "service/tray_icon.h"
#include "service/winmain.h"
#include "tests/twain/held_request.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class TwainThread : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("QUILL_TEST_BIN");
    ASSERT_NE(bin, nullptr);
    setenv("QUILL_SCAN_WINDIR", bin, 1);
    block.hStarted = plat_event_create(true, false);
    block.hShutdown = plat_event_create(true, false);
    block.hProcessMessages = plat_event_create(true, false);
    thread = plat_thread_start(twain_thread, &block, &thread_id);
    ASSERT_NE(thread, nullptr);
    plat_handle waits[] = {block.hStarted, thread};
    ASSERT_EQ(plat_wait_any(waits, 20000), PLAT_WAIT_OBJECT_0) << block.error;
    json_allocator_init(&allocator);
    init_json_allocators(&allocator);
    // The import tasks post their events into the pulse buffer.
    ASSERT_EQ(init_pulse(nullptr, nullptr, block.error), 0);
  }
  void TearDown() override {
    stop();
    terminate_pulse();
    plat_close_handle(block.hStarted);
    plat_close_handle(block.hShutdown);
    plat_close_handle(block.hProcessMessages);
  }
  void stop() {
    if (thread == nullptr) return;
    plat_event_set(block.hShutdown);
    EXPECT_EQ(plat_wait_one(thread, 20000), PLAT_WAIT_OBJECT_0);
    plat_close_handle(thread);
    thread = nullptr;
  }

  twain_thread_start_block block{};
  plat_handle thread = nullptr;
  uint32_t thread_id = 0;
  json_allocator allocator{};
};

TEST_F(TwainThread, StartShowsTheReadyTrayIconAndServesRequests) {
  tray_notify_data tray{};
  ASSERT_TRUE(tray_icon_current(&tray));
  EXPECT_EQ(tray.icon_id, TRAY_ICON_READY);
  EXPECT_STREQ(tray.tip, "quill_scan ready");
  EXPECT_NE(get_twain_window(), nullptr);
  EXPECT_FALSE(twain_source_enabled());
  EXPECT_EQ(request_disable_source(), 1);

  held_request info(METHOD_INFO);
  ASSERT_TRUE(post_twain_request(thread_id, &info.request, METHOD_INFO));
  plat_event_set(block.hProcessMessages);
  ASSERT_EQ(plat_wait_one(info.done, 10000), PLAT_WAIT_OBJECT_0);
  EXPECT_EQ(response_json_text(&info.response),
            std::string(R"({"method":"info","status":"success","w3Tessivar":{"version":")") +
                service_version_text() +
                R"(","addons":[]},"devices":["Quill Simulated Feeder"],)"
                R"("default_device":"Quill Simulated Feeder"})");
  EXPECT_NE(info.context.twain_session, nullptr);

  // Every method of the thread has its handler: output/copyto without a bound request is
  // refused by its own.
  held_request copyto(METHOD_OUTPUT_COPYTO);
  ASSERT_TRUE(post_twain_request(thread_id, &copyto.request, METHOD_OUTPUT_COPYTO));
  plat_event_set(block.hProcessMessages);
  ASSERT_EQ(plat_wait_one(copyto.done, 10000), PLAT_WAIT_OBJECT_0);
  EXPECT_STREQ(response_json_text(&copyto.response), "");
  EXPECT_STREQ(copyto.context.error, "w3Tessivar_output_copyto missing argument(s) : request");

  stop();
  EXPECT_FALSE(tray_icon_current(&tray));
}

// Task records as the acquire requests make them, with lists and an appref the task owns.
intptr_t file_task(const char* names) {
  auto* task = static_cast<file_acquire_task*>(std::calloc(1, sizeof(file_acquire_task)));
  size_t length = 0;
  while (names[length] != '\0' || names[length + 1] != '\0') ++length;
  task->file_list = static_cast<char*>(std::calloc(length + 2, 1));
  std::memcpy(task->file_list, names, length + 2);
  task->max_pages = -1;
  task->appref = strdup("a1");
  return reinterpret_cast<intptr_t>(task);
}

intptr_t folder_task(int count) {
  auto* task = static_cast<folder_acquire_task*>(std::calloc(1, sizeof(folder_acquire_task)));
  task->file_names = static_cast<char**>(std::calloc(50, sizeof(char*)));
  for (int i = 0; i < count; ++i) task->file_names[task->file_count++] = strdup("/none/x.png");
  task->max_pages = -1;
  task->appref = strdup("a1");
  return reinterpret_cast<intptr_t>(task);
}

// A download's record with its temporary file, as acquire/download hands it over.
intptr_t download_task(std::string* path) {
  auto* task = static_cast<download_acquire_task*>(std::calloc(1, sizeof(download_acquire_task)));
  EXPECT_TRUE(plat_temp_file_name("twain_thread_download", path));
  task->file_name = strdup(path->c_str());
  task->file = plat_file_open(path->c_str(), plat_file_access::read_write,
                              plat_file_disposition::create_always, 0);
  task->appref = strdup("d1");
  return reinterpret_cast<intptr_t>(task);
}

bool file_gone(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (access(path.c_str(), F_OK) != 0) return true;
    plat_sleep(10);
  }
  return false;
}

TEST_F(TwainThread, CloseIsIgnoredAndTaskRecordsAreFreed) {
  plat_hwnd window = get_twain_window();
  ASSERT_TRUE(plat_post_message(window, PLAT_WM_CLOSE, 0, 0));
  // Each task message carries a record that the thread owns; the leak check sees one kept.
  ASSERT_TRUE(plat_post_message(window, WM_ACQUIRE_FILE_TASK, 0, file_task("\0")));
  ASSERT_TRUE(plat_post_message(window, WM_ACQUIRE_FOLDER_TASK, 0, folder_task(0)));
  std::string downloaded;
  ASSERT_TRUE(plat_post_message(window, WM_DOWNLOAD_TASK, 0, download_task(&downloaded)));
  held_request after(METHOD_SOURCE_CLOSE);
  ASSERT_TRUE(post_twain_request(thread_id, &after.request, METHOD_SOURCE_CLOSE));
  ASSERT_EQ(plat_wait_one(after.done, 10000), PLAT_WAIT_OBJECT_0);
  EXPECT_TRUE(plat_is_window(window));
  // The download's task ran (nothing to import from an empty file) and deleted its file.
  EXPECT_TRUE(file_gone(downloaded));
}

TEST_F(TwainThread, TasksQueuedAtShutdownAreFreedWithTheirLists) {
  // The thread is held in a dialog while the tasks are queued behind it; the shutdown comes
  // first, then the dialog ends.
  std::string script =
      std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
      "/twain_thread_dialog_" + std::to_string(getpid());
  std::FILE* f = std::fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("{\"cancel\":true,\"delay_ms\":60000}\n", f);
  std::fclose(f);
  setenv("QUILL_SCAN_DIALOG_SCRIPT", script.c_str(), 1);
  acquirefile_request_data data{};
  held_request pick(METHOD_ACQUIRE_FILE);
  pick.request.parsed = &data;
  ASSERT_TRUE(post_twain_request(thread_id, &pick.request, METHOD_ACQUIRE_FILE));
  plat_event_set(block.hProcessMessages);
  // The dialog took its answer: the thread shows it.
  for (int i = 0; i < 1000; ++i) {
    std::FILE* left = std::fopen(script.c_str(), "r");
    bool taken = left != nullptr && std::fgetc(left) == EOF;
    if (left != nullptr) std::fclose(left);
    if (taken) break;
    plat_sleep(10);
  }
  plat_hwnd window = get_twain_window();
  ASSERT_TRUE(plat_post_message(window, WM_ACQUIRE_FILE_TASK, 0, file_task("/a.png\0/b.png\0")));
  ASSERT_TRUE(plat_post_message(window, WM_ACQUIRE_FOLDER_TASK, 0, folder_task(3)));
  std::string downloaded;
  ASSERT_TRUE(plat_post_message(window, WM_DOWNLOAD_TASK, 0, download_task(&downloaded)));
  plat_event_set(block.hShutdown);
  plat_sleep(50);
  close_file_dialog();
  stop();
  // Never run, the download's record went with its file.
  EXPECT_NE(access(downloaded.c_str(), F_OK), 0);
  // Cancelled with no pulse stream: nothing was answered, the waiter was released.
  EXPECT_EQ(plat_wait_one(pick.done, 0), PLAT_WAIT_OBJECT_0);
  EXPECT_EQ(pick.response.source.prepare, nullptr);
  std::remove(script.c_str());
}

TEST_F(TwainThread, EndOfSessionShutsTheThreadDown) {
  ASSERT_TRUE(plat_post_message(get_twain_window(), PLAT_WM_ENDSESSION, 0, 0));
  EXPECT_EQ(plat_wait_one(thread, 10000), PLAT_WAIT_OBJECT_0);
  EXPECT_EQ(plat_wait_one(block.hShutdown, 0), PLAT_WAIT_OBJECT_0);
  EXPECT_TRUE(twain_session_ending());
}

TEST_F(TwainThread, RequestsHandedOverAtShutdownAreReleased) {
  held_request first(METHOD_SOURCE_OPEN);
  held_request second(METHOD_CAPABILITIES_GET);
  // Handed over as the thread stops: served or dropped, the waiter is released either way.
  ASSERT_TRUE(post_twain_request(thread_id, &first.request, METHOD_SOURCE_OPEN));
  ASSERT_TRUE(post_twain_request(thread_id, &second.request, METHOD_CAPABILITIES_GET));
  plat_event_set(block.hShutdown);
  stop();
  EXPECT_EQ(plat_wait_one(first.done, 0), PLAT_WAIT_OBJECT_0);
  EXPECT_EQ(plat_wait_one(second.done, 0), PLAT_WAIT_OBJECT_0);
  // Once stopped, nothing more is taken.
  held_request late(METHOD_SOURCE_OPEN);
  EXPECT_FALSE(post_twain_request(thread_id, &late.request, METHOD_SOURCE_OPEN));
}

}  // namespace
