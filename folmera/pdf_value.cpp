/*
 * Builds, grows, looks up and frees the pdfValue trees that hold parsed PDF objects. Each
 * constructor first allocates the record with new_value and then its kind's payload. If the
 * payload allocation fails, it frees the record and records PDFERR_MEMORY, so a caller gets either
 * a whole value or NULL. Arrays and dictionaries own the values added to them, and free_pdf_value
 * releases a whole tree from its root. Lookups scan a dictionary's entries in order and return
 * borrowed pointers without following references, so the caller must not free what they return.
 */
#include "folmera/pdf_value.h"

#include <climits>
#include <cstring>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_error.h"

namespace {

// Slot count of an empty array or dictionary's first allocation; later growth doubles it, so a
// container runs through 10, 20, 40 slots.
constexpr int32_t k_first_capacity = 10;

// The record is zero-filled, so every number and payload pointer starts at 0 and each caller sets
// only the union member its kind uses.
pdfValue* new_value(pdfType kind, int32_t object_number, uint16_t generation) {
  auto* value = static_cast<pdfValue*>(pdf_calloc(1, sizeof(pdfValue)));
  if (!value) {
    pdf_set_error(PDFERR_MEMORY, "new_pdf_value", "error in allocating new value");
    return nullptr;
  }
  value->kind = kind;
  value->object_number = object_number;
  value->generation = generation;
  return value;
}

// The capacity a full container grows to, or 0 when it cannot grow any further.
int32_t grown_capacity(int32_t capacity) {
  if (capacity == 0) return k_first_capacity;
  // Doubling past INT32_MAX / 2 would overflow int32_t; 0 tells the caller to size by need or
  // fail.
  if (capacity > INT32_MAX / 2) return 0;
  return capacity * 2;
}

// Frees every key and, recursively, every value, then the entry array and the dictionary record.
// Accepting NULL lets callers pass a payload that was never allocated.
void free_dictionary_payload(pdfDictionary* dictionary) {
  if (!dictionary) return;
  for (int32_t i = 0; i < dictionary->count; ++i) {
    pdf_free(dictionary->entries[i].key);
    free_pdf_value(dictionary->entries[i].value);
  }
  pdf_free(dictionary->entries);
  pdf_free(dictionary);
}

// Lets dictionaries and streams share one lookup path: a stream answers with its own dictionary.
// Any other kind, and a stream without a payload, give NULL.
const pdfDictionary* dictionary_of(const pdfValue* value) {
  if (!value) return nullptr;
  if (value->kind == PDFTYPE_DICTIONARY) return value->u.dictionary;
  if (value->kind == PDFTYPE_STREAM && value->u.stream) return value->u.stream->dictionary;
  return nullptr;
}

// A NULL dictionary or key yields NULL, so chained lookups through missing parts need no checks of
// their own.
pdfValue* dictionary_lookup(const pdfDictionary* dictionary, const char* key) {
  if (!dictionary || !key) return nullptr;
  pdfDictEntry* entry = find_dictentry(dictionary->entries, dictionary->count, key);
  return entry ? entry->value : nullptr;
}

}  // namespace

pdfValue* new_pdf_null(int32_t object_number, uint16_t generation) {
  return new_value(PDFTYPE_NULL, object_number, generation);
}

pdfValue* new_pdf_true(int32_t object_number, uint16_t generation) {
  return new_value(PDFTYPE_TRUE, object_number, generation);
}

pdfValue* new_pdf_false(int32_t object_number, uint16_t generation) {
  return new_value(PDFTYPE_FALSE, object_number, generation);
}

pdfValue* new_pdf_integer(int32_t object_number, uint16_t generation, int32_t integer) {
  pdfValue* value = new_value(PDFTYPE_INTEGER, object_number, generation);
  if (value) value->u.integer = integer;
  return value;
}

