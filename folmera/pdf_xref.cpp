/*
 * Keeps the cross-reference data of a PDF file. It holds per-object tables sized by the document's
 * Size: a 16-bit generation, a 4-bit attribute and a have_value bit for each object. It also holds
 * a list of sections, whose ranges store 32-bit offsets for a classic table (key 0) or raw
 * fixed-width entries for an XRef stream (key is the stream's object number). Whichever section
 * gives an object an attribute first keeps that object. set_pdf_num_objects and init_xref must run
 * before sections are added, and prepare_read_xref_stream must run before decompress_xrefstream.
 * Object stream numbers are kept in a hash table; read_object_stream parses a stream's header and
 * copies the member bodies to a writer, where get_compressed_object_info later finds them.
 */
#include "folmera/pdf_xref.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_document.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_filter.h"
#include "folmera/pdf_stream.h"
#include "folmera/pdf_value.h"

namespace {

// A classic entry takes 20 bytes and file positions are 32-bit, so no table can hold more
// entries than this; a larger count is damage, not something to allocate for.
constexpr int32_t k_max_range_count = static_cast<int32_t>(UINT32_MAX / 20);

// True only when the per-object tables exist and the object number indexes them; every attribute
// reader and writer checks this first, because objects beyond Size have no slot.
bool in_tables(const pdfFile* document, int32_t object) {
  return document && document->attributes && object >= 0 && object < document->object_count;
}

// Attributes take 4 bits each, two objects per byte, and an even object uses the high nibble:
// object 5 uses the low nibble of byte 2, object 4 the high nibble. The caller must already have
// checked the bounds with in_tables.
void put_attribute(pdfFile* document, int32_t object, uint8_t attribute) {
  uint8_t& byte = document->attributes[object / 2];
  if (object % 2 == 0)
    byte = static_cast<uint8_t>((byte & 0x0f) | (attribute << 4));
  else
    byte = static_cast<uint8_t>((byte & 0xf0) | (attribute & 0x0f));
}

// Reads width bytes as one unsigned big-endian number, the way XRef stream fields are stored; a
// width of 0 gives 0. For example bytes 01 02 with width 2 give 258. Only the low 32 bits are
// kept, so a width above 4 drops its leading bytes.
uint32_t big_endian(const uint8_t* bytes, int width) {
  uint32_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Slots a range gets at first; more come as entries arrive.
constexpr int32_t k_first_slots = 1024;

// Grows the section's range array by doubling, starting from PDF_FIRST_RANGE_CAPACITY when it is
// empty. It fails instead of overflowing the capacity once doubling would pass INT32_MAX. Pointers
// into the old array are invalid after a successful grow.
bool room_for_one_more_range(pdfXrefSection* section) {
  if (section->range_count < section->range_capacity) return true;
  if (section->range_capacity > INT32_MAX / 2) return false;
  int32_t capacity =
      section->range_capacity ? section->range_capacity * 2 : PDF_FIRST_RANGE_CAPACITY;
  void* grown = pdf_realloc(section->ranges, sizeof(pdfXrefRange) * static_cast<size_t>(capacity));
  if (!grown) return false;
  section->ranges = static_cast<pdfXrefRange*>(grown);
  section->range_capacity = capacity;
  return true;
}

// A slot is one int32_t offset in a classic section (key 0) and one raw entry of entry_size bytes
// in an XRef stream section. The width is forced to at least 1, so an allocation never asks for
// zero bytes.
size_t slot_width(const pdfXrefSection* section) {
  size_t width = section->key == 0 ? sizeof(int32_t) : section->entry_size;
  return width ? width : 1;
}

// Makes room in the range for the slot at index, doubling what it holds up to `most` slots; new
// slots are zero.
bool hold_slot(pdfXrefRange* range, int32_t index, size_t width, int64_t most) {
  // An empty range starts at 16 slots. The count doubles until it covers index, then is capped at
  // most: held 1024, index 1500 and most 5000 give 2048. The caller's most must be above index, or
  // the write after the call would pass the end.
  if (index < range->held) return true;
  int64_t held = range->held > 0 ? range->held : 16;
  while (held <= index) held *= 2;
  if (held > most) held = most;
  void* grown = pdf_realloc(range->values.entries, static_cast<size_t>(held) * width);
  if (!grown) return false;
  range->values.entries = static_cast<uint8_t*>(grown);
  // Only the slots added here are cleared. A zero offset or a zero entry is what readers treat as
  // an empty slot.
  memset(range->values.entries + static_cast<size_t>(range->held) * width, 0,
         static_cast<size_t>(held - range->held) * width);
  range->held = static_cast<int32_t>(held);
  return true;
}

}  // namespace

// The section list starts at PDF_FIRST_SECTION_CAPACITY with no sections. xref_add_section refuses
// to work until this has run, because it needs a non-zero capacity.
int32_t init_xref(pdfFile* document) {
  const char* fn = "xrefs init_xref";
  if (!document) return pdf_set_error(PDFERR_PARAMETER, fn, "file is NULL");
  document->sections = static_cast<pdfXrefSection**>(
      pdf_calloc(PDF_FIRST_SECTION_CAPACITY, sizeof(pdfXrefSection*)));
  if (!document->sections) return pdf_set_error(PDFERR_MEMORY, fn, "allocating xref sections");
  document->section_capacity = PDF_FIRST_SECTION_CAPACITY;
  document->section_count = 0;
  return 0;
}

// Sizes the per-object tables for size objects and drops any earlier ones. For size 5 that is 10
// bytes of generations, 3 attribute bytes and 1 have_value byte. Every table starts at zero, which
// means generation 0 and an unknown attribute.
int32_t set_pdf_num_objects(pdfFile* document, int32_t size) {
  const char* fn = "set_pdf_num_objects";
  if (!document) return pdf_set_error(PDFERR_PARAMETER, fn, "file is null");
  if (size == 0) return pdf_set_error(PDFERR_PARAMETER, fn, "num_objects is 0");
  if (size < 0) return pdf_set_error(PDFERR_PARAMETER, fn, "num_objects %d is not valid", size);
  // Old tables are freed first, so calling this a second time does not leak the earlier ones.
  free_xref_tables(document);
  size_t n = static_cast<size_t>(size);
  document->generations = static_cast<uint16_t*>(pdf_calloc(n, sizeof(uint16_t)));
  if (!document->generations)
    return pdf_set_error(PDFERR_MEMORY, fn, "error allocating generations for #objects %d", size);
  document->attributes = static_cast<uint8_t*>(pdf_calloc((n + 1) / 2, 1));
  if (!document->attributes) {
    // A failed allocation frees what was already made, and object_count stays 0, so in_tables
    // rejects every object afterwards.
    free_xref_tables(document);
    return pdf_set_error(PDFERR_MEMORY, fn, "error allocating object attributes for #objects %d",
                         size);
  }
  document->have_value = static_cast<uint8_t*>(pdf_calloc((n + 7) / 8, 1));
  if (!document->have_value) {
    free_xref_tables(document);
    return pdf_set_error(PDFERR_MEMORY, fn, "error allocating have_value for #objects %d", size);
  }
  document->object_count = size;
  return 0;
}

// Afterwards the pointers are null and the count is 0, so in_tables is false for every object and
// a second call does nothing.
void free_xref_tables(pdfFile* document) {
  if (!document) return;
  pdf_free(document->generations);
  pdf_free(document->attributes);
  pdf_free(document->have_value);
  document->generations = nullptr;
  document->attributes = nullptr;
  document->have_value = nullptr;
  document->object_count = 0;
}

// Linear search in the order sections were added; the first section with the key is returned.
pdfXrefSection* find_section(pdfFile* document, int32_t key) {
  if (!document) return nullptr;
  for (int32_t i = 0; i < document->section_count; ++i) {
    if (document->sections[i]->key == key) return document->sections[i];
  }
  return nullptr;
}

// Any non-zero key that already exists returns that section, and range_capacity is then ignored.
// Key 0 always adds a new section, which prepare_read_xref_stream relies on so that every stream
// gets its own section.
int32_t xref_add_section(pdfFile* document, int32_t key, int32_t range_capacity,
                         pdfXrefSection** section) {
  const char* fn = "xrefs xref_add_section";
  if (!document) return pdf_set_error(PDFERR_PARAMETER, fn, "file is NULL");
  if (key != 0) {
    if (pdfXrefSection* found = find_section(document, key)) {
      if (section) *section = found;
      return 0;
    }
  }
  if (document->section_capacity <= 0)
    return pdf_set_error(PDFERR_GENERAL, fn, "max_sections is 0");
  // The list doubles when full. The section pointers themselves stay where they are, so pointers
  // that callers hold stay valid.
  if (document->section_count == document->section_capacity) {
    if (document->section_capacity > INT32_MAX / 2)
      return pdf_set_error(PDFERR_MEMORY, fn, "reallocating sections");
    int32_t capacity = document->section_capacity * 2;
    void* grown =
        pdf_realloc(document->sections, sizeof(pdfXrefSection*) * static_cast<size_t>(capacity));
    if (!grown) return pdf_set_error(PDFERR_MEMORY, fn, "reallocating sections");
    document->sections = static_cast<pdfXrefSection**>(grown);
    document->section_capacity = capacity;
  }
  // A capacity of 0 or below falls back to the default, so a section always has a range array.
  if (range_capacity <= 0) range_capacity = PDF_FIRST_RANGE_CAPACITY;
  auto* added = static_cast<pdfXrefSection*>(pdf_calloc(1, sizeof(pdfXrefSection)));
  if (!added) return pdf_set_error(PDFERR_MEMORY, fn, "allocating ranges");
  added->ranges = static_cast<pdfXrefRange*>(
      pdf_calloc(static_cast<size_t>(range_capacity), sizeof(pdfXrefRange)));
  if (!added->ranges) {
    pdf_free(added);
    return pdf_set_error(PDFERR_MEMORY, fn, "allocating ranges");
  }
  added->key = key;
  added->range_capacity = range_capacity;
  document->sections[document->section_count++] = added;
  if (section) *section = added;
  return 0;
}

// Adds the range [first, first + count - 1] to the section, with zeroed slots of the section's
// width.
int32_t xref_add_range(pdfFile* document, pdfXrefSection* section, int32_t first, int32_t count,
                       pdfXrefRange** range) {
  const char* fn = "xrefs xref_add_range";
  if (!document || !section) return pdf_set_error(PDFERR_PARAMETER, fn, "file or section is null");
  // A count of 0 or below becomes a one-object range.
  if (count <= 0) count = 1;
  // Object numbers are not negative, and the last one must stay a 32-bit number.
  if (first < 0 || count > k_max_range_count || first > INT32_MAX - (count - 1))
    return pdf_set_error(PDFERR_PARAMETER, fn, "range start %ld count %ld out of bounds",
                         static_cast<long>(first), static_cast<long>(count));
  int32_t last = first + (count - 1);
  // Only an exact repeat of first and last is refused; ranges that overlap without being equal are
  // both kept.
  for (int32_t i = 0; i < section->range_count; ++i) {
    if (section->ranges[i].first == first && section->ranges[i].last == last)
      return pdf_set_error(PDFERR_PARAMETER, fn, "range already defined start %ld end %ld",
                           static_cast<long>(first), static_cast<long>(last));
  }
  if (!room_for_one_more_range(section))
    return pdf_set_error(PDFERR_MEMORY, fn, "reallocating xref ranges");
  // A table's count is what its subsection header declares; the slots follow its entries.
  int32_t held = count < k_first_slots ? count : k_first_slots;
  void* values = pdf_calloc(static_cast<size_t>(held), slot_width(section));
  if (!values) return pdf_set_error(PDFERR_MEMORY, fn, "allocating range values");
  // Taken after room_for_one_more_range, because a grow may move the range array.
  pdfXrefRange* added = &section->ranges[section->range_count++];
  added->first = first;
  added->last = last;
  added->held = held;
  added->values.offsets = static_cast<int32_t*>(values);
  if (range) *range = added;
  return 0;
}

// An object outside the tables reads as PDFATTR_UNKNOWN, the same as an object that no section has
// placed yet.
uint8_t get_object_attribute(const pdfFile* document, int32_t object) {
  if (!in_tables(document, object)) return PDFATTR_UNKNOWN;
  uint8_t byte = document->attributes[object / 2];
  return object % 2 == 0 ? static_cast<uint8_t>(byte >> 4) : static_cast<uint8_t>(byte & 0x0f);
}

// Adds bits to the attribute already there; objects outside the tables are ignored.
void or_object_attribute(pdfFile* document, int32_t object, uint8_t bits) {
  if (!in_tables(document, object)) return;
  put_attribute(document, object,
                static_cast<uint8_t>(get_object_attribute(document, object) | bits));
}

// The parameters come as last, then first. The call does nothing unless first <= last and both
// ends lie inside the tables. It overwrites each attribute in the run instead of OR-ing into it.
void set_run_attribute(pdfFile* document, int32_t last, int32_t first, uint8_t attribute) {
  if (first > last || !in_tables(document, first) || !in_tables(document, last)) return;
  for (int32_t object = first; object <= last; ++object) put_attribute(document, object, attribute);
}

// Only an object still unknown becomes free, so an earlier section's in-use or compressed mark
// wins.
void mark_object_free(pdfFile* document, int32_t object) {
  if (get_object_attribute(document, object) == PDFATTR_UNKNOWN && in_tables(document, object))
    put_attribute(document, object, PDFATTR_FREE);
}

int32_t xref_set_value(pdfFile* document, pdfXrefRange* range, int32_t object, uint16_t generation,
                       int32_t offset) {
  const char* fn = "xref_set_value";
  if (!document || !range) return pdf_set_error(PDFERR_PARAMETER, fn, "file or range is NULL");
  // The newest table is stored first, so an object already placed keeps its place.
  if (get_object_attribute(document, object) != PDFATTR_UNKNOWN) return 0;
  // An object outside the tables is compared with 65535, so only an entry of generation 65535 gets
  // past this test for it; objects in the tables start at generation 0.
  uint16_t recorded = in_tables(document, object) ? document->generations[object] : 65535;
  if (generation < recorded) return 0;
  if (object < range->first || object > range->last)
    return pdf_set_error(PDFERR_PARAMETER, fn, "object not for this range");
  // The cap is the range's object count, so the slot array never outgrows the range.
  if (!hold_slot(range, object - range->first, sizeof(int32_t),
                 static_cast<int64_t>(range->last) - range->first + 1))
    return pdf_set_error(PDFERR_MEMORY, fn, "allocating range values");
  range->values.offsets[object - range->first] = offset;
  // Objects beyond the tables still get their offset in the range, but no attribute or generation
  // is recorded for them.
  if (in_tables(document, object)) {
    or_object_attribute(document, object, PDFATTR_INUSE);
    document->generations[object] = generation;
  }
  return 0;
}

// Walks the sections in the order they were added and returns the first offset found for the
// object. It fails when no range has a usable slot for it.
int32_t xref_get_object_offset(pdfFile* document, int32_t object, int32_t* offset) {
  const char* fn = "xref_get_object_offset";
  if (!document || !offset) return pdf_set_error(PDFERR_PARAMETER, fn, "file or offset is null");
  for (int32_t s = 0; s < document->section_count; ++s) {
    const pdfXrefSection* section = document->sections[s];
    for (int32_t r = 0; r < section->range_count; ++r) {
      const pdfXrefRange& range = section->ranges[r];
      if (object < range.first || object > range.last) continue;
      int32_t index = object - range.first;
      // A slot that holds nothing lost to a section read before it: an older one may answer.
      if (index >= range.held) continue;
      // Classic sections store plain offsets, and 0 means the entry was skipped.
      if (section->key == 0) {
        if (range.values.offsets[index] == 0) continue;
        *offset = range.values.offsets[index];
        return 0;
      }
      const uint8_t* entry =
          range.values.entries + static_cast<size_t>(index) * section->entry_size;
      // With w[0] zero every entry counts as type 1. A type 0 entry lets an older section answer.
      // Any type other than 0 or 1 stops the search with an error, which includes the compressed
      // type 2.
      if (section->w[0] != 0 && big_endian(entry, section->w[0]) == 0) continue;
      if (section->w[0] != 0 && big_endian(entry, section->w[0]) != 1)
        return pdf_set_error(PDFERR_PARAMETER, fn, "object is not uncompressed");
      *offset = static_cast<int32_t>(big_endian(entry + section->w[0], section->w[1]));
      return 0;
    }
  }
  return pdf_set_error(PDFERR_PARAMETER, fn, "no range for object %ld", static_cast<long>(object));
}

// Frees every range's slot array, every range array and every section, then clears the list.
// init_xref must run again before sections can be added.
void free_xref_sections(pdfFile* document) {
  if (!document) return;
  for (int32_t s = 0; s < document->section_count; ++s) {
    pdfXrefSection* section = document->sections[s];
    // values is shared storage for offsets and entries, so freeing through offsets releases both
    // kinds.
    for (int32_t r = 0; r < section->range_count; ++r) pdf_free(section->ranges[r].values.offsets);
    pdf_free(section->ranges);
    pdf_free(section);
  }
  pdf_free(document->sections);
  document->sections = nullptr;
  document->section_count = 0;
  document->section_capacity = 0;
}

// ---- XRef streams ----

namespace {

// Size of the carry buffer. The W limits checked in prepare_read_xref_stream keep an entry at 16
// bytes or less.
constexpr int k_max_entry_size = 32;

// Reads a stream's entries pair by pair of its Index. An entry is kept only when it places its
// object (one below Size that no newer section placed), in runs of consecutive objects that are
// the section's ranges: what the sections hold is bounded by the document's objects, however
// many a stream declares or a chain lists again.
struct xref_entry_sink {
  // Holds the state of decoding one XRef stream while filtered bytes arrive in pieces of any size.
  pdfFile* document;
  pdfXrefSection* section;
  const pdfArray* index;  // the Index pairs; none: the one pair 0, Size
  int32_t size;
  int32_t pair;         // the pair being read
  int32_t last_useful;  // the last pair that may place an object; nothing after it is read
  int32_t object;       // the object of the next entry
  int32_t left;         // entries left in the pair
  // Holds the leading bytes of an entry that was split between two writes, until the rest arrives.
  uint8_t carry[k_max_entry_size];
  int32_t carried;
  // Last object stream number passed to add_object_stream_id, so neighbouring entries in the same
  // stream register it once; -1 at the start.
  int32_t last_registered;
};

// Without an Index array there is one pair, 0 and size. The caller must keep pair inside the
// array.
void index_pair(const pdfArray* index, int32_t size, int32_t pair, int32_t* first, int32_t* count) {
  *first = index ? index->items[2 * pair]->u.integer : 0;
  *count = index ? index->items[2 * pair + 1]->u.integer : size;
}

// Moves to the next pair that has entries; false when no pair worth reading is left.
bool next_pair(xref_entry_sink* sink) {
  // Pair starts at -1, so the first call reads pair 0. Pairs with a count of 0 are skipped. A pair
  // after last_useful is never opened.
  while (++sink->pair <= sink->last_useful) {
    int32_t first = 0, count = 0;
    index_pair(sink->index, sink->size, sink->pair, &first, &count);
    if (count > 0) {
      sink->object = first;
      sink->left = count;
      return true;
    }
  }
  return false;
}

// Appends the entry to the run that ends just before its object, or starts a run.
bool keep_entry(xref_entry_sink* sink, int32_t object, const uint8_t* entry) {
  // Only the section's last range can be extended, so entries make one run for each unbroken
  // stretch of objects.
  pdfXrefSection* section = sink->section;
  pdfXrefRange* run =
      section->range_count > 0 ? &section->ranges[section->range_count - 1] : nullptr;
  // The INT32_MAX test stops run->last + 1 from overflowing. Example: a run of 10 to 12 takes
  // object 13 and ends at 13, while object 15 starts a new run of 15 to 15.
  if (!run || run->last == INT32_MAX || run->last + 1 != object) {
    if (!room_for_one_more_range(section)) return false;
    run = &section->ranges[section->range_count++];
    *run = {object, object, 0, {nullptr}};
  } else {
    run->last = object;
  }
  // A run ends where its entries do; it grows by doubling, its last object with it.
  if (!hold_slot(run, object - run->first, section->entry_size, INT32_MAX)) return false;
  memcpy(run->values.entries + static_cast<size_t>(object - run->first) * section->entry_size,
         entry, section->entry_size);
  return true;
}

// Records one entry for sink->object and moves to the next object. It returns PDF_SINK_SATISFIED
// once nothing more can be placed, and returns a failure status from filter_fail.
int32_t store_entry(pdfFilter* stage, xref_entry_sink* sink, const uint8_t* entry) {
  pdfFile* document = sink->document;
  const pdfXrefSection* section = sink->section;
  int32_t object = sink->object;
  // The count of entries left drops before the entry is stored. The object moves on only while
  // entries remain, and next_pair sets it when the pair is used up.
  if (--sink->left > 0) ++sink->object;
  // Objects beyond Size, and objects a newer section already placed, are consumed but not stored.
  if (in_tables(document, object) && get_object_attribute(document, object) == PDFATTR_UNKNOWN) {
    // With w[0] zero the type is 1. Type 1 is in use, type 2 is compressed, and any other value, 0
    // included, is marked free.
    uint32_t type = section->w[0] ? big_endian(entry, section->w[0]) : 1;
    put_attribute(document, object,
                  type == 1   ? PDFATTR_INUSE
                  : type == 2 ? PDFATTR_COMPRESSED
                              : PDFATTR_FREE);
    // For type 1 the third field is the generation, and it is kept only when that field has a
    // width.
    if (type == 1 && section->w[2] != 0)
      document->generations[object] =
          static_cast<uint16_t>(big_endian(entry + section->w[0] + section->w[1], section->w[2]));
    if (type == 2) {
      // For type 2 the second field is the number of the object stream that holds the object.
      auto number = static_cast<int32_t>(big_endian(entry + section->w[0], section->w[1]));
      if (number != sink->last_registered) {
        if (int32_t status = add_object_stream_id(document, number))
          return filter_fail(stage, status, "failed to register object stream %d", number);
        sink->last_registered = number;
      }
    }
    // A free entry keeps nothing: a slot it would have left zero is no slot.
    if ((type == 1 || type == 2) && !keep_entry(sink, object, entry))
      return filter_fail(stage, PDFERR_MEMORY, "allocating range values");
  }
  // Once the pairs left place nothing (their objects are at or beyond Size), every entry worth
  // reading is in: what the stream holds beyond them is not decoded.
  const bool past_useful =
      sink->pair == sink->last_useful && sink->left > 0 && sink->object >= document->object_count;
  // Also ends when the last pair is used up. The error record, when there is one, is marked
  // satisfied, and the status is returned through xref_entry_write.
  if (past_useful || (sink->left == 0 && !next_pair(sink))) {
    if (stage->error) stage->error->satisfied = 1;
    return PDF_SINK_SATISFIED;
  }
  return 0;
}

// Cuts the filtered bytes into entries of entry_size. Example with entry_size 5: a write of 7
// stores 5 bytes directly and carries 2; the next write of 8 adds 3 to the carry, stores it, then
// stores the last 5 directly.
int32_t xref_entry_write(pdfFilter* stage, uint8_t* bytes, uint32_t length) {
  auto* sink = static_cast<xref_entry_sink*>(stage->state);
  const uint32_t size = sink->section->entry_size;
  while (length > 0) {
    // A partial entry is collected in carry, whether it is left over from an earlier write or this
    // write is too short. Only whole entries in the middle of the data are read in place.
    if (sink->carried > 0 || length < size) {
      uint32_t take = size - static_cast<uint32_t>(sink->carried);
      if (take > length) take = length;
      memcpy(sink->carry + sink->carried, bytes, take);
      sink->carried += static_cast<int32_t>(take);
      bytes += take;
      length -= take;
      if (static_cast<uint32_t>(sink->carried) < size) return 0;
      sink->carried = 0;
      // Any non-zero status, PDF_SINK_SATISFIED included, stops the loop, so the bytes that follow
      // are not read.
      if (int32_t status = store_entry(stage, sink, sink->carry)) return status;
      continue;
    }
    if (int32_t status = store_entry(stage, sink, bytes)) return status;
    bytes += size;
    length -= size;
  }
  return 0;
}

// Nothing is pending when the data ends; a carried partial entry is dropped.
int32_t xref_entry_finish(pdfFilter*) { return 0; }

}  // namespace

// Checks an XRef stream's Type, W, Size and Index and adds an empty section for it.
// decompress_xrefstream later fills that section.
int32_t prepare_read_xref_stream(const pdfValue* stream, pdfFile* document) {
  const char* fn = "prepare_read_xref_stream";
  const char* fn2 = "xrefstream prepare_read_xref_stream";
  if (!stream) return pdf_set_error(PDFERR_PARAMETER, fn, "xrefstream is NULL");
  if (stream->kind != PDFTYPE_STREAM)
    return pdf_set_error(PDFERR_PARAMETER, fn, "xrefstream is not a stream");
  if (!pdf_has_type(stream, "XRef"))
    return pdf_set_error(PDFERR_PARAMETER, fn, "xrefstream is not of type XRef");
  if (!document) return pdf_set_error(PDFERR_PARAMETER, fn, "file is NULL");
  const pdfValue* w = pdf_stream_get(stream, "W");
  if (!w) return pdf_set_error(PDFERR_PARAMETER, fn2, "xrefstream W entry missing");
  if (w->kind != PDFTYPE_ARRAY)
    return pdf_set_error(PDFERR_PARAMETER, fn2, "xrefstream W entry not an array");
  if (w->u.array->count != 3)
    return pdf_set_error(PDFERR_PARAMETER, fn2, "xrefstream W entry length is not 3");
  int32_t widths[3];
  for (int i = 0; i < 3; ++i) {
    const pdfValue* item = w->u.array->items[i];
    if (item->kind != PDFTYPE_INTEGER)
      return pdf_set_error(PDFERR_PARAMETER, fn2, "xrefstream W entry at %d is not integer", i);
    widths[i] = item->u.integer;
  }
  // Entries are collected in a carry buffer of 32 bytes; a width never needs more than 4.
  if (widths[0] < 0 || widths[1] < 0 || widths[2] < 0 || widths[0] > 4 || widths[1] > 8 ||
      widths[2] > 4 || widths[0] + widths[1] + widths[2] == 0)
    return pdf_set_error(PDFERR_PARAMETER, fn2, "xrefstream W entry [%d %d %d] is not valid",
                         widths[0], widths[1], widths[2]);
  const pdfValue* size = pdf_stream_get(stream, "Size");
  if (!size) return pdf_set_error(PDFERR_PARAMETER, fn2, "xrefstream Size entry is missing");
  if (size->kind != PDFTYPE_INTEGER)
    return pdf_set_error(PDFERR_PARAMETER, fn2, "xrefstream Size is not an integer");
  const pdfValue* index = pdf_stream_get(stream, "Index");
  int32_t pairs = 1;
  if (index) {
    if (index->kind != PDFTYPE_ARRAY)
      return pdf_set_error(PDFERR_PARAMETER, fn2, "xrefstream Index entry is not an array");
    if (index->u.array->count % 2 != 0)
      return pdf_set_error(PDFERR_PARAMETER, fn2,
                           "xrefstream Index entry length has odd number of elements");
    for (int32_t i = 0; i < index->u.array->count; ++i) {
      const pdfValue* item = index->u.array->items[i];
      if (item->kind != PDFTYPE_INTEGER)
        return pdf_set_error(PDFERR_PARAMETER, fn2, "xrefstream Index entry at %d is not integer",
                             i);
      // No range lists more objects than the stream's Size says there are.
      if (i % 2 == 1 && (item->u.integer < 0 || item->u.integer > size->u.integer))
        return pdf_set_error(PDFERR_PARAMETER, fn2, "xrefstream Index count %d beyond Size %d",
                             item->u.integer, size->u.integer);
    }
    // An object has at most one entry in a section: ranges that overlap list objects twice,
    // and would make the stream's entries cost a multiple of its objects.
    std::vector<std::pair<int32_t, int32_t>> ranges;
    // Example of the overlap check: Index [0 5 3 4] sorts to (0,5),(3,4), and 3 - 0 < 5, so it is
    // refused. Ranges (0,5) and (5,4) only touch and pass.
    for (int32_t i = 0; i + 1 < index->u.array->count; i += 2) {
      int32_t first = index->u.array->items[i]->u.integer;
      int32_t count = index->u.array->items[i + 1]->u.integer;
      if (first < 0 || first > INT32_MAX - count)
        return pdf_set_error(PDFERR_PARAMETER, fn2,
                             "xrefstream Index start %d count %d out of bounds", first, count);
      // Empty pairs are left out of the overlap check.
      if (count > 0) ranges.emplace_back(first, count);
    }
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) {
      if (ranges[i].first - ranges[i - 1].first < ranges[i - 1].second)
        return pdf_set_error(PDFERR_PARAMETER, fn2, "xrefstream Index ranges overlap at object %d",
                             ranges[i].first);
    }
    // Used only as the starting range capacity; an empty Index array still gives 1.
    pairs = index->u.array->count / 2;
    if (pairs == 0) pairs = 1;
  }
  // Every XRef stream gets a section of its own, also when an update reused the number of an
  // older one: filling the older section would mix the two, whose widths may differ. Its ranges
  // come with its entries.
  pdfXrefSection* section = nullptr;
  // Key 0 forces a new section even when a section with this number exists. The real key is set
  // just after, so decompress_xrefstream can find it.
  if (int32_t status = xref_add_section(document, 0, pairs, &section)) return status;
  section->key = stream->object_number;
  section->generation = stream->generation;
  for (int i = 0; i < 3; ++i) section->w[i] = static_cast<uint8_t>(widths[i]);
  // The three widths are at most 16 together, so the sum fits in a byte.
  section->entry_size = static_cast<uint8_t>(widths[0] + widths[1] + widths[2]);
  return 0;
}

