// The set body's parser and the checker of the other capability requests, in process.
#include "service/json/json_parser.h"
#include "service/request_binder.h"
#include "service/routes.h"
#include "twain/capability_requests.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

// Allocators are set up first, then one context per test. Each run binds with that context, so
// context.error always holds the text of the most recent refusal.
class SetParser : public ::testing::Test {
 protected:
  void SetUp() override {
    json_allocator_init(&allocator);
    init_json_allocators(&allocator);
    ASSERT_EQ(init_request_response_context(&context, &response), 0);
  }
  void TearDown() override {
    free_request_context(&context);
    free_response_jsonstream(&response);
  }

  // The result of a route's parser hook for a body; the request in *out.
  int run(parser_hook hook, const char* path, const char* body, void** out) {
    int line = 0;
    int column = 0;
    // Every body here is valid JSON. A null tree would show as a parse failure at this check, not
    // later in the hook.
    json_value* json = json_parse(context.jsonctx, body, &line, &column);
    EXPECT_NE(json, nullptr) << body;
    parser_input input{path, json, nullptr, 0};
    void* parsed = nullptr;
    int rc = hook(&context, &input, &parsed);
    // The tree is freed as soon as the hook returns, so every check on *out reads only what the
    // hook bound.
    json_value_free(context.jsonctx, json);
    if (out != nullptr) *out = parsed;
    return rc;
  }

  int parse(const char* body, setcapabilities_request_data** out = nullptr) {
    void* parsed = nullptr;
    int rc = run(parse_setcapabilities_request, "twain/capabilities/set", body, &parsed);
    if (out != nullptr) *out = static_cast<setcapabilities_request_data*>(parsed);
    return rc;
  }

  // The five requests whose names are an array: the binder and the checker.
  int bind(const char* body, capabilities_request_data** out = nullptr) {
    void* parsed = nullptr;
    int rc = run(parse_json_request, "twain/capabilities/get", body, &parsed);
    if (out != nullptr) *out = static_cast<capabilities_request_data*>(parsed);
    return rc;
  }

  json_allocator allocator{};
  request_context context{};
  api_response response{};
};

// The body has eight members and one is appref. The seven others keep their order, and their kind
// follows their JSON form: a scalar or null gives one value, an array gives an array, an object
// with values gives an enumeration, and an object with min_value gives a range.
TEST_F(SetParser, MembersBecomeCapabilitiesOfFourKinds) {
  setcapabilities_request_data* request = nullptr;
  ASSERT_EQ(parse(R"({"ICAP_BRIGHTNESS":"-100.5","appref":"a1","CAP_FEEDERENABLED":true,
      "ICAP_XRESOLUTION":300,"CAP_ALARMS":[1,"5",true,2.5],
      "ICAP_PIXELTYPE":{"values":[0,"2"],"default_index":0,"current_index":1},
      "CAP_ALARMVOLUME":{"min_value":0,"max_value":100,"step_size":1,"default_value":50,
                         "current_value":60},"X":null})",
                  &request),
            0)
      << context.error;
  ASSERT_NE(request, nullptr);
  EXPECT_STREQ(request->appref, "a1");
  // Seven, because appref is taken out of the member list.
  ASSERT_EQ(request->count, 7);
  const char* names[] = {"ICAP_BRIGHTNESS",
                         "CAP_FEEDERENABLED",
                         "ICAP_XRESOLUTION",
                         "CAP_ALARMS",
                         "ICAP_PIXELTYPE",
                         "CAP_ALARMVOLUME",
                         "X"};
  const int32_t kinds[] = {CAPABILITY_ONEVALUE, CAPABILITY_ONEVALUE,    CAPABILITY_ONEVALUE,
                           CAPABILITY_ARRAY,    CAPABILITY_ENUMERATION, CAPABILITY_RANGE,
                           CAPABILITY_ONEVALUE};
  for (int i = 0; i < 7; ++i) {
    EXPECT_STREQ(request->names[i], names[i]);
    EXPECT_EQ(request->kinds[i], kinds[i]) << names[i];
  }
  // One-value members are kept as text, so true becomes "true" and 300 becomes "300".
  EXPECT_STREQ(request->values[0].text, "-100.5");
  EXPECT_STREQ(request->values[1].text, "true");
  EXPECT_STREQ(request->values[2].text, "300");
  ASSERT_EQ(request->values[3].array->count, 4);
  EXPECT_STREQ(request->values[3].array->values[1], "5");
  EXPECT_STREQ(request->values[3].array->values[2], "true");
  // A JSON double is written with six decimals, so 2.5 becomes "2.500000".
  EXPECT_STREQ(request->values[3].array->values[3], "2.500000");
  const enumdata* e = request->values[4].enumeration;
  ASSERT_EQ(e->count, 2);
  EXPECT_STREQ(e->values[0], "0");
  EXPECT_STREQ(e->values[1], "2");
  EXPECT_EQ(e->current_index, 1);
  const rangedata* r = request->values[5].range;
  EXPECT_EQ(r->min_value, 0);
  EXPECT_EQ(r->max_value, 100);
  EXPECT_EQ(r->current_value, 60);
  // A null member is still kept, as a one-value member with empty text.
  EXPECT_STREQ(request->values[6].text, "");
}