pdfValue* new_pdf_real(int32_t object_number, uint16_t generation, float real) {
  pdfValue* value = new_value(PDFTYPE_REAL, object_number, generation);
  if (value) value->u.real = real;
  return value;
}

pdfValue* new_pdf_string(int32_t object_number, uint16_t generation, const char* bytes,
                         int32_t length) {
  // A negative length is treated as empty, which gives a zero-length string whose data still
  // points at a terminating zero.
  if (length < 0) length = 0;
  pdfValue* value = new_value(PDFTYPE_STRING, object_number, generation);
  if (!value) return nullptr;
  // Record, eight zero bytes, the bytes and a terminating zero in one block.
  size_t head = sizeof(pdfString) + 8;
  // calloc supplies the eight zero bytes and the terminator. For length 5 the block is
  // sizeof(pdfString) + 8 + 6 bytes, and data begins at offset sizeof(pdfString) + 8.
  auto* block = static_cast<char*>(pdf_calloc(1, head + static_cast<size_t>(length) + 1));
  if (!block) {
    pdf_free(value);
    pdf_set_error(PDFERR_MEMORY, "new_pdf_string", "error allocating string");
    return nullptr;
  }
  // The record sits at the block's start, so the single pdf_free in free_pdf_value releases the
  // record and its bytes together.
  auto* string = reinterpret_cast<pdfString*>(block);
  string->data = block + head;
  string->length = length;
  // With NULL bytes and a positive length, the data is left zero-filled instead of copied.
  if (length > 0 && bytes) memcpy(string->data, bytes, static_cast<size_t>(length));
  value->u.string = string;
  return value;
}

// NULL text becomes the empty name. The record and a copy of the text up to its first zero share
// one block, so one pdf_free of the name releases both.
pdfName* alloc_name(const char* text) {
  if (!text) text = "";
  size_t n = strlen(text) + 1;
  auto* block = static_cast<char*>(pdf_calloc(1, sizeof(pdfName) + n));
  if (!block) {
    pdf_set_error(PDFERR_MEMORY, "alloc_name", "error allocating name");
    return nullptr;
  }
  auto* name = reinterpret_cast<pdfName*>(block);
  name->text = block + sizeof(pdfName);
  memcpy(name->text, text, n);
  return name;
}

pdfValue* new_pdf_name(int32_t object_number, uint16_t generation, const char* text) {
  pdfValue* value = new_value(PDFTYPE_NAME, object_number, generation);
  if (!value) return nullptr;
  // alloc_name records its own memory error, so this path only frees the record.
  value->u.name = alloc_name(text);
  if (!value->u.name) {
    pdf_free(value);
    return nullptr;
  }
  return value;
}

pdfValue* new_pdf_array(int32_t object_number, uint16_t generation) {
  pdfValue* value = new_value(PDFTYPE_ARRAY, object_number, generation);
  if (!value) return nullptr;
  // calloc leaves capacity, count and items at zero; the first pdf_array_addelement allocates the
  // item slots.
  value->u.array = static_cast<pdfArray*>(pdf_calloc(1, sizeof(pdfArray)));
  if (!value->u.array) {
    pdf_free(value);
    pdf_set_error(PDFERR_MEMORY, "new_pdf_array", "error allocating pdfArray");
    return nullptr;
  }
  return value;
}

pdfValue* new_pdf_dictionary(int32_t object_number, uint16_t generation) {
  pdfValue* value = new_value(PDFTYPE_DICTIONARY, object_number, generation);
  if (!value) return nullptr;
  value->u.dictionary = static_cast<pdfDictionary*>(pdf_calloc(1, sizeof(pdfDictionary)));
  if (!value->u.dictionary) {
    pdf_free(value);
    pdf_set_error(PDFERR_MEMORY, "new_pdf_dictionary", "error allocating pdfDictionary");
    return nullptr;
  }
  return value;
}

