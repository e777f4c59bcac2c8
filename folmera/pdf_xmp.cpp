/*
 * Reads XMP metadata with a small streaming XML reader and keeps the TIFF image properties it
 * names. xml_reader_parse walks the text one byte at a time through a state machine held in the
 * reader. Along the way it checks UTF-8, copies tag names and attribute names and values into a
 * growing buffer, and reports tags, character data and comments through callbacks.
 * parse_pdf_xmpmeta connects a listener that keeps a stack of open element names. For each piece
 * of text, the listener matches the innermost element against tiff: properties and fills a
 * pdfXmpTiffInfo, which is returned only when an image width was read.
 */
#include "folmera/pdf_xmp.h"

#include <cstring>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_error.h"

namespace {

// Each state names what the next byte may be. S_SKIP_BLANKS and S_ENTITY go back to the state
// saved in return_state, which lets tag names, quoted values and text share them.
enum reader_state : int32_t {
  S_TEXT = 0,
  S_AFTER_LT = 1,
  S_TAG_NAME = 2,
  S_EXPECT_GT = 3,
  S_BEFORE_ATTRIBUTE = 4,
  S_ATTRIBUTE_NAME = 5,
  S_AFTER_VALUE = 6,
  S_EXPECT_QUOTE = 7,
  S_SINGLE_QUOTED = 8,
  S_DOUBLE_QUOTED = 9,
  S_SKIP_BLANKS = 10,
  S_ENTITY = 11,
  S_COMMENT_DASH = 12,
  S_COMMENT = 13,
  S_COMMENT_END1 = 14,
  S_COMMENT_END2 = 15,
  S_BANG = 16,
  S_DECLARATION = 17,
  S_CDATA_WORD = 18,  // 18..23: the letters of "CDATA["
  S_CDATA = 24,
  S_CDATA_END1 = 25,
  S_CDATA_END2 = 26,
  S_PROCESSING = 27,
};

// After "<![", one letter is matched per byte, indexed by state minus S_CDATA_WORD.
constexpr char k_cdata_word[] = "CDATA[";
constexpr uint32_t k_first_capacity = 128;
// Attribute slots grow by 12 name-value pairs at a time.
constexpr int32_t k_pair_step = 12;

// Only these four XML whitespace bytes count as blanks; other control bytes are content.
bool is_blank(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Appends n bytes to the name buffer, growing it as needed.
bool append(xml_reader* r, const char* bytes, uint32_t n) {
  // Room for one byte past the data is always kept, which terminate relies on. A first buffer
  // starts at 128 bytes and doubles until the data fits. Later, a shortfall smaller than the
  // capacity doubles it, and a larger one adds six fifths of the shortfall. For example, capacity
  // 128, used 120 and n 20 need 141; the shortfall 13 doubles the capacity to 256.
  if (r->used + n + 1 > r->capacity) {
    uint32_t capacity = r->capacity ? r->capacity : k_first_capacity;
    if (r->capacity) {
      uint64_t d = static_cast<uint64_t>(r->used) + n + 1 - r->capacity;
      uint64_t grown = d < r->capacity ? 2ull * r->capacity : r->capacity + (6 * d) / 5;
      if (grown < static_cast<uint64_t>(r->used) + n + 1)
        grown = static_cast<uint64_t>(r->used) + n + 1;
      // Sizes above 0x7fffffff fail here so the uint32 arithmetic cannot wrap.
      if (grown > 0x7fffffff) return false;
      capacity = static_cast<uint32_t>(grown);
    }
    while (capacity < r->used + n + 1) capacity *= 2;
    auto* names = static_cast<char*>(pdf_realloc(r->names, capacity));
    if (!names) return false;
    r->names = names;
    r->capacity = capacity;
  }
  if (n) memcpy(r->names + r->used, bytes, n);
  r->used += n;
  return true;
}

bool terminate(xml_reader* r) {
  // Appending zero bytes only makes sure the spare byte exists; the zero that ends the current
  // name or value is then written into it.
  if (!append(r, "", 0)) return false;
  r->names[r->used++] = '\0';
  return true;
}

// Notes that a new name or value starts at the buffer's current end.
bool begin_item(xml_reader* r) {
  // pair_offsets holds alternating name and value start offsets, so stored counts items, not
  // pairs. Offsets are kept instead of pointers because append may move the buffer; report_element
  // turns them into pointers only when the tag ends. pair_pointers gets one extra slot for the
  // closing NULL.
  if (r->stored + 2 > r->pair_capacity * 2) {
    int32_t capacity = r->pair_capacity + k_pair_step;
    auto* offsets = static_cast<uint32_t*>(
        pdf_realloc(r->pair_offsets, sizeof(uint32_t) * 2 * static_cast<size_t>(capacity)));
    if (!offsets) return false;
    r->pair_offsets = offsets;
    auto* pointers = static_cast<const char**>(pdf_realloc(
        r->pair_pointers, sizeof(const char*) * (2 * static_cast<size_t>(capacity) + 1)));
    if (!pointers) return false;
    r->pair_pointers = pointers;
    r->pair_capacity = capacity;
  }
  r->pair_offsets[r->stored++] = r->used;
  r->have_pairs = 1;
  return true;
}

// Starts a new tag by reusing the name buffer and attribute slots from offset 0, so a tag's name
// and values stay valid only until the next tag begins.
void empty_tag(xml_reader* r) {
  r->used = 0;
  r->stored = 0;
  r->have_pairs = 0;
  r->element_name = 0;
}

// Only the five predefined entity names are known. Any other, numeric references included, decodes
// to '?' instead of failing.
char entity_character(const xml_reader* r) {
  static const struct {
    const char* name;
    char character;
  } entities[] = {{"amp", '&'}, {"quot", '"'}, {"apos", '\''}, {"lt", '<'}, {"gt", '>'}};
  for (const auto& e : entities)
    if (strcmp(r->entity, e.name) == 0) return e.character;
  return '?';
}

int32_t report_text(xml_reader* r, const char* text, size_t from, size_t to) {
  // from and to index the current call's text; an empty range or a missing callback reports
  // nothing and returns 0.
  if (!r->text || to <= from) return 0;
  return r->text(r->user, text + from, static_cast<uint32_t>(to - from));
}

// Builds the NULL-terminated list name, value, name, value from the stored offsets, and passes
// NULL when the tag has no complete pair. A nonzero result from the callback stops the parse.
int32_t report_element(xml_reader* r) {
  if (!r->element) return 0;
  const char* const* attributes = nullptr;
  if (r->have_pairs && r->stored > 0) {
    int32_t n = r->stored & ~1;  // a name without its value is dropped
    for (int32_t i = 0; i < n; ++i) r->pair_pointers[i] = r->names + r->pair_offsets[i];
    r->pair_pointers[n] = nullptr;
    if (n > 0) attributes = r->pair_pointers;
  }
  return r->element(r->user, r->names + r->element_name, attributes, r->event);
}

// UTF-8 and forbidden bytes; 0 or a syntax error.
int32_t check_byte(xml_reader* r, unsigned char c) {
  // A zero byte, 0xFE or 0xFF never occurs in UTF-8 text and is rejected outright.
  if (c == 0x00 || c == 0xFE || c == 0xFF) return XML_SYNTAX_ERROR;
  // Inside a sequence each byte must have the form 10xxxxxx. The counters reset once the lead's
  // length is met, and they persist in r across calls.
  if (r->utf8_expected) {
    if ((c & 0xC0) != 0x80) return XML_SYNTAX_ERROR;
    if (++r->utf8_seen == r->utf8_expected) r->utf8_expected = r->utf8_seen = 0;
    return 0;
  }
  if (c < 0x80) return 0;
  // A continuation byte without a lead before it is rejected.
  if ((c & 0xC0) == 0x80) return XML_SYNTAX_ERROR;
  static const struct {
    unsigned char mask, lead, value_bits;
    int32_t length;
  } leads[] = {{0xE0, 0xC0, 0x1E, 2},
               {0xF0, 0xE0, 0x0F, 3},
               {0xF8, 0xF0, 0x07, 4},
               {0xFC, 0xF8, 0x03, 5},
               {0xFE, 0xFC, 0x01, 6}};
  // The lead's high bits give the sequence length, up to six bytes, and value bits of zero mark an
  // overlong form. For example, 0xC3 matches the first row and has 0xC3 & 0x1E = 0x02, so one
  // continuation byte must follow. 0xC1 gives 0 there and is rejected.
  for (const auto& l : leads) {
    if ((c & l.mask) != l.lead) continue;
    if ((c & l.value_bits) == 0) return XML_SYNTAX_ERROR;
    r->utf8_expected = l.length - 1;
    r->utf8_seen = 0;
    return 0;
  }
  return XML_SYNTAX_ERROR;
}

}  // namespace

// The reader is zero-filled, so it starts in S_TEXT with empty buffers and no comment or destroy
// hook; user is passed back to every callback.
xml_reader* xml_reader_create(void* user, xml_element_callback element, xml_text_callback text) {
  auto* reader = static_cast<xml_reader*>(pdf_calloc(1, sizeof(xml_reader)));
  if (!reader) return nullptr;
  reader->user = user;
  reader->element = element;
  reader->text = text;
  return reader;
}

// The destroy hook, when set, receives user before the buffers are freed.
void xml_reader_destroy(xml_reader* reader) {
  if (!reader) return;
  if (reader->destroy) reader->destroy(reader->user);
  pdf_free(reader->names);
  pdf_free(reader->pair_offsets);
  pdf_free(reader->pair_pointers);
  pdf_free(reader);
}

// Feeds length bytes, or with length 0 the text up to its zero byte, through the state machine. It
// returns 0, XML_SYNTAX_ERROR, XML_OUT_OF_MEMORY, or the first nonzero value a callback returns.
// The state and counters live in r, but every text position is an index into this call's text.
int32_t xml_reader_parse(xml_reader* r, const char* text, uint32_t length) {
  // A NULL reader or NULL text parses nothing and returns success.
  if (!r || !text) return XML_OK;
  size_t n = length ? length : strlen(text);
  size_t text_start = 0;  // pending character data, comment or CDATA content
  size_t run = 0;         // start of the name or value being read
  bool in_run = false;
  // Copies the run up to `to` into the buffer, with a terminator when the item ends.
  auto flush_run = [&](size_t to, bool end) -> bool {
    // Bytes from run to to are appended only while a run is open. With end false, the run stays
    // open from to; with end true, it closes and the terminating zero is written.
    if (in_run && to > run && !append(r, text + run, static_cast<uint32_t>(to - run))) return false;
    in_run = !end;
    run = to;
    return !end || terminate(r);
  };
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Every byte is checked before the state switch, so even comment and CDATA content must be
    // valid UTF-8.
    if (int32_t status = check_byte(r, c)) return status;
    if (c == '\n') ++r->lines;
    ++r->characters;
    bool again = true;
    // Setting again replays the same byte in the new state, as for a '>' that ends a name or the
    // first byte after skipped blanks.
    while (again) {
      again = false;
      switch (r->state) {
        case S_TEXT:
          // Text before an entity or a tag is reported first, so text reaches the callback in
          // pieces split at each entity.
          if (c == '&') {
            if (int32_t s = report_text(r, text, text_start, i)) return s;
            r->return_state = S_TEXT;
            r->entity_length = 0;
            r->state = S_ENTITY;
          } else if (c == '<') {
            if (int32_t s = report_text(r, text, text_start, i)) return s;
            empty_tag(r);
            r->state = S_AFTER_LT;
          }
          break;
        case S_AFTER_LT:
          if (c == '/') {
            r->event = XML_END_TAG;
            r->state = S_TAG_NAME;
            // An end tag's name starts after the '/', and element_name stays 0 from empty_tag.
            run = i + 1;
            in_run = true;
          } else if (c == '?') {
            r->state = S_PROCESSING;
          } else if (c == '!') {
            r->state = S_BANG;
          } else {
            r->event = XML_START_TAG;
            // used is 0 here after empty_tag, so the name lands at the buffer's start; the run
            // begins at this byte, the name's first character.
            r->element_name = r->used;
            run = i;
            in_run = true;
            r->state = S_TAG_NAME;
          }
          break;
        case S_TAG_NAME:
          // A blank ends the name. After it, an end tag may only close with '>', while a start tag
          // may take attributes.
          if (is_blank(c)) {
            if (!flush_run(i, true)) return XML_OUT_OF_MEMORY;
            r->return_state = r->event == XML_END_TAG ? S_EXPECT_GT : S_BEFORE_ATTRIBUTE;
            r->state = S_SKIP_BLANKS;
          } else if (c == '/') {
            // A '/' right after a name makes an empty tag such as <br/>; in an end tag it is a
            // syntax error.
            if (r->event == XML_END_TAG) return XML_SYNTAX_ERROR;
            r->event = XML_EMPTY_TAG;
            if (!flush_run(i, true)) return XML_OUT_OF_MEMORY;
            r->state = S_EXPECT_GT;
          } else if (c == '>') {
            if (!flush_run(i, true)) return XML_OUT_OF_MEMORY;
            r->state = S_EXPECT_GT;
            again = true;
          }
          break;
        case S_EXPECT_GT:
          // Only '>' may follow. report_element then hands the callback the name at offset
          // element_name together with the attributes.
          if (c != '>') return XML_SYNTAX_ERROR;
          if (int32_t s = report_element(r)) return s;
          empty_tag(r);
          r->state = S_TEXT;
          text_start = i + 1;
          break;
        case S_BEFORE_ATTRIBUTE:
          if (c == '/') {
            r->event = XML_EMPTY_TAG;
            r->state = S_EXPECT_GT;
          } else if (c == '>') {
            r->state = S_EXPECT_GT;
            again = true;
          } else {
            // Each attribute opens a new slot, and begin_item records its offset before any of the
            // name's bytes are copied.
            if (!begin_item(r)) return XML_OUT_OF_MEMORY;
            run = i;
            in_run = true;
            r->state = S_ATTRIBUTE_NAME;
          }
          break;
        case S_ATTRIBUTE_NAME:
          if (c == '<' || c == '>') return XML_SYNTAX_ERROR;
          // A blank or '=' ends the name. After a blank the state returns here with no open run:
          // '=' then leads on to the quote, and any other byte is the syntax error below.
          if (is_blank(c) || c == '=') {
            if (in_run && !flush_run(i, true)) return XML_OUT_OF_MEMORY;
            r->return_state = c == '=' ? S_EXPECT_QUOTE : S_ATTRIBUTE_NAME;
            r->state = S_SKIP_BLANKS;
          } else if (!in_run) {
            // A second word after the attribute's name where "=" belongs.
            return XML_SYNTAX_ERROR;
          }
          break;
        case S_AFTER_VALUE:
          // '/' or '>' ends the tag; any other byte is replayed as the first byte of the next
          // attribute's name.
          if (c == '/') {
            r->event = XML_EMPTY_TAG;
            r->state = S_EXPECT_GT;
          } else if (c == '>') {
            r->state = S_EXPECT_GT;
            again = true;
          } else {
            r->state = S_BEFORE_ATTRIBUTE;
            again = true;
          }
          break;
        case S_EXPECT_QUOTE:
          if (c != '\'' && c != '"') return XML_SYNTAX_ERROR;
          // The value's slot opens here, and its run starts after the quote, so the quote is never
          // stored.
          if (!begin_item(r)) return XML_OUT_OF_MEMORY;
          run = i + 1;
          in_run = true;
          r->state = c == '\'' ? S_SINGLE_QUOTED : S_DOUBLE_QUOTED;
          break;
        case S_SINGLE_QUOTED:
        case S_DOUBLE_QUOTED:
          // Double-quoted values reject '<' and '>', while single-quoted ones accept them.
          if (r->state == S_DOUBLE_QUOTED && (c == '<' || c == '>')) return XML_SYNTAX_ERROR;
          // An entity splits the value: the bytes so far are appended without a terminator, the
          // decoded character follows, and the run resumes after ';'. So a="x&amp;y" stores x&y.
          if (c == '&') {
            if (!flush_run(i, false)) return XML_OUT_OF_MEMORY;
            r->return_state = r->state;
            r->entity_length = 0;
            r->state = S_ENTITY;
          } else if (c == (r->state == S_SINGLE_QUOTED ? '\'' : '"')) {
            if (!flush_run(i, true)) return XML_OUT_OF_MEMORY;
            r->return_state = S_AFTER_VALUE;
            r->state = S_SKIP_BLANKS;
          }
          break;
        case S_SKIP_BLANKS:
          if (!is_blank(c)) {
            r->state = r->return_state;
            again = true;
          }
          break;
        case S_ENTITY:
          // Entity names of up to seven characters are collected; an eighth byte before ';' is a
          // syntax error.
          if (c == ';') {
            r->entity[r->entity_length] = '\0';
            const char character = entity_character(r);
            r->state = r->return_state;
            // In text, the character goes straight to the text callback as a one-byte piece;
            // inside a value it is appended to the buffer.
            if (r->state == S_TEXT) {
              if (r->text)
                if (int32_t s = r->text(r->user, &character, 1)) return s;
              text_start = i + 1;
            } else {
              if (!append(r, &character, 1)) return XML_OUT_OF_MEMORY;
              run = i + 1;
              in_run = true;
            }
          } else {
            if (r->entity_length == 7) return XML_SYNTAX_ERROR;
            r->entity[r->entity_length++] = static_cast<char>(c);
          }
          break;
        case S_BANG:
          // After "<!", '[' starts CDATA, '-' starts a comment, and any other byte a declaration
          // skipped to its '>'.
          if (c == '[') {
            r->state = S_CDATA_WORD;
          } else if (c == '-') {
            r->state = S_COMMENT_DASH;
          } else {
            r->state = S_DECLARATION;
          }
          break;
        case S_COMMENT_DASH:
          if (c != '-') return XML_SYNTAX_ERROR;
          r->state = S_COMMENT;
          // Comment text starts after "<!--".
          text_start = i + 1;
          break;
        case S_COMMENT:
          if (c == '-') r->state = S_COMMENT_END1;
          break;
        case S_COMMENT_END1:
          // A single '-' inside a comment goes back to S_COMMENT, but after two '-' in a row only
          // '>' is accepted.
          r->state = c == '-' ? S_COMMENT_END2 : S_COMMENT;
          break;
        case S_COMMENT_END2:
          if (c != '>') return XML_SYNTAX_ERROR;
          // i - 2 leaves out the closing "--". For <!--ab-->, text_start points at a and i at '>',
          // so two bytes are reported. Comments go only to the comment hook, never to the text
          // callback.
          if (r->comment)
            if (int32_t s = r->comment(r->user, text + text_start,
                                       static_cast<uint32_t>(i - 2 - text_start), 0))
              return s;
          r->state = S_TEXT;
          text_start = i + 1;
          break;
        case S_DECLARATION:
        // Declarations and processing instructions are skipped up to their first '>', whatever
        // quoting they contain.
        case S_PROCESSING:
          if (c == '>') {
            r->state = S_TEXT;
            text_start = i + 1;
          }
          break;
        case S_CDATA:
          if (c == ']') r->state = S_CDATA_END1;
          break;
        case S_CDATA_END1:
          r->state = c == ']' ? S_CDATA_END2 : S_CDATA;
          break;
        case S_CDATA_END2:
          if (c == '>') {
            // i - 2 drops the closing "]]", and the content reaches the text callback unescaped.
            // In "]]]>" the extra ']' keeps S_CDATA_END2, so one ']' is reported as content.
            if (int32_t s = report_text(r, text, text_start, i - 2)) return s;
            r->state = S_TEXT;
            text_start = i + 1;
          } else if (c != ']') {
            r->state = S_CDATA;
          }
          break;
        default:
          // States 18 to 23 each expect one letter of CDATA[, and the increment after the last
          // letter lands on S_CDATA.
          if (r->state >= S_CDATA_WORD && r->state < S_CDATA) {
            if (c != static_cast<unsigned char>(k_cdata_word[r->state - S_CDATA_WORD]))
              return XML_SYNTAX_ERROR;
            if (++r->state == S_CDATA) text_start = i + 1;
            break;
          }
          return XML_SYNTAX_ERROR;
      }
    }
  }
  // A name or value cut off by the end of the text is terminated in the buffer but is not
  // reported.
  if (in_run && !flush_run(n, true)) return XML_OUT_OF_MEMORY;
  // Text or CDATA still pending at the end is reported, while a tag left unfinished is only kept
  // in r.
  if (r->state == S_TEXT) return report_text(r, text, text_start, n);
  if (r->state == S_CDATA) return report_text(r, text, text_start, n);
  return XML_OK;
}