// Decodes the stream's data into the section prepare_read_xref_stream made for it. The last filter
// stage is replaced with the entry sink, and the filters run over the stream's bytes in the input.
int32_t decompress_xrefstream(pdfInputStream* reader, const pdfValue* stream, pdfFile* document) {
  const char* fn = "xrefstream decompress_xrefstream";
  if (!reader || !stream || !document || stream->kind != PDFTYPE_STREAM)
    return pdf_set_error(PDFERR_PARAMETER, fn, "null parameter");
  // The section prepare_read_xref_stream made last for this stream.
  pdfXrefSection* section = nullptr;
  // The search runs from the newest section back, so a stream number used again by an update finds
  // its own section. Object number 0 never matches.
  for (int32_t s = document->section_count - 1; s >= 0 && !section; --s) {
    if (document->sections[s]->key == stream->object_number && stream->object_number != 0)
      section = document->sections[s];
  }
  if (!section)
    return pdf_set_error(PDFERR_PARAMETER, fn, "no section for xrefstream %d",
                         stream->object_number);
  const pdfValue* index = pdf_stream_get_kind(stream, "Index", PDFTYPE_ARRAY);
  const pdfValue* size = pdf_stream_get_kind(stream, "Size", PDFTYPE_INTEGER);
  xref_entry_sink reading{};
  reading.document = document;
  reading.section = section;
  reading.index = index ? index->u.array : nullptr;
  // When Size is missing or not an integer, the default pair covers no objects.
  reading.size = size ? size->u.integer : 0;
  reading.pair = -1;
  reading.last_useful = -1;
  reading.last_registered = -1;
  // Pairs past the document's Size place nothing; once only they are left, reading ends.
  const int32_t pairs = index ? index->u.array->count / 2 : 1;
  // last_useful ends up as the last pair that has entries and starts below the document's object
  // count; it stays -1 when there is none.
  for (int32_t pair = 0; pair < pairs; ++pair) {
    int32_t first = 0, count = 0;
    index_pair(reading.index, reading.size, pair, &first, &count);
    if (count > 0 && first < document->object_count) reading.last_useful = pair;
  }
  // When no pair can place an object, the stream is not decoded at all and the call succeeds.
  if (!next_pair(&reading)) return 0;
  pdfFilter* stages = nullptr;
  int32_t count = 0;
  if (int32_t status = prepare_stream_filters(document, stream, 1, &stages, &count)) return status;
  // A stream with no filters still needs a stage to carry the sink, so a blank one is allocated.
  if (!stages) {
    stages = static_cast<pdfFilter*>(pdf_calloc(1, sizeof(pdfFilter)));
    if (!stages) return pdf_set_error(PDFERR_MEMORY, fn, "allocating filter");
    count = 1;
  }
  // The sink lives on the heap because the stage's destroy callback frees it when
  // free_stream_filters runs.
  auto* sink = static_cast<xref_entry_sink*>(pdf_malloc(sizeof(xref_entry_sink)));
  if (!sink) {
    free_stream_filters(nullptr, stages, count);
    return pdf_set_error(PDFERR_MEMORY, fn, "allocating xref entry sink");
  }
  *sink = reading;
  // The sink takes over the last stage, so it receives the fully decoded bytes.
  pdfFilter& last = stages[count - 1];
  last.kind = PDFSTAGE_XREF_ENTRIES;
  last.state = sink;
  last.write = xref_entry_write;
  last.finish = xref_entry_finish;
  last.destroy = [](pdfFilter* stage) {
    pdf_free(stage->state);
    stage->state = nullptr;
  };
  const pdfStream* data = stream->u.stream;
  int32_t status =
      run_filters(nullptr, stages, count, reader, static_cast<uint32_t>(data->data_offset),
                  static_cast<uint32_t>(data->length));
  free_stream_filters(nullptr, stages, count);
  return status;
}

