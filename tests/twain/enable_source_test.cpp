// Enable and the page loop in the test's own process: the TWAIN thread with the stand-in manager,
// the reservation's document store and profiles store, and the stand-in's log of the calls.
#include "twain/enable_source.h"

#include "documents/document_store.h"
#include "platform/global_memory.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "service/keyvalue_store.h"
#include "service/pulse_events.h"
#include "service/request_dispatch.h"
#include "service/routes.h"
#include "tests/kits/twain_standin_support.h"
#include "tests/twain/held_request.h"
#include "twain/twain_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

using twain_test::standin_api;

// Polls the predicate every 5 ms and gives false once limit_ms have passed with it still false.
// The predicate is checked before the deadline, so one that is already true returns at once, even
// with a zero limit.
bool wait_for(const std::function<bool()>& done, int limit_ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class EnableSource : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("QUILL_TEST_BIN");
    ASSERT_NE(bin, nullptr);
    setenv("QUILL_SCAN_WINDIR", bin, 1);
    unsetenv("QUILL_SCAN_TWAIN_FIXTURE");
    char error[512] = "";
    ASSERT_EQ(init_pulse(nullptr, nullptr, error), 0) << error;
    ASSERT_EQ(init_document_store("test", error), 0) << error;
    char path[260];
    ASSERT_EQ(open_document_store(error, path, sizeof path), 0) << error;
    // The events go into the start block before the thread starts, because the thread receives the
    // block as its argument.
    block.hStarted = plat_event_create(true, false);
    block.hShutdown = plat_event_create(true, false);
    block.hProcessMessages = plat_event_create(true, false);
    thread = plat_thread_start(twain_thread, &block, &thread_id);
    ASSERT_NE(thread, nullptr);
    // The wait also covers the thread handle, so a thread that exits during startup ends the wait
    // at once with a result other than PLAT_WAIT_OBJECT_0, and block.error tells why.
    plat_handle waits[] = {block.hStarted, thread};
    ASSERT_EQ(plat_wait_any(waits, 20000), PLAT_WAIT_OBJECT_0) << block.error;
    json_allocator_init(&allocator);
    init_json_allocators(&allocator);
    // The library the thread loaded: the same instance, so that the test configures it.
    module = plat_load_library_from(bin, "TWAIN_32.DLL");
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(api.bind(module));
  }
  void TearDown() override {
    if (thread != nullptr) {
      plat_event_set(block.hShutdown);
      EXPECT_EQ(plat_wait_one(thread, 20000), PLAT_WAIT_OBJECT_0);
      plat_close_handle(thread);
    }
    if (module != nullptr) {
      api.configure(nullptr);
      api.clear_log();
      plat_free_library(module);
    }
    set_profiles_store(nullptr);
    set_current_source_name(nullptr);
    close_document_store(nullptr);
    free_document_store();
    terminate_pulse();
    plat_close_handle(block.hStarted);
    plat_close_handle(block.hShutdown);
    plat_close_handle(block.hProcessMessages);
  }

  // Runs one request on the thread and gives its answer.
  std::string run(held_request& held) {
    // Setting hProcessMessages after posting makes the thread take the request. The wait on done
    // returns once the thread has finished or released the request, and only then is the response
    // read.
    EXPECT_TRUE(post_twain_request(thread_id, &held.request, held.request.method));
    plat_event_set(block.hProcessMessages);
    EXPECT_EQ(plat_wait_one(held.done, 10000), PLAT_WAIT_OBJECT_0);
    return response_json_text(&held.response);
  }
  // data lives on this frame for the whole of run, so the request's pointer to it stays valid
  // while the thread serves it.
  std::string enable(enable_request_data data) {
    held_request held(METHOD_SOURCE_ENABLE, &data);
    return run(held);
  }
  std::string close_source() {
    held_request held(METHOD_SOURCE_CLOSE);
    return run(held);
  }

  // The triplets the source saw, leaving out event processing and status reads.
  std::vector<twain_standin_call> significant_calls() {
    // Leaving these calls out means the checks rest only on the order of the other triplets.
    std::vector<twain_standin_call> out;
    for (const auto& call : api.calls())
      if (call.msg != MSG_PROCESSEVENT && call.dat != DAT_STATUS) out.push_back(call);
    return out;
  }
  // Whether the page loop is over: its last call ended the batch, reset it or closed the source.
  bool scan_settled() {
    auto calls = significant_calls();
    if (calls.empty()) return false;
    const twain_standin_call& last = calls.back();
    return (last.dat == DAT_PENDINGXFERS && last.msg == MSG_RESET) ||
           (last.dat == DAT_PENDINGXFERS && last.msg == MSG_ENDXFER && last.rc == TWRC_SUCCESS &&
            last.state_after == 5) ||
           (last.dat == DAT_IDENTITY && last.msg == MSG_CLOSEDS);
  }

  // The start block is shared with the thread for the fixture's life, and post_twain_request sends
  // requests to thread_id.
  twain_thread_start_block block{};
  plat_handle thread = nullptr;
  uint32_t thread_id = 0;
  json_allocator allocator{};
  plat_module module = nullptr;
  standin_api api;
};

