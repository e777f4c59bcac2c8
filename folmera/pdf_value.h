// In-memory PDF values: every object, dictionary and operand the library reads is a tree of
// pdfValue records.
#pragma once

#include <cstdint>

enum pdfType : uint8_t {
  PDFTYPE_UNDEFINED = 0,
  PDFTYPE_NULL = 1,
  PDFTYPE_TRUE = 2,
  PDFTYPE_FALSE = 3,
  PDFTYPE_INTEGER = 4,
  PDFTYPE_REAL = 5,
  PDFTYPE_STRING = 6,
  PDFTYPE_NAME = 7,
  PDFTYPE_ARRAY = 8,
  PDFTYPE_DICTIONARY = 9,
  PDFTYPE_STREAM = 10,
  PDFTYPE_REFERENCE = 11,
  PDFTYPE_OBJECTSTREAM = 12,
};

struct pdfValue;
struct pdfInputStream;

// The bytes follow the record in the same block and are always followed by one zero byte.
struct pdfString {
  char* data;
  int32_t length;
};

// The text follows the record in the same block.
struct pdfName {
  char* text;
  uint32_t reserved;
};

struct pdfArray {
  int32_t capacity;
  int32_t count;
  pdfValue** items;
};

struct pdfDictEntry {
  pdfName* key;
  pdfValue* value;
};

// Entries keep their order of insertion; keys are unique.
struct pdfDictionary {
  int32_t capacity;
  int32_t count;
  pdfDictEntry* entries;
};

struct pdfStream {
  pdfDictionary* dictionary;
  pdfInputStream* source;  // the reader the data lies in, as the parser noted it
  uint32_t reserved;
  int32_t data_offset;
  int32_t length;
};

struct pdfReference {
  int32_t object_number;
  uint16_t generation;
};

struct pdfObjectStream {
  int32_t start;           // offset of the decoded objects in the scratch file
  int32_t count;           // N
  int32_t* values;         // N member offsets, relative to start
  int32_t decoded_length;  // size of the decoded objects area
};

struct pdfValue {
  pdfType kind;
  int32_t object_number;  // 0 for a direct value
  uint16_t generation;
  union {
    int32_t integer;
    float real;
    pdfString* string;
    pdfName* name;
    pdfArray* array;
    pdfDictionary* dictionary;
    pdfStream* stream;
    pdfReference* reference;
    pdfObjectStream* object_stream;
  } u;
};

// One content-stream operation: operator code 1..76 and its operands (an array value, or none).
struct pdfOperation {
  int32_t code;
  pdfValue* operands;
};

// Constructors: NULL with PDFERR_MEMORY recorded when an allocation fails.
pdfValue* new_pdf_null(int32_t object_number, uint16_t generation);
pdfValue* new_pdf_true(int32_t object_number, uint16_t generation);
pdfValue* new_pdf_false(int32_t object_number, uint16_t generation);
pdfValue* new_pdf_integer(int32_t object_number, uint16_t generation, int32_t value);
pdfValue* new_pdf_real(int32_t object_number, uint16_t generation, float value);
pdfValue* new_pdf_string(int32_t object_number, uint16_t generation, const char* bytes,
                         int32_t length);
pdfValue* new_pdf_name(int32_t object_number, uint16_t generation, const char* text);
pdfValue* new_pdf_array(int32_t object_number, uint16_t generation);
pdfValue* new_pdf_dictionary(int32_t object_number, uint16_t generation);
pdfValue* new_pdf_stream(int32_t object_number, uint16_t generation);
pdfValue* new_pdf_reference(int32_t object_number, uint16_t generation, int32_t ref_number,
                            uint16_t ref_generation);
// N = 0 gives NULL and records nothing.
pdfValue* new_pdf_objectstream(int32_t object_number, uint16_t generation, int32_t count);

pdfName* alloc_name(const char* text);
pdfDictEntry* new_pdf_dictentry(const char* key, pdfValue* value);
pdfOperation* new_pdf_operation(int32_t code, pdfValue* operands);
void pdf_stream_set_dictionary(pdfValue* stream, pdfValue* dictionary);

// Container operations: 0 or a status.
int32_t pdf_dictionary_addentry(pdfValue* dictionary, pdfDictEntry* entry);
int32_t expand_dictionary(int32_t more, pdfValue* dictionary);
int32_t pdf_array_addelement(pdfValue* array, pdfValue* element);

// Lookups: borrowed values, NULL when absent; never record an error; never follow references.
pdfDictEntry* find_dictentry(pdfDictEntry* entries, int32_t count, const char* key);
pdfValue* pdf_dictionary_get(const pdfValue* value, const char* key);
pdfValue* pdf_dictionary_get_kind(const pdfValue* value, const char* key, pdfType kind);
pdfValue* pdf_stream_get(const pdfValue* value, const char* key);
pdfValue* pdf_stream_get_kind(const pdfValue* value, const char* key, pdfType kind);
// The entry of a dictionary, or of a stream's dictionary.
pdfValue* pdf_object_get(const pdfValue* value, const char* key);
pdfValue* pdf_object_get_kind(const pdfValue* value, const char* key, pdfType kind);
int pdf_has_type(const pdfValue* value, const char* name);
int pdf_is_linearized(const pdfValue* value);

void free_pdf_value(pdfValue* value);
void free_pdf_dictentry(pdfDictEntry* entry);
void free_pdf_operation(pdfOperation* operation);
