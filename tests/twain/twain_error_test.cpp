/*
 * Checks how TWAIN return and condition codes are written into a JSON answer. write_twain_rc_cc
 * writes an rc and a cc object, each with its code and a description, and write_twain_error nests
 * the two under a twain_error member. json_answer sets up a JSON stream whose output callbacks
 * append to a string. It opens the outer object when constructed and closes it in finish, so each
 * test writes its members between the two.
 */
#include "twain/twain_error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Output callbacks for the JSON stream: both append to the std::string passed as user and return
// 0.
int append_text(const char* piece, void* user) {
  *static_cast<std::string*>(user) += piece;
  return 0;
}

int append_char(int byte, void* user) {
  *static_cast<std::string*>(user) += static_cast<char>(byte);
  return 0;
}

// The destructor releases the output and the stream whether or not finish was called.
struct json_answer {
  json_allocator heap{};
  api_response response{};
  std::string text;

  json_answer() {
    json_allocator_init(&heap);
    response.json.allocator = &heap;
    c_to_json_init(&response.json, 10);
    response.json_output = c_to_json_output{
        &text, append_text, append_char, c_to_json_default_format_table(), nullptr, 0,
        &heap, 0,           false};
    c_to_json_begin_object(&response.json, &response.json_output);
  }
  ~json_answer() {
    c_to_json_output_release(&response.json_output);
    c_to_json_free(&response.json);
  }
  std::string finish() {
    c_to_json_end_object(&response.json, &response.json_output);
    return text;
  }
};

struct code_case {
  int rc;
  int cc;
  const char* expected;
};

TEST(twain_error, codes_are_written_with_their_names) {
  // Codes with standard names are written with those names, and condition codes 0x8001 to 0x8004
  // have their own descriptions. Any other code, such as cc 0x8005, rc 22 or -1, is described as
  // "Code" followed by its decimal value.
  const code_case cases[] = {
      {1, 6, R"({"rc":{"code":1,"description":"FAILURE"},"cc":{"code":6,"description":"BADCAP"}})"},
      {3, 0, R"({"rc":{"code":3,"description":"CANCEL"},"cc":{"code":0,"description":"SUCCESS"}})"},
      {9, 23,
       R"({"rc":{"code":9,"description":"DATANOTAVAILABLE"},"cc":{"code":23,"description":"CHECKDEVICEONLINE"}})"},
      {1, 0x8001,
       R"({"rc":{"code":1,"description":"FAILURE"},"cc":{"code":32769,"description":"Bad Container"}})"},
      {1, 0x8002,
       R"({"rc":{"code":1,"description":"FAILURE"},"cc":{"code":32770,"description":"SetCapability undefind"}})"},
      {1, 0x8003,
       R"({"rc":{"code":1,"description":"FAILURE"},"cc":{"code":32771,"description":"Bad Value"}})"},
      {1, 0x8004,
       R"({"rc":{"code":1,"description":"FAILURE"},"cc":{"code":32772,"description":"Capability Container Alloc Failed"}})"},
      {1, 0x8005,
       R"({"rc":{"code":1,"description":"FAILURE"},"cc":{"code":32773,"description":"Code 32773"}})"},
      {22, 7,
       R"({"rc":{"code":22,"description":"Code 22"},"cc":{"code":7,"description":"Code 7"}})"},
      {-1, -1,
       R"({"rc":{"code":-1,"description":"Code -1"},"cc":{"code":-1,"description":"Code -1"}})"},
  };
  for (const auto& c : cases) {
    json_answer answer;
    EXPECT_EQ(write_twain_rc_cc(&answer.response, c.rc, c.cc), 0);
    EXPECT_EQ(answer.finish(), c.expected) << c.rc << " " << c.cc;
  }
}

TEST(twain_error, the_block_is_one_member_among_the_answers_members) {
  json_answer answer;
  c_to_json_member(&answer.response.json, &answer.response.json_output, "method");
  c_to_json_string(&answer.response.json, &answer.response.json_output, "twain/source/open");
  EXPECT_EQ(write_twain_error(&answer.response, 1, 3), 0);
  EXPECT_EQ(
      answer.finish(),
      R"({"method":"twain/source/open","twain_error":{"rc":{"code":1,"description":"FAILURE"},)"
      R"("cc":{"code":3,"description":"NODS"}}})");
  // The writer returns 0 on success and CJ_INVALID when it has no response.
  EXPECT_EQ(write_twain_error(nullptr, 1, 1), CJ_INVALID);
}

}  // namespace