constexpr const char* k_success = R"({"method":"twain/source/enable","status":"success"})";

// Each row reconfigures the one source S, enables it and waits for the page loop to settle. A row
// whose source stays enabled is then disabled and closed. After every row, the count of live
// global blocks must be back at its starting value.
TEST_F(EnableSource, EveryWayAPageLoopEndsFreesWhatItHeld) {
  struct row {
    const char* what;
    const char* source;  // members of the one source besides its name
    int max_pages;
    int pages;
    bool still_enabled;
  };
  // pages is what the row adds to the document store. With 5 sheets and max_pages 2, two pages are
  // stored and the source is no longer enabled. A jam or cancel on sheet 2 keeps only sheet 1 and
  // leaves the source enabled.
  const row rows[] = {
      {"all sheets", R"("sheets":3)", -1, 3, true},
      {"page limit", R"("sheets":5)", 2, 2, false},
      {"paper jam", R"("sheets":3,"sheet_faults":[{"sheet":2,"fault":"paperjam"}])", -1, 1, true},
      {"cancelled sheet", R"("sheets":3,"sheet_faults":[{"sheet":2,"fault":"cancel"}])", -1, 1,
       true},
      {"end of transfer fails",
       R"("sheets":3,"sheet_faults":[{"sheet":1,"fault":"endxfer_fails"}])", -1, 1, true},
      {"pixel flavor", R"("sheets":2,"faults":["pixelflavor_type"])", -1, 0, true},
      {"refused bitmap", R"("sheets":2,"sheet_images":{"1":{"format":"rle8"}})", -1, 1, true},
      {"short bitmap", R"("sheets":2,"sheet_images":{"2":{"format":"short"}})", -1, 1, true},
      {"huge bitmap", R"("sheets":1,"sheet_images":{"1":{"format":"huge"}})", -1, 0, true},
  };
  const size_t live_at_start = plat_global_live_count();
  // The document store is kept across rows, so the expected count is a running total: 3 after the
  // first row, 5 after the second and 6 after the third.
  int stored = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(
        api.configure((std::string(R"({"sources":[{"name":"S",)") + r.source + "}]}").c_str()), 0);
    // Clearing the log makes scan_settled look only at this row's calls.
    api.clear_log();
    enable_request_data data{};
    data.max_pages = r.max_pages;
    EXPECT_EQ(enable(data), k_success);
    stored += r.pages;
    ASSERT_TRUE(wait_for([&] { return scan_settled() && get_document_count() == stored; }))
        << get_document_count();
    EXPECT_TRUE(wait_for([&] { return twain_source_enabled() == r.still_enabled; }));
    // -1 stands for no open session. A source that is still enabled holds its session, with one
    // image per stored page.
    EXPECT_EQ(get_session_image_count_or_none(), r.still_enabled ? r.pages : -1);
    if (r.still_enabled) {
      EXPECT_EQ(request_disable_source(), 0);
      ASSERT_TRUE(wait_for([&] { return !twain_source_enabled(); }));
      EXPECT_EQ(close_source(), R"({"method":"twain/source/close","status":"success"})");
    }
    EXPECT_EQ(get_session_image_count_or_none(), -1);
    EXPECT_EQ(plat_global_live_count(), live_at_start);
  }
}

