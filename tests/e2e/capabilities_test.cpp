// The capability requests against the running child and its simulated scanner "Sim Feeder",
// opened after a reserve: values in their four forms, mnemonics, per-capability failures, what
// set sends the source, and the sources whose containers cannot be read.
#include "tests/e2e/twain_session_fixture.h"

#include <algorithm>

namespace {

// The source description given to reserve, with a UI script; its name must match the open request
// in open_feeder.
constexpr const char* k_feeder = R"({"name":"Sim Feeder","ui":["set ICAP_XRESOLUTION 150","ok"]})";
// The error object that unknown capability names produce in every method below.
constexpr const char* k_rc1_cc6 =
    R"({"rc":{"code":1,"description":"FAILURE"},"cc":{"code":6,"description":"BADCAP"}})";

// Adds helpers on top of the reserved session fixture, so that each test begins with an opened
// source and can read the SET calls it caused.
class Capabilities : public twain_session_fixture {
 protected:
  // A test passes its own description here to inject faults; the open must still succeed with the
  // plain success answer.
  void open_feeder(const std::string& source = k_feeder) {
    start_reserved(source);
    ASSERT_EQ(post("twain/source/open", R"({"name":"Sim Feeder"})"),
              R"({"method":"twain/source/open","status":"success","device":"Sim Feeder"})");
  }

  std::string caps(const std::string& method, const std::string& body) {
    return post("twain/capabilities/" + method, body);
  }

  // The SET lines of the call log since from.
  std::vector<std::string> sets_since(size_t from) const {
    // Keeps only lines for DAT_CAPABILITY/MSG_SET, so the other calls to the source don't count.
    std::vector<std::string> sets;
    for (const std::string& line : calls_since(from))
      if (line.find("DAT_CAPABILITY/MSG_SET ") != std::string::npos) sets.push_back(line);
    return sets;
  }
};

// A request naming both a known and an unknown capability answers "mixed", with the failures under
// twain_errors. The name XRESOLUTION is accepted without its prefix.
TEST_F(Capabilities, GetAnswersEachFormAndReportsUnknownNames) {
  open_feeder();
  EXPECT_EQ(
      caps("get", R"({"capabilities":["XRESOLUTION","NOPE"]})"),
      R"({"method":"twain/capabilities/get","status":"mixed","XRESOLUTION":{"values":[75.000000,)"
      R"(100.000000,150.000000,200.000000,300.000000,600.000000],"default_index":4,)"
      R"("current_index":4},"twain_errors":{"NOPE":)" +
          std::string(k_rc1_cc6) + "}}");
  // When every name fails, the status is "failure" and the failures sit under "errors", not
  // "twain_errors".
  EXPECT_EQ(caps("get", R"({"capabilities":["NOPE"]})"),
            R"({"method":"twain/capabilities/get","status":"failure","errors":{"NOPE":)" +
                std::string(k_rc1_cc6) + "}}");
  EXPECT_EQ(caps("get", R"({"capabilities":["ICAP_BRIGHTNESS"]})"),
            R"({"method":"twain/capabilities/get","status":"success","ICAP_BRIGHTNESS":)"
            R"({"min_value":-1000.000000,"max_value":1000.000000,"step_size":0.500000,)"
            R"("default_value":0.000000,"current_value":0.000000}})");
  EXPECT_EQ(caps("get", R"({"capabilities":["ICAP_FRAMES"]})"),
            R"({"method":"twain/capabilities/get","status":"success","ICAP_FRAMES":{"values":)"
            R"([{"left":0.000000,"top":0.000000,"right":8.500000,"bottom":11.000000}],)"
            R"("default_index":0,"current_index":0}})");
  // A name that is only whitespace counts as blank, and the whole request is rejected with an
  // error rather than a per-capability failure.
  EXPECT_EQ(caps("get", R"({"capabilities":["  "]})"),
            R"({"method":"twain/capabilities/get","status":"error","error":"capabilities : 1 )"
            R"(element(s) of capabilities are blank"})");
}