pdfValue* new_pdf_stream(int32_t object_number, uint16_t generation) {
  pdfValue* value = new_value(PDFTYPE_STREAM, object_number, generation);
  if (!value) return nullptr;
  // A stream always gets a dictionary, empty at first, so stream lookups never meet a NULL
  // dictionary; pdf_stream_set_dictionary can replace it later.
  auto* stream = static_cast<pdfStream*>(pdf_calloc(1, sizeof(pdfStream)));
  if (!stream) {
    pdf_free(value);
    pdf_set_error(PDFERR_MEMORY, "new_pdf_stream", "error allocating pdfStream");
    return nullptr;
  }
  stream->dictionary = static_cast<pdfDictionary*>(pdf_calloc(1, sizeof(pdfDictionary)));
  if (!stream->dictionary) {
    pdf_free(stream);
    pdf_free(value);
    pdf_set_error(PDFERR_MEMORY, "new_pdf_stream", "error allocating dictionary");
    return nullptr;
  }
  value->u.stream = stream;
  return value;
}

pdfValue* new_pdf_reference(int32_t object_number, uint16_t generation, int32_t ref_number,
                            uint16_t ref_generation) {
  pdfValue* value = new_value(PDFTYPE_REFERENCE, object_number, generation);
  if (!value) return nullptr;
  value->u.reference = static_cast<pdfReference*>(pdf_calloc(1, sizeof(pdfReference)));
  if (!value->u.reference) {
    pdf_free(value);
    pdf_set_error(PDFERR_MEMORY, "new_pdf_reference", "error allocating pdfReference");
    return nullptr;
  }
  // These name the target object and are separate from the value's own object_number and
  // generation.
  value->u.reference->object_number = ref_number;
  value->u.reference->generation = ref_generation;
  return value;
}

pdfValue* new_pdf_objectstream(int32_t object_number, uint16_t generation, int32_t count) {
  // A non-positive count gives NULL without recording an error, unlike an allocation failure.
  if (count <= 0) return nullptr;
  pdfValue* value = new_value(PDFTYPE_OBJECTSTREAM, object_number, generation);
  if (!value) return nullptr;
  auto* objects = static_cast<pdfObjectStream*>(pdf_calloc(1, sizeof(pdfObjectStream)));
  if (!objects) {
    pdf_free(value);
    pdf_set_error(PDFERR_MEMORY, "new_pdf_objectstream", "error allocating pdfObjectStream");
    return nullptr;
  }
  // values gets count zeroed offsets; start and decoded_length stay 0 for the caller to fill.
  objects->values = static_cast<int32_t*>(pdf_calloc(static_cast<size_t>(count), sizeof(int32_t)));
  if (!objects->values) {
    pdf_free(objects);
    pdf_free(value);
    pdf_set_error(PDFERR_MEMORY, "new_pdf_objectstream", "error allocating values");
    return nullptr;
  }
  objects->count = count;
  value->u.object_stream = objects;
  return value;
}

// The key is copied into a new pdfName, while the value pointer is stored as given, so freeing the
// entry also frees that value.
pdfDictEntry* new_pdf_dictentry(const char* key, pdfValue* value) {
  if (!key) {
    pdf_set_error(PDFERR_PARAMETER, "new_pdf_dictentry", "name is NULL");
    return nullptr;
  }
  if (!value) {
    pdf_set_error(PDFERR_PARAMETER, "new_pdf_dictentry", "value is NULL");
    return nullptr;
  }
  auto* entry = static_cast<pdfDictEntry*>(pdf_calloc(1, sizeof(pdfDictEntry)));
  if (!entry) {
    pdf_set_error(PDFERR_MEMORY, "new_pdf_dictentry", "error allocating pdfDictEntry");
    return nullptr;
  }
  entry->key = alloc_name(key);
  if (!entry->key) {
    pdf_free(entry);
    return nullptr;
  }
  entry->value = value;
  return entry;
}

