// Scanner profiles against the running child: the source's settings dialog shown alone, its
// custom data stored on OK and handed back as base64, the checks of every profile request, the
// failures of sources that cannot keep profiles, a scan that loads a profile first, and a
// reservation that ends while a profile is being saved.
#include "tests/e2e/twain_session_fixture.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace {

// Source description for most tests: its dialog sets ICAP_XRESOLUTION to 150 and then presses OK.
// Tests pass it to start_reserved, or swap it with write_fixture before the next request.
constexpr const char* k_feeder = R"({"name":"Sim Feeder","ui":["set ICAP_XRESOLUTION 150","ok"]})";
// An unclosed JSON prefix. Callers append the remaining fields and the closing brace, e.g.
// k_create + R"("status":"success"})".
const std::string k_create = R"({"method":"twain/profile/create",)";
// k_ui_closed also holds "data":, so dialog() only passes when the profile event arrives before
// it.
const std::string k_ui_closed = R"({"method":"disablesource", "data":"ui closed"})";

class ScannerProfiles : public twain_session_fixture {
 protected:
  // The calls of the dialog's life, without the event and status calls around them.
  std::vector<std::string> dialog_calls_since(size_t from) const {
    // Event-processing and status triplets are dropped, so the expected lists name only the
    // dialog's own calls, in the order they were made.
    std::vector<std::string> calls;
    for (const std::string& triplet : triplets_since(from))
      if (triplet != "DAT_EVENT/MSG_PROCESSEVENT" && triplet != "DAT_STATUS/MSG_GET")
        calls.push_back(triplet);
    return calls;
  }

  // A profile request whose dialog closes by itself; the profile event that follows.
  std::string dialog(const std::string& method, const std::string& name,
                     const std::string& answer_expected) {
    // An empty name sends "{}" with no name field. Otherwise the name is pasted into the JSON
    // unescaped, so it must hold no quote or backslash.
    std::string body = name.empty() ? "{}" : R"({"name":")" + name + R"("})";
    // The HTTP answer only accepts the request. The outcome ("profile saved", "ui closed" or an
    // error) comes later as an event-stream line with a data field.
    EXPECT_EQ(post("twain/profile/" + method, body), answer_expected);
    std::string event = line_with("\"data\":");
    EXPECT_EQ(next_line(), k_ui_closed) << "after " << event;
    return event;
  }
  std::string create(const std::string& name) {
    // The immediate answer carries no profile field; the name shows up only in the later event.
    return dialog("create", name, k_create + R"("status":"success"})");
  }

  // The stored profile of that name, through profile/get and base64 -d.
  std::string stored(const std::string& name, std::string* text = nullptr) {
    raw_http_answer answer = get("twain/profile/get?name=" + name);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type").value_or(""), "text/plain");
    // Content-Length must equal the body actually received, so a truncated or padded answer fails
    // here.
    EXPECT_EQ(answer.header("Content-Length").value_or(""), std::to_string(answer.body.size()));
    if (text != nullptr) *text = answer.body;
    std::string path = sandbox.root() + "/profile.b64";
    // The body goes to a sandbox file and is decoded by the system's base64 -d. The encoding is
    // therefore checked by a decoder independent of the service.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << answer.body;
    std::string decoded;
    if (FILE* pipe = popen(("base64 -d " + path).c_str(), "r")) {
      char buffer[4096];
      // Reads until fread returns 0, appending the whole pipe output, binary bytes included.
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        decoded.append(buffer, n);
      // A nonzero status means base64 rejected the text; the body is printed to show what it was
      // given.
      EXPECT_EQ(pclose(pipe), 0) << answer.body;
    }
    // If popen fails, decoded stays empty and the callers' comparisons fail instead of the test
    // crashing.
    return decoded;
  }

  // The request name appears twice, as method and after "request". For example,
  // ("twain/profile/get", "name nope is not a valid profile") gives
  // ..."error":"profiles_request_checker request twain/profile/get name nope is not a valid
  // profile"}.
  std::string checker_error(const std::string& request, const std::string& text) {
    return R"({"method":")" + request + R"(","status":"error","error":"profiles_request_checker )" +
           "request " + request + " " + text + "\"}";
  }
};

