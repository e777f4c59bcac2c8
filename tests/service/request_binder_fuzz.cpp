// Any query string or body, bound against the route's descriptor or one with every storage kind,
// ends in a result code and never in a crash; decoded pairs always fill the decoder's output.
#include "service/http_server.h"
#include "service/json/json_parser.h"
#include "service/query_string.h"
#include "service/request_binder.h"
#include "service/request_descriptors.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Has one member per storage kind so that the binder reaches each store path, including a nested
// block sized like appref_request_data.
struct every_kind {
  char* text;
  int32_t number;
  float real;
  char** texts;
  int32_t text_count;
  int32_t* numbers;
  int32_t number_count;
  key_value_map map;
  key_value_map* maps;
  int32_t map_count;
  int32_t flag;
  char* file;
  uint8_t nested[sizeof(appref_request_data)];
};

// Array members also name the offset of their count field. The entries differ in which JSON kinds
// they accept and in their string checkers.
const request_member k_every_kind_members[] = {
    {"text", offsetof(every_kind, text), 0, STORE_TEXT, 0, MEMBER_STRING, 0, 0,
     simple_string_checker, nullptr},
    {"number", offsetof(every_kind, number), 0, STORE_INT, 0, MEMBER_INTEGER, 0, 0, nullptr,
     nullptr},
    {"real", offsetof(every_kind, real), 0, STORE_FLOAT, 0,
     MEMBER_INTEGER | MEMBER_REAL | MEMBER_STRING, 0, 0, nullptr, nullptr},
    {"texts", offsetof(every_kind, texts), offsetof(every_kind, text_count), STORE_TEXT, 1,
     MEMBER_STRING | MEMBER_INTEGER | MEMBER_MUST_BE_ARRAY, 0, 50, nullptr, nullptr},
    {"numbers", offsetof(every_kind, numbers), offsetof(every_kind, number_count), STORE_INT, 0,
     MEMBER_INTEGER | MEMBER_BOOL | MEMBER_REAL | MEMBER_STRING | MEMBER_MAY_BE_ARRAY, 0, 50,
     nullptr, nullptr},
    {"map", offsetof(every_kind, map), 0, STORE_KEY_VALUE_MAP, 0, MEMBER_OBJECT | MEMBER_STRING, 0,
     0, nullptr, nullptr},
    {"maps", offsetof(every_kind, maps), offsetof(every_kind, map_count), STORE_KEY_VALUE_MAP, 0,
     MEMBER_OBJECT | MEMBER_MUST_BE_ARRAY, 0, 20, nullptr, nullptr},
    {"flag", offsetof(every_kind, flag), 0, STORE_INT, 0, MEMBER_BOOL, 0, 0, nullptr, nullptr},
    {"file", offsetof(every_kind, file), 0, STORE_TEXT, 0, MEMBER_STRING, 0, 0,
     filename_string_checker, nullptr},
    {"nested", offsetof(every_kind, nested), 0, STORE_NESTED, 0, MEMBER_OBJECT | MEMBER_INTEGER, 0,
     0, nullptr, nullptr},
};
// The member count is taken from the array's size, so adding an entry needs no other change.
const request_descriptor k_every_kind{"every", sizeof(every_kind),
                                      sizeof k_every_kind_members / sizeof k_every_kind_members[0],
                                      k_every_kind_members, nullptr};

// Picks this file's own descriptor or one of four route descriptors looked up by name.
const request_descriptor* pick_descriptor(uint8_t selector) {
  switch (selector % 5) {
    case 0:
      return &k_every_kind;
    case 1:
      return find_request_descriptor("reserve");
    case 2:
      return find_request_descriptor("image/get");
    case 3:
      return find_request_descriptor("output/upload");
    default:
      return find_request_descriptor("acquire/download");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Empty input is skipped. The first byte's low bit chooses query or JSON, its other bits choose
  // the descriptor, and the remaining bytes are the text.
  if (size < 1) return 0;
  uint8_t selector = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // Strings go to an unaligned cache and other data to an 8-aligned one, both handed to the
  // binder.
  mem_cache* strings = mem_cache_create(4096, 1024, 0);
  mem_cache* others = mem_cache_create(4096, 1024, 8);
  char error[512] = "";
  void* out = nullptr;
  const request_descriptor* descriptor = pick_descriptor(static_cast<uint8_t>(selector >> 1));
  if ((selector & 1) == 0) {
    char* pairs = nullptr;
    int count = 0;
    int rc = parse_http_query_string(text.c_str(), static_cast<int>(text.size()), &pairs, &count);
    if (rc == 0 && count > 0) {
      // Every pair is two terminated texts inside the output.
      size_t used = 0;
      // Adds the lengths of all 2×count terminated texts. More than twice the input plus 2 would
      // show the decoder writing past what its input can produce.
      for (int i = 0; i < count * 2; ++i) used += std::strlen(pairs + used) + 1;
      if (used > text.size() * 2 + 2) std::abort();
      bind_querystring_request(descriptor, pairs, count, &out, error, strings, others);
    }
    std::free(pairs);
    // Redaction runs on every input, flagged true for a query string.
    redacted_request_data(text.c_str(), static_cast<int>(text.size()), true);
  } else {
    json_allocator allocator;
    json_allocator_init(&allocator);
    int row = 0;
    int column = 0;
    json_value* root = json_parse(&allocator, text.c_str(), &row, &column);
    // Binding happens only when the parsed root is a JSON object.
    if (root != nullptr && root->kind == json_kind::object)
      bind_json_request(root, &out, descriptor, error, strings, others);
    json_value_free(&allocator, root);
    redacted_request_data(text.c_str(), static_cast<int>(text.size()), false);
  }
  // An error text with no terminator inside the 512-byte array would mean a message overran it.
  if (std::strlen(error) >= sizeof error) std::abort();
  mem_cache_free(strings);
  mem_cache_free(others);
  return 0;
}
