// Capability values in process: the checks and conversions of set texts, the copy of a source's
// container (bounded by its block, freed on every path) and the JSON forms of values and items.
#include "twain/capability_values.h"

#include "platform/global_memory.h"
#include "service/request_context.h"
#include "twain/twn_layer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- Texts ----

TEST(CapabilityText, ValidityByItemType) {
  // One table row: a text, the item type it is checked against, and whether capability_text_valid
  // must accept it.
  struct row {
    const char* text;
    TW_UINT16 type;
    bool valid;
  };
  // Texts at and just past the length of a string type: 32 characters pass for TWTY_STR32 and 33
  // do not.
  const std::string str32(32, 'x');
  const std::string str33(33, 'x');
  const std::string str255(255, 'x');
  // Unsigned types refuse a minus sign but not a large value: "70000" passes for TWTY_UINT16 and
  // is wrapped when converted. TWTY_FIX32 is held to its range instead: -32768 and 32767.99998
  // pass, while 40000 and -32768.5 do not. TWTY_BOOL takes numbers, not words.
  const row rows[] = {
      {"-5", TWTY_INT16, true},
      {"-5", TWTY_UINT16, false},
      {"-", TWTY_INT32, false},
      {"", TWTY_INT32, false},
      {"5-", TWTY_INT32, false},
      {"1.5", TWTY_INT32, false},
      {"70000", TWTY_UINT16, true},
      {"255", TWTY_UINT8, true},
      {"1.5.2", TWTY_FIX32, false},
      {"-100.5", TWTY_FIX32, true},
      {".5", TWTY_FIX32, true},
      {"7", TWTY_FIX32, true},
      {"-32768", TWTY_FIX32, true},
      {"32767.99998", TWTY_FIX32, true},
      {"40000", TWTY_FIX32, false},
      {"-32768.5", TWTY_FIX32, false},
      {"99999999999999999999", TWTY_FIX32, false},
      {"true", TWTY_BOOL, false},
      {"7", TWTY_BOOL, true},
      {str32.c_str(), TWTY_STR32, true},
      {str33.c_str(), TWTY_STR32, false},
      {str255.c_str(), TWTY_STR255, true},
      {"", TWTY_STR128, true},
      {"0", TWTY_FRAME, false},
      {"x", TWTY_STR64, false},
      {"1", TWTY_INT8, false},
      {"x", TWTY_UNI512, false},
  };
  // The streamed text and type name the failing row, since EXPECT_EQ alone would show only the two
  // booleans.
  for (const row& r : rows)
    EXPECT_EQ(capability_text_valid(r.text, r.type), r.valid) << r.text << " type " << r.type;
  char* texts[] = {const_cast<char*>("1"), const_cast<char*>("x"), const_cast<char*>("3")};
  // Only "x" is refused for TWTY_UINT16, which leaves 2 of the 3 texts.
  EXPECT_EQ(count_valid_capability_texts(texts, 3, TWTY_UINT16), 2);
}

// Only a text that is a decimal integer is held to the item type here, however long it is; any
// other text is left to capability_text_valid.
TEST(CapabilityText, NumberTextsHeldToTheItemType) {
  // Rows for capability_number_text_fits: a text, an item type, and whether the text's value fits
  // that type.
  struct row {
    const char* text;
    TW_UINT16 type;
    bool fits;
  };
  // Leading zeros do not count, so "0065535" is 65535 and fits; "-0" is zero and fits an unsigned
  // byte. 2^64 is too large even for TWTY_BOOL, and 2^32 for TWTY_INT8, while the same long digits
  // pass for TWTY_FIX32 and TWTY_STR32, which are not integer types.
  const row rows[] = {
      {"0065535", TWTY_UINT16, true},
      {"-0", TWTY_UINT8, true},
      {"99999999999999999999999999", TWTY_UINT32, false},
      {"-99999999999999999999999999", TWTY_INT32, false},
      {"18446744073709551616", TWTY_BOOL, false},
      {"4294967296", TWTY_INT8, false},
      {"99999999999999999999999999", TWTY_FIX32, true},
      {"99999999999999999999999999", TWTY_STR32, true},
      {"TWPT_BW", TWTY_UINT16, true},
      {"+70000", TWTY_UINT16, true},
      {"70000.5", TWTY_UINT16, true},
      {"-", TWTY_UINT16, true},
      {"", TWTY_UINT16, true},
  };
  for (const row& r : rows)
    EXPECT_EQ(capability_number_text_fits(r.text, r.type), r.fits) << r.text << " type " << r.type;
}

