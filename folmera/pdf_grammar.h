// The object and content grammars as push parsers fed one token at a time.
#pragma once

#include <cstdint>

#include "folmera/pdf_context.h"

enum pdfGrammarKind { PDFGRAMMAR_OBJECT, PDFGRAMMAR_CONTENT };

struct pdfGrammarParser {
  pdfGrammarKind kind;
  void* engine;  // the generated parser of that grammar
};

// NULL when the allocation fails.
pdfGrammarParser* new_grammar_parser(pdfGrammarKind kind);
// Pops the whole stack, freeing what it holds, and leaves the parser empty.
void clear_grammar_parser(pdfGrammarParser* parser);
void free_grammar_parser(pdfGrammarParser* parser);
// The grammar takes over what the token owns.
void parse_object_token(pdfGrammarParser* parser, int32_t type, const pdfToken& token,
                        pdfCtx* context);
void parse_content_token(pdfGrammarParser* parser, int32_t type, const pdfToken& token,
                         pdfCtx* context);
