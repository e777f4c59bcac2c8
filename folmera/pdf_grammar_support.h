// What the grammars' reductions call; included by the generated parsers only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_context.h"
#include "folmera/pdf_value.h"

void* grammar_malloc(size_t size);
void grammar_stack_overflow(pdfCtx* ctx);
// Frees a value popped from the stack, unless a caller holds it as the protected value.
void release_value(pdfCtx* ctx, pdfValue* value);
// Sets the error flag when a reduction's allocation failed; returns the value.
pdfValue* checked(pdfCtx* ctx, pdfValue* value);
pdfValue* string_value(pdfCtx* ctx, pdfToken* token);
pdfValue* name_value(pdfCtx* ctx, pdfToken* token);
pdfValue* begin_dictionary(pdfCtx* ctx);
pdfValue* complete_dictionary(pdfCtx* ctx, pdfValue* dictionary);
pdfValue* add_dictionary_entry(pdfCtx* ctx, pdfValue* dictionary, pdfDictEntry* entry);
pdfDictEntry* dictionary_entry(pdfCtx* ctx, pdfToken* name, pdfValue* value);
pdfValue* add_array_item(pdfCtx* ctx, pdfValue* array, pdfValue* value);
pdfValue* stream_value(pdfCtx* ctx, pdfValue* dictionary, pdfToken* data);
pdfOperation* operation_value(pdfCtx* ctx, int32_t code, pdfValue* operands);
void set_last_operation(pdfCtx* ctx, pdfOperation* operation);
void xref_subsection_header(pdfCtx* ctx, int32_t first, int32_t count);
void xref_free_entry(pdfCtx* ctx);
void xref_inuse_entry(pdfCtx* ctx, int32_t generation, int32_t offset);

void* pdf_object_grammar_new();
void pdf_object_grammar_delete(void* engine);
void pdf_object_grammar_clear(void* engine);
void pdf_object_grammar_feed(void* engine, int32_t type, const pdfToken& token, pdfCtx* context);
void* pdf_content_grammar_new();
void pdf_content_grammar_delete(void* engine);
void pdf_content_grammar_clear(void* engine);
void pdf_content_grammar_feed(void* engine, int32_t type, const pdfToken& token, pdfCtx* context);