// The result is a bit set of the character classes the text holds. An empty text has none, and a
// second point or a minus after a digit sets NUMBER_TEXT_OTHER.
TEST(CapabilityText, NumberClassification) {
  EXPECT_EQ(classify_number_text("12"), NUMBER_TEXT_DIGITS);
  EXPECT_EQ(classify_number_text("-1.5"),
            NUMBER_TEXT_MINUS | NUMBER_TEXT_DIGITS | NUMBER_TEXT_POINT);
  EXPECT_EQ(classify_number_text("1.2.3") & NUMBER_TEXT_OTHER, NUMBER_TEXT_OTHER);
  EXPECT_EQ(classify_number_text("1-2") & NUMBER_TEXT_OTHER, NUMBER_TEXT_OTHER);
  EXPECT_EQ(classify_number_text(""), 0);
}

std::vector<uint8_t> item_of(const char* text, TW_UINT16 type) {
  // Filled with 0xEE so that any byte the conversion leaves unwritten shows.
  std::vector<uint8_t> item(twn_item_size(type), 0xEE);
  capability_item_from_text(text, type, item.data());
  return item;
}

template <typename T>
T as(const std::vector<uint8_t>& item) {
  T value;
  std::memcpy(&value, item.data(), sizeof value);
  return value;
}

TEST(CapabilityText, ItemsFromTexts) {
  // Integer texts are cut to the item: 70000 mod 65536 = 4464 and 300 mod 256 = 44. Any non-zero
  // TWTY_BOOL text becomes 1.
  EXPECT_EQ(as<TW_UINT16>(item_of("70000", TWTY_UINT16)), 4464);
  EXPECT_EQ(as<TW_INT16>(item_of("-5", TWTY_INT16)), -5);
  EXPECT_EQ(as<TW_UINT8>(item_of("300", TWTY_UINT8)), 44);
  EXPECT_EQ(as<TW_BOOL>(item_of("7", TWTY_BOOL)), 1);
  EXPECT_EQ(as<TW_BOOL>(item_of("0", TWTY_BOOL)), 0);
  TW_FIX32 fix = as<TW_FIX32>(item_of("-100.5", TWTY_FIX32));
  // TW_FIX32 keeps a floored whole part and a positive fraction: -101 + 0x8000/65536 = -100.5.
  EXPECT_EQ(fix.Whole, -101);
  EXPECT_EQ(fix.Frac, 0x8000);
  // Read saturating to 64 bits, then cut to the item: no undefined behaviour on the way.
  EXPECT_EQ(as<TW_INT32>(item_of("99999999999999999999", TWTY_INT32)), -1);
  // The saturated values are INT64_MAX and INT64_MIN, whose low 32 bits read as -1 and 0.
  EXPECT_EQ(as<TW_INT32>(item_of("-99999999999999999999", TWTY_INT32)), 0);
  EXPECT_EQ(as<TW_UINT32>(item_of("4294967295", TWTY_UINT32)), 4294967295u);
  std::vector<uint8_t> text = item_of("Quill", TWTY_STR32);
  EXPECT_STREQ(reinterpret_cast<const char*>(text.data()), "Quill");
  EXPECT_EQ(text.back(), 0);  // the rest of the item is zero, not what was there
}

