/*
 * Turns key/value pairs into libcurl options that a request may set, then applies and releases
 * them. Each key is looked up by libcurl's name. Its value is checked for its type and against an
 * allowlist of ids, authentication bits and texts. prepare_curl_options_from_json runs that check
 * twice: once to count the usable pairs and size the entry array exactly, once to fill it.
 * Strings, lists and blobs draw on the two memory caches, so curl_set_options must run while they
 * live. free_curl_options releases only the slists, which libcurl allocated.
 */
#include "documents/curl_options.h"

#include "service/base64.h"
#include "service/error_text.h"
#include "service/logs.h"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The options a page may set, by the id libcurl's lookup gives (aliases share their id).
constexpr CURLoption k_allowed_options[] = {
    CURLOPT_TIMEOUT,
    CURLOPT_TIMEOUT_MS,
    CURLOPT_CONNECTTIMEOUT,
    CURLOPT_CONNECTTIMEOUT_MS,
    CURLOPT_LOW_SPEED_LIMIT,
    CURLOPT_LOW_SPEED_TIME,
    CURLOPT_MAX_SEND_SPEED_LARGE,
    CURLOPT_MAX_RECV_SPEED_LARGE,
    CURLOPT_MAXFILESIZE_LARGE,
    CURLOPT_FOLLOWLOCATION,
    CURLOPT_MAXREDIRS,
    CURLOPT_POSTREDIR,
    CURLOPT_USERAGENT,
    CURLOPT_REFERER,
    CURLOPT_HTTPHEADER,
    CURLOPT_HTTP_VERSION,
    CURLOPT_ACCEPT_ENCODING,
    CURLOPT_USERNAME,
    CURLOPT_PASSWORD,
    CURLOPT_USERPWD,
    CURLOPT_HTTPAUTH,
    CURLOPT_XOAUTH2_BEARER,
    CURLOPT_COOKIE,
    CURLOPT_EXPECT_100_TIMEOUT_MS,
    CURLOPT_TCP_KEEPALIVE,
    CURLOPT_TCP_NODELAY,
    CURLOPT_BUFFERSIZE,
    CURLOPT_UPLOAD_BUFFERSIZE,
    CURLOPT_IPRESOLVE,
    CURLOPT_SSLCERT_BLOB,
    CURLOPT_SSLKEY_BLOB,
    CURLOPT_KEYPASSWD,
    CURLOPT_SSLCERTTYPE,
    CURLOPT_SSLKEYTYPE,
    CURLOPT_CAINFO_BLOB,
};

// Negotiate would hand the user's own Kerberos ticket to the server, NTLM_WB runs a program.
constexpr unsigned long k_allowed_auth =
    CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_DIGEST_IE | CURLAUTH_NTLM | CURLAUTH_BEARER;

// Blob texts starting with this are base64 and get decoded; any other blob text is copied byte for
// byte.
constexpr const char k_base64_prefix[] = "base64:";

bool is_allowed_id(CURLoption id) {
  for (CURLoption allowed : k_allowed_options)
    if (allowed == id) return true;
  return false;
}

// What a number text stores: long options keep the low 32 bits signed, off_t options unsigned.
int64_t stored_number(int32_t type, int64_t value) {
  // Example: 4294967295 stays 4294967295 as CURL_OPTION_OFF_T but becomes -1 for a long option;
  // 4294967301 becomes 5 either way.
  auto low = static_cast<uint32_t>(static_cast<uint64_t>(value));
  if (type == CURL_OPTION_OFF_T) return static_cast<int64_t>(low);
  return static_cast<int64_t>(static_cast<int32_t>(low));
}

void debug_not_usable(int family, const char* name) {
  // Checked first so that nothing is formatted when debug logs are off.
  if (!debug_logging_on()) return;
  char text[ERROR_TEXT_SIZE];
  error_text_set(text, "prepare_curl_options : protocol family %d : option %s not usable", family,
                 name);
  write_debug_log("http", "prepare_curl_options", text);
}