// operands goes to the operation and is freed with it by free_pdf_operation; NULL is accepted for
// an operator that has none.
pdfOperation* new_pdf_operation(int32_t code, pdfValue* operands) {
  auto* operation = static_cast<pdfOperation*>(pdf_calloc(1, sizeof(pdfOperation)));
  if (!operation) {
    pdf_set_error(PDFERR_MEMORY, "new_pdf_operation", "error allocating pdfOperation");
    return nullptr;
  }
  operation->code = code;
  operation->operands = operands;
  return operation;
}

void pdf_stream_set_dictionary(pdfValue* stream, pdfValue* dictionary) {
  const char* fn = "pdf_stream_set_dictionary";
  if (!stream) {
    pdf_set_error(PDFERR_PARAMETER, fn, "stream is null");
    return;
  }
  if (stream->kind != PDFTYPE_STREAM) {
    pdf_set_error(PDFERR_PARAMETER, fn, "value is not a stream %d but %d", PDFTYPE_STREAM,
                  stream->kind);
    return;
  }
  if (!dictionary) {
    pdf_set_error(PDFERR_PARAMETER, fn, "dict is null");
    return;
  }
  if (dictionary->kind != PDFTYPE_DICTIONARY) {
    pdf_set_error(PDFERR_PARAMETER, fn, "dict is not a dictionary %d but %d", PDFTYPE_DICTIONARY,
                  dictionary->kind);
    return;
  }
  // The stream's current dictionary is freed with all its entries before it takes over the donor's
  // payload.
  free_dictionary_payload(stream->u.stream->dictionary);
  stream->u.stream->dictionary = dictionary->u.dictionary;
  // Zeroing the donor sets its kind to PDFTYPE_UNDEFINED and clears its payload pointer. A later
  // free_pdf_value on it then frees only the record and not the dictionary the stream now holds.
  // The caller still owns that record.
  memset(dictionary, 0, sizeof *dictionary);
}

// Makes room for at least more further entries; a non-positive more only checks the current count.
// Growth doubles the capacity, or takes the need rounded up to even when doubling is too small or
// impossible. For example, capacity 0 and more 25 give needed 25, doubling gives 10, so 26 slots
// are allocated.
int32_t expand_dictionary(int32_t more, pdfValue* value) {
  const char* fn = "expand_dictionary";
  if (!value || value->kind != PDFTYPE_DICTIONARY)
    return pdf_set_error(PDFERR_PARAMETER, fn, "value is not a dictionary");
  pdfDictionary* dictionary = value->u.dictionary;
  // The sum is taken in 64 bits so a count and a more near INT32_MAX cannot wrap.
  int64_t needed = static_cast<int64_t>(dictionary->count) + (more > 0 ? more : 0);
  if (dictionary->capacity >= needed) return 0;
  int64_t capacity = grown_capacity(dictionary->capacity);
  if (capacity < needed) capacity = (needed + 1) & ~int64_t{1};
  // Refuses any capacity whose byte size would pass INT32_MAX.
  if (capacity > INT32_MAX / static_cast<int64_t>(sizeof(pdfDictEntry)))
    return pdf_set_error(PDFERR_MEMORY, fn, "error allocating entries");
  void* entries;
  if (dictionary->capacity == 0) {
    entries = pdf_calloc(static_cast<size_t>(capacity), sizeof(pdfDictEntry));
  } else {
    entries =
        pdf_realloc(dictionary->entries, static_cast<size_t>(capacity) * sizeof(pdfDictEntry));
  }
  // A failed reallocation leaves the entries where they were.
  if (!entries) return pdf_set_error(PDFERR_MEMORY, fn, "error allocating entries");
  dictionary->entries = static_cast<pdfDictEntry*>(entries);
  // Slots past the old capacity are zeroed, so unused entries hold NULL keys and values.
  memset(dictionary->entries + dictionary->capacity, 0,
         static_cast<size_t>(capacity - dictionary->capacity) * sizeof(pdfDictEntry));
  dictionary->capacity = static_cast<int32_t>(capacity);
  return 0;
}