namespace {

// names packs the names of the open elements, each with its zero byte, and starts gives each
// level's offset in it. bits_count is the next free slot of bits_per_sample.
struct xmp_listener {
  char* names;  // element names of the open elements, one after the other
  uint32_t names_size;
  uint32_t starts[PDF_XMP_MAX_DEPTH];
  int32_t depth;
  pdfXmpTiffInfo info;
  int32_t bits_count;
};

// Skips blanks and an optional sign, then reads digits up to the first other byte. Accumulation
// stops once the value reaches 2^31, and results above INT32_MAX are clamped. For example,
// "99999999999" gives 2147483647, "-12abc" gives -12, and text with no digits gives 0.
int32_t decimal(const char* text) {
  while (is_blank(static_cast<unsigned char>(*text))) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text)
    if (value < 0x80000000ll) value = value * 10 + (*text - '0');
  if (value > 0x7fffffffll) value = 0x7fffffffll;
  return static_cast<int32_t>(negative ? -value : value);
}

// Reads a TIFF rational such as "300/1" into a = 300 and b = 1; without a slash, b is 0.
void parse_xmp_number(const char* text, int32_t* a, int32_t* b) {
  *a = decimal(text);
  const char* slash = strchr(text, '/');
  *b = slash ? decimal(slash + 1) : 0;
}