// The result depends only on the pair, so the counting pass and the filling pass below agree on
// which pairs are usable.
const curl_easyoption* usable_option(const key_value_pair& pair) {
  if (pair.key == nullptr || pair.value == nullptr) return nullptr;
  const curl_easyoption* option = curl_easy_option_by_name(pair.key);
  if (option == nullptr) return nullptr;
  if (curl_option_value_valid(option, pair.value) == 0) return nullptr;
  if (curl_option_allowed(option, pair.value) == 0) return nullptr;
  return option;
}

int fill_string_list(curl_option_entry* entry, const char* value, int family, mem_cache* string_mem,
                     char* error) {
  const char* piece = value;
  // Items are separated by '+': "A: 1+B: 2" gives two items, and empty pieces, as in "A++B", are
  // skipped.
  while (*piece != '\0') {
    const char* end = std::strchr(piece, '+');
    size_t length = end != nullptr ? static_cast<size_t>(end - piece) : std::strlen(piece);
    if (length > 0) {
      auto* copy = static_cast<char*>(mem_cache_alloc(string_mem, length + 1));
      if (copy == nullptr) {
        error_text_set(error,
                       "prepare_curl_options_from_json protocol family %d : error allocating "
                       "string of %d bytes",
                       family, static_cast<int>(length + 1));
        // The pieces already appended stay on entry->list; the caller's free_curl_options releases
        // them.
        return 2;
      }
      std::memcpy(copy, piece, length);
      curl_slist* list = curl_slist_append(entry->list, copy);
      if (list == nullptr) {
        error_text_set(error,
                       "prepare_curl_options_from_json protocol family %d : error allocating "
                       "slist with string of %d bytes",
                       family, static_cast<int>(length + 1));
        return 2;
      }
      entry->list = list;
    }
    if (end == nullptr) break;
    piece = end + 1;
  }
  return 0;
}

int fill_blob(curl_option_entry* entry, const char* name, const char* value, int family,
              mem_cache* other_mem, char* error) {
  entry->blob_flags = 0;  // CURL_BLOB_NOCOPY: the bytes stay in other_mem until the request ends
  const char* text = value;
  size_t size = std::strlen(value);
  bool base64 = std::strncmp(value, k_base64_prefix, sizeof k_base64_prefix - 1) == 0;
  if (base64) {
    text = value + sizeof k_base64_prefix - 1;
    long decoded = 0;
    char ignored[ERROR_TEXT_SIZE];
    // decode_base64_size gives the decoded length, so the buffer below is sized before decoding.
    if (!is_valid_base64(text) || decode_base64_size(text, &decoded, nullptr, nullptr, ignored)) {
      error_text_set(error,
                     "prepare_curl_options_from_json protocol family %d : error decode base64 "
                     "option %s",
                     family, name);
      return 1;
    }
    size = static_cast<size_t>(decoded);
  }
  // At least one byte is asked for, so an empty blob still gets a pointer while its length stays
  // 0.
  auto* bytes = static_cast<uint8_t*>(mem_cache_alloc(other_mem, size == 0 ? 1 : size));
  if (bytes == nullptr) {
    error_text_set(error,
                   "prepare_curl_options_from_json protocol family %d : blob option %s malloc "
                   "failed size %ld",
                   family, name, static_cast<long>(size));
    return 1;
  }
  // For base64, length goes to decode_base64 along with the buffer, and its value afterwards is
  // what the entry records.
  long length = static_cast<long>(size);
  if (base64) {
    if (decode_base64(text, bytes, &length) != 0) {
      error_text_set(error,
                     "prepare_curl_options_from_json protocol family %d : error decode base64 "
                     "option %s",
                     family, name);
      return 1;
    }
  } else {
    std::memcpy(bytes, text, size);
  }
  entry->blob = bytes;
  entry->blob_length = static_cast<size_t>(length);
  return 0;
}

}  // namespace