TEST_F(Capabilities, GetCurrentNamesValuesWithMnemonics) {
  open_feeder();
  // The request member is spelled "mnenomics"; with it set, the pixel type comes back as a name,
  // and without it as the number 2.
  EXPECT_EQ(
      caps("getcurrent", R"({"capabilities":["ICAP_PIXELTYPE"],"mnenomics":true})"),
      R"({"method":"twain/capabilities/getcurrent","status":"success","ICAP_PIXELTYPE":"RGB"})");
  EXPECT_EQ(caps("getcurrent", R"({"capabilities":["ICAP_PIXELTYPE"]})"),
            R"({"method":"twain/capabilities/getcurrent","status":"success","ICAP_PIXELTYPE":2})");
  // Capabilities can be given by numeric ID, and each answer is keyed by the number written as a
  // string.
  EXPECT_EQ(caps("getcurrent", R"({"capabilities":[4376,4096,4608]})"),
            R"({"method":"twain/capabilities/getcurrent","status":"mixed","4376":300.000000,)"
            R"("4096":"","twain_errors":{"4608":)" +
                std::string(k_rc1_cc6) + "}}");
  // Covers several item kinds in one call: integers, booleans, text, a date-time string and
  // arrays. The appref value is echoed back in the answer.
  EXPECT_EQ(caps("getcurrent",
                 R"({"capabilities":["CAP_XFERCOUNT","ICAP_AUTODISCARDBLANKPAGES","CAP_ENDORSER",)"
                 R"("CAP_FEEDERENABLED","CAP_DEVICETIMEDATE","CAP_SERIALNUMBER","CAP_ALARMS",)"
                 R"("ICAP_CUSTHALFTONE"],"mnenomics":true,"appref":"r1"})"),
            R"({"method":"twain/capabilities/getcurrent","status":"success","appref":"r1",)"
            R"("CAP_XFERCOUNT":-1,"ICAP_AUTODISCARDBLANKPAGES":"DISABLE","CAP_ENDORSER":0,)"
            R"("CAP_FEEDERENABLED":true,"CAP_DEVICETIMEDATE":"2026/01/01 00:00:00.000",)"
            R"("CAP_SERIALNUMBER":"QS-0001","CAP_ALARMS":["ALARM","JAM"],)"
            R"("ICAP_CUSTHALFTONE":[0,128,255]})");
}

TEST_F(Capabilities, SetSendsOnlyWhatFitsTheCapability) {
  open_feeder();
  const std::string set = R"({"method":"twain/capabilities/set","status":)";
  // The call log index before the request, so that sets_since sees only the SET calls made from
  // here on.
  size_t from = call_count();
  EXPECT_EQ(caps("set", R"({"ICAP_BRIGHTNESS":"-100.5"})"),
            set + R"("success","ICAP_BRIGHTNESS":"success"})");
  auto sets = sets_since(from);
  ASSERT_EQ(sets.size(), 1u);
  // The FIX32 value is a whole part plus a fraction in 65536ths: -100.5 is sent as -101 plus
  // 0x8000/65536, which is 0.5.
  EXPECT_NE(sets[0].find("rc=0 cc=0 state=4->4 container=ONEVALUE type=FIX32 items=[-101:0x8000]"),
            std::string::npos)
      << sets[0];
  EXPECT_EQ(caps("getcurrent", R"({"capabilities":["ICAP_BRIGHTNESS"]})"),
            R"({"method":"twain/capabilities/getcurrent","status":"success",)"
            R"("ICAP_BRIGHTNESS":-100.500000})");

  // Builds the expected single-capability failure answer from a cc code and its description, with
  // rc always 1 FAILURE.
  auto failure = [&](const char* name, int cc, const char* text) {
    return set + R"("failure","twain_errors":{")" + name +
           R"(":{"rc":{"code":1,"description":"FAILURE"},"cc":{"code":)" + std::to_string(cc) +
           R"(,"description":")" + text + R"("}}}})";
  };
  from = call_count();
  EXPECT_EQ(caps("set", R"({"CAP_SERIALNUMBER":"x"})"),
            failure("CAP_SERIALNUMBER", 32770, "SetCapability undefind"));
  EXPECT_EQ(caps("set", R"({"ICAP_PIXELTYPE":{"min_value":0,"max_value":2,"step_size":1,)"
                        R"("default_value":0,"current_value":1}})"),
            failure("ICAP_PIXELTYPE", 32769, "Bad Container"));
  EXPECT_EQ(caps("set", R"({"CAP_FEEDERENABLED":true})"),
            failure("CAP_FEEDERENABLED", 10, "BADVALUE"));
  EXPECT_EQ(caps("set", R"({"ICAP_BRIGHTNESS":"40000"})"),
            failure("ICAP_BRIGHTNESS", 10, "BADVALUE"));
  // Shows that these four refusals are all decided by the service itself, since none of them
  // produced a SET call to the source.
  EXPECT_TRUE(sets_since(from).empty()) << "nothing refused here reaches the source";

  from = call_count();
  // A JSON true was refused above, but 1 is accepted here and sent as a BOOL ONEVALUE holding 1.
  EXPECT_EQ(caps("set", R"({"CAP_FEEDERENABLED":1})"),
            set + R"("success","CAP_FEEDERENABLED":"success"})");
  EXPECT_EQ(caps("set", R"({"appref":"a1","ICAP_XRESOLUTION":300})"),
            set + R"("success","appref":"a1","ICAP_XRESOLUTION":"success"})");
  // Each body shape chooses its container: a plain number gives ONEVALUE, values with indexes give
  // ENUMERATION, and a bare list gives ARRAY.
  EXPECT_EQ(
      caps("set", R"({"ICAP_PIXELTYPE":{"values":[0,2],"default_index":0,"current_index":1}})"),
      set + R"("success","ICAP_PIXELTYPE":"success"})");
  EXPECT_EQ(caps("set", R"({"CAP_ALARMS":[1,5]})"), set + R"("success","CAP_ALARMS":"success"})");
  sets = sets_since(from);
  ASSERT_EQ(sets.size(), 4u);
  EXPECT_NE(sets[0].find("container=ONEVALUE type=BOOL items=[1]"), std::string::npos) << sets[0];
  EXPECT_NE(sets[1].find("container=ONEVALUE type=FIX32 items=[300:0x0000]"), std::string::npos)
      << sets[1];
  EXPECT_NE(sets[2].find("container=ENUMERATION type=UINT16 current=1 default=0 items=[0,2]"),
            std::string::npos)
      << sets[2];
  EXPECT_NE(sets[3].find("container=ARRAY type=UINT16 items=[1,5]"), std::string::npos) << sets[3];

  // Empty or malformed requests are rejected with an error naming the parser, before any
  // capability is looked at.
  EXPECT_EQ(caps("set", "{}"),
            set + R"("error","error":"parse_setcapabilities_request no capabilities provided"})");
  EXPECT_EQ(caps("set", R"({"appref":5,"ICAP_PIXELTYPE":1})"),
            set + R"("error","error":"parse_setcapbilities_request appref is not a string"})");
}

