// The capability and profile handlers in process, against the stand-in manager with one open
// source: the answers of each request over each container kind and failure path, and every
// container, custom-data block and handle freed after each row.
#include "twain/capability_requests.h"

#include "service/json/json_parser.h"
#include "service/keyvalue_store.h"
#include "service/pulse_events.h"
#include "service/request_binder.h"
#include "service/request_dispatch.h"
#include "tests/kits/twain_standin_support.h"
#include "twain/scanner_profiles.h"
#include "twain/twn_layer.h"

#include <cstring>
#include <string>

namespace {

using namespace twain_test;

using handler = int (*)(request_context*, void*, request_status*, api_response*);

constexpr const char* k_rc1_cc6 =
    R"({"rc":{"code":1,"description":"FAILURE"},"cc":{"code":6,"description":"BADCAP"}})";

// Every test loads TWAIN_32.DLL from the test binaries folder and binds the api to it before it
// sets up the JSON allocators and the pulse events. open() then gives the library a one-source
// fixture and opens source "S". run() binds a body and calls a handler, so a test needs no setup
// of its own beyond the rows it checks.
class CapabilityHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is fixed before plat_load_library_from, so each test starts from the same
    // variables. QUILL_SCAN_TWAIN_FIXTURE is removed, so no value is inherited from the shell; the
    // fixture is given later through api.configure.
    setenv("QUILL_SCAN_WINDIR", bin_folder().c_str(), 1);
    unsetenv("QUILL_SCAN_TWAIN_FIXTURE");
    standin = plat_load_library_from(bin_folder().c_str(), "TWAIN_32.DLL");
    ASSERT_NE(standin, nullptr) << plat_library_failure_detail();
    // SetUp stops at the first failed ASSERT, so configure, clear_log and count_of are only
    // reached once the api is bound to the loaded module.
    ASSERT_TRUE(api.bind(standin));
    json_allocator_init(&allocator);
    init_json_allocators(&allocator);
    char error[512] = "";
    // The error buffer is filled only on failure and is printed with the assertion. Events that
    // handlers post later are read back through pulse_pending_text.
    ASSERT_EQ(init_pulse(nullptr, nullptr, error), 0) << error;
  }

  // The steps undo SetUp in reverse: the session is closed while the library is still loaded, and
  // the library is freed last. The final count check then catches a global block that any row of
  // any test left live.
  void TearDown() override {
    close_session();
    set_profiles_store(nullptr);
    terminate_pulse();
    api.configure(nullptr);
    plat_free_library(standin);
    EXPECT_EQ(plat_global_live_count(), 0u);
  }

  // A session with the fixture's source "S" open.
  void open(const std::string& source_members) {
    // Each call starts a fresh session, so faults and values set by one row never reach the next.
    close_session();
    // The members are spliced after the name, so they must be empty or begin with a comma. For
    // example, `,"faults":["getdefault_fails"]` gives
    // {"sources":[{"name":"S","faults":["getdefault_fails"]}]}.
    std::string fixture = R"({"sources":[{"name":"S")" + source_members + "}]}";
    ASSERT_EQ(api.configure(fixture.c_str()), 0) << fixture;
    TW_IDENTITY id = program_identity();
    ASSERT_EQ(twn_init(&id, &session), 0);
    ASSERT_EQ(twn_opendsm(session, window.hwnd), 0);
    TW_IDENTITY source{};
    std::strcpy(source.ProductName, "S");
    // The ProductName "S" must match the fixture's source name for the open to find it.
    ASSERT_EQ(twn_opends(session, &source, 1), 0);
    // Opening makes manager calls of its own. Clearing the log here makes api.count_of count only
    // the calls that the handler under test makes.
    api.clear_log();
  }

  void close_session() {
    // An empty session is a no-op, so both open() and TearDown can call this whether or not a
    // session exists.
    if (session == nullptr) return;
    // Steps run in the reverse order of open(): disable, close the source, close the manager, then
    // free the session.
    twn_disableds(session, 0);
    twn_closeds(session, 0);
    twn_closedsm(session);
    twn_free(&session);
    plat_msg msg;
    // Window messages left over from closing are drained, so none is delivered during the next
    // row.
    while (window.next(&msg)) {
    }
  }

  // The answer of a handler to a body bound by the route's parser, or "rc N: text".
  std::string run(handler h, const char* path, const char* body) {
    // A fresh context and response per call keep errors and response text from one row out of the
    // next.
    request_context context{};
    api_response response{};
    EXPECT_EQ(init_request_response_context(&context, &response), 0);
    context.twain_session = session;
    // The count is taken after the context is initialised. Only blocks allocated by binding and by
    // the handler are measured, and they must all be gone at the check below, before
    // free_request_context runs. Containers therefore have to be freed by the handler itself.
    size_t live = plat_global_live_count();
    int line = 0;
    int column = 0;
    json_value* json = json_parse(context.jsonctx, body, &line, &column);
    parser_input input{path, json, nullptr, 0};
    void* parsed = nullptr;
    // The set route binds its own way because its body's members are capability names. Every other
    // route goes through the generic binder, keyed by path.
    parser_hook hook = std::strcmp(path, "twain/capabilities/set") == 0
                           ? parse_setcapabilities_request
                           : parse_json_request;
    int rc = hook(&context, &input, &parsed);
    // The parsed tree is freed before the handler runs, so the handler works only from what the
    // hook bound.
    json_value_free(context.jsonctx, json);
    EXPECT_EQ(rc, 0) << body << ": " << context.error;
    request_status status{0, 0, nullptr};
    std::string answer;
    if (rc == 0) {
      rc = h(&context, parsed, &status, &response);
      // On success the answer is the response JSON. On failure it is "rc N: " plus the context
      // error, which is the form the fault rows below expect, e.g. "rc 1: copy_capability_value
      // unknown container type 99".
      answer = rc == 0 ? std::string(response_json_text(&response))
                       : "rc " + std::to_string(rc) + ": " + context.error;
    }
    EXPECT_EQ(plat_global_live_count(), live) << body;
    free_request_context(&context);
    free_response_jsonstream(&response);
    return answer;
  }

  plat_module standin = nullptr;
  standin_api api;
  test_window window;
  twn_session* session = nullptr;
  json_allocator allocator{};
};