// Finds where a compressed object's body lies in the scratch output. info is cleared first, and
// object_stream, offset and length are filled only when the object's stream and entry are found.
int32_t get_compressed_object_info(pdfFile* document, int32_t object, pdfCompressedInfo* info) {
  const char* fn = "get_compressed_object_info";
  if (!document || !info) return pdf_set_error(PDFERR_PARAMETER, fn, "file or info is null");
  memset(info, 0, sizeof *info);
  info->attribute = get_object_attribute(document, object);
  info->object_number = object;
  // The attribute must carry the compressed bit, which store_entry or end_number sets.
  if (!(info->attribute & PDFATTR_COMPRESSED))
    return pdf_set_error(PDFERR_PARAMETER, fn, "object is not compressed");
  for (int32_t s = 0; s < document->section_count; ++s) {
    const pdfXrefSection* section = document->sections[s];
    // Classic sections cannot describe compressed objects, so only XRef stream sections are
    // searched.
    if (section->key == 0) continue;
    for (int32_t r = 0; r < section->range_count; ++r) {
      const pdfXrefRange& range = section->ranges[r];
      if (object < range.first || object > range.last) continue;
      // A range without a type field cannot hold a type 2 entry, so this is an error instead of a
      // reason to go on.
      if (section->w[0] == 0)
        return pdf_set_error(PDFERR_PARAMETER, fn, "object cannot be compressed with width[0] = 0");
      if (object - range.first >= range.held) continue;
      const uint8_t* entry =
          range.values.entries + static_cast<size_t>(object - range.first) * section->entry_size;
      // An entry of another type here lost to a newer section; the one that decided follows.
      if (big_endian(entry, section->w[0]) != 2) continue;
      info->object_stream = static_cast<int32_t>(big_endian(entry + section->w[0], section->w[1]));
      const pdfValue* decoded = find_object_stream(document, info->object_stream);
      // The object stream has not been read yet: the call succeeds with object_stream set but with
      // offset and length still 0.
      if (!decoded) return 0;
      const pdfObjectStream* objects = decoded->u.object_stream;
      // The third field of a type 2 entry is the object's index inside its stream.
      uint32_t index = big_endian(entry + section->w[0] + section->w[1], section->w[2]);
      if (index >= static_cast<uint32_t>(objects->count))
        return pdf_set_error(PDFERR_PARAMETER, fn,
                             "object %d index %u beyond the %d objects of stream %d", object, index,
                             objects->count, info->object_stream);
      // A member runs from its own offset to the next member's offset, or to the end of the
      // decoded data for the last member. Example: offsets {0, 12, 30}, decoded_length 45, start
      // 1000 and index 1 give offset 1012 and length 18.
      int32_t begin = objects->values[index];
      int32_t end = index + 1 < static_cast<uint32_t>(objects->count) ? objects->values[index + 1]
                                                                      : objects->decoded_length;
      if (begin < 0 || end < begin || end > objects->decoded_length)
        return pdf_set_error(PDFERR_PARAMETER, fn, "object %d offsets %d to %d outside stream %d",
                             object, begin, end, info->object_stream);
      info->offset = objects->start + begin;
      info->length = end - begin;
      return 0;
    }
  }
  return pdf_set_error(PDFERR_PARAMETER, fn, "object %d range not available", object);
}

