// The URL reservations of the HTTP server: a text file with one URL prefix a line, read through
// the configuration query and edited by the quill_scan_urlacl tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// QUILL_SCAN_URLACL, else $XDG_CONFIG_HOME/quill_scan/urlacl, else ~/.config/quill_scan/urlacl.
std::string plat_urlacl_store_path();

// Every prefix in the store, in file order; blank lines are skipped. A missing store is an empty
// one. Returns 0 or the Windows error of a failed read.
uint32_t plat_urlacl_read(std::vector<std::string>& prefixes);

// Adds a prefix (it must pass plat_url_prefix_check) or deletes one; prefixes compare without
// regard to letter case, as the server matches them. Results: 0; PLAT_ERR_ALREADY_EXISTS (add of
// a prefix already there); PLAT_ERR_FILE_NOT_FOUND (delete of one that is not); the URL errors of
// the check; or the error of a failed read or write. The store is rewritten whole through a
// temporary file and a rename, under a lock, so that concurrent edits lose nothing and a reader
// never sees half a file. error: a 512-character text, written with truncation.
uint32_t plat_urlacl_add(std::string_view prefix, char* error, size_t error_size);
uint32_t plat_urlacl_delete(std::string_view prefix, char* error, size_t error_size);

// One reservation record, written at the start of the caller's buffer; prefix points into the
// same buffer and is NUL-terminated.
struct plat_url_reservation {
  const char* prefix;
  uint32_t prefix_length;
};

// Reads the reservation at index (0, 1, 2 ...): 0 with the record in buffer;
// PLAT_ERR_NO_MORE_ITEMS past the last one; PLAT_ERR_INSUFFICIENT_BUFFER with *needed set when
// size is too small (the same index can then be asked again); PLAT_ERR_INVALID_PARAMETER for a
// missing buffer or needed; or the error of a failed read of the store.
uint32_t plat_http_query_url_reservation(uint32_t index, void* buffer, uint32_t size,
                                         uint32_t* needed);
