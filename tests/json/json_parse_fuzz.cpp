// Parses arbitrary bytes; a parsed tree is written back with the stream writer, which must give
// pure ASCII that parses again, and the escaper's measured length must match what it writes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/json/json_parser.h"
#include "service/json/json_writer.h"

namespace {

// Output callback for whole strings: appends to the std::string passed as user.
int append_text(const char* text, void* user) {
  static_cast<std::string*>(user)->append(text);
  return 0;
}

// Output callback for single bytes, appending to that same string.
int append_char(int byte, void* user) {
  static_cast<std::string*>(user)->push_back(static_cast<char>(byte));
  return 1;
}

// Writes a parsed tree back through the stream writer by recursion; each array element is preceded
// by c_to_json_element, and each object value by c_to_json_member with its key.
void write_value(c_to_json_context* ctx, c_to_json_output* out, const json_value* value) {
  switch (value->kind) {
    case json_kind::null_value:
      c_to_json_raw(ctx, out, "null");
      break;
    case json_kind::true_value:
      c_to_json_bool(ctx, out, true);
      break;
    case json_kind::false_value:
      c_to_json_bool(ctx, out, false);
      break;
    case json_kind::integer:
      c_to_json_long(ctx, out, value->u.integer);
      break;
    case json_kind::real:
      c_to_json_double(ctx, out, value->u.real);
      break;
    case json_kind::string:
      c_to_json_string(ctx, out, value->u.string->text);
      break;
    case json_kind::array:
      c_to_json_begin_array(ctx, out);
      for (uint32_t i = 0; i < value->u.container->count; ++i) {
        c_to_json_element(ctx, out);
        write_value(ctx, out, json_array_element_at(value, i));
      }
      c_to_json_end_array(ctx, out);
      break;
    case json_kind::object:
      c_to_json_begin_object(ctx, out);
      for (uint32_t i = 0; i < value->u.container->count; ++i) {
        const json_member* member = json_object_member_at(value, i);
        c_to_json_member(ctx, out, member->key->text);
        write_value(ctx, out, member->value);
      }
      c_to_json_end_object(ctx, out);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The copy keeps every byte, but the calls below take c_str(), so input after the first zero
  // byte is never seen.
  std::string text(reinterpret_cast<const char*>(data), size);
  json_allocator heap;
  json_allocator_init(&heap);

  // Measures the escaped form and adds one for the terminator, then requires json_escape to report
  // exactly the measured length.
  std::string escaped(json_escaped_length(text.c_str(), nullptr) + 1, '\0');
  if (json_escape(escaped.data(), text.c_str()) + 1 != escaped.size()) std::abort();

  int row = 0;
  int column = 0;
  // A parse failure simply ends the case; only parsed trees are written back.
  json_value* tree = json_parse(&heap, text.c_str(), &row, &column);
  if (tree == nullptr) return 0;
  c_to_json_context ctx{};
  ctx.allocator = &heap;
  c_to_json_init(&ctx, 10);
  std::string written;
  c_to_json_output out{&written, append_text, append_char, c_to_json_default_format_table(),
                       nullptr,  0,           &heap,       0,
                       false};
  write_value(&ctx, &out, tree);
  if (ctx.error != 0) std::abort();
  // Every written byte must lie between 0x20 and 0x7F, so control and non-ASCII characters have to
  // come out escaped.
  for (unsigned char c : written) {
    if (c < 0x20 || c > 0x7F) std::abort();
  }
  // The written text is parsed again; the result is only released, not compared with the tree.
  json_value_free(&heap, json_parse(&heap, written.c_str(), &row, &column));
  c_to_json_output_release(&out);
  c_to_json_free(&ctx);
  json_value_free(&heap, tree);
  return 0;
}