// ---- Object streams ----

namespace {

// Mixes the number by a multiply and folds the high half into the low half. The mask needs a
// bucket count that is a power of two, which 64 and its doublings are.
uint32_t bucket_of(int32_t number, int32_t bucket_count) {
  auto mixed = static_cast<uint32_t>(number) * 0x9e3779b1u;
  return (mixed ^ (mixed >> 16)) & static_cast<uint32_t>(bucket_count - 1);
}

// The bucket that holds the number, or the empty one where it would go.
uint32_t find_bucket(const pdfFile* document, int32_t number) {
  // Linear probing that wraps at the end of the table. Buckets hold an id index plus 1, so 0 marks
  // an empty bucket. The loop ends because room_for_one_more_id always leaves empty buckets.
  uint32_t mask = static_cast<uint32_t>(document->object_stream_bucket_count - 1);
  uint32_t bucket = bucket_of(number, document->object_stream_bucket_count);
  for (;;) {
    int32_t held = document->object_stream_buckets[bucket];
    if (held == 0 || document->object_stream_ids[held - 1] == number) return bucket;
    bucket = (bucket + 1) & mask;
  }
}

// Keeps the buckets at most half full, so that a probe ends soon.
bool room_for_one_more_id(pdfFile* document) {
  // The test runs before each insert, so the table is never more than half full after one. It
  // starts at 64 buckets and doubles.
  if (document->object_stream_count < document->object_stream_bucket_count / 2) return true;
  int32_t count =
      document->object_stream_bucket_count ? document->object_stream_bucket_count * 2 : 64;
  auto* buckets = static_cast<int32_t*>(pdf_calloc(static_cast<size_t>(count), sizeof(int32_t)));
  if (!buckets) return false;
  // The new table is put in place before reinserting, because find_bucket reads the buckets and
  // their count from the document. The ids keep their order, so each bucket's index + 1 stays
  // correct.
  pdf_free(document->object_stream_buckets);
  document->object_stream_buckets = buckets;
  document->object_stream_bucket_count = count;
  for (int32_t i = 0; i < document->object_stream_count; ++i)
    buckets[find_bucket(document, document->object_stream_ids[i])] = i + 1;
  return true;
}

}  // namespace

