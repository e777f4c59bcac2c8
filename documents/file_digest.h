// The digest (SHA-256, by OpenSSL's libcrypto) of an imported file's bytes as its import read
// them: importedimage/get sends the file only while the bytes it sends give the same digest.
#pragma once

#include "platform/types.h"

#include <cstddef>
#include <cstdint>

inline constexpr size_t FILE_DIGEST_BYTES = 32;
// The most a digest is taken of: a file of more cannot be sent under an answer's 32-bit length,
// and taking it would only cost the import its time.
inline constexpr uint64_t FILE_DIGEST_MAX_FILE_BYTES = UINT32_MAX;

// Plain data, zero when none was taken (kept in the store's tables, which are zero-filled).
struct file_digest {
  bool taken;     // false: the file was not read whole
  uint64_t size;  // the bytes it covers
  uint8_t sha256[FILE_DIGEST_BYTES];
};

struct evp_md_ctx_st;

// SHA-256 over bytes as they come.
class file_digester {
 public:
  file_digester();
  ~file_digester();
  file_digester(const file_digester&) = delete;
  file_digester& operator=(const file_digester&) = delete;

  // Whether the library gave it its state (it may not, out of memory).
  bool ok() const { return context_ != nullptr; }
  bool add(const void* bytes, size_t size);
  // The digest of all that was added; nothing may be added afterwards.
  bool finish(uint8_t (&digest)[FILE_DIGEST_BYTES]);

 private:
  evp_md_ctx_st* context_ = nullptr;
};

// The digest of the whole file the path names, read once from its start through one handle, in
// pieces: false, with nothing taken, when the name leads to anything but a regular file (which is
// never waited on), the file cannot be read, or it holds more than FILE_DIGEST_MAX_FILE_BYTES.
bool take_file_digest(const char* path, file_digest* digest);
