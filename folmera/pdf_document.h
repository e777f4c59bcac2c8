// One open PDF document: its files, readers, parsers and cross-reference tables.
#pragma once

#include <cstdint>

#include "folmera/pdf_context.h"
#include "folmera/pdf_stream.h"
#include "folmera/pdf_xref.h"

struct pdfGrammarParser;
struct pdfValue;

struct pdfFile {
  int32_t major;
  int32_t minor;

  // Cross-reference tables.
  uint16_t *generations;
  int32_t object_count;
  uint8_t *attributes;  // four bits per object: even numbers in the high half
  uint8_t *have_value;
  int32_t section_count;
  int32_t section_capacity;
  // Each section is allocated on its own, so that a context may keep pointing at one while
  // others are added.
  pdfXrefSection **sections;

  pdfFileStream pdf_stream;
  pdfFileStream scratch_stream;
  int32_t linearized;

  pdfGrammarParser *parser0;
  pdfCtx context0;
  pdfGrammarParser *parser1;
  pdfCtx context1;

  pdfInputStream scratch_writer;
  pdfInputStream reader_a;
  pdfInputStream scratch_reader;
  pdfInputStream reader_b;
  pdfInputStream memory_reader;

  pdfValue *trailer;

  pdfGrammarParser *content_parser;
  pdfCtx content_context;
  int32_t encrypted;
  pdfGrammarParser *cmap_parser;
  pdfCtx cmap_context;
};