// Registers an object stream number once; a number already present succeeds without change. ids
// and object_streams share one capacity and one index.
int32_t add_object_stream_id(pdfFile* document, int32_t number) {
  const char* fn = "add_object_stream_id";
  if (!document) return pdf_set_error(PDFERR_PARAMETER, fn, "file is null");
  if (object_stream_index(document, number) >= 0) return 0;
  if (document->object_stream_count == document->object_stream_capacity) {
    bool first = document->object_stream_capacity == 0;
    if (document->object_stream_capacity > INT32_MAX / 4)
      return pdf_set_error(PDFERR_MEMORY, fn, "failed reallocate object stream ids");
    // The id array starts at 32 and doubles; the INT32_MAX / 4 limit keeps the doubled byte count
    // in range.
    int32_t capacity = first ? 32 : document->object_stream_capacity * 2;
    void* grown =
        pdf_realloc(document->object_stream_ids, sizeof(int32_t) * static_cast<size_t>(capacity));
    if (!grown)
      return pdf_set_error(
          PDFERR_MEMORY, fn,
          first ? "failed allocate object stream ids" : "failed reallocate object stream ids");
    document->object_stream_ids = static_cast<int32_t*>(grown);
    // The value slots follow the numbers once they exist.
    if (document->object_streams) {
      // When object value slots exist, they grow with the ids, and new slots start null, so
      // find_object_stream returns null for streams not read yet.
      void* slots =
          pdf_realloc(document->object_streams, sizeof(pdfValue*) * static_cast<size_t>(capacity));
      if (!slots) return pdf_set_error(PDFERR_MEMORY, fn, "failed reallocate object stream ids");
      document->object_streams = static_cast<pdfValue**>(slots);
      for (int32_t i = document->object_stream_capacity; i < capacity; ++i)
        document->object_streams[i] = nullptr;
    }
    document->object_stream_capacity = capacity;
  }
  if (!room_for_one_more_id(document))
    return pdf_set_error(PDFERR_MEMORY, fn, "failed reallocate object stream ids");
  document->object_stream_ids[document->object_stream_count++] = number;
  // The bucket stores the new count, which is the new id's index plus 1.
  document->object_stream_buckets[find_bucket(document, number)] = document->object_stream_count;
  return 0;
}

