#include "documents/file_digest.h"

#include "platform/files.h"
#include "platform/sync.h"

#include <openssl/evp.h>

#include <memory>

namespace {

// A file is read this much at a time.
constexpr uint32_t k_piece_bytes = uint32_t{1} << 18;

}  // namespace

file_digester::file_digester() : context_(EVP_MD_CTX_new()) {
  if (context_ != nullptr && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context_);
    context_ = nullptr;
  }
}

file_digester::~file_digester() { EVP_MD_CTX_free(context_); }

bool file_digester::add(const void* bytes, size_t size) {
  return context_ != nullptr && (size == 0 || EVP_DigestUpdate(context_, bytes, size) == 1);
}

bool file_digester::finish(uint8_t (&digest)[FILE_DIGEST_BYTES]) {
  unsigned int length = 0;
  return context_ != nullptr && EVP_DigestFinal_ex(context_, digest, &length) == 1 &&
         length == FILE_DIGEST_BYTES;
}

bool take_file_digest(const char* path, file_digest* digest) {
  *digest = file_digest{};
  if (path == nullptr) return false;
  // Whatever the name leads to is opened without waiting on it, and judged by the handle.
  plat_unique_handle file(plat_file_open(path, plat_file_access::read,
                                         plat_file_disposition::open_existing, PLAT_FILE_NO_WAIT));
  plat_file_info found;
  if (!file || !plat_handle_info(file.get(), &found) || !found.is_regular ||
      found.size > FILE_DIGEST_MAX_FILE_BYTES)
    return false;
  file_digester digester;
  std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[k_piece_bytes]);
  if (!digester.ok() || piece == nullptr) return false;
  // To the file's end as it is read, which a file that grows meanwhile may move: the cap holds.
  uint64_t size = 0;
  for (;;) {
    uint32_t done = 0;
    if (!plat_file_read(file.get(), piece.get(), k_piece_bytes, &done)) return false;
    if (done == 0) break;
    size += done;
    if (size > FILE_DIGEST_MAX_FILE_BYTES || !digester.add(piece.get(), done)) return false;
  }
  if (!digester.finish(digest->sha256)) return false;
  digest->size = size;
  digest->taken = true;
  return true;
}
