// Dispatch on the request processor: the reservation rules with their canned answers, the
// methods not built yet, release, and the add-on list.
#include "service/request_dispatch.h"

#include "documents/document_store.h"
#include "platform/sync.h"
#include "service/app_token.h"
#include "service/pulse_events.h"
#include "service/routes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int64_t fake_now = 1'700'000'000;
int64_t fake_clock() { return fake_now; }

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_now = 1'700'000'000;
    app_token_set_clock(fake_clock);
    char error[512] = "";
    ASSERT_EQ(app_token_init(5, nullptr, error), 0) << error;
    ASSERT_EQ(init_pulse(nullptr, nullptr, error), 0) << error;
    ASSERT_EQ(initialise_subsystems(0, nullptr, error), 0) << error;
    json_allocator_init(&allocator);
    init_json_allocators(&allocator);
    done = plat_event_create(false, false);
  }
  void TearDown() override {
    set_current_token("");
    terminate_subsystems();
    terminate_pulse();
    app_token_free();
    app_token_set_clock(nullptr);
    plat_close_handle(done);
  }

  // Submits one request and gives its answer's JSON; the done event must be set.
  std::string submit(int method) {
    request_context context{};
    api_response response{};
    EXPECT_EQ(init_request_response_context(&context, &response), 0);
    request_status status{method, 0, nullptr};
    submitted_request request{method, &context, &status, &response, nullptr,
                              done,   0,        nullptr, nullptr};
    submit_request(&request);
    EXPECT_EQ(plat_wait_one(done, 0), PLAT_WAIT_OBJECT_0);
    std::string text = response_json_text(&response);
    free_request_context(&context);
    free_response_jsonstream(&response);
    return text;
  }

  std::string reserve_token(const char* name) {
    char token[128];
    EXPECT_EQ(app_token_create(name, token, sizeof token), 0);
    EXPECT_EQ(app_token_activate(token), 0);
    set_current_token(token);
    return token;
  }

  json_allocator allocator{};
  plat_handle done = nullptr;
};

TEST_F(Dispatch, MethodsNotBuiltAnswerNotImplemented) {
  reserve_token("app");
  for (int method : {METHOD_PROFILE_ADD, METHOD_SOURCE_SCAN})
    EXPECT_EQ(submit(method), std::string(R"({"method":")") + request_method_name(method) +
                                  R"(","status":"error","error":"not yet implemented"})");
}

TEST_F(Dispatch, ImageCountFollowsTheStoreAndTheAcquisitionSession) {
  reserve_token("app");
  // No store open yet: nothing stored, no session.
  EXPECT_EQ(submit(METHOD_IMAGE_COUNT),
            R"({"method":"image/count","status":"success","image_count":0,)"
            R"("scanner_enabled":false,"scan_session_count":0})");
  char error[512] = "";
  char path[260];
  ASSERT_EQ(open_document_store(error, path, sizeof path), 0) << error;
  document_info info{1, 1, 8, 1, 300, 300, DOCUMENT_ENCODING_JPEG, 0};
  const char page[] = "page";
  ASSERT_EQ(add_new_document(1, page, 4, &info, sizeof info, nullptr, 0, error), 0) << error;
  start_acquire_session();
  ASSERT_EQ(add_new_document(1, page, 4, &info, sizeof info, nullptr, 0, error), 0) << error;
  ASSERT_EQ(add_new_document(1, page, 4, &info, sizeof info, nullptr, 0, error), 0) << error;
  EXPECT_EQ(submit(METHOD_IMAGE_COUNT),
            R"({"method":"image/count","status":"success","image_count":3,)"
            R"("scanner_enabled":true,"scan_session_count":2})");
  end_acquire_session();
  EXPECT_EQ(submit(METHOD_IMAGE_COUNT),
            R"({"method":"image/count","status":"success","image_count":3,)"
            R"("scanner_enabled":false,"scan_session_count":0})");
  EXPECT_EQ(close_document_store(error), 0);
}

TEST_F(Dispatch, ReserveWhileAnotherHoldsAnActiveToken) {
  reserve_token("first");
  EXPECT_EQ(submit(METHOD_RESERVE),
            R"({"method":"reserve","status":"failure","reason":"service is already reserved"})");
}

TEST_F(Dispatch, ExpiredTokenIsRefusedAndTheReservationEnds) {
  std::string token = reserve_token("app");
  fake_now += 5 * 60;
  EXPECT_EQ(submit(METHOD_PROFILE_ADD),
            R"({"method":"twain/profile/add","status":"failure","reason":"Token Expired"})");
  EXPECT_EQ(current_app_token(), "");
  EXPECT_EQ(app_token_state(token.c_str()), 0);
  // The goodbye waits in the buffer as the stream's final event.
  bool final_flag = false;
  EXPECT_EQ(pulse_pending_text(&final_flag),
            "{\"method\":\"\", \"data\":\"bye inactive client\"}\n");
  EXPECT_TRUE(final_flag);
}