// Gives the id's position in the order it was added, or -1 when the number is not there or no id
// was ever added.
int32_t object_stream_index(const pdfFile* document, int32_t number) {
  if (!document || !document->object_stream_buckets) return -1;
  return document->object_stream_buckets[find_bucket(document, number)] - 1;
}

// Returns the stored value for a registered stream, or null when it is not registered or not read
// yet.
pdfValue* find_object_stream(pdfFile* document, int32_t number) {
  int32_t index = object_stream_index(document, number);
  if (index < 0 || !document->object_streams) return nullptr;
  return document->object_streams[index];
}

// Stores a decoded object stream in the slot of its registered number, and the document then owns
// it. Any value already in the slot is freed first. The number must have been registered through
// add_object_stream_id.
int32_t have_object_stream(pdfFile* document, pdfValue* value) {
  const char* fn = "have_object_stream";
  if (!document || !value) return pdf_set_error(PDFERR_PARAMETER, fn, "file/object is null");
  if (document->object_stream_count == 0)
    return pdf_set_error(PDFERR_PARAMETER, fn, "file->num_object_stream_ids is 0");
  // The slot array is created on first use with the ids' capacity, so add_object_stream_id grows
  // it with them from then on.
  if (!document->object_streams) {
    document->object_streams = static_cast<pdfValue**>(
        pdf_calloc(static_cast<size_t>(document->object_stream_capacity), sizeof(pdfValue*)));
    if (!document->object_streams)
      return pdf_set_error(PDFERR_MEMORY, fn, "error allocating file->object_streams");
  }
  int32_t index = object_stream_index(document, value->object_number);
  if (index < 0)
    return pdf_set_error(PDFERR_PARAMETER, fn, "did not find object stream with id %ld",
                         static_cast<long>(value->object_number));
  free_pdf_value(document->object_streams[index]);
  document->object_streams[index] = value;
  return 0;
}