TEST(CapabilityText, QuerySupportFlagNames) {
  struct row {
    int32_t flags;
    const char* text;
  };
  // The bits map in order 0x01 Get, 0x02 Set, 0x04 GetDefault, 0x08 GetCurrent and 0x10 Reset,
  // joined by a comma and a space: 0x13 = 0x01 + 0x02 + 0x10 gives "Get, Set, Reset". A bit
  // without a name, such as 0x20, and no bits at all both give an empty text.
  const row rows[] = {
      {0x13, "Get, Set, Reset"},
      {0, ""},
      {0x1F, "Get, Set, GetDefault, GetCurrent, Reset"},
      {0x0D, "Get, GetDefault, GetCurrent"},
      {0x20, ""},
  };
  for (const row& r : rows) {
    // 64 bytes hold the longest row, all five names in 39 characters plus the terminator.
    char text[64];
    EXPECT_STREQ(write_querysupport_flags(r.flags, text, sizeof text), r.text) << r.flags;
  }
}

// ---- Copies and answers ----

TW_HANDLE test_alloc(size_t size) { return size == 0 ? nullptr : plat_global_alloc(size); }
// Session handles go to the platform's global memory, so plat_global_live_count sees the copy's
// blocks.
void* test_lock(TW_HANDLE h) { return plat_global_lock(static_cast<plat_hglobal>(h)); }
void test_unlock(TW_HANDLE h) { plat_global_unlock(static_cast<plat_hglobal>(h)); }
void test_free(TW_HANDLE h) { plat_global_free(static_cast<plat_hglobal>(h)); }
size_t test_size(TW_HANDLE h) { return plat_global_size(static_cast<plat_hglobal>(h)); }

// A container as a source would hand it over: the bytes of its block.
struct block_writer {
  std::vector<uint8_t> bytes;
  // Appends the value's object representation in host byte order, with no padding between values,
  // so a row lays out a container field by field.
  template <typename T>
  block_writer& put(T value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof value);
    return *this;
  }
  // Pads t with NULs, or cuts it, to exactly size bytes, as a fixed-size string item is stored.
  block_writer& text(const std::string& t, size_t size) {
    std::string item = t;
    item.resize(size, '\0');
    bytes.insert(bytes.end(), item.begin(), item.end());
    return *this;
  }
  block_writer& fix(TW_INT16 whole, TW_UINT16 frac) { return put(TW_FIX32{whole, frac}); }
};

class CapabilityCopy : public ::testing::Test {
 protected:
  // Each test sets up its own allocators, context and response, and points the context at a
  // session whose handles use the platform's global memory.
  void SetUp() override {
    json_allocator_init(&allocator);
    init_json_allocators(&allocator);
    ASSERT_EQ(init_request_response_context(&context, &response), 0);
    session.handle_alloc = test_alloc;
    session.handle_lock = test_lock;
    session.handle_unlock = test_unlock;
    session.handle_free = test_free;
    session.handle_size = test_size;
    context.twain_session = &session;
    // Taken after setup, so the count compared later covers only the container blocks and what the
    // copy allocates.
    live = plat_global_live_count();
  }
  void TearDown() override {
    free_request_context(&context);
    free_response_jsonstream(&response);
  }

  // The caller's cap owns the new block. The id is left 0, and names are passed to
  // write_capability_value separately.
  TW_CAPABILITY container(TW_UINT16 con_type, const std::vector<uint8_t>& bytes) {
    plat_hglobal block = plat_global_alloc(bytes.size());
    std::memcpy(plat_global_lock(block), bytes.data(), bytes.size());
    plat_global_unlock(block);
    return TW_CAPABILITY{0, con_type, block};
  }