TEST_F(SetParser, RefusalsNameTheirReason) {
  struct row {
    const char* body;
    int rc;
    const char* error;
  };
  // Each refusal gives 4 with its own text. appref must be a string, even when it is null. Array
  // element positions count from 1, so "2 element" is the second. An object needs either values or
  // min_value. An enumeration needs both indexes and 1 to 100 values. A range member given as a
  // double is refused.
  const row rows[] = {
      {"{}", 4, "parse_setcapabilities_request no capabilities provided"},
      {R"({"appref":"a"})", 4, "parse_setcapabilities_request no capabilities provided"},
      {R"({"appref":5,"ICAP_PIXELTYPE":1})", 4,
       "parse_setcapbilities_request appref is not a string"},
      {R"({"ICAP_PIXELTYPE":1,"appref":null})", 4,
       "parse_setcapbilities_request appref is not a string"},
      {R"({"CAP_ALARMS":[]})", 4, "parse_setcapbilities_request CAP_ALARMS array is empty"},
      {R"({"CAP_ALARMS":[1,[2]]})", 4,
       "parse_setcapbilities_request error member CAP_ALARMS 2 element is object/array"},
      {R"({"CAP_ALARMS":[{}]})", 4,
       "parse_setcapbilities_request error member CAP_ALARMS 1 element is object/array"},
      {R"({"ICAP_PIXELTYPE":{"x":1}})", 4,
       "parse_setcapbilities_request error member ICAP_PIXELTYPE is not range or enum"},
      {R"({"ICAP_PIXELTYPE":{"values":[1]}})", 4,
       "parse_json_request request enumdata missing element(s) : default_index, current_index"},
      {R"({"ICAP_PIXELTYPE":{"values":[],"default_index":0,"current_index":0}})", 4,
       "parse_json_request request enumdata member values array size 0 not within bounds min 1 "
       "max 100"},
      {R"({"CAP_ALARMVOLUME":{"min_value":1.5,"max_value":1,"step_size":1,"default_value":1,
          "current_value":1}})",
       4, "request rangedata member min_value json type double not allowed"},
  };
  // The same context serves every row, so each row must leave its own error text, not a leftover.
  for (const row& r : rows) {
    EXPECT_EQ(parse(r.body), r.rc) << r.body;
    EXPECT_STREQ(context.error, r.error) << r.body;
  }
}