// Frees every stored stream value and the three arrays, and leaves the registry empty.
void free_object_streams(pdfFile* document) {
  if (!document) return;
  if (document->object_streams) {
    for (int32_t i = 0; i < document->object_stream_count; ++i)
      free_pdf_value(document->object_streams[i]);
  }
  pdf_free(document->object_streams);
  pdf_free(document->object_stream_ids);
  pdf_free(document->object_stream_buckets);
  document->object_streams = nullptr;
  document->object_stream_ids = nullptr;
  document->object_stream_buckets = nullptr;
  document->object_stream_bucket_count = 0;
  document->object_stream_count = 0;
  document->object_stream_capacity = 0;
}

namespace {

// Holds the state of reading one object stream: it parses the header of number pairs in the first
// First bytes and copies every byte after them to writer.
struct objstm_sink {
  pdfFile* document;
  pdfInputStream* writer;
  pdfObjectStream* objects;
  int32_t first;
  int32_t seen;     // bytes of the header seen
  // Also the index of the next number: even positions are object numbers and odd ones are offsets.
  int32_t numbers;  // numbers read (2 per member)
  // A 64-bit total, so a digit added after INT32_MAX cannot overflow before it is clamped.
  int64_t value;
  int32_t in_number;
  int32_t object;  // object number of the pair being read
  uint32_t written;
};

bool header_separator(uint8_t c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == 0;
}

// Closes the number being read, if any. Numbers beyond the N pairs are read but ignored.
void end_number(objstm_sink* sink) {
  if (!sink->in_number) return;
  sink->in_number = 0;
  // Example: a header number 3000000000 is stored as INT32_MAX.
  int32_t value = sink->value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sink->value);
  sink->value = 0;
  if (sink->numbers >= 2 * sink->objects->count) return;
  if (sink->numbers % 2 == 0) {
    sink->object = value;
  } else {
    // The offset counts from First in the decoded data.
    sink->objects->values[sink->numbers / 2] = value;
    // A member that a newer section placed elsewhere (or freed) keeps that place.
    uint8_t attribute = get_object_attribute(sink->document, sink->object);
    // An object that a newer section marked in use or free keeps its mark. One marked compressed,
    // or not marked yet, is set in use and compressed.
    if (attribute == PDFATTR_UNKNOWN || (attribute & PDFATTR_COMPRESSED))
      or_object_attribute(sink->document, sink->object, PDFATTR_INUSE | PDFATTR_COMPRESSED);
  }
  ++sink->numbers;
}