// A number the capability's item type cannot hold is refused in every form before anything
// reaches the scanner, and the current value stays; one at the end of the type is taken as given.
TEST_F(Capabilities, SetRefusesNumbersBeyondTheItemTypeInEveryForm) {
  open_feeder();
  const std::string set = R"({"method":"twain/capabilities/set","status":)";
  // The expected error answer; it names the request part holding the value, either the set request
  // itself, enumdata or rangedata.
  auto too_large = [&](const std::string& request, const std::string& member) {
    return set + R"("error","error":"request )" + request + " member " + member +
           R"( value too large"})";
  };
  auto current = [&](const std::string& names) {
    return caps("getcurrent", R"({"capabilities":[)" + names + "]}");
  };
  // A snapshot of the current values, taken so the refused sets below can be shown to change
  // nothing.
  const std::string before = current(R"("ICAP_PIXELTYPE","CAP_ALARMS","CAP_XFERCOUNT")");
  ASSERT_EQ(before, R"({"method":"twain/capabilities/getcurrent","status":"success",)"
                    R"("ICAP_PIXELTYPE":2,"CAP_ALARMS":[0,5],"CAP_XFERCOUNT":-1})");
  struct row {
    const char* body;
    std::string answer;
  };
  // For example, 65536 is one past the largest UINT16 value, and 32768 is one past the largest
  // signed 16-bit value allowed for CAP_XFERCOUNT's range. Quoted numbers are checked the same way
  // as plain ones.
  const row rows[] = {
      {R"({"ICAP_PIXELTYPE":65536})", too_large("twain/capabilities/set", "ICAP_PIXELTYPE")},
      {R"({"ICAP_PIXELTYPE":"4294967296"})", too_large("twain/capabilities/set", "ICAP_PIXELTYPE")},
      {R"({"CAP_ALARMS":[1,65536]})", too_large("twain/capabilities/set", "CAP_ALARMS")},
      {R"({"ICAP_PIXELTYPE":{"values":[0,"65537"],"default_index":0,"current_index":1}})",
       too_large("enumdata", "values")},
      {R"({"CAP_XFERCOUNT":{"min_value":-1,"max_value":32768,"step_size":1,"default_value":1,)"
       R"("current_value":1}})",
       too_large("rangedata", "max_value")},
  };
  size_t from = call_count();
  for (const row& r : rows) EXPECT_EQ(caps("set", r.body), r.answer) << r.body;
  EXPECT_TRUE(sets_since(from).empty()) << "nothing refused here reaches the source";
  EXPECT_EQ(current(R"("ICAP_PIXELTYPE","CAP_ALARMS","CAP_XFERCOUNT")"), before);

  // Exactly at the limits, 32767 and "65535" are accepted and read back unchanged.
  EXPECT_EQ(caps("set", R"({"CAP_XFERCOUNT":32767,"CAP_ALARMS":["65535"]})"),
            set + R"("success","CAP_XFERCOUNT":"success","CAP_ALARMS":"success"})");
  EXPECT_EQ(current(R"("CAP_XFERCOUNT","CAP_ALARMS")"),
            R"({"method":"twain/capabilities/getcurrent","status":"success",)"
            R"("CAP_XFERCOUNT":32767,"CAP_ALARMS":[65535]})");
}

