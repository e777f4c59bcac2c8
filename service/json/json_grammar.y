// Grammar of the lenient JSON parser. Values come from the parser context (the lexer's last
// number and token text): a value token is always reduced as soon as the punctuation or END
// after it arrives, before the lexer overwrites them.
%name json_grammar
%token_prefix JSON_TOKEN_
%extra_argument { json_parser_context* ctx }
%token_type { int }
// Every open '[' holds one entry and every object open at a member's value three; with the
// start entry this allows 97 nested arrays or 33 nested objects.
%stack_size 100
%stack_overflow { ctx->status = 1; }
%syntax_error { if (ctx->status == 0) ctx->status = 1; }
%parse_failure { if (ctx->status == 0) ctx->status = 1; }
%parse_accept { ctx->accepted = true; }

%include {
#include <cassert>
#include <cstddef>
#include "service/json/json_parser.h"
}

%code {
static_assert(JSON_TOKEN_END == JTOK_END && JSON_TOKEN_LBRACE == JTOK_LBRACE &&
              JSON_TOKEN_RBRACE == JTOK_RBRACE && JSON_TOKEN_COMMA == JTOK_COMMA &&
              JSON_TOKEN_COLON == JTOK_COLON && JSON_TOKEN_LBRACKET == JTOK_LBRACKET &&
              JSON_TOKEN_RBRACKET == JTOK_RBRACKET && JSON_TOKEN_NULL == JTOK_NULL &&
              JSON_TOKEN_TRUE == JTOK_TRUE && JSON_TOKEN_FALSE == JTOK_FALSE &&
              JSON_TOKEN_INTEGER == JTOK_INTEGER && JSON_TOKEN_REAL == JTOK_REAL &&
              JSON_TOKEN_STRING == JTOK_STRING && JSON_TOKEN_IDENTIFIER == JTOK_IDENTIFIER,
              "lexer token kinds must match the grammar's terminals");

size_t json_grammar_size() { return sizeof(yyParser); }
}

%token END LBRACE RBRACE COMMA COLON LBRACKET RBRACKET NULL TRUE FALSE INTEGER REAL STRING IDENTIFIER.

%type document { json_value* }
%type object { json_value* }
%type members { json_value* }
%type member_list { json_value* }
%type array { json_value* }
%type elements { json_value* }
%type element_list { json_value* }
%type value { json_value* }
%type number { json_value* }
%type boolean { json_value* }
%destructor document { json_value_free(ctx->allocator, $$); }
%destructor object { json_value_free(ctx->allocator, $$); }
%destructor members { json_value_free(ctx->allocator, $$); }
%destructor member_list { json_value_free(ctx->allocator, $$); }
%destructor array { json_value_free(ctx->allocator, $$); }
%destructor elements { json_value_free(ctx->allocator, $$); }
%destructor element_list { json_value_free(ctx->allocator, $$); }
%destructor value { json_value_free(ctx->allocator, $$); }
%destructor number { json_value_free(ctx->allocator, $$); }
%destructor boolean { json_value_free(ctx->allocator, $$); }
%type member { json_member* }
%destructor member { json_parser_free_member(ctx, $$); }
%type key { char* }
%type string { char* }
%type identifier { char* }
%destructor key { json_parser_free_text(ctx, $$); }
%destructor string { json_parser_free_text(ctx, $$); }
%destructor identifier { json_parser_free_text(ctx, $$); }

json ::= document(D) END. { ctx->result = D; }

document(A) ::= object(B). { A = B; }
document(A) ::= array(B). { A = B; }

object(A) ::= LBRACE members(B) RBRACE. { A = B; }
members(A) ::= . { A = json_parser_new_container(ctx, json_kind::object); }
members(A) ::= member_list(B). { A = B; }
member_list(A) ::= member(B). { A = json_parser_object_with(ctx, nullptr, B); }
member_list(A) ::= member_list(B) COMMA member(C). { A = json_parser_object_with(ctx, B, C); }
member(A) ::= key(K) COLON value(V). { A = json_parser_member(ctx, K, V); }
key(A) ::= identifier(B). { A = B; }
key(A) ::= string(B). { A = B; }

array(A) ::= LBRACKET elements(B) RBRACKET. { A = B; }
elements(A) ::= . { A = json_parser_new_container(ctx, json_kind::array); }
elements(A) ::= element_list(B). { A = B; }
element_list(A) ::= value(B). { A = json_parser_array_with(ctx, nullptr, B); }
element_list(A) ::= element_list(B) COMMA value(C). { A = json_parser_array_with(ctx, B, C); }

value(A) ::= object(B). { A = B; }
value(A) ::= array(B). { A = B; }
value(A) ::= number(B). { A = B; }
value(A) ::= boolean(B). { A = B; }
value(A) ::= string(B). { A = json_parser_string_value(ctx, B); }
value(A) ::= NULL. { A = json_parser_scalar(ctx, json_kind::null_value, 0); }

boolean(A) ::= TRUE. { A = json_parser_scalar(ctx, json_kind::true_value, 1); }
boolean(A) ::= FALSE. { A = json_parser_scalar(ctx, json_kind::false_value, 0); }

number(A) ::= INTEGER. { A = json_parser_scalar(ctx, json_kind::integer, json_double_to_integer(ctx->number)); }
number(A) ::= REAL. { A = json_parser_double(ctx, ctx->number); }

string(A) ::= STRING. { A = json_parser_token_text(ctx); }
identifier(A) ::= IDENTIFIER. { A = json_parser_token_text(ctx); }
