/*
 * Writes JSON text piece by piece in two ways: a stream writer that hands each piece to an output
 * record's text and char callbacks, and a buffer writer that runs the same calls once to measure
 * and once to fill a buffer. Both share a nesting context whose counts array holds, for each
 * depth, how many members or elements have been written. That count picks between the first-item
 * and between-items separators and between the empty and full closing entries. Every structural
 * piece comes from a format table of strings, where a null entry writes nothing. The first error
 * stays in the context until init or free, and every writer call that takes a context then writes
 * nothing and returns that error.
 */
#include "service/json/json_writer.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "service/json/utf8_sequence.h"

namespace {

// Indexed by c_to_json_entry. It gives compact output with no indentation, no document prefix or
// suffix, and the same brace or bracket for empty and full containers.
const c_to_json_format k_default_format = {{
    nullptr, "{",     "[",     nullptr, ",", ":",     nullptr, ",", "%d", "%ld",   "%lld",
    "%f",    nullptr, nullptr, "}",     "}", nullptr, nullptr, "]", "]",  nullptr, nullptr,
}};

// Wide enough for any double written with "%f" (DBL_MAX has 309 digits).
constexpr size_t k_number_text_size = 512;

// A null format selects the default table; index must be below CJ_ENTRY_COUNT.
const char* entry(const c_to_json_format* format, int index) {
  return (format != nullptr ? format : &k_default_format)->entries[index];
}

// Keeps only the first error, so a later failure never hides the code of the step that failed
// first.
void set_error(c_to_json_context* ctx, int code) {
  if (ctx->error == 0) ctx->error = code;
}

// ---- escaping ----

// One step of the text as it is escaped: the bytes it stands for and what it becomes.
struct escape_step {
  // Input bytes this step stands for: 1 for ASCII, otherwise the length utf8_read_sequence
  // reports.
  size_t consumed;
  size_t written;
  uint32_t unit1;  // \u escapes to write (0 count: none)
  uint32_t unit2;
  int units;
  // Non-null only for the two-character escapes, and then units is 0.
  const char* fixed;  // two-character escapes
};

// text is not empty.
escape_step escape_at(std::string_view text) {
  auto b = static_cast<unsigned char>(text[0]);
  switch (b) {
    case '"':
      return {1, 2, 0, 0, 0, "\\\""};
    case '\\':
      return {1, 2, 0, 0, 0, "\\\\"};
    case 8:
      return {1, 2, 0, 0, 0, "\\b"};
    case 9:
      return {1, 2, 0, 0, 0, "\\t"};
    case 10:
      return {1, 2, 0, 0, 0, "\\n"};
    case 12:
      return {1, 2, 0, 0, 0, "\\f"};
    case 13:
      return {1, 2, 0, 0, 0, "\\r"};
    default:
      break;
  }
  if (b < 0x20) return {1, 6, b, 0, 1, nullptr};
  // Any other byte below 0x80, 0x7F included, is copied as is; this is the only step whose written
  // is 1.
  if (b < 0x80) return {1, 1, 0, 0, 0, nullptr};
  // Bytes that are not well-formed UTF-8 become U+FFFD, one for each maximal subpart: never
  // another character, so that a file name is never shown as another path.
  utf8_sequence sequence = utf8_read_sequence(text);
  uint32_t cp = sequence.code_point;
  if (cp >= 0x10000) {
    uint32_t v = cp - 0x10000;
    return {sequence.length, 12, 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF), 2, nullptr};
  }
  return {sequence.length, 6, cp, 0, 1, nullptr};
}

// "\\uXXXX" for a UTF-16 unit, in capitals: exactly six characters.
void write_unit_escape(char* out, uint32_t unit) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  out[0] = '\\';
  out[1] = 'u';
  // Hex digits are taken from the highest nibble down; no terminator is written.
  for (int digit = 0; digit < 4; ++digit) out[2 + digit] = k_hex[(unit >> (12 - 4 * digit)) & 0xFu];
}

}  // namespace