  // The copy's JSON value (written as the member "v"), or the copy's result and text.
  std::string copy_and_write(TW_UINT16 con_type, const std::vector<uint8_t>& bytes,
                             const twn_name_table* names = nullptr) {
    // On success this returns the JSON text; on failure it returns "rc ", the result and
    // context.error, so every row compares one string either way. Whatever the result, the copy
    // must have taken the container: hContainer is cleared and the live count is back at its
    // baseline.
    TW_CAPABILITY cap = container(con_type, bytes);
    TW_UINT16 item_type = 0;
    int32_t kind = 0;
    capability_value value{};
    int rc = copy_capability_value(&item_type, &kind, &context, &cap, &value);
    TW_HANDLE left = cap.hContainer;  // the structure is packed: no reference into it
    EXPECT_EQ(left, nullptr);
    EXPECT_EQ(plat_global_live_count(), live) << "the container is freed on every path";
    if (rc != 0) return "rc " + std::to_string(rc) + ": " + context.error;
    // The stream is rebuilt before each write so that one row's JSON does not follow another's.
    free_response_jsonstream(&response);
    EXPECT_EQ(init_response_jsonstream(&context, &response, 0), 0);
    c_to_json_begin_object(&response.json, &response.json_output);
    write_capability_value(&response, "v", &value, item_type, kind, names);
    c_to_json_end_object(&response.json, &response.json_output);
    return response_json_text(&response);
  }

  json_allocator allocator{};
  request_context context{};
  api_response response{};
  twn_session session{};
  size_t live = 0;
};

// Dereferences the lookup's result without a check, so id must be one that twn_cap_by_id knows.
const twn_name_table* names_of(TW_UINT16 id) { return twn_cap_by_id(nullptr, id)->value_names; }

