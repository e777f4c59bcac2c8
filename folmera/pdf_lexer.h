// The PDF lexer: scanners for objects, content streams and cross-reference tables, and the
// token pumps that look ahead through the context's token queue.
#pragma once

#include <cstdint>
#include <string_view>

#include "folmera/pdf_context.h"

struct pdfValue;

// Content operator codes the lexer treats on its own: ID, whose inline image data it skips, and
// the words it turns into value tokens.
inline constexpr int32_t PDFOP_ID = 31;
inline constexpr int32_t PDFOP_TRUE = 74;
inline constexpr int32_t PDFOP_FALSE = 75;
inline constexpr int32_t PDFOP_NULL = 76;
inline constexpr int32_t PDFOP_COUNT = 76;

// Character class of a byte: 0 white space, 1 regular, 2 number, 3 "(", 4 ")", 5 "<", 6 ">",
// 7 "/", 8 "[", 9 "]", 10 "%", 11 first letters of keywords, 12 "R".
int char_class(int character);

int32_t scan_pdf_token(pdfCtx* context);
int32_t scan_xref_token(pdfCtx* context);
// Code 1..76 of a content operator, 0 for a word that is none.
int32_t lookup_operator(std::string_view word);
// The page analysis category (0..15) of an operator code; 0 outside 0..76.
int32_t operator_category(int32_t code);

int32_t pump_object_tokens(pdfCtx* context);
int32_t pump_xref_tokens(pdfCtx* context);
int32_t push_stream_tokens(pdfCtx* context);
int32_t push_stream_length_tokens(pdfCtx* context, const pdfValue* length);
void queue_object_header(pdfCtx* context, int32_t object_number);
void queue_object_end(pdfCtx* context);
void queue_end_marker(pdfCtx* context);