size_t json_escaped_length(const char* text, int* needs_escaping) {
  size_t length = 0;
  bool differs = false;
  // A null text counts as empty: the length is 0 and needs_escaping is 0.
  std::string_view rest(text != nullptr ? text : "");
  while (!rest.empty()) {
    // Walks the same escape_at steps that json_escape writes, so the measured length matches the
    // written one.
    escape_step step = escape_at(rest);
    differs = differs || step.written != 1;
    length += step.written;
    rest.remove_prefix(step.consumed);
  }
  if (needs_escaping != nullptr) *needs_escaping = differs ? 1 : 0;
  return length;
}

// destination must hold json_escaped_length(text) + 1 bytes; the result excludes the terminator.
size_t json_escape(char* destination, const char* text) {
  std::string_view rest(text != nullptr ? text : "");
  char* out = destination;
  while (!rest.empty()) {
    // Plain runs are copied in one piece.
    size_t run = 0;
    while (run < rest.size()) {
      auto c = static_cast<unsigned char>(rest[run]);
      // Stops at exactly the bytes for which escape_at writes something other than the byte
      // itself, so this fast path never changes the output.
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++run;
    }
    if (run > 0) {
      std::memcpy(out, rest.data(), run);
      out += run;
      rest.remove_prefix(run);
      continue;
    }
    escape_step step = escape_at(rest);
    if (step.fixed != nullptr) {
      std::memcpy(out, step.fixed, 2);
      out += 2;
    } else {
      for (int i = 0; i < step.units; ++i) {
        write_unit_escape(out, i == 0 ? step.unit1 : step.unit2);
        out += 6;
      }
    }
    rest.remove_prefix(step.consumed);
  }
  *out = '\0';
  return static_cast<size_t>(out - destination);
}

const c_to_json_format* c_to_json_default_format_table() { return &k_default_format; }

// Copies the default table so a caller can change single entries; a null format is ignored.
void c_to_json_default_format(c_to_json_format* format) {
  if (format != nullptr) *format = k_default_format;
}

// ---- nesting context ----

int c_to_json_init(c_to_json_context* ctx, int capacity) {
  if (ctx == nullptr) return CJ_INVALID;
  // Error and top are reset first, so a missing allocator or a failed allocation leaves exactly
  // that error in the context.
  ctx->error = 0;
  ctx->top = 0;
  if (ctx->allocator == nullptr) {
    ctx->error = CJ_INVALID;
    return CJ_INVALID;
  }
  // Zero or a negative capacity falls back to 8 levels; level 0 is the document, so 8 allows 7
  // nested containers before the first growth.
  if (capacity <= 0) capacity = 8;
  auto* counts = static_cast<int32_t*>(
      ctx->allocator->allocate(ctx->allocator, sizeof(int32_t) * static_cast<size_t>(capacity)));
  if (counts == nullptr) {
    ctx->error = CJ_NO_MEMORY;
    return CJ_NO_MEMORY;
  }
  std::memset(counts, 0, sizeof(int32_t) * static_cast<size_t>(capacity));
  ctx->counts = counts;
  ctx->capacity = capacity;
  return CJ_OK;
}

void c_to_json_free(c_to_json_context* ctx) {
  if (ctx == nullptr) return;
  if (ctx->counts != nullptr && ctx->allocator != nullptr)
    ctx->allocator->free(ctx->allocator, ctx->counts);
  ctx->counts = nullptr;
  ctx->capacity = 0;
  // top -1 makes usable() reject the context until c_to_json_init runs again.
  ctx->top = -1;
  ctx->error = 0;
}

static void c_to_json_push(c_to_json_context* ctx) {
  // Grows before entering a deeper level by doubling the counts array, e.g. capacity 8 at top 7
  // becomes 16. On failure the error is set and top stays unchanged.
  if (ctx->top + 1 >= ctx->capacity) {
    // Doubling beyond INT32_MAX would not fit capacity, so it is reported as out of memory.
    if (ctx->capacity > INT32_MAX / 2) {
      set_error(ctx, CJ_NO_MEMORY);
      return;
    }
    size_t capacity = static_cast<size_t>(ctx->capacity) * 2;
    auto* counts = static_cast<int32_t*>(
        ctx->allocator->reallocate(ctx->allocator, ctx->counts, capacity * sizeof(int32_t)));
    if (counts == nullptr) {
      set_error(ctx, CJ_NO_MEMORY);
      return;
    }
    // New slots start at zero, like those from init.
    std::memset(counts + ctx->capacity, 0,
                (capacity - static_cast<size_t>(ctx->capacity)) * sizeof(int32_t));
    ctx->counts = counts;
    ctx->capacity = static_cast<int32_t>(capacity);
  }
  ctx->counts[++ctx->top] = 0;
}