const char* open_name(const xmp_listener* l, int32_t level) { return l->names + l->starts[level]; }

// Matches the innermost open element against the TIFF property names. Only element text gets here;
// the listener ignores attributes.
void xmp_tiff_property(xmp_listener* l, const char* text) {
  if (l->depth == 0) return;
  const char* name = open_name(l, l->depth - 1);
  const char* colon = strchr(name, ':');
  if (!colon) return;
  size_t prefix_length = static_cast<size_t>(colon - name);
  // With the length capped at 4, only the first four characters before the colon are compared with
  // tiff.
  if (prefix_length > 4) prefix_length = 4;
  const char* local = colon + 1;
  pdfXmpTiffInfo& info = l->info;
  if (prefix_length == 4 && strncmp(name, "tiff", 4) == 0) {
    int32_t a = 0, b = 0;
    parse_xmp_number(text, &a, &b);
    static const struct {
      const char* name;
      int32_t pdfXmpTiffInfo::*field;
    } fields[] = {{"ImageWidth", &pdfXmpTiffInfo::image_width},
                  {"ImageLength", &pdfXmpTiffInfo::image_length},
                  {"ImageHeight", &pdfXmpTiffInfo::image_length},
                  {"Compression", &pdfXmpTiffInfo::compression},
                  {"PhotometricInterpretation", &pdfXmpTiffInfo::photometric},
                  {"Orientation", &pdfXmpTiffInfo::orientation},
                  {"SamplesPerPixel", &pdfXmpTiffInfo::samples_per_pixel},
                  {"PlanarConfiguration", &pdfXmpTiffInfo::planar_configuration},
                  {"ResolutionUnit", &pdfXmpTiffInfo::resolution_unit}};
    // Each listed name stores the numerator, so "640" under tiff:ImageWidth sets image_width to
    // 640. ImageHeight and ImageLength both set image_length.
    for (const auto& f : fields)
      if (strcmp(local, f.name) == 0) info.*(f.field) = a;
    // Resolutions are rationals reduced by integer division, so "72/1" gives 72 and "1/3" gives 0.
    // A zero denominator, or INT32_MIN / -1 which would overflow, leaves them unchanged.
    if (b != 0 && !(a == INT32_MIN && b == -1)) {
      if (strcmp(local, "XResolution") == 0) info.x_resolution = a / b;
      if (strcmp(local, "YResolution") == 0) info.y_resolution = a / b;
    }
  } else if (prefix_length == 3 && strncmp(name, "rdf", 3) == 0 && strcmp(local, "li") == 0 &&
             l->depth >= 3 && strcmp(open_name(l, l->depth - 2), "rdf:Seq") == 0 &&
             strcmp(open_name(l, l->depth - 3), "tiff:BitsPerSample") == 0) {
    // Each rdf:li of an rdf:Seq directly under tiff:BitsPerSample fills the next value in order;
    // values past PDF_XMP_BITS_VALUES are dropped.
    if (l->bits_count < PDF_XMP_BITS_VALUES) info.bits_per_sample[l->bits_count++] = decimal(text);
  }
}