// When the request names a profile, the stored block is sent with DAT_CUSTOMDSDATA MSG_SET after
// MSG_OPENDS and before MSG_ENABLEDS.
TEST_F(EnableSource, AStoredProfileGoesToTheSourceItOpensFirst) {
  ASSERT_EQ(api.configure(R"({"sources":[{"name":"S","sheets":1}]})"), 0);
  char error[512] = "";
  keyvalue_store* store = keyvalue_store_create(4, error);
  ASSERT_NE(store, nullptr) << error;
  // A settings block of the simulated scanner that changes nothing.
  const char block_text[] = "QSIM1\n";
  // The length leaves out the terminating NUL, so only the text is stored.
  ASSERT_EQ(keyvalue_store_add(store, "office", reinterpret_cast<const uint8_t*>(block_text),
                               sizeof block_text - 1),
            KEYVALUE_OK);
  set_profiles_store(store);
  api.clear_log();
  enable_request_data data{};
  data.max_pages = -1;
  char profile[] = "office";
  data.profile = profile;
  EXPECT_EQ(enable(data), k_success);
  std::vector<std::pair<uint16_t, uint16_t>> seen;
  for (const auto& call : significant_calls()) seen.emplace_back(call.dat, call.msg);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(DAT_IDENTITY, MSG_OPENDS));
  EXPECT_EQ(seen[1], std::make_pair(DAT_CUSTOMDSDATA, MSG_SET));
  EXPECT_EQ(seen[2], std::make_pair(DAT_USERINTERFACE, MSG_ENABLEDS));
  // The scan must be over before the source is disabled.
  ASSERT_TRUE(wait_for([&] { return scan_settled(); }));
  EXPECT_EQ(request_disable_source(), 0);
  ASSERT_TRUE(wait_for([&] { return !twain_source_enabled(); }));
}

// A block the source rejects ends the enable with rc 1 (FAILURE) and cc 10 (BADVALUE). No session
// is left and no global block stays live, and closing the source still succeeds.
TEST_F(EnableSource, AProfileTheSourceRefusesIsAFailureWithItsCodes) {
  ASSERT_EQ(api.configure(R"({"sources":[{"name":"S","sheets":1}]})"), 0);
  char error[512] = "";
  keyvalue_store* store = keyvalue_store_create(4, error);
  ASSERT_NE(store, nullptr) << error;
  const char block_text[] = "not a settings block";
  ASSERT_EQ(keyvalue_store_add(store, "bad", reinterpret_cast<const uint8_t*>(block_text),
                               sizeof block_text - 1),
            KEYVALUE_OK);
  set_profiles_store(store);
  enable_request_data data{};
  data.max_pages = -1;
  char profile[] = "bad";
  data.profile = profile;
  EXPECT_EQ(enable(data),
            R"({"method":"twain/source/enable","status":"failure","twain_error":{"rc":{"code":1,)"
            R"("description":"FAILURE"},"cc":{"code":10,"description":"BADVALUE"}}})");
  EXPECT_FALSE(twain_source_enabled());
  EXPECT_EQ(get_session_image_count_or_none(), -1);
  EXPECT_EQ(plat_global_live_count(), 0u);
  EXPECT_EQ(close_source(), R"({"method":"twain/source/close","status":"success"})");
}

// With no sources configured, the enable fails with NODS (cc 3). The same thread then enables a
// configured source, which shows the window until the source is disabled.
TEST_F(EnableSource, AFailedEnableStartsNoSessionAndHidesTheWindow) {
  ASSERT_EQ(api.configure(R"({"sources":[]})"), 0);
  enable_request_data data{};
  data.max_pages = -1;
  EXPECT_EQ(enable(data),
            R"({"method":"twain/source/enable","status":"failure","twain_error":{"rc":{"code":1,)"
            R"("description":"FAILURE"},"cc":{"code":3,"description":"NODS"}}})");
  EXPECT_EQ(get_session_image_count_or_none(), -1);
  // The thread hides the window right after it released the request.
  EXPECT_TRUE(wait_for([&] { return !twain_window_shown(); }));

  ASSERT_EQ(api.configure(R"({"sources":[{"name":"S","sheets":1}]})"), 0);
  EXPECT_EQ(enable(data), k_success);
  EXPECT_TRUE(twain_window_shown());
  // A session is open; its one sheet may already have arrived.
  EXPECT_NE(get_session_image_count_or_none(), -1);
  ASSERT_TRUE(wait_for([&] { return scan_settled() && get_session_image_count_or_none() == 1; }));
  EXPECT_EQ(request_disable_source(), 0);
  ASSERT_TRUE(wait_for([&] { return !twain_window_shown(); }));
  EXPECT_EQ(get_session_image_count_or_none(), -1);
}

}  // namespace