// Keeps keys unique: a key already present keeps its entry's position in insertion order and only
// has its value replaced.
int32_t pdf_dictionary_addentry(pdfValue* value, pdfDictEntry* entry) {
  const char* fn = "pdf_dictionary_addentry";
  if (!value) return pdf_set_error(PDFERR_PARAMETER, fn, "value is null");
  if (value->kind != PDFTYPE_DICTIONARY)
    return pdf_set_error(PDFERR_PARAMETER, fn, "value is not a dictionary but %d", value->kind);
  if (!entry || !entry->key || !entry->value)
    return pdf_set_error(PDFERR_PARAMETER, fn, "entry is null");
  pdfDictionary* dictionary = value->u.dictionary;
  // Each add scans every existing key, so building a dictionary of n distinct keys takes on the
  // order of n squared comparisons.
  pdfDictEntry* present = find_dictentry(dictionary->entries, dictionary->count, entry->key->text);
  if (present) {
    // The entry takes the replaced value, so that freeing it frees that value and its key.
    pdfValue* old = present->value;
    present->value = entry->value;
    entry->value = old;
    return 0;
  }
  int32_t status = expand_dictionary(1, value);
  if (status) return status;
  // The key and value pointers move into the array and are cleared in the caller's record, which
  // the caller still owns and frees.
  dictionary->entries[dictionary->count++] = *entry;
  entry->key = nullptr;
  entry->value = nullptr;
  return 0;
}

// The array takes ownership of element only on success; on any error the element stays with the
// caller.
int32_t pdf_array_addelement(pdfValue* value, pdfValue* element) {
  const char* fn = "pdf_array_addelement";
  if (!value) return pdf_set_error(PDFERR_PARAMETER, fn, "value is null");
  if (value->kind != PDFTYPE_ARRAY)
    return pdf_set_error(PDFERR_PARAMETER, fn, "value is not an array but %d", value->kind);
  if (!element) return pdf_set_error(PDFERR_PARAMETER, fn, "element is null");
  pdfArray* array = value->u.array;
  // Growth happens only when the array is full, running 0, 10, 20, 40 slots. grown_capacity
  // returns 0 past INT32_MAX / 2, which fails here like an oversized byte count.
  if (array->count == array->capacity) {
    int32_t capacity = grown_capacity(array->capacity);
    if (capacity == 0 || capacity > INT32_MAX / static_cast<int32_t>(sizeof(pdfValue*)))
      return pdf_set_error(PDFERR_MEMORY, fn, "error allocating %d dict entries", capacity);
    void* items =
        array->capacity == 0
            ? pdf_calloc(static_cast<size_t>(capacity), sizeof(pdfValue*))
            : pdf_realloc(array->items, static_cast<size_t>(capacity) * sizeof(pdfValue*));
    // A failed reallocation leaves the items where they were.
    if (!items)
      return pdf_set_error(PDFERR_MEMORY, fn, "error allocating %d dict entries", capacity);
    array->items = static_cast<pdfValue**>(items);
    // New slots are zeroed so the part past count holds only NULL pointers.
    memset(array->items + array->capacity, 0,
           static_cast<size_t>(capacity - array->capacity) * sizeof(pdfValue*));
    array->capacity = capacity;
  }
  array->items[array->count++] = element;
  return 0;
}

// Linear scan over the first count entries, comparing keys byte for byte and skipping entries with
// a NULL key. It returns the first match, which is the only one while keys stay unique.
pdfDictEntry* find_dictentry(pdfDictEntry* entries, int32_t count, const char* key) {
  if (!entries || !key) return nullptr;
  for (int32_t i = 0; i < count; ++i) {
    if (entries[i].key && strcmp(entries[i].key->text, key) == 0) return &entries[i];
  }
  return nullptr;
}