TEST_F(CapabilityCopy, EachContainerKindIsCopiedAndWritten) {
  struct row {
    const char* what;
    TW_UINT16 con_type;
    std::vector<uint8_t> bytes;
    const twn_name_table* names;
    std::string json;
  };
  // A one-value block is the item type followed by a 32-bit field, even for 16-bit and 8-bit
  // items. The pixel type's table names 2 "RGB", while 77 has no name and stays a number. FIX32
  // values print with six decimals: 12 + 0x4000/65536 = 12.25. An enumeration holds its count,
  // then the current index, then the default index, so 2, 1, 0 give current_index 1 and
  // default_index 0. A frame is four FIX32 values, with 8 + 0x8000/65536 = 8.5 for its right edge.
  const row rows[] = {
      {"one value with its name", TWON_ONEVALUE,
       block_writer{}.put<TW_UINT16>(TWTY_UINT16).put<TW_UINT32>(2).bytes, names_of(ICAP_PIXELTYPE),
       R"({"v":"RGB"})"},
      {"one value without names", TWON_ONEVALUE,
       block_writer{}.put<TW_UINT16>(TWTY_UINT16).put<TW_UINT32>(2).bytes, nullptr, R"({"v":2})"},
      {"a value without a name", TWON_ONEVALUE,
       block_writer{}.put<TW_UINT16>(TWTY_UINT16).put<TW_UINT32>(77).bytes,
       names_of(ICAP_PIXELTYPE), R"({"v":77})"},
      {"negative INT32 named", TWON_ONEVALUE,
       block_writer{}.put<TW_UINT16>(TWTY_INT32).put<TW_INT32>(-2).bytes,
       names_of(ICAP_AUTODISCARDBLANKPAGES), R"({"v":"DISABLE"})"},
      {"INT16", TWON_ONEVALUE, block_writer{}.put<TW_UINT16>(TWTY_INT16).put<TW_INT32>(-1).bytes,
       nullptr, R"({"v":-1})"},
      {"INT8", TWON_ONEVALUE, block_writer{}.put<TW_UINT16>(TWTY_INT8).put<TW_INT32>(-3).bytes,
       nullptr, R"({"v":-3})"},
      {"UINT32 beyond int", TWON_ONEVALUE,
       block_writer{}.put<TW_UINT16>(TWTY_UINT32).put<TW_UINT32>(4000000000u).bytes, nullptr,
       R"({"v":4000000000})"},
      {"BOOL", TWON_ONEVALUE, block_writer{}.put<TW_UINT16>(TWTY_BOOL).put<TW_UINT32>(1).bytes,
       nullptr, R"({"v":true})"},
      {"FIX32", TWON_ONEVALUE, block_writer{}.put<TW_UINT16>(TWTY_FIX32).fix(-101, 0x8000).bytes,
       nullptr, R"({"v":-100.500000})"},
      {"STR255", TWON_ONEVALUE,
       block_writer{}.put<TW_UINT16>(TWTY_STR255).text("QS-0001", 256).bytes, nullptr,
       R"({"v":"QS-0001"})"},
      {"STR128 without terminator is cut at its item", TWON_ONEVALUE,
       block_writer{}.put<TW_UINT16>(TWTY_STR128).text(std::string(130, 'A'), 130).bytes, nullptr,
       R"({"v":")" + std::string(130, 'A') + R"("})"},
      {"UNI512", TWON_ONEVALUE, block_writer{}.put<TW_UINT16>(TWTY_UNI512).text("x", 1024).bytes,
       nullptr, R"({"v":null})"},
      {"FIX32 range", TWON_RANGE,
       block_writer{}
           .put<TW_UINT16>(TWTY_FIX32)
           .fix(-1000, 0)
           .fix(1000, 0)
           .fix(0, 0x8000)
           .fix(0, 0)
           .fix(12, 0x4000)
           .bytes,
       nullptr,
       R"({"v":{"min_value":-1000.000000,"max_value":1000.000000,"step_size":0.500000,)"
       R"("default_value":0.000000,"current_value":12.250000}})"},
      {"INT32 range", TWON_RANGE,
       block_writer{}
           .put<TW_UINT16>(TWTY_INT32)
           .put<TW_INT32>(0)
           .put<TW_INT32>(100)
           .put<TW_INT32>(1)
           .put<TW_INT32>(50)
           .put<TW_INT32>(-7)
           .bytes,
       nullptr,
       R"({"v":{"min_value":0,"max_value":100,"step_size":1,"default_value":50,)"
       R"("current_value":-7}})"},
      {"FIX32 enumeration", TWON_ENUMERATION,
       block_writer{}
           .put<TW_UINT16>(TWTY_FIX32)
           .put<TW_UINT32>(2)
           .put<TW_UINT32>(1)
           .put<TW_UINT32>(0)
           .fix(75, 0)
           .fix(150, 0)
           .bytes,
       nullptr, R"({"v":{"values":[75.000000,150.000000],"default_index":0,"current_index":1}})"},
      {"FRAME enumeration", TWON_ENUMERATION,
       block_writer{}
           .put<TW_UINT16>(TWTY_FRAME)
           .put<TW_UINT32>(1)
           .put<TW_UINT32>(0)
           .put<TW_UINT32>(0)
           .fix(0, 0)
           .fix(0, 0)
           .fix(8, 0x8000)
           .fix(11, 0)
           .bytes,
       nullptr,
       R"({"v":{"values":[{"left":0.000000,"top":0.000000,"right":8.500000,"bottom":11.000000}],)"
       R"("default_index":0,"current_index":0}})"},
      {"UINT16 array with names", TWON_ARRAY,
       block_writer{}
           .put<TW_UINT16>(TWTY_UINT16)
           .put<TW_UINT32>(2)
           .put<TW_UINT16>(0)
           .put<TW_UINT16>(5)
           .bytes,
       names_of(CAP_ALARMS), R"({"v":["ALARM","JAM"]})"},
      {"UINT8 array", TWON_ARRAY,
       block_writer{}
           .put<TW_UINT16>(TWTY_UINT8)
           .put<TW_UINT32>(3)
           .put<TW_UINT8>(0)
           .put<TW_UINT8>(128)
           .put<TW_UINT8>(255)
           .bytes,
       nullptr, R"({"v":[0,128,255]})"},
      {"empty array", TWON_ARRAY,
       block_writer{}.put<TW_UINT16>(TWTY_UINT16).put<TW_UINT32>(0).bytes, nullptr, R"({"v":[]})"},
  };
  // A 130-byte TWTY_STR128 item with no terminator is written as all 130 characters, and a
  // TWTY_UNI512 item is written as null.
  for (const row& r : rows)
    EXPECT_EQ(copy_and_write(r.con_type, r.bytes, r.names), r.json) << r.what;
}