// Keeps the stack of open element names. A start tag copies its name just past the name on top,
// and an end tag pops one level without checking its name. Empty tags change nothing, and once
// PDF_XMP_MAX_DEPTH levels are open, every event is ignored.
int32_t xmp_element_event(void* user, const char* name, const char* const*, int32_t event) {
  auto* l = static_cast<xmp_listener*>(user);
  if (l->depth == PDF_XMP_MAX_DEPTH) return 0;
  if (event == XML_START_TAG) {
    uint32_t at = 0;
    if (l->depth > 0) {
      const char* top = open_name(l, l->depth - 1);
      at = l->starts[l->depth - 1] + static_cast<uint32_t>(strlen(top)) + 1;
    }
    size_t length = strlen(name);
    // A name that would pass the end of the buffer is not pushed.
    if (at + length + 1 > l->names_size) return 0;
    memcpy(l->names + at, name, length + 1);
    l->starts[l->depth++] = at;
  } else if (event == XML_END_TAG) {
    if (l->depth > 0) --l->depth;
  }
  return 0;
}

// Leading blanks are dropped and blank-only text is ignored. The rest, cut to 63 bytes, is read
// against the innermost open element. Text split by an entity arrives as separate pieces, and each
// is read on its own.
int32_t xmp_text_event(void* user, const char* characters, uint32_t length) {
  auto* l = static_cast<xmp_listener*>(user);
  while (length > 0 && is_blank(static_cast<unsigned char>(*characters))) {
    ++characters;
    --length;
  }
  if (length == 0) return 0;
  // Numbers are short; a longer text is cut, which leaves its leading number intact.
  char value[64];
  uint32_t n = length < sizeof value - 1 ? length : static_cast<uint32_t>(sizeof value - 1);
  memcpy(value, characters, n);
  value[n] = '\0';
  xmp_tiff_property(l, value);
  return 0;
}

}  // namespace