// Every form holds a number to its capability's item type: a number at either end of the type is
// taken, one just beyond is refused in the binder's words (never cut to another), as a JSON number
// and as a text where the form takes texts. The binder holds the JSON numbers of a range or a list
// to signed 32 bits besides (a range's members are integers only).
TEST_F(SetParser, NumbersAreHeldToTheCapabilityItemType) {
  struct type_row {
    const char* capability;
    int64_t least;
    int64_t greatest;
  };
  // least and greatest are the ends of each capability's item type, taken from the standard int
  // limits.
  const type_row types[] = {
      {"CAP_SUPPORTEDCAPSEXT", INT8_MIN, INT8_MAX},  // INT8
      {"CAP_XFERCOUNT", INT16_MIN, INT16_MAX},
      {"CAP_ALARMVOLUME", INT32_MIN, INT32_MAX},
      {"ICAP_CUSTHALFTONE", 0, UINT8_MAX},
      {"ICAP_PIXELTYPE", 0, UINT16_MAX},
      {"CAP_ENDORSER", 0, UINT32_MAX},
      {"CAP_FEEDERENABLED", 0, UINT16_MAX},  // BOOL: its 16 bits, any non-zero true
  };
  // texts marks forms that also take a number written as a JSON string. numbers_32bit marks forms
  // whose JSON numbers the binder also holds to signed 32 bits.
  struct form_row {
    const char* form;
    bool texts;
    bool numbers_32bit;
    std::string (*body)(const std::string& capability, const std::string& value);
    std::string (*refusal)(const std::string& capability);
  };
  const form_row forms[] = {
      {"one value", true, false,
       [](const std::string& c, const std::string& v) { return c + "\":" + v; },
       [](const std::string& c) { return "request twain/capabilities/set member " + c; }},
      {"array", true, false,
       [](const std::string& c, const std::string& v) { return c + "\":[0," + v + "]"; },
       [](const std::string& c) { return "request twain/capabilities/set member " + c; }},
      {"enumeration", true, true,
       [](const std::string& c, const std::string& v) {
         return c + R"(":{"values":[0,)" + v + R"(],"default_index":0,"current_index":1})";
       },
       [](const std::string&) { return std::string("request enumdata member values"); }},
      {"range", false, true,
       [](const std::string& c, const std::string& v) {
         return c + R"(":{"min_value":0,"max_value":0,"step_size":1,"default_value":0,)" +
                R"("current_value":)" + v + "}";
       },
       [](const std::string&) { return std::string("request rangedata member current_value"); }},
  };
  for (const type_row& t : types) {
    for (const form_row& f : forms) {
      // Both ends must be taken, and one past each end refused. For example, CAP_ENDORSER at
      // 4294967295 fits its type but not 32 bits. In the enumeration form the JSON number is
      // refused with "request enumdata member values value too large", while the text "4294967295"
      // is taken.
      for (int64_t number : {t.least, t.greatest, t.least - 1, t.greatest + 1}) {
        bool fits = number >= t.least && number <= t.greatest;
        bool fits_32bit = number >= INT32_MIN && number <= INT32_MAX;
        std::string given = std::to_string(number);
        std::vector<std::pair<std::string, bool>> values = {
            {given, fits && (fits_32bit || !f.numbers_32bit)}};
        if (f.texts) values.emplace_back("\"" + given + "\"", fits);
        for (const auto& [value, taken] : values) {
          // Each form's lambda returns everything after the opening quote of the name, including
          // the closing quote and brace of the member.
          std::string body = "{\"" + f.body(t.capability, value) + "}";
          if (taken) {
            EXPECT_EQ(parse(body.c_str()), 0) << f.form << " " << body << ": " << context.error;
          } else {
            EXPECT_EQ(parse(body.c_str()), 4) << f.form << " " << body;
            // One-value and array refusals name the set request and member. Enumeration and range
            // refusals use the binder's own member wording.
            EXPECT_EQ(std::string(context.error), f.refusal(t.capability) + " value too large")
                << f.form << " " << body;
          }
        }
      }
    }
  }
  // A capability named by its id is held to its type as well; texts that are no number are left
  // to the set pass, and names the catalogue does not hold take any number.
  EXPECT_EQ(parse(R"({"257":65536})"), 4);
  EXPECT_STREQ(context.error, "request twain/capabilities/set member 257 value too large");
  // Texts that are no number pass here and are judged later, when the values are set.
  EXPECT_EQ(parse(R"({"ICAP_PIXELTYPE":"TWPT_BW","CAP_ALARMS":["1.5",true]})"), 0) << context.error;
  // A name with no entry in the catalogue takes 4294967296, beyond any 32-bit type.
  EXPECT_EQ(parse(R"({"NOPE":4294967296})"), 0) << context.error;
}

// Each missing piece gives 3. A null context leaves no error text to check.
TEST_F(SetParser, MissingPiecesGive3) {
  parser_input input{"twain/capabilities/set", nullptr, nullptr, 0};
  void* parsed = nullptr;
  EXPECT_EQ(parse_setcapabilities_request(nullptr, &input, &parsed), 3);
  EXPECT_EQ(parse_setcapabilities_request(&context, nullptr, &parsed), 3);
  EXPECT_STREQ(context.error, "parse_setcapabilities_request input_data == NULL");
  EXPECT_EQ(parse_setcapabilities_request(&context, &input, &parsed), 3);
  EXPECT_STREQ(context.error, "parse_setcapabilities_request json_request is NULL");
}

// Names are trimmed, a numeric id is kept as its text "4376", and mnenomics and appref are bound
// alongside.
TEST_F(SetParser, CapabilityNamesAreTrimmedAndBlankOnesRefused) {
  capabilities_request_data* request = nullptr;
  ASSERT_EQ(
      bind(R"({"capabilities":[" XRESOLUTION ",4376],"mnenomics":true,"appref":"x"})", &request), 0)
      << context.error;
  ASSERT_EQ(request->count, 2);
  EXPECT_STREQ(request->capabilities[0], "XRESOLUTION");
  EXPECT_STREQ(request->capabilities[1], "4376");
  EXPECT_EQ(request->mnenomics, 1);
  EXPECT_STREQ(request->appref, "x");

  // Both "  " and "" count as blank, hence the count of 2 in the message.
  EXPECT_EQ(bind(R"({"capabilities":["a","  ",""]})"), 4);
  EXPECT_STREQ(context.error, "capabilities : 2 element(s) of capabilities are blank");
  EXPECT_EQ(bind(R"({"capabilities":"XRESOLUTION"})"), 4);
  EXPECT_STREQ(context.error,
               "request twain/capabilities/get member capabilities must be an array");
  // An empty list, 101 elements, a non-integer number and a missing capabilities member are each
  // refused with 4.
  EXPECT_EQ(bind(R"({"capabilities":[]})"), 4);
  std::string many = R"({"capabilities":[)";
  for (int i = 0; i < 101; ++i) many += i == 0 ? "1" : ",1";
  EXPECT_EQ(bind((many + "]}").c_str()), 4);
  EXPECT_EQ(bind(R"({"capabilities":[1.5]})"), 4);
  EXPECT_EQ(bind(R"({"mnenomics":true})"), 4);
}

}  // namespace