TEST_F(ScannerProfiles, CreateStoresTheSettingsOnOkAndGetHandsThemBack) {
  start_reserved(k_feeder);
  ASSERT_EQ(post("twain/source/open", R"({"name":"Sim Feeder"})"),
            R"({"method":"twain/source/open","status":"success","device":"Sim Feeder"})");
  // Counted after the open, so only the profile request's calls are compared.
  size_t from = call_count();
  EXPECT_EQ(create("p1"),
            k_create + R"("profile":"p1","status":"success","data":"profile saved"})");
  // The close may follow the event line the test already read, so the test polls for up to 5000 ms
  // until it is the last call.
  EXPECT_TRUE(wait_until(
      [&] {
        auto calls = dialog_calls_since(from);
        return !calls.empty() && calls.back() == "DAT_IDENTITY/MSG_CLOSEDS";
      },
      5000));
  const std::vector<std::string> expected = {
      "DAT_CAPABILITY/MSG_QUERYSUPPORT", "DAT_USERINTERFACE/MSG_ENABLEDSUIONLY",
      "DAT_USERINTERFACE/MSG_DISABLEDS", "DAT_CUSTOMDSDATA/MSG_GET", "DAT_IDENTITY/MSG_CLOSEDS"};
  EXPECT_EQ(dialog_calls_since(from), expected);

  // The source's custom data: its settings, the resolution as the dialog left it (150).
  std::string bytes = stored("p1");
  // rfind with position 0 is a prefix test: the data must begin with that header line.
  EXPECT_EQ(bytes.rfind("QSIM1\n", 0), 0u) << bytes;
  EXPECT_NE(bytes.find("\n1118 1 96000000\n"), std::string::npos) << bytes;

  // 128 characters, one over the 127 limit named in the error.
  const std::string long_name(128, 'n');
  EXPECT_EQ(post("twain/profile/create", R"({"name":"p1"})"),
            checker_error("twain/profile/create", "profile by name p1 already exists"));
  EXPECT_EQ(post("twain/profile/create", R"({"name":")" + long_name + R"("})"),
            checker_error("twain/profile/create",
                          "profile name " + long_name + " exceeds max length of name 127"));
  // View and edit share the unknown-name check with get.
  for (const char* method : {"view", "edit"})
    EXPECT_EQ(
        post(std::string("twain/profile/") + method, R"({"name":"nope"})"),
        checker_error(std::string("twain/profile/") + method, "name nope is not a valid profile"));
  EXPECT_EQ(get("twain/profile/get?name=nope").body,
            checker_error("twain/profile/get", "name nope is not a valid profile"));
  // The base64 check runs before the add itself. Valid data ("UVNEUw==" decodes to "QSDS", per the
  // table in the next test) reaches the add and gets "not yet implemented".
  EXPECT_EQ(post("twain/profile/add", R"({"name":"p9","data":"abc"})"),
            checker_error("twain/profile/add", "data is not a valid base64 encoded string"));
  EXPECT_EQ(post("twain/profile/add", R"({"name":"p9","data":"UVNEUw=="})"),
            R"({"method":"twain/profile/add","status":"error","error":"not yet implemented"})");
}

TEST_F(ScannerProfiles, GetEncodesEveryLastGroup) {
  struct row {
    const char* blob;
    const char* text;
  };
  // Blobs of 1 to 5 bytes cover every length modulo 3. One byte gives two '=' ("Q" → "UQ=="), two
  // give one ("QS" → "UVM="), three give none, and four and five add a full group before the same
  // endings.
  const row rows[] = {
      {"Q", "UQ=="}, {"QS", "UVM="}, {"QSD", "UVNE"}, {"QSDS", "UVNEUw=="}, {"QSDSX", "UVNEU1g="}};
  start_reserved(R"({"name":"Sim Feeder","ui":["ok"],"custom_data_blob":"Q"})");
  int n = 0;
  for (const row& r : rows) {
    // Each row rewrites the fixture, so its own create stores that row's blob.
    write_fixture(std::string(R"({"name":"Sim Feeder","ui":["ok"],"custom_data_blob":")") + r.blob +
                  "\"}");
    // Names b1 to b5 stay distinct, so no create hits the already-exists check.
    std::string name = "b" + std::to_string(++n);
    ASSERT_EQ(create(name), k_create + R"("profile":")" + name +
                                R"(","status":"success","data":"profile saved"})");
    std::string text;
    // Checks both directions: the text matches the expected encoding, and base64 -d turns it back
    // into the blob.
    EXPECT_EQ(stored(name, &text), r.blob);
    EXPECT_EQ(text, r.text);
  }
}