// Returns 0 with result filled and found set only when a nonzero tiff:ImageWidth was read;
// otherwise result stays all zero and 0 is still returned. Missing input records PDFERR_PARAMETER,
// and any parse failure records PDFERR_GENERAL with the reader's status.
int32_t parse_pdf_xmpmeta(const char* text, uint32_t length, pdfXmpTiffInfo* result) {
  const char* fn = "parse_pdf_xmpmeta";
  if (!text || length == 0 || !result)
    return pdf_set_error(PDFERR_PARAMETER, fn, "input parameters are null");
  memset(result, 0, sizeof *result);
  xmp_listener listener{};
  // The name stack gets as many bytes as the input has; xmp_element_event skips any name that
  // would not fit.
  listener.names = static_cast<char*>(pdf_calloc(1, length));
  if (!listener.names) return pdf_set_error(PDFERR_MEMORY, fn, "memory error allocating buffer");
  listener.names_size = length;
  // Orientation defaults to 1 when the metadata names none, but it reaches the caller only
  // together with a width.
  listener.info.orientation = 1;
  // The status stays XML_OUT_OF_MEMORY if the reader cannot be created, and that is then reported
  // as a parse failure.
  int32_t status = XML_OUT_OF_MEMORY;
  if (xml_reader* reader = xml_reader_create(&listener, xmp_element_event, xmp_text_event)) {
    status = xml_reader_parse(reader, text, length);
    xml_reader_destroy(reader);
  }
  pdf_free(listener.names);
  if (status != 0)
    return pdf_set_error(PDFERR_GENERAL, fn, "%d : error prasing xmp meta data", status);
  if (listener.info.image_width != 0) {
    *result = listener.info;
    result->found = 1;
  }
  return 0;
}
