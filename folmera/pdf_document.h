// One open PDF document: its files, readers, parsers and cross-reference tables.
#pragma once

#include <cstdint>

#include "folmera/pdf_context.h"
#include "folmera/pdf_security.h"
#include "folmera/pdf_stream.h"
#include "folmera/pdf_xref.h"

struct pdfGrammarParser;
struct pdfValue;
struct pdfPage;
struct pdfSampleSink;

struct pdfFile {
  int32_t major;
  int32_t minor;

  // Cross-reference tables.
  uint16_t* generations;
  int32_t object_count;
  uint8_t* attributes;  // four bits per object: even numbers in the high half
  uint8_t* have_value;
  int32_t section_count;
  int32_t section_capacity;
  // Each section is allocated on its own, so that a context may keep pointing at one while
  // others are added.
  pdfXrefSection** sections;

  pdfFileStream pdf_stream;
  pdfFileStream scratch_stream;
  int32_t linearized;

  pdfGrammarParser* parser0;
  pdfCtx context0;
  // Object streams: the numbers the cross-reference streams named, and the decoded values, one
  // slot per number.
  int32_t object_stream_count;
  int32_t object_stream_capacity;
  int32_t* object_stream_ids;
  pdfValue** object_streams;
  // Finds a number's place among the ids at once: a file may name thousands of object streams.
  // Open addressing, a power of two of buckets, each 0 or the place + 1.
  int32_t* object_stream_buckets;
  int32_t object_stream_bucket_count;
  pdfGrammarParser* parser1;
  pdfCtx context1;

  pdfInputStream scratch_writer;
  pdfInputStream reader_a;
  pdfInputStream scratch_reader;
  pdfInputStream reader_b;
  pdfInputStream memory_reader;

  pdfValue* trailer;
  int32_t page_count;
  pdfPage* pages;

  pdfGrammarParser* content_parser;
  pdfCtx content_context;
  int32_t encrypted;
  pdfGrammarParser* cmap_parser;
  pdfCtx cmap_context;

  pdfCrypt crypt;
  int32_t password_state;

  // The last object fetched at top level: bytes its parse consumed, where its text starts, and
  // whether it came from the scratch file.
  uint32_t fetch_consumed;
  uint32_t fetch_offset;
  int32_t fetch_from_scratch;
  // Set when the value handed out is the dictionary of a stream whose indirect Length was not
  // fetched.
  int32_t fetch_length_pending;
};

int32_t init_pdffile(pdfFile* document, const char* filename, const char* password);
// Accepts a partly opened document.
void destroy_document(pdfFile* document);
// resolve_length: complete a stream whose Length is an indirect object; without it such a
// stream comes back as its dictionary only.
int32_t get_pdf_value(pdfFile* document, const char* caller, int32_t object_number,
                      uint16_t generation, int resolve_length, pdfValue** value);
pdfInputStream* stream_reader(pdfFile* document, const pdfValue* stream);
// The stream's decoded data; the caller frees it with pdf_free. With a limit, a stream that
// decodes to more bytes fails once it passes the limit (data stored without a filter is as long
// as the file holds it).
int32_t read_pdf_stream(pdfFile* document, const pdfValue* stream, uint8_t** buffer, uint32_t* size,
                        uint64_t limit = 0);
// Decodes the stream into the sink, which ends the decoding once it has what it needs.
int32_t read_pdf_stream_samples(pdfFile* document, const pdfValue* stream, pdfSampleSink* sink);
// The bytes the stream's decoding stages take of their own, a predictor's rows among them.
int32_t stream_decoding_bytes(pdfFile* document, const pdfValue* stream, uint64_t* bytes);
int32_t resolve_references(pdfFile* document, pdfValue* value, int resolve_length, int depth,
                           const char* caller);
