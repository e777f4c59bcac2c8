// libcurl options that a request names ("options": {"TIMEOUT": "30", ...}): looked up by
// libcurl's own names, checked against the options a web page may set, converted from their
// texts into the values libcurl takes, and applied to an easy handle.
//
// A page may only set the options of a short list (time-outs, speed limits, redirects, the
// request's own headers, user agent and referer, credentials and the client certificate as
// data, HTTP version and encodings, socket tuning): nothing that reads or writes a local file,
// runs a program, turns TLS checks off, widens the protocols or names a proxy.
#pragma once

#include "service/mem_cache.h"
#include "service/request_binder.h"

#include <cstddef>
#include <cstdint>

struct curl_slist;
struct curl_easyoption;

// libcurl's option types (curl_easytype).
enum curl_option_type : int32_t {
  CURL_OPTION_LONG = 0,
  CURL_OPTION_VALUES = 1,
  CURL_OPTION_OFF_T = 2,
  CURL_OPTION_OBJECT = 3,
  CURL_OPTION_STRING = 4,
  CURL_OPTION_SLIST = 5,
  CURL_OPTION_CBPTR = 6,
  CURL_OPTION_BLOB = 7,
  CURL_OPTION_FUNCTION = 8,
};

struct curl_option_entry {
  int32_t id;    // CURLoption
  int32_t type;  // curl_option_type
  // Types 0 and 1: the low 32 bits of the number, signed; type 2: the low 32 bits, unsigned.
  int64_t number;
  char* text;        // type 4, in string_mem
  curl_slist* list;  // type 5, freed by free_curl_options
  uint8_t* blob;     // type 7, in other_mem
  size_t blob_length;
  uint32_t blob_flags;  // 0: libcurl uses the bytes where they lie, until the request ends
};

struct curl_options {
  int32_t protocol_family;  // 0 for HTTP transfers; only printed in messages
  int32_t count;
  curl_option_entry* entries;
};

// Builds the entries of the usable members of map, in map order. Members that are unknown, not
// allowed, or whose value does not read are skipped (a debug line names each) as long as one is
// usable. 0; 1 none usable but some given, or a bad argument or blob; 2 out of memory.
int prepare_curl_options_from_json(curl_options* options, const key_value_map* map,
                                   mem_cache* string_mem, mem_cache* other_mem, char* error);
// 1 when value is usable for the option's type, 0 when not.
int curl_option_value_valid(const curl_easyoption* option, const char* value);
// 1 when a page may set the option to that value, 0 when not.
int curl_option_allowed(const curl_easyoption* option, const char* value);
// The number of a number text (types 0 to 2): leading white space skipped, no minus sign, base
// from the prefix (0x hexadecimal, 0 octal, else decimal), anything after the digits ignored.
bool curl_option_number(const char* text, int64_t* value);
// Applies every entry in order: 0, or 1 with the failing option named in error.
int curl_set_options(void* curl, const curl_options* options, char* error);
// Frees the string lists of the entries of type 5.
void free_curl_options(curl_options* options);