// Feeds the header parser until First bytes are seen and passes the rest to the writer. Characters
// that are neither digits nor separators are skipped without ending a number, so "1a2" reads as
// 12.
int32_t objstm_write(pdfFilter* stage, uint8_t* bytes, uint32_t length) {
  auto* sink = static_cast<objstm_sink*>(stage->state);
  while (length > 0 && sink->seen < sink->first) {
    uint8_t c = *bytes++;
    --length;
    ++sink->seen;
    if (c >= '0' && c <= '9') {
      sink->in_number = 1;
      if (sink->value <= INT32_MAX) sink->value = sink->value * 10 + (c - '0');
    } else if (header_separator(c)) {
      end_number(sink);
    }
    // The header must give all N pairs within First bytes, or reading fails.
    if (sink->seen == sink->first) {
      end_number(sink);
      if (sink->numbers < 2 * sink->objects->count)
        return filter_fail(stage, PDFERR_GENERAL, "data->first_offset is 0");
    }
  }
  if (length == 0) return 0;
  pdfInputStream* writer = sink->writer;
  // The writer's buffer pointer is pointed at the incoming bytes for the write and put back after,
  // so the bytes are not copied.
  uint8_t* saved = writer->buffer;
  writer->buffer = bytes;
  int32_t status = writer->stream->write(writer, length);
  writer->buffer = saved;
  if (status) return filter_fail(stage, PDFERR_IO, "error %d writing the scratch file", status);
  sink->written += length;
  return 0;
}

// Fails when the data ended before the header's First bytes were all seen.
int32_t objstm_finish(pdfFilter* stage) {
  auto* sink = static_cast<objstm_sink*>(stage->state);
  if (sink->seen < sink->first)
    return filter_fail(stage, PDFERR_GENERAL, "data->first_offset is 0");
  return 0;
}

}  // namespace

// Reads an ObjStm stream: it checks N and First, decodes the data, records each member's object
// number and offset, and appends the bodies to writer. The new object stream value goes to *value,
// or is freed when value is null.
int32_t read_object_stream(pdfFile* document, pdfInputStream* reader, pdfInputStream* writer,
                           const pdfValue* stream, pdfValue** value) {
  const char* fn = "objstm read_object_stream";
  if (!reader) return pdf_set_error(PDFERR_PARAMETER, fn, "input is NULL");
  if (!writer || !writer->stream || !writer->stream->write)
    return pdf_set_error(PDFERR_PARAMETER, fn, "output is NULL");
  if (!stream || stream->kind != PDFTYPE_STREAM)
    return pdf_set_error(PDFERR_PARAMETER, fn, "stream is NULL");
  if (!document) return pdf_set_error(PDFERR_PARAMETER, fn, "file is NULL");
  if (value) *value = nullptr;
  if (!pdf_has_type(stream, "ObjStm"))
    return pdf_set_error(PDFERR_PARAMETER, fn, "dictionary not of type ObjStm");
  if (stream->u.stream->length == 0)
    return pdf_set_error(PDFERR_PARAMETER, fn, "stream length is 0");
  const pdfValue* n = pdf_stream_get_kind(stream, "N", PDFTYPE_INTEGER);
  if (!n) return pdf_set_error(PDFERR_GENERAL, fn, "N is missing or not an INTEGER");
  const pdfValue* first = pdf_stream_get_kind(stream, "First", PDFTYPE_INTEGER);
  if (!first) return pdf_set_error(PDFERR_GENERAL, fn, "First is missing or not an INTEGER");
  // Every member is an object of its own, so N never exceeds the document's Size.
  if (n->u.integer < 1 || n->u.integer > document->object_count || first->u.integer < 0)
    return pdf_set_error(PDFERR_GENERAL, fn, "N %d or First %d is not valid", n->u.integer,
                         first->u.integer);
  // Holds N offsets, filled by end_number as the header is parsed.
  pdfValue* objects = new_pdf_objectstream(stream->object_number, stream->generation, n->u.integer);
  if (!objects) return pdf_set_error(PDFERR_MEMORY, fn, "could not create object stream");
  pdfFilter* stages = nullptr;
  int32_t count = 0;
  // A stream with no filters gets a blank stage for the sink, as in decompress_xrefstream.
  int32_t status = prepare_stream_filters(document, stream, 0, &stages, &count);
  if (status == 0 && !stages) {
    stages = static_cast<pdfFilter*>(pdf_calloc(1, sizeof(pdfFilter)));
    count = 1;
    if (!stages) status = pdf_set_error(PDFERR_MEMORY, fn, "allocating filter");
  }
  if (status) {
    free_pdf_value(objects);
    return status;
  }
  // The bodies go at the current end of the writer, and that position is start, the base of every
  // member offset. It must fit 32 bits.
  int64_t start = writer->stream->seek(writer, PDF_SEEK_END, 0);
  if (start < 0 || start > INT32_MAX) {
    free_stream_filters(nullptr, stages, count);
    free_pdf_value(objects);
    return pdf_set_error(PDFERR_IO, fn, "Could not seek to end of stream");
  }
  objects->u.object_stream->start = static_cast<int32_t>(start);
  // The sink lives on the stack, so the stage's destroy is null: freeing the filters must not free
  // it.
  objstm_sink sink{};
  sink.document = document;
  sink.writer = writer;
  sink.objects = objects->u.object_stream;
  sink.first = first->u.integer;
  pdfFilter& last = stages[count - 1];
  last.kind = PDFSTAGE_OBJSTM;
  last.state = &sink;
  last.write = objstm_write;
  last.finish = objstm_finish;
  last.destroy = nullptr;
  status = run_filters(nullptr, stages, count, reader,
                       static_cast<uint32_t>(stream->u.stream->data_offset),
                       static_cast<uint32_t>(stream->u.stream->length));
  // The last body byte must still have a 32-bit position, since offsets are stored as int32_t.
  if (status == 0 && sink.written > static_cast<uint32_t>(INT32_MAX - start))
    status = pdf_set_error(PDFERR_GENERAL, fn, "object stream %d too large", stream->object_number);
  // The sink has no finish in the chain; its header must have been complete.
  if (status == 0 && sink.seen < sink.first)
    status = pdf_set_error(PDFERR_GENERAL, fn, "source %d code %d error %s", PDFSTAGE_OBJSTM,
                           PDFERR_GENERAL, "data->first_offset is 0");
  free_stream_filters(nullptr, stages, count);
  if (status) {
    free_pdf_value(objects);
    return status;
  }
  // The length of the copied bodies after the header; get_compressed_object_info uses it as the
  // end of the last member.
  objects->u.object_stream->decoded_length = static_cast<int32_t>(sink.written);
  if (value)
    *value = objects;
  else
    free_pdf_value(objects);
  return 0;
}
