// The parser driver: runs one parse at a time on a parser of the document's pool, and reads
// the file's frame (header line and startxref offset).
#pragma once

#include <cstdint>

#include "folmera/pdf_context.h"

struct pdfFile;
struct pdfInputStream;
struct pdfValue;

// One driver step: the next token for the grammar, or a signal.
int32_t parser(pdfCtx* context);
// 0 success, 1 failure; the value is in the context's result, its kind in the result kind.
int32_t run_parser(pdfFile* document, const int32_t* member, int index);
int32_t resume_parser(pdfFile* document, int index, const pdfValue* length);
// Parses the next operation of the content the memory reader holds; 0 or the recorded code.
int32_t run_csparser(pdfFile* document);
int32_t parse_pdf_header(pdfInputStream* reader, int32_t* major, int32_t* minor);
// 1 when startxref was found, 0 when not, -1 when the tail could not be read (the reader's
// error says why).
int32_t read_file_tail(pdfInputStream* reader, int32_t* offset);
// Decodes the object stream of that number into the scratch file on first use; the object
// parser used goes to *index. A stream whose Length is an indirect object is left suspended.
int32_t parse_object_stream(pdfFile* document, int32_t number, int* index);
// Decodes a parsed object stream into the scratch file and registers it.
int32_t decode_object_stream(pdfFile* document, const pdfValue* parsed);
pdfInputStream* swap_parser_input(pdfFile* document, pdfInputStream* reader, int index);

// Creates the document's four parsers and their contexts (object 0 and 1 over reader A,
// content over the memory reader, CMap); the messages are those of the document's open.
int32_t prepare_document_parsers(pdfFile* document);
void free_document_parsers(pdfFile* document);