bool curl_option_number(const char* text, int64_t* value) {
  if (text == nullptr) return false;
  while (*text != '\0' && std::isspace(static_cast<unsigned char>(*text))) ++text;
  // Refused because strtoll would accept a negative number; skipping spaces first means a '-'
  // after spaces is caught too.
  if (*text == '-') return false;
  // Cleared so that only this call's overflow shows up as ERANGE.
  errno = 0;
  char* end = nullptr;
  // Base 0 takes decimal, 0x hex and 0-prefixed octal: "0x10" is 16 and "010" is 8. Text after the
  // digits is not checked.
  long long number = std::strtoll(text, &end, 0);
  if (end == text || errno == ERANGE) return false;
  if (value != nullptr) *value = number;
  return true;
}

int curl_option_value_valid(const curl_easyoption* option, const char* value) {
  if (option == nullptr || value == nullptr) return 0;
  switch (option->type) {
    case CURLOT_LONG:
    case CURLOT_VALUES:
    case CURLOT_OFF_T:
      // Only numbers are parsed here; texts of any content pass, and curl_option_allowed checks
      // them.
      return curl_option_number(value, nullptr) ? 1 : 0;
    case CURLOT_STRING:
    case CURLOT_SLIST:
    case CURLOT_BLOB:
      return 1;
    default:
      return 0;
  }
}

int curl_option_allowed(const curl_easyoption* option, const char* value) {
  if (option == nullptr || value == nullptr || !is_allowed_id(option->id)) return 0;
  if (option->id == CURLOPT_HTTPAUTH) {
    int64_t number = 0;
    if (!curl_option_number(value, &number)) return 0;
    // The bits are tested as stored_number will keep them, so they are the bits that get set.
    // CURLAUTH_ANY includes excluded methods and is refused.
    auto bits = static_cast<unsigned long>(stored_number(option->type, number));
    if ((bits & ~k_allowed_auth) != 0) return 0;
  }
  // A blob text beginning with "@" would name a local file to read.
  if (option->type == CURLOT_BLOB && value[0] == '@') return 0;
  // Texts become header lines: a line break would add lines, or a whole request, of its own.
  if ((option->type == CURLOT_STRING || option->type == CURLOT_SLIST) &&
      std::strpbrk(value, "\r\n") != nullptr)
    return 0;
  return 1;
}

int prepare_curl_options_from_json(curl_options* options, const key_value_map* map,
                                   mem_cache* string_mem, mem_cache* other_mem, char* error) {
  // Without an error buffer there is nowhere to report, so it fails without text.
  if (error == nullptr) return 1;
  if (options == nullptr || map == nullptr) {
    error_text_set(error, "prepare_curl_options : options == NULL || map == NULL");
    return 1;
  }
  if (string_mem == nullptr || other_mem == nullptr) {
    error_text_set(error, "string_mem == NULL || other_mem == NULL");
    return 1;
  }
  const int family = options->protocol_family;
  // Reset first so that an early return leaves no entries from an earlier call.
  options->count = 0;
  options->entries = nullptr;
  int given = map->pairs != nullptr ? map->count : 0;
  int usable = 0;
  for (int i = 0; i < given; ++i) {
    if (usable_option(map->pairs[i]) != nullptr)
      ++usable;
    else
      debug_not_usable(family, map->pairs[i].key != nullptr ? map->pairs[i].key : "");
  }
  // No pairs at all is success with no entries; pairs that are all unusable are an error.
  if (usable == 0) {
    if (given == 0) return 0;
    error_text_set(error,
                   "prepare_curl_options : protocol family %d : only invalid options count %d",
                   family, given);
    return 1;
  }
  // Sized from the first pass, so the fill loop below writes exactly usable entries.
  size_t bytes = sizeof(curl_option_entry) * static_cast<size_t>(usable);
  auto* entries = static_cast<curl_option_entry*>(mem_cache_alloc(other_mem, bytes));
  if (entries == nullptr) {
    error_text_set(error,
                   "prepare_curl_options : protocol family %d : error allocating options data "
                   "size %d",
                   family, static_cast<int>(bytes));
    return 2;
  }
  options->entries = entries;
  for (int i = 0; i < given; ++i) {
    const key_value_pair& pair = map->pairs[i];
    const curl_easyoption* option = usable_option(pair);
    if (option == nullptr) continue;
    // count rises before the entry is filled, so a failing entry is still among those
    // free_curl_options walks.
    curl_option_entry* entry = &entries[options->count++];
    entry->id = option->id;
    entry->type = option->type;
    int rc = 0;
    switch (option->type) {
      case CURLOT_LONG:
      case CURLOT_VALUES:
      case CURLOT_OFF_T: {
        int64_t number = 0;
        // This parse cannot fail, because curl_option_value_valid already parsed this value.
        curl_option_number(pair.value, &number);
        entry->number = stored_number(option->type, number);
        break;
      }
      case CURLOT_STRING:
        entry->text = mem_cache_strdup(string_mem, pair.value);
        if (entry->text == nullptr) {
          error_text_set(error,
                         "prepare_curl_options_from_json protocol family %d : error allocating "
                         "string of %d bytes",
                         family, static_cast<int>(std::strlen(pair.value) + 1));
          rc = 2;
        }
        break;
      case CURLOT_SLIST:
        rc = fill_string_list(entry, pair.value, family, string_mem, error);
        break;
      case CURLOT_BLOB:
        rc = fill_blob(entry, pair.key, pair.value, family, other_mem, error);
        break;
      // Not reached: usable_option refused every other type.
      default:
        break;
    }
    // The entries and copied texts stay in the caches; only slists are freed here.
    if (rc != 0) {
      free_curl_options(options);
      return rc;
    }
  }
  return 0;
}

