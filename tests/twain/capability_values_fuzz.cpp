// Any set body, and any container block a source hands over, ends in a result and never in a
// crash: a set body is parsed and each value checked and converted as the set request does; a
// block is copied within its bounds and written as JSON, and always freed.
#include "platform/global_memory.h"
#include "service/json/json_parser.h"
#include "service/request_context.h"
#include "service/routes.h"
#include "twain/capability_requests.h"
#include "twain/twn_layer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Zero sizes get a null handle without reaching plat_global_alloc; other handles come from the
// platform's global memory, so plat_global_live_count counts each block the copy allocates or
// frees.
TW_HANDLE fuzz_alloc(size_t size) { return size == 0 ? nullptr : plat_global_alloc(size); }
void* fuzz_lock(TW_HANDLE h) { return plat_global_lock(static_cast<plat_hglobal>(h)); }
void fuzz_unlock(TW_HANDLE h) { plat_global_unlock(static_cast<plat_hglobal>(h)); }
void fuzz_free(TW_HANDLE h) { plat_global_free(static_cast<plat_hglobal>(h)); }
size_t fuzz_size(TW_HANDLE h) { return plat_global_size(static_cast<plat_hglobal>(h)); }

// Each text is converted only if capability_text_valid accepts it. The extra byte keeps the buffer
// non-empty when twn_item_size gives 0, so item.data() always has storage.
void convert_texts(char* const* texts, int count, TW_UINT16 item_type) {
  std::vector<uint8_t> item(twn_item_size(item_type) + 1);
  for (int i = 0; i < count; ++i)
    if (capability_text_valid(texts[i], item_type))
      capability_item_from_text(texts[i], item_type, item.data());
}

void set_body(request_context* context, const std::string& text, TW_UINT16 item_type) {
  int row = 0;
  int column = 0;
  json_value* root = json_parse(context->jsonctx, text.c_str(), &row, &column);
  // A body that is not JSON ends here; row and column go unused.
  if (root == nullptr) return;
  if (root->kind == json_kind::object) {
    parser_input input{"twain/capabilities/set", root, nullptr, 0};
    void* parsed = nullptr;
    if (parse_setcapabilities_request(context, &input, &parsed) == 0) {
      auto* request = static_cast<setcapabilities_request_data*>(parsed);
      for (int i = 0; i < request->count; ++i) {
        const capability_set_value& value = request->values[i];
        // kinds[i] tells which member of the value the parser filled. A single text is passed as a
        // list of one, and any other kind is left unconverted.
        switch (request->kinds[i]) {
          case CAPABILITY_ONEVALUE:
            convert_texts(const_cast<char* const*>(&value.text), 1, item_type);
            break;
          case CAPABILITY_ENUMERATION:
            convert_texts(value.enumeration->values, value.enumeration->count, item_type);
            break;
          case CAPABILITY_ARRAY:
            convert_texts(value.array->values, value.array->count, item_type);
            break;
          default:
            break;
        }
      }
    }
  }
  // Freed whether or not the root was an object and whether or not the request parsed.
  json_value_free(context->jsonctx, root);
}

void source_block(request_context* context, api_response* response, const uint8_t* data,
                  size_t size, TW_UINT16 con_type) {
  // Its handle callbacks send the copy's allocations and frees to the platform's global memory.
  twn_session session{};
  session.handle_alloc = fuzz_alloc;
  session.handle_lock = fuzz_lock;
  session.handle_unlock = fuzz_unlock;
  session.handle_free = fuzz_free;
  session.handle_size = fuzz_size;
  context->twain_session = &session;
  // Counted before the container block exists, so equality at the end means the copy freed the
  // block it was given and kept nothing else; otherwise abort makes the fuzzer report a crash.
  size_t live = plat_global_live_count();
  plat_hglobal block = plat_global_alloc(size);
  if (block == nullptr) return;
  std::memcpy(plat_global_lock(block), data, size);
  plat_global_unlock(block);
  TW_CAPABILITY cap{ICAP_PIXELTYPE, con_type, block};
  TW_UINT16 item_type = 0;
  int32_t kind = 0;
  capability_value value{};
  if (copy_capability_value(&item_type, &kind, context, &cap, &value) == 0) {
    c_to_json_begin_object(&response->json, &response->json_output);
    write_capability_value(response, "v", &value, item_type, kind,
                           twn_cap_by_id(nullptr, ICAP_PIXELTYPE)->value_names);
    c_to_json_end_object(&response->json, &response->json_output);
  }
  if (plat_global_live_count() != live) std::abort();
  context->twain_session = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Byte 0's low bit picks the path. Byte 1 picks item types 0 to 15 (data[1] % 16) for a set
  // body, or container types 3 to 7 (3 + data[1] % 5) for a block, so data[1] = 9 gives 9 or 7.
  // The rest of the input is the body or the block.
  if (size < 2) return 0;
  static json_allocator allocator{};
  // The lambda runs once, on the first input, so the JSON allocators are set up once and kept.
  static bool ready = [] {
    json_allocator_init(&allocator);
    init_json_allocators(&allocator);
    return true;
  }();
  (void)ready;
  // Each input gets a fresh context and response.
  request_context context{};
  api_response response{};
  if (init_request_response_context(&context, &response) != 0) return 0;
  uint8_t selector = data[0];
  if ((selector & 1) == 0)
    set_body(&context, std::string(reinterpret_cast<const char*>(data + 2), size - 2),
             static_cast<TW_UINT16>(data[1] % 16));
  else
    source_block(&context, &response, data + 2, size - 2, static_cast<TW_UINT16>(3 + data[1] % 5));
  free_request_context(&context);
  free_response_jsonstream(&response);
  return 0;
}