// A request of the reservation keeps it while it is served, however long; the limit counts again
// from its end. info and reserve are no requests of the reservation.
TEST_F(Dispatch, RequestInServiceKeepsTheReservation) {
  const struct {
    int method;
    bool keeps;
  } rows[] = {
      {METHOD_OUTPUT_CREATE, true}, {METHOD_OUTPUT_COPYTO, true}, {METHOD_IMAGE_COUNT, true},
      {METHOD_RELEASE, true},       {METHOD_INFO, false},         {METHOD_RESERVE, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(request_method_name(row.method));
    std::string token = reserve_token("app");
    {
      reservation_request_use in_use(row.method);
      fake_now += 10 * 60;
      EXPECT_EQ(app_token_state(token.c_str()), row.keeps ? 2 : 3);
    }
    if (row.keeps) {
      fake_now += 5 * 60 - 1;
      EXPECT_EQ(app_token_state(token.c_str()), 2);
      fake_now += 1;
      EXPECT_EQ(app_token_state(token.c_str()), 3);
    }
    EXPECT_EQ(app_token_release(token.c_str()), 0);
    set_current_token("");
  }
}

TEST_F(Dispatch, ReleaseClosesTheStoreAndEndsTheReservation) {
  std::string token = reserve_token("app");
  char error[512] = "";
  char path[260];
  ASSERT_EQ(open_document_store(error, path, sizeof path), 0) << error;
  EXPECT_EQ(submit(METHOD_RELEASE), R"({"method":"release","status":"success"})");
  EXPECT_EQ(current_app_token(), "");
  EXPECT_EQ(app_token_state(token.c_str()), 0);
  // Closed: the next reservation opens a store of its own.
  EXPECT_EQ(open_document_store(error, path, sizeof path), 0) << error;
  EXPECT_EQ(close_document_store(error), 0);
}

TEST_F(Dispatch, AddOnListFollowsTheLoadedLibraries) {
  mem_cache* text = mem_cache_create(1024, 1024, 0);
  mem_cache* array = mem_cache_create(1024, 1024, 8);
  struct row {
    loaded_libraries flags;
    std::string listed;
  };
  const row rows[] = {
      {{false, false, false, false}, ""},
      {{true, true, true, true}, "rasterel/pdfinput folmera/pdfinput tarvelo/pdfoutput "},
      {{false, true, true, false}, "folmera/pdfinput "},
      {{false, false, false, true}, "tarvelo/pdfoutput "},
  };
  for (const row& r : rows) {
    addon_pair* pairs = nullptr;
    int count = -1;
    ASSERT_EQ(list_addons(&r.flags, text, array, &pairs, &count), 0);
    std::string listed;
    for (int i = 0; i < count; ++i)
      listed += std::string(pairs[i].name) + "/" + pairs[i].kind + " ";
    EXPECT_EQ(listed, r.listed);
  }
  mem_cache_free(text);
  mem_cache_free(array);
}

}  // namespace

TEST(HandlerArguments, EachFormNamesTheHandlerAndWhatIsMissing) {
  struct row {
    missing_argument_text form;
    bool request, status, response;
    const char* text;
  };
  const row rows[] = {
      {missing_argument_text::null_checks, false, true, true,
       "h request == NULL || status == NULL || response == NULL"},
      {missing_argument_text::named, true, false, false, "h missing argument(s) : status response"},
      {missing_argument_text::named, false, true, true, "h missing argument(s) : request"},
      {missing_argument_text::plain, true, true, false, "h missing argument"},
      {missing_argument_text::first_missing, true, false, false, "h status is NULL"},
      {missing_argument_text::first_missing, true, true, false, "h response is NULL"},
  };
  int request = 0;
  request_status status{};
  api_response response{};
  for (const row& r : rows) {
    request_context context{};
    EXPECT_EQ(
        check_handler_arguments("h", r.form, &context, r.request ? &request : nullptr,
                                r.status ? &status : nullptr, r.response ? &response : nullptr),
        3);
    EXPECT_STREQ(context.error, r.text);
  }
  request_context context{};
  for (auto form : {missing_argument_text::null_checks, missing_argument_text::named,
                    missing_argument_text::plain, missing_argument_text::first_missing}) {
    EXPECT_EQ(check_handler_arguments("h", form, &context, &request, &status, &response), 0);
    EXPECT_EQ(check_handler_arguments("h", form, nullptr, &request, &status, &response), 3);
  }
  EXPECT_STREQ(context.error, "");
}