// Counts one member or element at the current level so that the next one gets the between
// separator.
static void c_to_json_mark_item(c_to_json_context* ctx) { ++ctx->counts[ctx->top]; }

// Leaves the current level and tells whether it had items; level 0 is never left.
static bool c_to_json_pop(c_to_json_context* ctx) {
  bool had_items = ctx->counts[ctx->top] > 0;
  // Clearing the count lets the next container opened at this depth start empty.
  ctx->counts[ctx->top] = 0;
  if (ctx->top > 0) --ctx->top;
  return had_items;
}

static bool usable(const c_to_json_context* ctx) {
  // Rejects a context after c_to_json_free (top -1), one without counts, or one with an error
  // already set.
  return ctx != nullptr && ctx->error == 0 && ctx->counts != nullptr && ctx->top >= 0;
}

// ---- stream writer ----

namespace {

int emit_text(c_to_json_context* ctx, c_to_json_output* out, const char* text) {
  // A null text is an absent format entry and writes nothing. With an error already set nothing is
  // written and that error is returned.
  if (text == nullptr || ctx->error != 0) return ctx->error;
  if (out->write_text(text, out->user) < 0) {
    set_error(ctx, CJ_OUTPUT_FAILED);
    return CJ_OUTPUT_FAILED;
  }
  return 0;
}

int emit_entry(c_to_json_context* ctx, c_to_json_output* out, int index) {
  return emit_text(ctx, out, entry(out->format, index));
}

int emit_indentation(c_to_json_context* ctx, c_to_json_output* out) {
  // The unit is written once per open container; a one-character unit goes through write_char. An
  // absent or empty unit, as in the default table, writes nothing.
  const char* unit = entry(out->format, CJ_INDENT);
  if (unit == nullptr || unit[0] == '\0') return 0;
  for (int32_t i = 0; i < ctx->top && ctx->error == 0; ++i) {
    int result = unit[1] == '\0' ? out->write_char(static_cast<unsigned char>(unit[0]), out->user)
                                 : out->write_text(unit, out->user);
    if (result < 0) set_error(ctx, CJ_WRITE_FAILED);
  }
  return ctx->error;
}

bool is_bare_key(const char* key) {
  // Only non-empty runs of ASCII letters, digits and underscores pass, and a leading digit is
  // allowed: "2x" passes, "a-b" does not.
  if (*key == '\0') return false;
  for (const char* p = key; *p != '\0'; ++p) {
    char c = *p;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  return true;
}

int begin_container(c_to_json_context* ctx, c_to_json_output* out, int open_entry) {
  if (!usable(ctx) || out == nullptr)
    return ctx != nullptr && ctx->error != 0 ? ctx->error : CJ_INVALID;
  // The opening entry is written before the push, so it is already out when growing the counts
  // fails.
  emit_entry(ctx, out, open_entry);
  if (ctx->error == 0) c_to_json_push(ctx);
  return ctx->error;
}

int end_container(c_to_json_context* ctx, c_to_json_output* out, int before_full, int close_full) {
  if (!usable(ctx) || out == nullptr)
    return ctx != nullptr && ctx->error != 0 ? ctx->error : CJ_INVALID;
  // Popping first makes the indentation before the close use the parent's depth.
  bool had_items = c_to_json_pop(ctx);
  // In c_to_json_entry each empty variant directly follows its full one, so +1 selects it, e.g.
  // CJ_BEFORE_OBJECT_CLOSE + 1 is CJ_BEFORE_EMPTY_OBJECT_CLOSE.
  emit_entry(ctx, out, had_items ? before_full : before_full + 1);
  emit_indentation(ctx, out);
  return emit_entry(ctx, out, had_items ? close_full : close_full + 1);
}

int separate(c_to_json_context* ctx, c_to_json_output* out, int first_entry, int between_entry) {
  // Callers check usable() first. The item count of the current level picks the separator, and
  // indentation follows at that level.
  emit_entry(ctx, out, ctx->counts[ctx->top] > 0 ? between_entry : first_entry);
  return emit_indentation(ctx, out);
}

int emit_number(c_to_json_context* ctx, c_to_json_output* out, int format_entry, const char* kind,
                long long integer, double real) {
  if (!usable(ctx) || out == nullptr)
    return ctx != nullptr && ctx->error != 0 ? ctx->error : CJ_INVALID;
  const char* format = entry(out->format, format_entry);
  // An absent format writes nothing and still succeeds.
  if (format == nullptr) return 0;
  char text[k_number_text_size];
  // kind selects the argument type the format expects: "d" passes real, "l" a long, anything else
  // an int.
  if (kind[0] == 'd')
    std::snprintf(text, sizeof text, format, real);
  else if (kind[0] == 'l')
    std::snprintf(text, sizeof text, format, static_cast<long>(integer));
  else
    std::snprintf(text, sizeof text, format, static_cast<int>(integer));
  return emit_text(ctx, out, text);
}

}  // namespace

int c_to_json_quoted(c_to_json_output* out, const char* text) {
  // No context is involved: 12 means the scratch could not be grown and 5 means a callback failed,
  // and callers record these in their context. Text that needs no escaping is written straight
  // from the caller's memory.
  int needs = 0;
  size_t length = json_escaped_length(text, &needs);
  const char* body = text;
  if (needs) {
    if (out->scratch == nullptr || out->scratch_size < length + 1) {
      // The size is a multiple of 128 with room for the terminator: length 200 needs 201 bytes and
      // gets 256, and any length below 127 gets 128.
      size_t size = length < 127 ? 128 : (length + 1 + 127) / 128 * 128;
      if (out->allocator == nullptr) return CJ_NO_MEMORY;
      // A scratch handed in from elsewhere is replaced, never reallocated.
      void* grown = out->scratch_owned
                        ? out->allocator->reallocate(out->allocator, out->scratch, size)
                        : out->allocator->allocate(out->allocator, size);
      if (grown == nullptr) return CJ_NO_MEMORY;
      out->scratch = static_cast<char*>(grown);
      out->scratch_size = size;
      out->scratch_owned = true;
    }
    json_escape(out->scratch, text);
    body = out->scratch;
  }
  // Quote, body and closing quote are written in order, stopping at the first failing callback.
  if (out->write_char('"', out->user) < 0 || out->write_text(body, out->user) < 0 ||
      out->write_char('"', out->user) < 0)
    return CJ_OUTPUT_FAILED;
  return 0;
}

void c_to_json_output_release(c_to_json_output* out) {
  if (out == nullptr) return;
  // Only a scratch the writer owns is freed and cleared; a scratch handed in is left to its owner.
  if (out->scratch_owned && out->allocator != nullptr)
    out->allocator->free(out->allocator, out->scratch);
  if (out->scratch_owned) {
    out->scratch = nullptr;
    out->scratch_size = 0;
    out->scratch_owned = false;
  }
}

int c_to_json_begin_object(c_to_json_context* ctx, c_to_json_output* out) {
  return begin_container(ctx, out, CJ_OBJECT_OPEN);
}

int c_to_json_begin_array(c_to_json_context* ctx, c_to_json_output* out) {
  return begin_container(ctx, out, CJ_ARRAY_OPEN);
}

int c_to_json_member(c_to_json_context* ctx, c_to_json_output* out, const char* key) {
  if (!usable(ctx) || out == nullptr || key == nullptr)
    return ctx != nullptr && ctx->error != 0 ? ctx->error : CJ_INVALID;
  // The separator, indentation, key and key-value entry are written here, and the value comes from
  // a following call. The member is counted only when all of it succeeded.
  separate(ctx, out, CJ_BEFORE_FIRST_MEMBER, CJ_BETWEEN_MEMBERS);
  if (ctx->error != 0) return ctx->error;
  // With bare_keys a key such as user_id is written unquoted; other keys are quoted and escaped.
  if (out->bare_keys && is_bare_key(key))
    emit_text(ctx, out, key);
  else if (c_to_json_quoted(out, key) != 0)
    set_error(ctx, CJ_WRITE_FAILED);
  emit_entry(ctx, out, CJ_KEY_VALUE);
  if (ctx->error == 0) c_to_json_mark_item(ctx);
  return ctx->error;
}

int c_to_json_element(c_to_json_context* ctx, c_to_json_output* out) {
  if (!usable(ctx) || out == nullptr)
    return ctx != nullptr && ctx->error != 0 ? ctx->error : CJ_INVALID;
  // Only the separator and indentation are written; the element's value follows in a separate
  // call.
  separate(ctx, out, CJ_BEFORE_FIRST_ELEMENT, CJ_BETWEEN_ELEMENTS);
  if (ctx->error == 0) c_to_json_mark_item(ctx);
  return ctx->error;
}

int c_to_json_bool(c_to_json_context* ctx, c_to_json_output* out, bool flag) {
  if (!usable(ctx) || out == nullptr)
    return ctx != nullptr && ctx->error != 0 ? ctx->error : CJ_INVALID;
  return emit_text(ctx, out, flag ? "true" : "false");
}

int c_to_json_int(c_to_json_context* ctx, c_to_json_output* out, int value) {
  return emit_number(ctx, out, CJ_INT_FORMAT, "i", value, 0);
}

int c_to_json_long(c_to_json_context* ctx, c_to_json_output* out, long value) {
  return emit_number(ctx, out, CJ_LONG_FORMAT, "l", value, 0);
}

int c_to_json_double(c_to_json_context* ctx, c_to_json_output* out, double value) {
  return emit_number(ctx, out, CJ_DOUBLE_FORMAT, "d", 0, value);
}

int c_to_json_string(c_to_json_context* ctx, c_to_json_output* out, const char* text) {
  if (!usable(ctx) || out == nullptr)
    return ctx != nullptr && ctx->error != 0 ? ctx->error : CJ_INVALID;
  // A null text becomes the JSON literal null rather than an empty string.
  if (text == nullptr) return emit_text(ctx, out, "null");
  int result = c_to_json_quoted(out, text);
  // The context records CJ_WRITE_FAILED while the call returns the more specific 5 or 12.
  if (result != 0) set_error(ctx, CJ_WRITE_FAILED);
  return result;
}

int c_to_json_raw(c_to_json_context* ctx, c_to_json_output* out, const char* text) {
  if (!usable(ctx) || out == nullptr || text == nullptr)
    return ctx != nullptr && ctx->error != 0 ? ctx->error : CJ_INVALID;
  // The text is written exactly as given, with no quotes or escaping.
  return emit_text(ctx, out, text);
}

int c_to_json_end_object(c_to_json_context* ctx, c_to_json_output* out) {
  return end_container(ctx, out, CJ_BEFORE_OBJECT_CLOSE, CJ_OBJECT_CLOSE);
}

int c_to_json_end_array(c_to_json_context* ctx, c_to_json_output* out) {
  return end_container(ctx, out, CJ_BEFORE_ARRAY_CLOSE, CJ_ARRAY_CLOSE);
}

// ---- buffer writer ----

namespace {

bool buf_usable(const c_to_json_context* ctx, const c_to_json_buffer* buf) {
  return usable(ctx) && buf != nullptr;
}

int buf_fail_code(const c_to_json_context* ctx) {
  return ctx != nullptr && ctx->error != 0 ? ctx->error : CJ_INVALID;
}

// Room for length bytes and the terminator that follows every piece.
bool buf_room(c_to_json_context* ctx, c_to_json_buffer* buf, size_t length) {
  // In the writing pass total is the measured size, terminator included, so a piece fits when used
  // + length + 1 <= total. With total 10 and 6 used, at most 3 more bytes fit.
  size_t used = static_cast<size_t>(buf->position - buf->output);
  if (used + length + 1 > buf->total) {
    set_error(ctx, CJ_INVALID);  // the writing pass strayed from the measured one
    return false;
  }
  return true;
}

void buf_piece(c_to_json_context* ctx, c_to_json_buffer* buf, const char* text, size_t length) {
  if (ctx->error != 0 || text == nullptr) return;
  // In the measuring pass only the length is added to total.
  if (buf->output == nullptr) {
    buf->total += length;
    return;
  }
  if (!buf_room(ctx, buf, length)) return;
  std::memcpy(buf->position, text, length);
  buf->position += length;
  *buf->position = '\0';
}

void buf_entry(c_to_json_context* ctx, c_to_json_buffer* buf, int index) {
  const char* text = entry(buf->format, index);
  if (text != nullptr) buf_piece(ctx, buf, text, std::strlen(text));
}

void buf_indentation(c_to_json_context* ctx, c_to_json_buffer* buf) {
  // Absent indent entries write nothing, because buf_entry skips them.
  for (int32_t i = 0; i < ctx->top; ++i) buf_entry(ctx, buf, CJ_INDENT);
}

void buf_quoted(c_to_json_context* ctx, c_to_json_buffer* buf, const char* text) {
  if (ctx->error != 0) return;
  // The escaped length plus two quotes is added when measuring and checked when writing, so both
  // passes count the same bytes.
  size_t length = json_escaped_length(text, nullptr);
  if (buf->output == nullptr) {
    buf->total += length + 2;
    return;
  }
  if (!buf_room(ctx, buf, length + 2)) return;
  *buf->position++ = '"';
  buf->position += json_escape(buf->position, text);
  *buf->position++ = '"';
  *buf->position = '\0';
}

void buf_number(c_to_json_context* ctx, c_to_json_buffer* buf, int format_entry, long value,
                bool is_long) {
  const char* format = entry(buf->format, format_entry);
  if (format == nullptr) return;
  char text[k_number_text_size];
  // Int values travel as long and are narrowed back so the argument matches the int format.
  int length = is_long ? std::snprintf(text, sizeof text, format, value)
                       : std::snprintf(text, sizeof text, format, static_cast<int>(value));
  // A negative snprintf result stops the document with CJ_INVALID.
  if (length < 0) {
    set_error(ctx, CJ_INVALID);
    return;
  }
  buf_piece(ctx, buf, text, std::strlen(text));
}

}  // namespace

void c_to_json_format_lengths(c_to_json_buffer* buf) {
  if (buf == nullptr) return;
  for (int i = 0; i < CJ_ENTRY_COUNT; ++i) {
    const char* text = entry(buf->format, i);
    // Absent entries get length 0.
    buf->lengths[i] = text != nullptr ? std::strlen(text) : 0;
  }
  // A number format has a fixed length only when 1 and 100 come out equally long.
  const int number_entries[] = {CJ_INT_FORMAT, CJ_LONG_FORMAT, CJ_INT64_FORMAT};
  for (int index : number_entries) {
    const char* format = entry(buf->format, index);
    if (format == nullptr) continue;
    char one[k_number_text_size];
    char hundred[k_number_text_size];
    if (index == CJ_INT_FORMAT) {
      std::snprintf(one, sizeof one, format, 1);
      std::snprintf(hundred, sizeof hundred, format, 100);
    } else if (index == CJ_LONG_FORMAT) {
      std::snprintf(one, sizeof one, format, 1L);
      std::snprintf(hundred, sizeof hundred, format, 100L);
    } else {
      std::snprintf(one, sizeof one, format, 1LL);
      std::snprintf(hundred, sizeof hundred, format, 100LL);
    }
    // "%03d" writes "001" and "100", both 3 long, so 3 is kept; "%d" writes "1" and "100", so 0
    // marks the length as varying.
    buf->lengths[index] = std::strlen(one) == std::strlen(hundred) ? std::strlen(one) : 0;
  }
  // A double's text length depends on its value, so it never has a fixed length.
  buf->lengths[CJ_DOUBLE_FORMAT] = 0;
}

int c_to_json_buf_begin(c_to_json_context* ctx, c_to_json_buffer* buf) {
  if (!buf_usable(ctx, buf)) return buf_fail_code(ctx);
  // The same call starts both passes: measuring restarts total at 0, and writing points position
  // at the start of output and leaves an empty string there. A writing pass that produces more
  // than was measured ends in CJ_INVALID from buf_room.
  if (buf->output == nullptr) {
    buf->total = 0;
  } else {
    buf->position = buf->output;
    *buf->position = '\0';
  }
  buf_entry(ctx, buf, CJ_DOCUMENT_PREFIX);
  return ctx->error;
}

int c_to_json_buf_begin_object(c_to_json_context* ctx, c_to_json_buffer* buf) {
  if (!buf_usable(ctx, buf)) return buf_fail_code(ctx);
  buf_entry(ctx, buf, CJ_OBJECT_OPEN);
  if (ctx->error == 0) c_to_json_push(ctx);
  return ctx->error;
}

int c_to_json_buf_member(c_to_json_context* ctx, c_to_json_buffer* buf, const char* key) {
  if (!buf_usable(ctx, buf) || key == nullptr) return buf_fail_code(ctx);
  // Same sequence as the stream writer's member: separator and indentation, key, key-value entry,
  // then the count.
  buf_entry(ctx, buf, ctx->counts[ctx->top] > 0 ? CJ_BETWEEN_MEMBERS : CJ_BEFORE_FIRST_MEMBER);
  buf_indentation(ctx, buf);
  if (buf->bare_keys && is_bare_key(key))
    buf_piece(ctx, buf, key, std::strlen(key));
  else
    buf_quoted(ctx, buf, key);
  buf_entry(ctx, buf, CJ_KEY_VALUE);
  if (ctx->error == 0) c_to_json_mark_item(ctx);
  return ctx->error;
}

int c_to_json_buf_int(c_to_json_context* ctx, c_to_json_buffer* buf, int value) {
  if (!buf_usable(ctx, buf)) return buf_fail_code(ctx);
  buf_number(ctx, buf, CJ_INT_FORMAT, value, false);
  return ctx->error;
}

int c_to_json_buf_long(c_to_json_context* ctx, c_to_json_buffer* buf, long value) {
  if (!buf_usable(ctx, buf)) return buf_fail_code(ctx);
  buf_number(ctx, buf, CJ_LONG_FORMAT, value, true);
  return ctx->error;
}

int c_to_json_buf_string(c_to_json_context* ctx, c_to_json_buffer* buf, const char* text) {
  if (!buf_usable(ctx, buf)) return buf_fail_code(ctx);
  if (text == nullptr)
    buf_piece(ctx, buf, "null", 4);
  else
    buf_quoted(ctx, buf, text);
  return ctx->error;
}

int c_to_json_buf_end_object(c_to_json_context* ctx, c_to_json_buffer* buf) {
  if (!buf_usable(ctx, buf)) return buf_fail_code(ctx);
  // Popping first makes the indentation before the close use the parent's depth.
  bool had_items = c_to_json_pop(ctx);
  buf_entry(ctx, buf, had_items ? CJ_BEFORE_OBJECT_CLOSE : CJ_BEFORE_EMPTY_OBJECT_CLOSE);
  buf_indentation(ctx, buf);
  buf_entry(ctx, buf, had_items ? CJ_OBJECT_CLOSE : CJ_EMPTY_OBJECT_CLOSE);
  return ctx->error;
}

int c_to_json_buf_end(c_to_json_context* ctx, c_to_json_buffer* buf) {
  if (!buf_usable(ctx, buf)) return buf_fail_code(ctx);
  // In the writing pass every piece has already written a terminator, so nothing more is needed
  // here.
  buf_entry(ctx, buf, CJ_DOCUMENT_SUFFIX);
  if (buf->output == nullptr) buf->total += 1;  // the terminator
  return ctx->error;
}
