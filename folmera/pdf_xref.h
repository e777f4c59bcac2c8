// The document's map from object numbers to places: generations, attributes and the
// cross-reference sections with their ranges.
#pragma once

#include <cstdint>

struct pdfFile;

// Attribute bits, four per object.
inline constexpr uint8_t PDFATTR_UNKNOWN = 0;
inline constexpr uint8_t PDFATTR_FREE = 1;
inline constexpr uint8_t PDFATTR_INUSE = 2;
inline constexpr uint8_t PDFATTR_COMPRESSED = 4;

inline constexpr int32_t PDF_FIRST_SECTION_CAPACITY = 16;
inline constexpr int32_t PDF_FIRST_RANGE_CAPACITY = 4;

struct pdfXrefRange {
  int32_t first;
  int32_t last;
  // Slots allocated from the first: they grow with the entries the file really holds, so that a
  // range declared far larger than its entries costs only those.
  int32_t held;
  union {
    int32_t* offsets;  // table section: one file offset per object, 0 when none stored
    // stream section: entry size bytes per object, as stored; a stream's ranges are the runs
    // of entries that placed their objects, not its Index pairs
    uint8_t* entries;
  } values;
};

struct pdfXrefSection {
  int32_t key;  // object number of the XRef stream; 0 for a classic table
  uint16_t generation;
  int32_t range_count;
  int32_t range_capacity;
  uint8_t w[3];
  uint8_t entry_size;
  pdfXrefRange* ranges;
};

int32_t init_xref(pdfFile* document);
int32_t set_pdf_num_objects(pdfFile* document, int32_t size);
int32_t xref_add_section(pdfFile* document, int32_t key, int32_t range_capacity,
                         pdfXrefSection** section);
int32_t xref_add_range(pdfFile* document, pdfXrefSection* section, int32_t first, int32_t count,
                       pdfXrefRange** range);
pdfXrefSection* find_section(pdfFile* document, int32_t key);
uint8_t get_object_attribute(const pdfFile* document, int32_t object);
void or_object_attribute(pdfFile* document, int32_t object, uint8_t bits);
void set_run_attribute(pdfFile* document, int32_t last, int32_t first, uint8_t attribute);
void mark_object_free(pdfFile* document, int32_t object);
int32_t xref_set_value(pdfFile* document, pdfXrefRange* range, int32_t object, uint16_t generation,
                       int32_t offset);
int32_t xref_get_object_offset(pdfFile* document, int32_t object, int32_t* offset);
void free_xref_sections(pdfFile* document);
// Frees the generations, attributes and bit set.
void free_xref_tables(pdfFile* document);

struct pdfInputStream;
struct pdfValue;

// Where a compressed object lies: offset and length in the scratch file are 0 while its object
// stream has not been decoded.
struct pdfCompressedInfo {
  int32_t attribute;
  int32_t object_stream;
  int32_t object_number;
  int32_t offset;
  int32_t length;
};

// XRef streams: stored entries never change an object that a newer section decided.
int32_t prepare_read_xref_stream(const pdfValue* stream, pdfFile* document);
int32_t decompress_xrefstream(pdfInputStream* reader, const pdfValue* stream, pdfFile* document);
int32_t get_compressed_object_info(pdfFile* document, int32_t object, pdfCompressedInfo* info);

// Object streams.
int32_t add_object_stream_id(pdfFile* document, int32_t number);
int32_t have_object_stream(pdfFile* document, pdfValue* value);
pdfValue* find_object_stream(pdfFile* document, int32_t number);
int32_t object_stream_index(const pdfFile* document, int32_t number);
int32_t read_object_stream(pdfFile* document, pdfInputStream* reader, pdfInputStream* writer,
                           const pdfValue* stream, pdfValue** value);
void free_object_streams(pdfFile* document);