// Each row opens a source with its own members and compares the whole JSON answer. "mixed" means
// some names answered and some failed. "failure" means all failed, and "success" means all
// answered. Keys keep the spelling the caller gave, so "icap_frames" is answered under
// "icap_frames" and a numeric id such as 4376 under "4376".
TEST_F(CapabilityHandlers, ReadingRequestsOverEachContainerAndFailure) {
  struct row {
    const char* source;  // members of the fixture's source
    handler h;
    const char* path;
    const char* body;
    std::string answer;
  };
  const char* get = "twain/capabilities/get";
  const char* current = "twain/capabilities/getcurrent";
  const char* deflt = "twain/capabilities/getdefault";
  const char* support = "twain/capabilities/querysupport";
  const char* reset = "twain/capabilities/reset";
  // Checks in the rows: XRESOLUTION's default_index and current_index 4 point at 300.000000, the
  // fifth value. A range is answered with five members, a one-frame enumeration as a list of frame
  // objects. querysupport gives 31 without mnemonics and, with mnemonics, the text of the same
  // five operations (Get 1 + Set 2 + GetDefault 4 + GetCurrent 8 + Reset 16). The fault rows show
  // rc 1 with container errors, or failure objects with their own rc/cc.
  const row rows[] = {
      {"", w3Tessivar_capabilities_get, get, R"({"capabilities":["XRESOLUTION","NOPE"]})",
       R"({"method":"none","status":"mixed","XRESOLUTION":{"values":[75.000000,100.000000,)"
       R"(150.000000,200.000000,300.000000,600.000000],"default_index":4,"current_index":4},)"
       R"("twain_errors":{"NOPE":)" +
           std::string(k_rc1_cc6) + "}}"},
      {"", w3Tessivar_capabilities_get, get, R"({"capabilities":["NOPE"],"appref":"r"})",
       R"({"method":"none","status":"failure","appref":"r","errors":{"NOPE":)" +
           std::string(k_rc1_cc6) + "}}"},
      {"", w3Tessivar_capabilities_get, get, R"({"capabilities":["ICAP_BRIGHTNESS"]})",
       R"({"method":"none","status":"success","ICAP_BRIGHTNESS":{"min_value":-1000.000000,)"
       R"("max_value":1000.000000,"step_size":0.500000,"default_value":0.000000,)"
       R"("current_value":0.000000}})"},
      {"", w3Tessivar_capabilities_get, get, R"({"capabilities":["icap_frames"]})",
       R"({"method":"none","status":"success","icap_frames":{"values":[{"left":0.000000,)"
       R"("top":0.000000,"right":8.500000,"bottom":11.000000}],"default_index":0,)"
       R"("current_index":0}})"},
      {"", quillscan_capabilities_getcurrent, current,
       R"({"capabilities":["ICAP_PIXELTYPE","CAP_ALARMS","ICAP_AUTODISCARDBLANKPAGES"],)"
       R"("mnenomics":true})",
       R"({"method":"none","status":"success","ICAP_PIXELTYPE":"RGB","CAP_ALARMS":)"
       R"(["ALARM","JAM"],"ICAP_AUTODISCARDBLANKPAGES":"DISABLE"})"},
      {"", quillscan_capabilities_getcurrent, current, R"({"capabilities":[4376,4096,4608]})",
       R"({"method":"none","status":"mixed","4376":300.000000,"4096":"","twain_errors":{"4608":)" +
           std::string(k_rc1_cc6) + "}}"},
      {"", quillscan_capabilities_getdefault, deflt, R"({"capabilities":["CAP_SERIALNUMBER"]})",
       R"({"method":"none","status":"success","CAP_SERIALNUMBER":"QS-0001"})"},
      {R"(,"faults":["getdefault_fails"])", quillscan_capabilities_getdefault, deflt,
       R"({"capabilities":["XRESOLUTION"]})",
       R"({"method":"none","status":"failure","twain_errors":{"XRESOLUTION":{"rc":{"code":1,)"
       R"("description":"FAILURE"},"cc":{"code":14,"description":"CAPBADOPERATION"}}}})"},
      {R"(,"faults":["unknown_container"])", w3Tessivar_capabilities_get, get,
       R"({"capabilities":["XRESOLUTION"]})",
       "rc 1: copy_capability_value unknown container type 99"},
      {R"(,"faults":["oversized_count"])", w3Tessivar_capabilities_get, get,
       R"({"capabilities":["XRESOLUTION"]})",
       "rc 1: copy_capability_value container exceeds its block"},
      {R"(,"faults":["unterminated_text"])", quillscan_capabilities_getcurrent, current,
       R"({"capabilities":["CAP_AUTHOR"]})",
       R"({"method":"none","status":"success","CAP_AUTHOR":")" + std::string(130, 'A') + "\"}"},
      {"", quillscan_capabilities_querysupport, support,
       R"({"capabilities":["ICAP_XRESOLUTION","CAP_SERIALNUMBER"],"mnenomics":true})",
       R"({"method":"none","status":"success","ICAP_XRESOLUTION":"Get, Set, GetDefault, )"
       R"(GetCurrent, Reset","CAP_SERIALNUMBER":"Get, GetDefault, GetCurrent"})"},
      {"", quillscan_capabilities_querysupport, support, R"({"capabilities":["ICAP_XRESOLUTION"]})",
       R"({"method":"none","status":"success","ICAP_XRESOLUTION":31})"},
      {R"(,"faults":["querysupport_enumeration"])", quillscan_capabilities_querysupport, support,
       R"({"capabilities":["ICAP_XRESOLUTION"]})",
       R"({"method":"none","status":"failure","twain_errors":{"ICAP_XRESOLUTION":{"rc":{"code":22,)"
       R"("description":"Code 22"},"cc":{"code":0,"description":"SUCCESS"}}}})"},
      {"", quillscan_capabilities_reset, reset,
       R"({"capabilities":["ICAP_XRESOLUTION","CAP_SERIALNUMBER"]})",
       R"({"method":"none","status":"mixed","ICAP_XRESOLUTION":"success","twain_errors":)"
       R"({"CAP_SERIALNUMBER":{"rc":{"code":1,"description":"FAILURE"},"cc":{"code":14,)"
       R"("description":"CAPBADOPERATION"}}}})"},
  };
  // Every row reopens the session, so a fault listed in one row's source members affects only that
  // row.
  for (const row& r : rows) {
    open(r.source);
    EXPECT_EQ(run(r.h, r.path, r.body), r.answer) << r.body;
  }
}