TEST_F(ScannerProfiles, CancelViewAndEdit) {
  start_reserved(k_feeder);
  ASSERT_EQ(create("p1"),
            k_create + R"("profile":"p1","status":"success","data":"profile saved"})");

  // On cancel, the event reads "ui closed" instead of "profile saved", the status is still
  // success, and get shows nothing was stored.
  write_fixture(R"({"name":"Sim Feeder","ui":["cancel"]})");
  EXPECT_EQ(create("p2"), k_create + R"("profile":"p2","status":"success","data":"ui closed"})");
  EXPECT_EQ(get("twain/profile/get?name=p2").body,
            checker_error("twain/profile/get", "name p2 is not a valid profile"));

  // View loads the profile and stores nothing.
  write_fixture(R"({"name":"Sim Feeder","ui":["set ICAP_XRESOLUTION 200","ok"]})");
  // View must set the stored data before the dialog and never read it back, so the 200 picked in
  // the dialog does not replace the 150 line.
  size_t from = call_count();
  EXPECT_EQ(dialog("view", "p1", R"({"method":"twain/profile/view","status":"success"})"),
            R"({"method":"twain/profile/view","status":"success","data":"ui closed"})");
  auto calls = dialog_calls_since(from);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "DAT_CUSTOMDSDATA/MSG_SET"), calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "DAT_CUSTOMDSDATA/MSG_GET"), calls.end());
  EXPECT_NE(stored("p1").find("\n1118 1 96000000\n"), std::string::npos);

  // Edit stores what the dialog left under the same name.
  EXPECT_EQ(
      dialog("edit", "p1", R"({"method":"twain/profile/edit","status":"success"})"),
      R"({"method":"twain/profile/edit","profile":"p1","status":"success","data":"profile saved"})");
  // Edit reads back what the dialog left and overwrites p1, so the line now holds a different
  // value.
  EXPECT_NE(stored("p1").find("\n1118 1 C8000000\n"), std::string::npos);
}

TEST_F(ScannerProfiles, SavesThatFailAreReportedOnThePulseStream) {
  start_reserved(k_feeder);
  ASSERT_EQ(create("p1"),
            k_create + R"("profile":"p1","status":"success","data":"profile saved"})");
  struct row {
    const char* source;
    const char* data;
  };
  // Each row pairs a fault with the event text expected: empty data gets its own message, cc 13 is
  // reported by name, and cc 32773 only by number.
  const row rows[] = {
      {R"({"name":"Sim Feeder","ui":["ok"],"faults":["customdata_empty"]})",
       "save_scanner_profile length of profile is 0"},
      {R"({"name":"Sim Feeder","ui":["ok"],"faults":["customdata_refused"],"customdata_cc":13})",
       "FAILURE : CAPUNSUPPORTED"},
      {R"({"name":"Sim Feeder","ui":["ok"],"faults":["customdata_refused"],"customdata_cc":32773})",
       "FAILURE : cc : 32773"},
  };
  int n = 0;
  for (const row& r : rows) {
    write_fixture(r.source);
    // Names f1 to f3 are new each time, so the failures come from the save, not from the name
    // checks.
    std::string name = "f" + std::to_string(++n);
    EXPECT_EQ(create(name), k_create + R"("profile":")" + name + R"(","status":"error","data":")" +
                                r.data + "\"}");
  }
  // A source that refuses the stored profile: the dialog never shows.
  write_fixture(R"({"name":"Sim Feeder","ui":["ok"],"faults":["customdata_refused"]})");
  // With the stored data refused, view fails in its HTTP answer with the TWAIN codes and the
  // MSG_SET context, rather than on the event stream.
  EXPECT_EQ(post("twain/profile/view", R"({"name":"p1"})"),
            R"({"method":"twain/profile/view","status":"failure","twain_error":{"rc":{"code":1,)"
            R"("description":"FAILURE"},"cc":{"code":1,"description":"BUMMER"}},)"
            R"("error_context":"MSG_SET CUSTOMDSDATA"})");
}

TEST_F(ScannerProfiles, SourcesThatCannotKeepProfiles) {
  // Here the support check fails with CAPUNSUPPORTED, and create answers failure at once with the
  // context "scanner profile support".
  start_reserved(R"({"name":"Sim Feeder","custom_data":false})");
  EXPECT_EQ(post("twain/profile/create", R"({"name":"p1"})"),
            k_create +
                R"("status":"failure","twain_error":{"rc":{"code":1,"description":"FAILURE"},)"
                R"("cc":{"code":13,"description":"CAPUNSUPPORTED"}},)"
                R"("error_context":"scanner profile support"})");
  write_fixture(R"({"name":"Sim Feeder","faults":["customdata_flags_zero"]})");
  ASSERT_EQ(post("twain/source/close", ""),
            R"({"method":"twain/source/close","status":"success"})");
  // Same context, but rc and cc both read SUCCESS: the refusal comes from the source's answer, not
  // from a failed call.
  EXPECT_EQ(post("twain/profile/create", R"({"name":"p1"})"),
            k_create +
                R"("status":"failure","twain_error":{"rc":{"code":0,"description":"SUCCESS"},)"
                R"("cc":{"code":0,"description":"SUCCESS"}},)"
                R"("error_context":"scanner profile support"})");
  ASSERT_EQ(post("twain/source/close", ""),
            R"({"method":"twain/source/close","status":"success"})");
  // An empty fixture leaves no source to open, so create fails with NODS while opening the saved
  // source.
  write_fixture("");
  EXPECT_EQ(post("twain/profile/create", R"({"name":"p1"})"),
            k_create +
                R"("status":"failure","twain_error":{"rc":{"code":1,"description":"FAILURE"},)"
                R"("cc":{"code":3,"description":"NODS"}},"error_context":"open saved source"})");
}