pdfValue* pdf_dictionary_get(const pdfValue* value, const char* key) {
  if (!value || value->kind != PDFTYPE_DICTIONARY) return nullptr;
  return dictionary_lookup(value->u.dictionary, key);
}

// A present entry of another kind also gives NULL, so NULL from here does not prove that the key
// is missing.
pdfValue* pdf_dictionary_get_kind(const pdfValue* value, const char* key, pdfType kind) {
  pdfValue* found = pdf_dictionary_get(value, key);
  return found && found->kind == kind ? found : nullptr;
}

pdfValue* pdf_stream_get(const pdfValue* value, const char* key) {
  if (!value || value->kind != PDFTYPE_STREAM || !value->u.stream) return nullptr;
  return dictionary_lookup(value->u.stream->dictionary, key);
}

pdfValue* pdf_stream_get_kind(const pdfValue* value, const char* key, pdfType kind) {
  pdfValue* found = pdf_stream_get(value, key);
  return found && found->kind == kind ? found : nullptr;
}

// Works on a dictionary or a stream alike through dictionary_of; other kinds give NULL.
pdfValue* pdf_object_get(const pdfValue* value, const char* key) {
  return dictionary_lookup(dictionary_of(value), key);
}

pdfValue* pdf_object_get_kind(const pdfValue* value, const char* key, pdfType kind) {
  pdfValue* found = pdf_object_get(value, key);
  return found && found->kind == kind ? found : nullptr;
}

// Returns true only when /Type is a name equal to name. A /Type held through a reference gives 0,
// since references are not followed.
int pdf_has_type(const pdfValue* value, const char* name) {
  pdfValue* type = dictionary_lookup(dictionary_of(value), "Type");
  return type && type->kind == PDFTYPE_NAME && name && strcmp(type->u.name->text, name) == 0;
}

// Only the integer 1 counts; a real 1.0, or a reference to the value, gives 0.
int pdf_is_linearized(const pdfValue* value) {
  pdfValue* linearized = dictionary_lookup(dictionary_of(value), "Linearized");
  return linearized && linearized->kind == PDFTYPE_INTEGER && linearized->u.integer == 1;
}

// Frees a value and everything it owns, recursing through array items and through dictionary or
// stream entries. A string or name is one block. A stream's source reader is not freed here.
// Scalar kinds, and records zeroed to PDFTYPE_UNDEFINED, free only the record.
void free_pdf_value(pdfValue* value) {
  if (!value) return;
  switch (value->kind) {
    case PDFTYPE_STRING:
      pdf_free(value->u.string);
      break;
    case PDFTYPE_NAME:
      pdf_free(value->u.name);
      break;
    case PDFTYPE_REFERENCE:
      pdf_free(value->u.reference);
      break;
    case PDFTYPE_ARRAY:
      if (value->u.array) {
        for (int32_t i = 0; i < value->u.array->count; ++i)
          free_pdf_value(value->u.array->items[i]);
        pdf_free(value->u.array->items);
        pdf_free(value->u.array);
      }
      break;
    case PDFTYPE_DICTIONARY:
      free_dictionary_payload(value->u.dictionary);
      break;
    case PDFTYPE_STREAM:
      if (value->u.stream) {
        free_dictionary_payload(value->u.stream->dictionary);
        pdf_free(value->u.stream);
      }
      break;
    case PDFTYPE_OBJECTSTREAM:
      if (value->u.object_stream) {
        pdf_free(value->u.object_stream->values);
        pdf_free(value->u.object_stream);
      }
      break;
    default:
      break;
  }
  pdf_free(value);
}

// Frees the key, the value tree and the entry record itself.
void free_pdf_dictentry(pdfDictEntry* entry) {
  if (!entry) return;
  pdf_free(entry->key);
  free_pdf_value(entry->value);
  pdf_free(entry);
}

// Frees the operands tree together with the operation record.
void free_pdf_operation(pdfOperation* operation) {
  if (!operation) return;
  free_pdf_value(operation->operands);
  pdf_free(operation);
}