TEST_F(CapabilityHandlers, SetBuildsTheContainersTheSourceTakes) {
  struct row {
    const char* body;
    std::string answer;
    // A zero means the handler refused the value before any MSG_SET reached the source.
    size_t sets;  // MSG_SET calls the manager saw
  };
  // Builds the answer for one refused name: rc 1 plus the given cc number and description.
  auto failure = [](const char* name, int cc, const char* text) {
    return std::string(R"({"method":"none","status":"failure","twain_errors":{")") + name +
           R"(":{"rc":{"code":1,"description":"FAILURE"},"cc":{"code":)" + std::to_string(cc) +
           R"(,"description":")" + text + R"("}}}})";
  };
  // Rows: fix32 brightness given as the text "-100.5"; appref echoed; four containers of different
  // kinds in one body, needing exactly one MSG_SET each; refusals with no MSG_SET at all; the
  // value 250, which only the source refuses after one MSG_SET; and an unknown name, answered
  // under "errors" rather than "twain_errors".
  const row rows[] = {
      {R"({"ICAP_BRIGHTNESS":"-100.5"})",
       R"({"method":"none","status":"success","ICAP_BRIGHTNESS":"success"})", 1},
      {R"({"appref":"a1","ICAP_XRESOLUTION":300})",
       R"({"method":"none","status":"success","appref":"a1","ICAP_XRESOLUTION":"success"})", 1},
      {R"({"ICAP_PIXELTYPE":{"values":[0,2],"default_index":0,"current_index":1},)"
       R"("CAP_ALARMS":[1,5],"CAP_ALARMVOLUME":{"min_value":0,"max_value":100,"step_size":1,)"
       R"("default_value":50,"current_value":60},"CAP_FEEDERENABLED":1})",
       R"({"method":"none","status":"success","ICAP_PIXELTYPE":"success","CAP_ALARMS":"success",)"
       R"("CAP_ALARMVOLUME":"success","CAP_FEEDERENABLED":"success"})",
       4},
      {R"({"CAP_SERIALNUMBER":"x"})", failure("CAP_SERIALNUMBER", 32770, "SetCapability undefind"),
       0},
      {R"({"ICAP_PIXELTYPE":{"min_value":0,"max_value":2,"step_size":1,"default_value":0,)"
       R"("current_value":1}})",
       failure("ICAP_PIXELTYPE", 32769, "Bad Container"), 0},
      {R"({"CAP_FEEDERENABLED":true})", failure("CAP_FEEDERENABLED", 10, "BADVALUE"), 0},
      {R"({"ICAP_BRIGHTNESS":"40000"})", failure("ICAP_BRIGHTNESS", 10, "BADVALUE"), 0},
      {R"({"ICAP_BRIGHTNESS":{"min_value":-40000,"max_value":1,"step_size":1,)"
       R"("default_value":0,"current_value":0}})",
       failure("ICAP_BRIGHTNESS", 10, "BADVALUE"), 0},
      {R"({"ICAP_FRAMES":"1"})", failure("ICAP_FRAMES", 10, "BADVALUE"), 0},
      {R"({"CAP_ALARMS":[1,"x"]})", failure("CAP_ALARMS", 10, "BADVALUE"), 0},
      // The source itself refuses a value it does not offer.
      {R"({"ICAP_XRESOLUTION":250})", failure("ICAP_XRESOLUTION", 10, "BADVALUE"), 1},
      {R"({"NOPE":1})",
       R"({"method":"none","status":"failure","errors":{"NOPE":)" + std::string(k_rc1_cc6) + "}}",
       0},
  };
  for (const row& r : rows) {
    open("");
    EXPECT_EQ(run(quillscan_capabilities_set, "twain/capabilities/set", r.body), r.answer)
        << r.body;
    // The log was cleared by open(), so this counts only this row's MSG_SET calls.
    EXPECT_EQ(api.count_of(DAT_CAPABILITY, MSG_SET), r.sets) << r.body;
  }
  // The value set is what the source reads back.
  open("");
  // The set's own answer is not checked here. The getcurrent below proves the source stored
  // -100.5, which it reads back as -100.500000.
  run(quillscan_capabilities_set, "twain/capabilities/set", R"({"ICAP_BRIGHTNESS":"-100.5"})");
  EXPECT_EQ(run(quillscan_capabilities_getcurrent, "twain/capabilities/getcurrent",
                R"({"capabilities":["ICAP_BRIGHTNESS"]})"),
            R"({"method":"none","status":"success","ICAP_BRIGHTNESS":-100.500000})");
}

// The manager stays open while the source is closed, so each name gets rc 22 with cc 0 rather than
// a capability error.
TEST_F(CapabilityHandlers, WithoutAnOpenSourceEveryNameFailsWith22) {
  open("");
  twn_closeds(session, 0);
  EXPECT_EQ(run(w3Tessivar_capabilities_get, "twain/capabilities/get",
                R"({"capabilities":["XRESOLUTION"]})"),
            R"({"method":"none","status":"failure","twain_errors":{"XRESOLUTION":{"rc":{"code":22,)"
            R"("description":"Code 22"},"cc":{"code":0,"description":"SUCCESS"}}}})");
}

// ---- Profiles ----

class ProfileHandlers : public CapabilityHandlers {
 protected:
  // One store is made per test and shared by all of that test's rows. A later row can therefore
  // see what an earlier row saved.
  void SetUp() override {
    CapabilityHandlers::SetUp();
    char error[512] = "";
    store = keyvalue_store_create(0, error);
    ASSERT_NE(store, nullptr) << error;
    set_profiles_store(store);
  }

  // A missing store or a missing name both give "(none)", so rows can write absence as an expected
  // text. The store is read only while the lock from lock_profiles_store is held.
  std::string stored(const char* name) {
    profiles_store_access access = lock_profiles_store();
    uint32_t length = 0;
    if (access.store() == nullptr ||
        keyvalue_store_get_length(access.store(), name, &length) != KEYVALUE_OK)
      return "(none)";
    // The string is sized to the stored length and filled in place, so bytes without a terminator
    // compare exactly.
    std::string bytes(length, '\0');
    keyvalue_store_get(access.store(), name, reinterpret_cast<uint8_t*>(bytes.data()), length);
    return bytes;
  }

  void put(const char* name, const std::string& bytes) {
    profiles_store_access access = lock_profiles_store();
    ASSERT_EQ(
        keyvalue_store_add(access.store(), name, reinterpret_cast<const uint8_t*>(bytes.data()),
                           static_cast<uint32_t>(bytes.size())),
        KEYVALUE_OK);
  }

  keyvalue_store* store = nullptr;
};

// Rows share one store. p1 is created, then replaced with replace 1. Replacing a name never saved
// (p2) fails. An empty custom-data block fails with result 1. A source that refuses custom data
// still returns 0, with its failure only in rc 1 and cc 13, and nothing is stored.
TEST_F(ProfileHandlers, SaveStoresTheSourcesCustomDataAndFreesItsBlock) {
  struct row {
    const char* source;
    const char* name;
    int replace;
    int result;
    int rc;
    int cc;
    const char* error;
    const char* stored;
  };
  const row rows[] = {
      {R"(,"custom_data_blob":"QSDS")", "p1", 0, 0, 0, 0, "", "QSDS"},
      {R"(,"custom_data_blob":"NEW")", "p1", 1, 0, 0, 0, "", "NEW"},
      {R"(,"custom_data_blob":"x")", "p2", 1, 1, 0, 0,
       "save_scanner_profile profile 'p2' does not exist, cannot update", "(none)"},
      {R"(,"faults":["customdata_empty"])", "p3", 0, 1, 0, 0,
       "save_scanner_profile length of profile is 0", "(none)"},
      {R"(,"faults":["customdata_refused"],"customdata_cc":13)", "p4", 0, 0, 1, 13, "", "(none)"},
  };
  for (const row& r : rows) {
    open(r.source);
    // The count is taken after open(), so it measures only the custom-data block that the save
    // allocates and must free.
    size_t live = plat_global_live_count();
    // Preset to -1 so the checks prove the save writes rc and cc on every path, including 0 on
    // success.
    int rc = -1;
    int cc = -1;
    char error[512] = "";
    EXPECT_EQ(save_scanner_profile(session, r.name, r.replace, &rc, &cc, error), r.result)
        << r.source;
    EXPECT_EQ(rc, r.rc) << r.source;
    EXPECT_EQ(cc, r.cc) << r.source;
    EXPECT_STREQ(error, r.error) << r.source;
    EXPECT_EQ(stored(r.name), r.stored) << r.source;
    EXPECT_EQ(plat_global_live_count(), live) << r.source;
  }
  // Without a store, the save refuses by name before anything else is checked.
  set_profiles_store(nullptr);
  int rc = 0;
  int cc = 0;
  char error[512] = "";
  EXPECT_EQ(save_scanner_profile(session, "p9", 0, &rc, &cc, error), 1);
  EXPECT_STREQ(error, "save_scanner_profile profiles store is NULL");
}

TEST_F(ProfileHandlers, SetLoadsAStoredProfileIntoTheSourceAndFreesItsHandle) {
  // The profile is put before the rows, and each row loads it into a source whose own custom data
  // differs.
  put("p1", "LOADED");
  struct row {
    const char* source;
    const char* name;
    int result;
    int rc;
    int cc;
    const char* error;
  };
  // Rows: a load that works; a source refusal with cc 16, where the function returns 0 but sets rc
  // 1; and an unknown name, refused with result 1 and an error text.
  const row rows[] = {
      {R"(,"custom_data_blob":"old")", "p1", 0, 0, 0, ""},
      {R"(,"faults":["customdata_refused"],"customdata_cc":16)", "p1", 0, 1, 16, ""},
      {R"(,"custom_data_blob":"old")", "nope", 1, 0, 0,
       "set_scanner_profile 'nope' not a valid profile name"},
  };
  for (const row& r : rows) {
    open(r.source);
    request_context context{};
    api_response response{};
    ASSERT_EQ(init_request_response_context(&context, &response), 0);
    context.twain_session = session;
    size_t live = plat_global_live_count();
    int rc = -1;
    int cc = -1;
    EXPECT_EQ(set_scanner_profile(&context, r.name, &rc, &cc), r.result) << r.source;
    EXPECT_EQ(rc, r.rc) << r.source;
    EXPECT_EQ(cc, r.cc) << r.source;
    EXPECT_STREQ(context.error, r.error) << r.source;
    EXPECT_EQ(plat_global_live_count(), live) << r.source;
    free_request_context(&context);
    free_response_jsonstream(&response);
  }
  // What the source took is what it hands back.
  open(R"(,"custom_data_blob":"old")");
  request_context context{};
  api_response response{};
  ASSERT_EQ(init_request_response_context(&context, &response), 0);
  context.twain_session = session;
  int rc = -1;
  int cc = -1;
  ASSERT_EQ(set_scanner_profile(&context, "p1", &rc, &cc), 0);
  char error[512] = "";
  ASSERT_EQ(save_scanner_profile(session, "p2", 0, &rc, &cc, error), 0) << error;
  EXPECT_EQ(stored("p2"), "LOADED");
  // Once the store is cleared, the next load fails, with the reason in the context's error.
  set_profiles_store(nullptr);
  EXPECT_EQ(set_scanner_profile(&context, "p1", &rc, &cc), 1);
  EXPECT_STREQ(context.error, "set_scanner_profile profiles store is NULL");
  free_request_context(&context);
  free_response_jsonstream(&response);
}

// Rows share one store. create with MSG_CLOSEDSOK saves p1 as "QS". MSG_CLOSEDSREQ closes without
// saving. view saves nothing, so p1 still holds "QS". edit overwrites p1 with "EDITED". An empty
// block or a refused one posts an error event: cc 13 by name, cc 32773 by number.
TEST_F(ProfileHandlers, TheDialogsCloseSavesOrNotAndPostsTheProfileEvent) {
  struct row {
    const char* source;
    int method;
    const char* name;
    TW_UINT16 message;
    const char* event;
    const char* kept;  // the stored profile's name afterwards, and its bytes
    const char* stored;
  };
  const row rows[] = {
      {R"(,"custom_data_blob":"QS")", METHOD_PROFILE_CREATE, "p1", MSG_CLOSEDSOK,
       R"({"method":"twain/profile/create","profile":"p1","status":"success","data":"profile saved"})",
       "p1", "QS"},
      {R"(,"custom_data_blob":"QS")", METHOD_PROFILE_CREATE, "p2", MSG_CLOSEDSREQ,
       R"({"method":"twain/profile/create","profile":"p2","status":"success","data":"ui closed"})",
       "p2", "(none)"},
      {R"(,"custom_data_blob":"QS")", METHOD_PROFILE_VIEW, "", MSG_CLOSEDSOK,
       R"({"method":"twain/profile/view","status":"success","data":"ui closed"})", "p1", "QS"},
      {R"(,"custom_data_blob":"EDITED")", METHOD_PROFILE_EDIT, "p1", MSG_CLOSEDSOK,
       R"({"method":"twain/profile/edit","profile":"p1","status":"success","data":"profile saved"})",
       "p1", "EDITED"},
      {R"(,"faults":["customdata_empty"])", METHOD_PROFILE_CREATE, "p3", MSG_CLOSEDSOK,
       R"({"method":"twain/profile/create","profile":"p3","status":"error",)"
       R"("data":"save_scanner_profile length of profile is 0"})",
       "p3", "(none)"},
      {R"(,"faults":["customdata_refused"],"customdata_cc":13)", METHOD_PROFILE_CREATE, "p4",
       MSG_CLOSEDSOK,
       R"({"method":"twain/profile/create","profile":"p4","status":"error",)"
       R"("data":"FAILURE : CAPUNSUPPORTED"})",
       "p4", "(none)"},
      {R"(,"faults":["customdata_refused"],"customdata_cc":32773)", METHOD_PROFILE_CREATE, "p5",
       MSG_CLOSEDSOK,
       R"({"method":"twain/profile/create","profile":"p5","status":"error",)"
       R"("data":"FAILURE : cc : 32773"})",
       "p5", "(none)"},
  };
  for (const row& r : rows) {
    open(r.source);
    // TW_USERINTERFACE fields are ShowUI 1, ModalUI 0 and the parent window, so the source's own
    // dialog is shown without being modal.
    TW_USERINTERFACE ui{1, 0, window.hwnd};
    ASSERT_EQ(twn_enableds_uionly(session, 0, &ui), 0);
    // Records which profile method and name the closing message belongs to;
    // process_profile_message reads them when the close message comes.
    set_profile_ui(r.method, r.name);
    size_t live = plat_global_live_count();
    // TW_EVENT carries no platform event here, only the TWAIN message that ends the dialog.
    TW_EVENT event{nullptr, r.message};
    char error[512] = "";
    process_profile_message(session, &event, nullptr, 0, "", error);
    EXPECT_EQ(session->source_count, 0) << "the dialog's end closes the source";
    // Pulse text builds up across rows until TearDown, so each row's event must differ from the
    // others. Matching it with the trailing newline checks that the event ends where the expected
    // text ends.
    EXPECT_NE(pulse_pending_text().find(std::string(r.event) + "\n"), std::string::npos)
        << r.event << " in " << pulse_pending_text();
    EXPECT_EQ(stored(r.kept), r.stored) << r.event;
    EXPECT_EQ(plat_global_live_count(), live);
  }
}

// Base64 of whole profiles: 1 byte, "Q", gives 2 characters plus "==". 3 bytes, "QSD", give 4
// characters with no padding. 5 bytes, "QSDSX", give 8 characters ending in one "=".
TEST_F(ProfileHandlers, GetAnswersTheWholeProfileInBase64) {
  struct row {
    const char* bytes;
    const char* text;
  };
  const row rows[] = {{"Q", "UQ=="},        {"QS", "UVM="},        {"QSD", "UVNE"},
                      {"QSDS", "UVNEUw=="}, {"QSDSX", "UVNEU1g="}, {"QSDSXY", "UVNEU1hZ"}};
  for (const row& r : rows) {
    char error[512] = "";
    // Each row gets a new store, so p1 can be put again without a duplicate.
    set_profiles_store(keyvalue_store_create(0, error));
    put("p1", r.bytes);
    request_context context{};
    api_response response{};
    ASSERT_EQ(init_request_response_context(&context, &response), 0);
    // The fields are the name, the appref echoed in status.appref, and no data.
    profile_request_data request{const_cast<char*>("p1"), const_cast<char*>("a"), nullptr};
    request_status status{METHOD_PROFILE_GET, 0, nullptr};
    ASSERT_EQ(w3Tessivar_profile_get(&context, &request, &status, &response), 0) << context.error;
    EXPECT_STREQ(status.appref, "a");
    EXPECT_STREQ(response.content_type, "text/plain");
    // The body is produced only when response.source.prepare runs, after the handler returns. Its
    // length and bytes are therefore checked only after this call.
    ASSERT_EQ(response.source.prepare(&context, &response, &status), 0);
    EXPECT_EQ(response.content_length, std::strlen(r.text));
    EXPECT_EQ(std::string(response.buffer, response.buffer_size), r.text);
    free_request_context(&context);
    free_response_jsonstream(&response);
  }
}

// Names are trimmed and compared without case, so " p1 " and "P1" both collide with p1. 128
// characters exceed the limit of 127. view, edit and get need a stored name. add needs valid
// base64: "abc" is refused and "UVNEUw==" taken. Refusals give 4, acceptances 0.
TEST_F(ProfileHandlers, TheCheckerRefusesNamesByRequest) {
  put("p1", "QSDS");
  struct row {
    const char* request;
    const char* name;
    const char* data;
    int result;
    std::string error;
  };
  const std::string long_name(128, 'n');
  const row rows[] = {
      {"twain/profile/create", "p2", nullptr, 0, ""},
      {"twain/profile/create", " p1 ", nullptr, 4,
       "profiles_request_checker request twain/profile/create profile by name p1 already exists"},
      {"twain/profile/create", "P1", nullptr, 4,
       "profiles_request_checker request twain/profile/create profile by name P1 already exists"},
      {"twain/profile/create", long_name.c_str(), nullptr, 4,
       "profiles_request_checker request twain/profile/create profile name " + long_name +
           " exceeds max length of name 127"},
      {"twain/profile/create", "   ", nullptr, 4,
       "profiles_request_checker request twain/profile/create name is blank or all spaces"},
      {"twain/profile/view", "nope", nullptr, 4,
       "profiles_request_checker request twain/profile/view name nope is not a valid profile"},
      {"twain/profile/edit", "nope", nullptr, 4,
       "profiles_request_checker request twain/profile/edit name nope is not a valid profile"},
      {"twain/profile/get", "nope", nullptr, 4,
       "profiles_request_checker request twain/profile/get name nope is not a valid profile"},
      {"twain/profile/get", "p1", nullptr, 0, ""},
      {"twain/profile/add", "p3", "abc", 4,
       "profiles_request_checker request twain/profile/add data is not a valid base64 encoded "
       "string"},
      {"twain/profile/add", "p3", "UVNEUw==", 0, ""},
      {"twain/profile/other", "p3", nullptr, 4,
       "profiles_request_checker request twain/profile/other not known"},
  };
  for (const row& r : rows) {
    // A copy gives the checker a writable name, since profile_request_data holds char pointers.
    std::string name = r.name;
    profile_request_data data{name.data(), nullptr, const_cast<char*>(r.data)};
    char error[512] = "";
    EXPECT_EQ(profiles_request_checker(r.request, nullptr, 1, &data, 0, error), r.result)
        << r.request << " " << r.name;
    EXPECT_EQ(std::string(error), r.error);
  }
  // Without a store even a name put earlier is refused.
  set_profiles_store(nullptr);
  std::string name = "p1";
  profile_request_data data{name.data(), nullptr, nullptr};
  char error[512] = "";
  EXPECT_EQ(profiles_request_checker("twain/profile/get", nullptr, 1, &data, 0, error), 4);
  EXPECT_STREQ(error, "profiles_request_checker request twain/profile/get profiles_store is NULL");
}

}  // namespace
