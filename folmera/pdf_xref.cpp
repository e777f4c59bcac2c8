#include "folmera/pdf_xref.h"

#include <cstring>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_document.h"
#include "folmera/pdf_error.h"

namespace {

// A classic entry takes 20 bytes and file positions are 32-bit, so no table can hold more
// entries than this; a larger count is damage, not something to allocate for.
constexpr int32_t max_range_count = static_cast<int32_t>(UINT32_MAX / 20);

bool in_tables(const pdfFile *document, int32_t object) {
  return document && document->attributes && object >= 0 && object < document->object_count;
}

void put_attribute(pdfFile *document, int32_t object, uint8_t attribute) {
  uint8_t &byte = document->attributes[object / 2];
  if (object % 2 == 0)
    byte = static_cast<uint8_t>((byte & 0x0f) | (attribute << 4));
  else
    byte = static_cast<uint8_t>((byte & 0xf0) | (attribute & 0x0f));
}

uint32_t big_endian(const uint8_t *bytes, int width) {
  uint32_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

int32_t init_xref(pdfFile *document) {
  const char *fn = "xrefs init_xref";
  if (!document) return pdf_set_error(PDFERR_PARAMETER, fn, "file is NULL");
  document->sections = static_cast<pdfXrefSection **>(pdf_calloc(PDF_FIRST_SECTION_CAPACITY, sizeof(pdfXrefSection *)));
  if (!document->sections) return pdf_set_error(PDFERR_MEMORY, fn, "allocating xref sections");
  document->section_capacity = PDF_FIRST_SECTION_CAPACITY;
  document->section_count = 0;
  return 0;
}

int32_t set_pdf_num_objects(pdfFile *document, int32_t size) {
  const char *fn = "set_pdf_num_objects";
  if (!document) return pdf_set_error(PDFERR_PARAMETER, fn, "file is null");
  if (size == 0) return pdf_set_error(PDFERR_PARAMETER, fn, "num_objects is 0");
  if (size < 0) return pdf_set_error(PDFERR_PARAMETER, fn, "num_objects %d is not valid", size);
  free_xref_tables(document);
  size_t n = static_cast<size_t>(size);
  document->generations = static_cast<uint16_t *>(pdf_calloc(n, sizeof(uint16_t)));
  if (!document->generations)
    return pdf_set_error(PDFERR_MEMORY, fn, "error allocating generations for #objects %d", size);
  document->attributes = static_cast<uint8_t *>(pdf_calloc((n + 1) / 2, 1));
  if (!document->attributes) {
    free_xref_tables(document);
    return pdf_set_error(PDFERR_MEMORY, fn, "error allocating object attributes for #objects %d", size);
  }
  document->have_value = static_cast<uint8_t *>(pdf_calloc((n + 7) / 8, 1));
  if (!document->have_value) {
    free_xref_tables(document);
    return pdf_set_error(PDFERR_MEMORY, fn, "error allocating have_value for #objects %d", size);
  }
  document->object_count = size;
  return 0;
}

void free_xref_tables(pdfFile *document) {
  if (!document) return;
  pdf_free(document->generations);
  pdf_free(document->attributes);
  pdf_free(document->have_value);
  document->generations = nullptr;
  document->attributes = nullptr;
  document->have_value = nullptr;
  document->object_count = 0;
}

pdfXrefSection *find_section(pdfFile *document, int32_t key) {
  if (!document) return nullptr;
  for (int32_t i = 0; i < document->section_count; ++i) {
    if (document->sections[i]->key == key) return document->sections[i];
  }
  return nullptr;
}

int32_t xref_add_section(pdfFile *document, int32_t key, int32_t range_capacity, pdfXrefSection **section) {
  const char *fn = "xrefs xref_add_section";
  if (!document) return pdf_set_error(PDFERR_PARAMETER, fn, "file is NULL");
  if (key != 0) {
    if (pdfXrefSection *found = find_section(document, key)) {
      if (section) *section = found;
      return 0;
    }
  }
  if (document->section_capacity <= 0) return pdf_set_error(PDFERR_GENERAL, fn, "max_sections is 0");
  if (document->section_count == document->section_capacity) {
    if (document->section_capacity > INT32_MAX / 2) return pdf_set_error(PDFERR_MEMORY, fn, "reallocating sections");
    int32_t capacity = document->section_capacity * 2;
    void *grown = pdf_realloc(document->sections, sizeof(pdfXrefSection *) * static_cast<size_t>(capacity));
    if (!grown) return pdf_set_error(PDFERR_MEMORY, fn, "reallocating sections");
    document->sections = static_cast<pdfXrefSection **>(grown);
    document->section_capacity = capacity;
  }
  if (range_capacity <= 0) range_capacity = PDF_FIRST_RANGE_CAPACITY;
  auto *added = static_cast<pdfXrefSection *>(pdf_calloc(1, sizeof(pdfXrefSection)));
  if (!added) return pdf_set_error(PDFERR_MEMORY, fn, "allocating ranges");
  added->ranges = static_cast<pdfXrefRange *>(pdf_calloc(static_cast<size_t>(range_capacity), sizeof(pdfXrefRange)));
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

int32_t xref_add_range(pdfFile *document, pdfXrefSection *section, int32_t first, int32_t count,
                       pdfXrefRange **range) {
  const char *fn = "xrefs xref_add_range";
  if (!document || !section) return pdf_set_error(PDFERR_PARAMETER, fn, "file or section is null");
  if (count <= 0) count = 1;
  // Object numbers are not negative, and the last one must stay a 32-bit number.
  if (first < 0 || count > max_range_count || first > INT32_MAX - (count - 1))
    return pdf_set_error(PDFERR_PARAMETER, fn, "range start %ld count %ld out of bounds", static_cast<long>(first),
                         static_cast<long>(count));
  int32_t last = first + (count - 1);
  for (int32_t i = 0; i < section->range_count; ++i) {
    if (section->ranges[i].first == first && section->ranges[i].last == last)
      return pdf_set_error(PDFERR_PARAMETER, fn, "range already defined start %ld end %ld", static_cast<long>(first),
                           static_cast<long>(last));
  }
  if (section->range_count == section->range_capacity) {
    if (section->range_capacity > INT32_MAX / 2) return pdf_set_error(PDFERR_MEMORY, fn, "reallocating xref ranges");
    int32_t capacity = section->range_capacity ? section->range_capacity * 2 : PDF_FIRST_RANGE_CAPACITY;
    void *grown = pdf_realloc(section->ranges, sizeof(pdfXrefRange) * static_cast<size_t>(capacity));
    if (!grown) return pdf_set_error(PDFERR_MEMORY, fn, "reallocating xref ranges");
    section->ranges = static_cast<pdfXrefRange *>(grown);
    section->range_capacity = capacity;
  }
  size_t width = section->key == 0 ? sizeof(int32_t) : section->entry_size;
  void *values = pdf_calloc(static_cast<size_t>(count), width ? width : 1);
  if (!values) return pdf_set_error(PDFERR_MEMORY, fn, "allocating range values");
  pdfXrefRange *added = &section->ranges[section->range_count++];
  added->first = first;
  added->last = last;
  added->values.offsets = static_cast<int32_t *>(values);
  if (range) *range = added;
  return 0;
}

uint8_t get_object_attribute(const pdfFile *document, int32_t object) {
  if (!in_tables(document, object)) return PDFATTR_UNKNOWN;
  uint8_t byte = document->attributes[object / 2];
  return object % 2 == 0 ? static_cast<uint8_t>(byte >> 4) : static_cast<uint8_t>(byte & 0x0f);
}

void or_object_attribute(pdfFile *document, int32_t object, uint8_t bits) {
  if (!in_tables(document, object)) return;
  put_attribute(document, object, static_cast<uint8_t>(get_object_attribute(document, object) | bits));
}

void set_run_attribute(pdfFile *document, int32_t last, int32_t first, uint8_t attribute) {
  if (first > last || !in_tables(document, first) || !in_tables(document, last)) return;
  for (int32_t object = first; object <= last; ++object) put_attribute(document, object, attribute);
}

void mark_object_free(pdfFile *document, int32_t object) {
  if (get_object_attribute(document, object) == PDFATTR_UNKNOWN && in_tables(document, object))
    put_attribute(document, object, PDFATTR_FREE);
}

int32_t xref_set_value(pdfFile *document, pdfXrefRange *range, int32_t object, uint16_t generation, int32_t offset) {
  const char *fn = "xref_set_value";
  if (!document || !range) return pdf_set_error(PDFERR_PARAMETER, fn, "file or range is NULL");
  // The newest table is stored first, so an object already placed keeps its place.
  if (get_object_attribute(document, object) != PDFATTR_UNKNOWN) return 0;
  uint16_t recorded = in_tables(document, object) ? document->generations[object] : 65535;
  if (generation < recorded) return 0;
  if (object < range->first || object > range->last)
    return pdf_set_error(PDFERR_PARAMETER, fn, "object not for this range");
  range->values.offsets[object - range->first] = offset;
  if (in_tables(document, object)) {
    or_object_attribute(document, object, PDFATTR_INUSE);
    document->generations[object] = generation;
  }
  return 0;
}

int32_t xref_get_object_offset(pdfFile *document, int32_t object, int32_t *offset) {
  const char *fn = "xref_get_object_offset";
  if (!document || !offset) return pdf_set_error(PDFERR_PARAMETER, fn, "file or offset is null");
  for (int32_t s = 0; s < document->section_count; ++s) {
    const pdfXrefSection *section = document->sections[s];
    for (int32_t r = 0; r < section->range_count; ++r) {
      const pdfXrefRange &range = section->ranges[r];
      if (object < range.first || object > range.last) continue;
      int32_t index = object - range.first;
      if (section->key == 0) {
        *offset = range.values.offsets[index];
        return 0;
      }
      const uint8_t *entry = range.values.entries + static_cast<size_t>(index) * section->entry_size;
      if (section->w[0] != 0 && big_endian(entry, section->w[0]) != 1)
        return pdf_set_error(PDFERR_PARAMETER, fn, "object is not uncompressed");
      *offset = static_cast<int32_t>(big_endian(entry + section->w[0], section->w[1]));
      return 0;
    }
  }
  return pdf_set_error(PDFERR_PARAMETER, fn, "no range for object %ld", static_cast<long>(object));
}

void free_xref_sections(pdfFile *document) {
  if (!document) return;
  for (int32_t s = 0; s < document->section_count; ++s) {
    pdfXrefSection *section = document->sections[s];
    for (int32_t r = 0; r < section->range_count; ++r) pdf_free(section->ranges[r].values.offsets);
    pdf_free(section->ranges);
    pdf_free(section);
  }
  pdf_free(document->sections);
  document->sections = nullptr;
  document->section_count = 0;
  document->section_capacity = 0;
}