int curl_set_options(void* curl, const curl_options* options, char* error) {
  if (curl == nullptr || options == nullptr) {
    error_text_set(error, "curl_set_options curl == NULL || options == NULL");
    return 1;
  }
  for (int i = 0; i < options->count; ++i) {
    const curl_option_entry& entry = options->entries[i];
    auto id = static_cast<CURLoption>(entry.id);
    CURLcode result = CURLE_OK;
    switch (entry.type) {
      case CURL_OPTION_LONG:
      case CURL_OPTION_VALUES:
        // curl_easy_setopt is variadic, so each value is cast to the exact type libcurl reads for
        // its option kind.
        result = curl_easy_setopt(curl, id, static_cast<long>(entry.number));
        break;
      case CURL_OPTION_OFF_T:
        result = curl_easy_setopt(curl, id, static_cast<curl_off_t>(entry.number));
        break;
      case CURL_OPTION_STRING:
        result = curl_easy_setopt(curl, id, entry.text);
        break;
      case CURL_OPTION_SLIST:
        result = curl_easy_setopt(curl, id, entry.list);
        break;
      case CURL_OPTION_BLOB: {
        // The struct lives only for this call; the bytes it points at stay in other_mem, as
        // blob_flags asks.
        curl_blob blob{entry.blob, entry.blob_length, entry.blob_flags};
        result = curl_easy_setopt(curl, id, &blob);
        break;
      }
      default:
        error_text_set(error, "curl_set_options unknown type %d", entry.type);
        return 1;
    }
    // Stops at the first failure; options set before it stay set on the handle.
    if (result != CURLE_OK) {
      const curl_easyoption* option = curl_easy_option_by_id(id);
      error_text_set(error, "curl_set_options error %d setting option %s", static_cast<int>(result),
                     option != nullptr ? option->name : "unknown");
      return 1;
    }
  }
  return 0;
}

void free_curl_options(curl_options* options) {
  // Only slists are released: the entries, strings and blobs belong to the memory caches.
  if (options == nullptr || options->entries == nullptr) return;
  for (int i = 0; i < options->count; ++i) {
    curl_option_entry& entry = options->entries[i];
    if (entry.type == CURL_OPTION_SLIST && entry.list != nullptr) {
      curl_slist_free_all(entry.list);
      // Nulled so that a second call does not free the list again.
      entry.list = nullptr;
    }
  }
}