TEST_F(CapabilityCopy, ContainersThatCannotBeReadAreRefusedAndFreed) {
  struct row {
    const char* what;
    TW_UINT16 con_type;
    std::vector<uint8_t> bytes;
    const char* result;
  };
  // 1000002 FIX32 items need 4000008 bytes but sit in a 22-byte block. The one-value TWTY_STR32
  // gets only 10 bytes, the range gives one INT32 of its five, and item type 77 has no size. Each
  // of these is reported as exceeding its block.
  const row rows[] = {
      {"unknown container type", 99,
       block_writer{}.put<TW_UINT16>(TWTY_UINT16).put<TW_UINT32>(2).bytes,
       "rc 1: copy_capability_value unknown container type 99"},
      {"enumeration counting more than its block", TWON_ENUMERATION,
       block_writer{}
           .put<TW_UINT16>(TWTY_FIX32)
           .put<TW_UINT32>(1000002)
           .put<TW_UINT32>(0)
           .put<TW_UINT32>(0)
           .fix(75, 0)
           .fix(150, 0)
           .bytes,
       "rc 1: copy_capability_value container exceeds its block"},
      {"array whose count wraps 32 bits when multiplied", TWON_ARRAY,
       block_writer{}.put<TW_UINT16>(TWTY_STR255).put<TW_UINT32>(0xFFFFFFFFu).bytes,
       "rc 1: copy_capability_value container exceeds its block"},
      {"one value too short for its item", TWON_ONEVALUE,
       block_writer{}.put<TW_UINT16>(TWTY_STR32).text("abc", 10).bytes,
       "rc 1: copy_capability_value container exceeds its block"},
      {"range too short", TWON_RANGE,
       block_writer{}.put<TW_UINT16>(TWTY_INT32).put<TW_INT32>(1).bytes,
       "rc 1: copy_capability_value container exceeds its block"},
      {"item type without a size", TWON_ONEVALUE,
       block_writer{}.put<TW_UINT16>(77).put<TW_UINT32>(1).bytes,
       "rc 1: copy_capability_value container exceeds its block"},
  };
  // For each row, copy_and_write also checks that the refused container was freed.
  for (const row& r : rows) EXPECT_EQ(copy_and_write(r.con_type, r.bytes), r.result) << r.what;
}

TEST_F(CapabilityCopy, AContainerThatCannotBeLockedIsStillFreed) {
  TW_CAPABILITY cap =
      container(TWON_ONEVALUE, block_writer{}.put<TW_UINT16>(TWTY_UINT16).put<TW_UINT32>(2).bytes);
  // A lambda with no captures converts to the plain function pointer the session holds. Every lock
  // through the session now fails, while the block itself stays valid.
  session.handle_lock = [](TW_HANDLE) -> void* { return nullptr; };
  TW_UINT16 item_type = 0;
  int32_t kind = 0;
  capability_value value{};
  EXPECT_EQ(copy_capability_value(&item_type, &kind, &context, &cap, &value), 1);
  EXPECT_STREQ(context.error, "copy_capability_value could not lock container");
  // The block is freed even though it was never read.
  EXPECT_EQ(plat_global_live_count(), live);
}

}  // namespace