TEST_F(ScannerProfiles, EnableLoadsTheProfileBeforeTheScan) {
  start_reserved(k_feeder);
  // The sheets-only fixture below never sets a resolution, so a 150 in the image info can only
  // come from p1.
  ASSERT_EQ(create("p1"),
            k_create + R"("profile":"p1","status":"success","data":"profile saved"})");
  // The dialog's end closed the source; the scan's settings come from the profile.
  write_fixture(R"({"name":"Sim Feeder","sheets":1})");
  size_t from = call_count();
  EXPECT_EQ(post("twain/source/enable", R"({"profile":"p1"})"),
            R"({"method":"twain/source/enable","status":"success"})");
  auto calls = dialog_calls_since(from);
  // Only the first three calls are compared: open, load the profile, then enable. The scan's later
  // calls vary and are ignored.
  const std::vector<std::string> expected = {"DAT_IDENTITY/MSG_OPENDS", "DAT_CUSTOMDSDATA/MSG_SET",
                                             "DAT_USERINTERFACE/MSG_ENABLEDS"};
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3), expected);
  // Waits for the event reporting the image before asking for its info.
  EXPECT_FALSE(line_with(R"("image_count":1)").empty());
  raw_http_answer info = get("image/info?number=1");
  EXPECT_NE(info.body.find(R"("xresolution":150)"), std::string::npos) << info.body;
}

TEST_F(ScannerProfiles, AReleaseWhileAProfileIsSavedLeavesNothingBehind) {
  event_holder open_gate(sandbox, "Global\\ProfileGateOpen");
  event_holder waiting(sandbox, "Global\\ProfileGateWaiting");
  // Both events must exist before the service starts, so the source finds them when it reaches the
  // gate.
  ASSERT_TRUE(open_gate.held());
  ASSERT_TRUE(waiting.held());
  start_reserved(R"({"name":"Sim Feeder","ui":["ok"],"customdata_gate":)"
                 R"({"open_event":"Global\\ProfileGateOpen",)"
                 R"("waiting_event":"Global\\ProfileGateWaiting"}})");
  // The answer only accepts the request; the source then stops at the gate during OK's custom-data
  // get.
  ASSERT_EQ(post("twain/profile/create", R"({"name":"p1"})"), k_create + R"("status":"success"})");
  // The OK's custom-data get is held at the gate: the reservation ends meanwhile.
  ASSERT_TRUE(wait_until(
      [&] { return event_state(sandbox, "Global\\ProfileGateWaiting") == "set"; }, 10000));
  EXPECT_EQ(post("release", ""), R"({"method":"release","status":"success"})");
  // A new reservation with a store of its own, before the old save goes on: it never lands there.
  pending_lines.clear();
  reserve();
  // Opening the gate only after reserve() means the held save finishes while a new store exists.
  ASSERT_EQ(run_event_command(sandbox, "set", "Global\\ProfileGateOpen"), 0);
  // The save does not write into the new reservation's store: its event reports a NULL store, and
  // get below finds no p1.
  EXPECT_EQ(line_with(R"("profile":"p1")"),
            k_create + R"("profile":"p1","status":"error",)"
                       R"("data":"save_scanner_profile profiles store is NULL"})");
  EXPECT_EQ(get("twain/profile/get?name=p1").body,
            checker_error("twain/profile/get", "name p1 is not a valid profile"));
  // The stop event ends the service. It must then exit with 0 within 20 s and with no sanitizer or
  // runtime-error report on standard error.
  ASSERT_EQ(run_event_command(sandbox, "set", "Global\\QuillScanStop"), 0);
  EXPECT_EQ(service.wait_exit(20000).value_or(-1), 0);
  EXPECT_EQ(service.error_output().find("Sanitizer"), std::string::npos) << service.error_output();
  EXPECT_EQ(service.error_output().find("runtime error"), std::string::npos);
}

}  // namespace