TEST_F(Capabilities, QuerySupportDefaultAndReset) {
  open_feeder();
  EXPECT_EQ(caps("querysupport",
                 R"({"capabilities":["ICAP_XRESOLUTION","CAP_SERIALNUMBER"],"mnenomics":true})"),
            R"({"method":"twain/capabilities/querysupport","status":"success","ICAP_XRESOLUTION":)"
            R"("Get, Set, GetDefault, GetCurrent, Reset","CAP_SERIALNUMBER":)"
            R"("Get, GetDefault, GetCurrent"})");
  // Without mnemonics, the support answer is the bit sum Get 1 + Set 2 + GetDefault 4 + GetCurrent
  // 8 + Reset 16 = 31.
  EXPECT_EQ(caps("querysupport", R"({"capabilities":["ICAP_XRESOLUTION"]})"),
            R"({"method":"twain/capabilities/querysupport","status":"success",)"
            R"("ICAP_XRESOLUTION":31})");
  ASSERT_EQ(
      caps("set", R"({"ICAP_XRESOLUTION":150})"),
      R"({"method":"twain/capabilities/set","status":"success","ICAP_XRESOLUTION":"success"})");
  // The set to 150 leaves the default at 300, and the reset then puts the current value back to
  // that default.
  EXPECT_EQ(caps("getdefault", R"({"capabilities":["ICAP_XRESOLUTION"]})"),
            R"({"method":"twain/capabilities/getdefault","status":"success",)"
            R"("ICAP_XRESOLUTION":300.000000})");
  EXPECT_EQ(
      caps("reset", R"({"capabilities":["ICAP_XRESOLUTION"]})"),
      R"({"method":"twain/capabilities/reset","status":"success","ICAP_XRESOLUTION":"success"})");
  EXPECT_EQ(caps("getcurrent", R"({"capabilities":["ICAP_XRESOLUTION"]})"),
            R"({"method":"twain/capabilities/getcurrent","status":"success",)"
            R"("ICAP_XRESOLUTION":300.000000})");
}

TEST_F(Capabilities, QuerySupportAnsweredWithAnEnumerationFails) {
  // With this fault, querysupport gets an enumeration instead of its expected container. The
  // capability then fails with rc 22, while cc stays SUCCESS.
  open_feeder(R"({"name":"Sim Feeder","faults":["querysupport_enumeration"]})");
  EXPECT_EQ(caps("querysupport", R"({"capabilities":["ICAP_XRESOLUTION"],"mnenomics":true})"),
            R"({"method":"twain/capabilities/querysupport","status":"failure","twain_errors":)"
            R"({"ICAP_XRESOLUTION":{"rc":{"code":22,"description":"Code 22"},"cc":{"code":0,)"
            R"("description":"SUCCESS"}}}})");
}

TEST_F(Capabilities, ContainersThatCannotBeReadEndInTheBare500) {
  open_feeder(R"({"name":"Sim Feeder","faults":["oversized_count","unterminated_text"]})");
  // This answer is read raw because it is a 500 with an empty body, not JSON.
  raw_http_answer oversized =
      with_token("twain/capabilities/get", R"({"capabilities":["XRESOLUTION"]})");
  EXPECT_EQ(oversized.status, 500);
  EXPECT_EQ(oversized.body, "");
  // The text held in a block that has no terminator is its whole item.
  EXPECT_EQ(caps("getcurrent", R"({"capabilities":["CAP_AUTHOR"]})"),
            R"({"method":"twain/capabilities/getcurrent","status":"success","CAP_AUTHOR":")" +
                std::string(130, 'A') + "\"}");
  // Polls the access log for up to 5 seconds instead of reading it once.
  EXPECT_TRUE(wait_until(
      [&] {
        return access_log_text().find("copy_capability_value container exceeds its block") !=
               std::string::npos;
      },
      5000))
      << access_log_text();
  // The unreadable containers must not trigger any sanitizer or undefined-behaviour report in the
  // child's error output.
  EXPECT_EQ(service.error_output().find("Sanitizer"), std::string::npos) << service.error_output();
  EXPECT_EQ(service.error_output().find("runtime error"), std::string::npos);
}

TEST_F(Capabilities, AnUnknownContainerTypeEndsInTheBare500) {
  // A container type the service does not know also ends in a 500. Its log message names the type
  // it received.
  open_feeder(R"({"name":"Sim Feeder","faults":["unknown_container"]})");
  raw_http_answer answer =
      with_token("twain/capabilities/get", R"({"capabilities":["XRESOLUTION"]})");
  EXPECT_EQ(answer.status, 500);
  EXPECT_TRUE(wait_until(
      [&] {
        return access_log_text().find("copy_capability_value unknown container type 99") !=
               std::string::npos;
      },
      5000))
      << access_log_text();
}

}  // namespace
