/*
 * Implements the standard security handler for encrypted PDF files. pdf_init_crypt reads the
 * trailer's ID and the Encrypt dictionary into document->crypt, then check_pdf_password tries a
 * password as user and then as owner, and a match leaves the file key in crypt.file_key. Only
 * after that do decrypt_string and the crypt stage built by init_crypt_filter turn file_key into
 * one key per object, for RC4 or AES-CBC. Every step shares the one pdfCrypt, and free_pdf_crypt
 * releases whatever it holds.
 */
#include "folmera/pdf_security.h"

#include <cstring>
#include <initializer_list>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_crypto.h"
#include "folmera/pdf_document.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_filter.h"
#include "folmera/pdf_value.h"

namespace {

// Passwords shorter than 32 bytes are completed from the start of this table. Revision 2 also
// encrypts the table itself, and revisions 3 and 4 hash it, to rebuild U.
constexpr uint8_t k_password_padding[32] = {
    0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
    0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
// Appended to the MD5 input only when an AES-128 object key is derived.
constexpr uint8_t k_aes_salt[4] = {0x73, 0x41, 0x6C, 0x54};

// A borrowed byte range with an explicit length; it is never NUL-terminated or freed here.
struct password_bytes {
  const uint8_t* bytes;
  size_t length;
};

// File-key bytes the MD5-based revisions use.
int key_bytes(const pdfCrypt& crypt) {
  // Converts key_length from bits to bytes, limited to 0..16: 40 bits gives 5, 128 gives 16, and
  // 256 is cut to 16.
  int n = crypt.key_length / 8;
  return n < 0 ? 0 : n > 16 ? 16 : n;
}

void pad_password(password_bytes password, uint8_t padded[32]) {
  // Example: a 5-byte password keeps its 5 bytes and takes the first 27 table bytes; a 40-byte
  // password is cut to 32 and takes none.
  size_t n = password.length < 32 ? password.length : 32;
  if (n) memcpy(padded, password.bytes, n);
  memcpy(padded + n, k_password_padding, 32 - n);
}

// The file key is the MD5 of padded password, O, P, ID and, for revision 4 and up with metadata
// left clear, four 0xff bytes. Only the first key_bytes bytes of file_key are written.
void compute_file_key(pdfCrypt& crypt, password_bytes password) {
  uint8_t padded[32];
  pad_password(password, padded);
  md5_context md5;
  md5_init(&md5);
  md5_update(&md5, padded, 32);
  md5_update(&md5, crypt.o, 32);
  uint8_t p[4];
  // P is fed as 4 little-endian bytes: -4 becomes FC FF FF FF.
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(static_cast<uint32_t>(crypt.p) >> (8 * i));
  md5_update(&md5, p, 4);
  if (crypt.id && crypt.id_length > 0)
    md5_update(&md5, crypt.id, static_cast<size_t>(crypt.id_length));
  if (crypt.r >= 4 && !crypt.encrypt_metadata) {
    static constexpr uint8_t ones[4] = {0xff, 0xff, 0xff, 0xff};
    md5_update(&md5, ones, 4);
  }
  uint8_t digest[16];
  md5_final(digest, &md5);
  const int n = key_bytes(crypt);
  if (crypt.r >= 3) {
    // Each of the 50 rounds hashes only the first n bytes of the previous digest, not all 16.
    for (int i = 0; i < 50; ++i) {
      md5_init(&md5);
      md5_update(&md5, digest, static_cast<size_t>(n));
      md5_final(digest, &md5);
    }
  }
  memcpy(crypt.file_key, digest, static_cast<size_t>(n));
}

// Hashes the parts as one concatenated input, in list order.
void sha256_parts(uint8_t digest[32], std::initializer_list<password_bytes> parts) {
  sha256_context sha;
  sha256_init(&sha);
  for (const password_bytes& part : parts) sha256_update(&sha, part.bytes, part.length);
  sha256_final(&sha, digest);
}

// The revision 5 hash of (password, salt, extra) and the file key it unlocks from the wrapped key.
bool check_r5(pdfCrypt& crypt, password_bytes password, const uint8_t* hash, const uint8_t* salts,
              const uint8_t* extra, size_t extra_length, const uint8_t* wrapped) {
  // Only the first 127 bytes of a password count.
  password_bytes pw{password.bytes, password.length < 127 ? password.length : 127};
  uint8_t digest[32];
  // The 8 bytes after the 32-byte hash are the validation salt, and the next 8 the key salt. extra
  // is empty for the user test and the 48-byte U for the owner test.
  sha256_parts(digest, {pw, {salts, 8}, {extra, extra_length}});
  // A mismatch returns before file_key is touched.
  if (memcmp(digest, hash, 32) != 0) return false;
  sha256_parts(digest, {pw, {salts + 8, 8}, {extra, extra_length}});
  aes_context aes{};
  aes_set_decrypt_key(&aes, digest, 256);
  uint8_t iv[16] = {};
  // The 32-byte wrapped key is two AES-256 blocks, decrypted in CBC mode from a zero IV straight
  // into file_key.
  aes_cbc_decrypt(&aes, iv, wrapped, crypt.file_key, 32);
  return true;
}

// 1 when the value computed from the password matches U.
int32_t check_user_password(pdfCrypt& crypt, password_bytes password) {
  // Every branch except the default first writes a new file_key from this password, so a failed
  // try overwrites the key of an earlier one. Revision 2 compares all 32 bytes of U, revisions 3
  // and 4 only the first 16.
  uint8_t value[32];
  rc4_state rc4;
  switch (crypt.r) {
    case 2:
      compute_file_key(crypt, password);
      rc4_set_key(&rc4, crypt.file_key, static_cast<size_t>(key_bytes(crypt)));
      rc4_crypt(&rc4, value, k_password_padding, 32);
      return memcmp(value, crypt.u, 32) == 0;
    case 3:
    case 4: {
      compute_file_key(crypt, password);
      md5_context md5;
      md5_init(&md5);
      md5_update(&md5, k_password_padding, 32);
      if (crypt.id && crypt.id_length > 0)
        md5_update(&md5, crypt.id, static_cast<size_t>(crypt.id_length));
      md5_final(value, &md5);
      const int n = key_bytes(crypt);
      for (int i = 0; i < 20; ++i) {
        uint8_t key[16];
        // Round i XORs each key byte with i, so round 0 uses the file key unchanged.
        for (int k = 0; k < n; ++k) key[k] = static_cast<uint8_t>(crypt.file_key[k] ^ i);
        rc4_set_key(&rc4, key, static_cast<size_t>(n));
        // Encrypts the 16-byte value in place; each round feeds the next.
        rc4_crypt(&rc4, value, value, 16);
      }
      return memcmp(value, crypt.u, 16) == 0;
    }
    case 5:
      return check_r5(crypt, password, crypt.u, crypt.u + 32, nullptr, 0, crypt.ue) ? 1 : 0;
    default:
      return 0;
  }
}

// Recovers the user password from O and tests it as a user password, so an accepted owner password
// leaves the file key of that user password. The RC4 key is the MD5 of the padded owner password,
// rehashed 50 times over all 16 bytes from revision 3 on.
int32_t check_owner_password(pdfCrypt& crypt, password_bytes password) {
  uint8_t padded[32];
  pad_password(password, padded);
  uint8_t digest[16];
  md5_context md5;
  md5_init(&md5);
  md5_update(&md5, padded, 32);
  md5_final(digest, &md5);
  if (crypt.r >= 3) {
    for (int i = 0; i < 50; ++i) {
      md5_init(&md5);
      md5_update(&md5, digest, 16);
      md5_final(digest, &md5);
    }
  }
  const int n = key_bytes(crypt);
  uint8_t user[32];
  memcpy(user, crypt.o, 32);
  rc4_state rc4;
  if (crypt.r == 2) {
    rc4_set_key(&rc4, digest, static_cast<size_t>(n));
    rc4_crypt(&rc4, user, user, 32);
  } else {
    for (int k = 0; k < 20; ++k) {
      uint8_t key[16];
      // Rounds run with XOR values 19 down to 0, the reverse of the user check's 0 to 19.
      for (int i = 0; i < n; ++i) key[i] = static_cast<uint8_t>(digest[i] ^ (19 - k));
      rc4_set_key(&rc4, key, static_cast<size_t>(n));
      rc4_crypt(&rc4, user, user, 32);
    }
  }
  // Passed as 32 bytes, so pad_password appends nothing to the recovered block.
  return check_user_password(crypt, {user, 32});
}

int32_t check_owner_password_r5(pdfCrypt& crypt, password_bytes password) {
  // The owner hash also covers the 48 bytes of U as extra, and unwraps OE rather than UE.
  return check_r5(crypt, password, crypt.o, crypt.o + 32, crypt.u, 48, crypt.oe) ? 1 : 0;
}

// The key of one object's strings or streams; its length in bytes goes to *length.
void compute_object_key(const pdfCrypt& crypt, int32_t object_number, uint16_t generation,
                        int32_t method, int maximum, uint8_t key[32], int* length) {
  // AES-256 uses the file key itself, up to maximum bytes. The other methods use the first 16
  // bytes of MD5 over the file key (16 bytes at most), object and generation, and the salt for
  // AES-128, keeping l + 5 bytes with 16 at most: a 40-bit key gives 10, a 128-bit key 16.
  int n = crypt.key_length / 8;
  if (n > 32) n = 32;
  if (n < 0) n = 0;
  int l = n < maximum ? n : maximum;
  if (method == PDFCRYPT_AES256) {
    memcpy(key, crypt.file_key, static_cast<size_t>(l));
    *length = l;
    return;
  }
  if (l > 16) l = 16;
  md5_context md5;
  md5_init(&md5);
  md5_update(&md5, crypt.file_key, static_cast<size_t>(l));
  // The low 3 bytes of the object number and the low 2 of the generation, little-endian: object
  // 0x012345 gives 45 23 01.
  uint8_t extra[5] = {static_cast<uint8_t>(object_number), static_cast<uint8_t>(object_number >> 8),
                      static_cast<uint8_t>(object_number >> 16), static_cast<uint8_t>(generation),
                      static_cast<uint8_t>(generation >> 8)};
  md5_update(&md5, extra, 5);
  if (method == PDFCRYPT_AES128) md5_update(&md5, k_aes_salt, 4);
  // md5_final always fills 16 bytes of key; *length tells how many of them count.
  md5_final(key, &md5);
  *length = l + 5 < 16 ? l + 5 : 16;
}

// Only the names Identity and StdCF are accepted. Both outputs are set to their defaults before
// any lookup, so they are already overwritten when an error follows.
int32_t parse_crypt_filter(pdfCrypt& crypt, const char* name, int32_t* method, int32_t* length) {
  const char* fn = "parse_crypt_filter";
  if (strcmp(name, "Identity") != 0 && strcmp(name, "StdCF") != 0)
    return pdf_set_error(PDFERR_GENERAL, fn, "%s invalid name for crypt filter", name);
  *length = crypt.key_length;
  *method = PDFCRYPT_NONE;
  // Identity means no encryption, at the document's key length.
  if (strcmp(name, "Identity") == 0) return 0;
  const pdfValue* filters = crypt.crypt_filters;
  // StdCF without any CF dictionary falls back to RC4.
  if (!filters) {
    *method = PDFCRYPT_RC4;
    return 0;
  }
  const pdfValue* filter = pdf_dictionary_get_kind(filters, name, PDFTYPE_DICTIONARY);
  if (!filter)
    return pdf_set_error(PDFERR_GENERAL, fn, "%s name not found in crypt filter object %d gen %d",
                         name, filters->object_number, filters->generation);
  // A filter with no CFM keeps PDFCRYPT_NONE.
  if (const pdfValue* cfm = pdf_dictionary_get_kind(filter, "CFM", PDFTYPE_NAME)) {
    const char* text = cfm->u.name->text;
    if (strcmp(text, "None") == 0)
      *method = PDFCRYPT_NONE;
    else if (strcmp(text, "V2") == 0)
      *method = PDFCRYPT_RC4;
    else if (strcmp(text, "AESV2") == 0)
      *method = PDFCRYPT_AES128;
    else if (strcmp(text, "AESV3") == 0)
      *method = PDFCRYPT_AES256;
    else
      return pdf_set_error(PDFERR_GENERAL, fn, "%s name not valid in crypt filter object %d gen %d",
                           text, filters->object_number, filters->generation);
  }
  if (const pdfValue* l = pdf_dictionary_get_kind(filter, "Length", PDFTYPE_INTEGER)) {
    // Values below 40 are taken as bytes: 16 becomes 128 bits, while 40 and up are bits already.
    // Example: 5 gives 40 and passes; 41 is not a whole byte and fails.
    int64_t bits = l->u.integer < 40 ? static_cast<int64_t>(l->u.integer) * 8 : l->u.integer;
    // A key of no bytes would leave every cipher without a key.
    bool valid = bits % 8 == 0 && (crypt.r > 4 ? bits == 256 : bits > 0 && bits <= 128);
    if (!valid)
      return pdf_set_error(PDFERR_GENERAL, fn,
                           "%d : invalid length in crypt filter object %d gen %d",
                           static_cast<int>(bits), filters->object_number, filters->generation);
    *length = static_cast<int32_t>(bits);
  }
  return 0;
}

// Copies a 32- or 48-byte O or U entry.
int32_t take_hash(pdfCrypt& crypt, const pdfValue* encrypt, const char* key, uint8_t out[48]) {
  // A 32-byte string is always taken, and only the first 32 bytes of out are written. From
  // revision 5 on, a string of 48 bytes or more gives its first 48, so a 127-byte U yields 48. Any
  // other length fails.
  const char* fn = "pdf_init_crypt";
  const pdfValue* value = pdf_dictionary_get_kind(encrypt, key, PDFTYPE_STRING);
  if (!value)
    return pdf_set_error(PDFERR_GENERAL, fn, "Encrypt %s is missing or not a string", key);
  int32_t length = value->u.string->length;
  if (length == 32) {
    memcpy(out, value->u.string->data, 32);
  } else if (crypt.r <= 4 || length < 48) {
    return pdf_set_error(PDFERR_GENERAL, fn, "Encrypt %d unexpected length of %s ", length, key);
  } else {
    memcpy(out, value->u.string->data, 48);
  }
  return 0;
}

int32_t take_wrapped_key(const pdfValue* encrypt, const char* key, uint8_t out[32]) {
  const char* fn = "pdf_init_crypt";
  // Looks the entry up without a kind filter and checks the kind itself, so a missing entry and
  // one of the wrong kind get the same message.
  const pdfValue* value = pdf_dictionary_get(encrypt, key);
  if (!value || value->kind != PDFTYPE_STRING)
    return pdf_set_error(PDFERR_GENERAL, fn, "Encrypt %s is missing", key);
  if (value->u.string->length != 32)
    return pdf_set_error(PDFERR_GENERAL, fn, "Encrypt %s is not 32 bytes", key);
  memcpy(out, value->u.string->data, 32);
  return 0;
}

// Fills crypt in order: Filter, V (1, 2, 4 or 5), R (1 to 6), O and U, P, and OE and UE for
// revisions 5 and 6. It then reads EncryptMetadata, key length and the stream and string methods.
// A failure returns at once, leaving the fields read so far in place.
int32_t read_encrypt(pdfFile* document, const pdfValue* encrypt) {
  const char* fn = "pdf_init_crypt";
  pdfCrypt& crypt = document->crypt;
  const pdfValue* filter = pdf_dictionary_get_kind(encrypt, "Filter", PDFTYPE_NAME);
  if (!filter)
    return pdf_set_error(PDFERR_GENERAL, fn, "Encryption : Filter is not avialable or not a NAME");
  if (strcmp(filter->u.name->text, "Standard") != 0)
    return pdf_set_error(PDFERR_GENERAL, fn, "Encryption is not unknown %s ", filter->u.name->text);
  const pdfValue* v = pdf_dictionary_get_kind(encrypt, "V", PDFTYPE_INTEGER);
  if (!v) return pdf_set_error(PDFERR_GENERAL, fn, "Encrypt does not have V");
  crypt.v = v->u.integer;
  if (crypt.v < 1 || crypt.v > 5 || crypt.v == 3)
    return pdf_set_error(PDFERR_GENERAL, fn, "Encrypt %d unexpected V value ", crypt.v);
  const pdfValue* r = pdf_dictionary_get_kind(encrypt, "R", PDFTYPE_INTEGER);
  if (!r) return pdf_set_error(PDFERR_GENERAL, fn, "Encrypt does not have R ");
  crypt.r = r->u.integer;
  if (crypt.r < 1 || crypt.r > 6)
    return pdf_set_error(PDFERR_GENERAL, fn, "Encrypt %d unexpected R value ", crypt.r);
  if (int32_t status = take_hash(crypt, encrypt, "O", crypt.o)) return status;
  if (int32_t status = take_hash(crypt, encrypt, "U", crypt.u)) return status;
  const pdfValue* p = pdf_dictionary_get_kind(encrypt, "P", PDFTYPE_INTEGER);
  // A missing P counts as -4.
  crypt.p = p ? p->u.integer : -4;
  if (crypt.r == 5 || crypt.r == 6) {
    if (int32_t status = take_wrapped_key(encrypt, "OE", crypt.oe)) return status;
    if (int32_t status = take_wrapped_key(encrypt, "UE", crypt.ue)) return status;
  }
  crypt.encrypt_metadata = 1;
  // Files spell the key as the PDF standard does; the other spelling is read as well.
  const pdfValue* metadata = pdf_dictionary_get(encrypt, "EncryptMetadata");
  if (!metadata) metadata = pdf_dictionary_get(encrypt, "EncryptMetaData");
  if (metadata) {
    if (metadata->kind != PDFTYPE_TRUE && metadata->kind != PDFTYPE_FALSE)
      return pdf_set_error(PDFERR_GENERAL, fn, "Encrypt EncryptMetaData is not boolean");
    crypt.encrypt_metadata = metadata->kind == PDFTYPE_TRUE;
  }
  // Version 5 is always 256 bits. Only versions 2 and 4 may replace the 40-bit default with
  // Length.
  crypt.key_length = crypt.v == 5 ? 256 : 40;
  if (crypt.v == 2 || crypt.v == 4) {
    if (const pdfValue* l = pdf_dictionary_get_kind(encrypt, "Length", PDFTYPE_INTEGER)) {
      int64_t bits = l->u.integer < 40 ? static_cast<int64_t>(l->u.integer) * 8 : l->u.integer;
      // A key of no bytes would leave every cipher without a key.
      if (bits % 8 != 0 || bits <= 0 || bits > 128)
        return pdf_set_error(PDFERR_GENERAL, fn, "Encrypt %d Length is invalid",
                             static_cast<int>(bits));
      crypt.key_length = static_cast<int32_t>(bits);
    }
  }
  // Versions 1 and 2 use RC4 for streams and strings and read no crypt filters.
  if (crypt.v == 1 || crypt.v == 2) {
    crypt.stream_method = crypt.string_method = PDFCRYPT_RC4;
    crypt.stream_key_length = crypt.string_key_length = crypt.key_length;
    return 0;
  }
  crypt.stream_method = crypt.string_method = PDFCRYPT_NONE;
  crypt.stream_key_length = crypt.string_key_length = crypt.key_length;
  // An inline CF points into the Encrypt dictionary and is not owned here, so pdf_init_crypt keeps
  // that dictionary alive. A reference is fetched and owned. CF of any other kind is ignored.
  if (const pdfValue* cf = pdf_dictionary_get(encrypt, "CF")) {
    if (cf->kind == PDFTYPE_DICTIONARY) {
      crypt.crypt_filters = const_cast<pdfValue*>(cf);
    } else if (cf->kind == PDFTYPE_REFERENCE) {
      pdfValue* fetched = nullptr;
      if (int32_t status = get_pdf_value(document, fn, cf->u.reference->object_number,
                                         cf->u.reference->generation, 1, &fetched))
        return status;
      if (!fetched || fetched->kind != PDFTYPE_DICTIONARY) {
        free_pdf_value(fetched);
        return pdf_set_error(PDFERR_GENERAL, fn, "CF is not a dictionary");
      }
      // Any dictionary already held in owned is released before the fetched CF takes its place.
      free_pdf_value(crypt.owned);
      crypt.owned = crypt.crypt_filters = fetched;
    }
  }
  if (const pdfValue* stmf = pdf_dictionary_get_kind(encrypt, "StmF", PDFTYPE_NAME)) {
    if (int32_t status = parse_crypt_filter(crypt, stmf->u.name->text, &crypt.stream_method,
                                            &crypt.stream_key_length))
      return status;
  }
  if (const pdfValue* strf = pdf_dictionary_get_kind(encrypt, "StrF", PDFTYPE_NAME)) {
    if (int32_t status = parse_crypt_filter(crypt, strf->u.name->text, &crypt.string_method,
                                            &crypt.string_key_length))
      return status;
  }
  // compute_object_key reads key_length for strings and streams alike. When strings are encrypted,
  // the stream filter's length therefore sets the object key length for both.
  if (crypt.string_method != PDFCRYPT_NONE) crypt.key_length = crypt.stream_key_length;
  return 0;
}

// ---- the crypt stage ----

struct streambuffer_data {
  // Points at the cipher union of the same block; it is set once in init_crypt_filter.
  void* cipher;
  // The CBC chaining value; the first 16 bytes of the stream fill it before any data is decrypted.
  uint8_t iv[16];
  int32_t iv_have;
  // Up to 16 ciphertext bytes kept back from the last write.
  uint8_t held[16];
  int32_t held_count;
  int32_t method;
};

// One allocation holds the buffering state and the cipher, so freeing the block frees both.
struct crypt_stage_block {
  streambuffer_data data;
  union {
    rc4_state rc4;
    aes_context aes;
  } cipher;
};

int32_t pass_on(pdfFilter* stage, uint8_t* bytes, uint32_t length) {
  // Data with no next stage, or with no write callback, is dropped and counted as success.
  if (!stage->next || !stage->next->write || length == 0) return 0;
  int32_t status = stage->next->write(stage->next, bytes, length);
  // A sink that has all it needs stops the chain without failing it.
  if (status && stage->error && stage->error->code == 0 && !stage->error->satisfied)
    stage->error->code = status;
  return status;
}

int32_t crypt_filter_write(pdfFilter* stage, uint8_t* bytes, uint32_t length) {
  auto* block = static_cast<crypt_stage_block*>(stage->state);
  streambuffer_data& d = block->data;
  if (d.method == PDFCRYPT_RC4) {
    rc4_crypt(&block->cipher.rc4, bytes, bytes, length);
    return pass_on(stage, bytes, length);
  }
  const aes_context* aes = &block->cipher.aes;
  // The IV may be split across calls; it is taken before any data is held.
  while (d.iv_have < 16 && length > 0) {
    d.iv[d.iv_have++] = *bytes++;
    --length;
  }
  // Example: nothing held and 40 bytes after the IV gives total 40 and keep 8. The first 16 bytes
  // are decrypted as the first block, a 16-byte body is decrypted, 8 bytes stay held and 32 are
  // passed on.
  uint64_t total = static_cast<uint64_t>(d.held_count) + length;
  if (total <= 16) {
    memcpy(d.held + d.held_count, bytes, length);
    d.held_count += static_cast<int32_t>(length);
    // Up to 16 bytes in all only add to held, so one block always stays back for finish.
    return 0;
  }
  // The last 1 to 16 bytes wait for more data or the end, where the padding is judged.
  uint32_t keep = static_cast<uint32_t>(total % 16 == 0 ? 16 : total % 16);
  // Complete the held block and decrypt it on its own.
  uint32_t take = static_cast<uint32_t>(16 - d.held_count);
  memcpy(d.held + d.held_count, bytes, take);
  bytes += take;
  length -= take;
  uint8_t first[16];
  // The held block precedes body in the stream, so it is decrypted first with the same d.iv.
  aes_cbc_decrypt(aes, d.iv, d.held, first, 16);
  uint32_t body = length - keep;
  uint8_t tail[16];
  // The kept bytes are saved before the body is decrypted in place, and become the held block for
  // the next call.
  memcpy(tail, bytes + body, keep);
  aes_cbc_decrypt(aes, d.iv, bytes, bytes, body);
  memcpy(d.held, tail, keep);
  d.held_count = static_cast<int32_t>(keep);
  // The first block is passed on before the body so the next stage gets the bytes in stream order.
  if (int32_t status = pass_on(stage, first, 16)) return status;
  return pass_on(stage, bytes, body);
}

// RC4 holds nothing back, so it only reports the chain's error. AES decrypts the last held block
// and strips its padding, whose count is the last plaintext byte.
int32_t crypt_filter_finish(pdfFilter* stage) {
  auto* block = static_cast<crypt_stage_block*>(stage->state);
  streambuffer_data& d = block->data;
  if (d.method == PDFCRYPT_RC4) return stage->error ? stage->error->code : 0;
  if (d.held_count != 16)
    filter_fail(stage, PDFERR_GENERAL, "%d bytes left in aes block expected 16", d.held_count);
  // Zero-fills a short final block so that a whole block is decrypted.
  memset(d.held + d.held_count, 0, static_cast<size_t>(16 - d.held_count));
  uint8_t plain[16];
  aes_cbc_decrypt(&block->cipher.aes, d.iv, d.held, plain, 16);
  d.held_count = 0;
  int pad = plain[15];
  if (pad == 0 || pad > 16) filter_fail(stage, PDFERR_GENERAL, "%d unexpected pad byte", pad);
  // A pad of 16 means the whole block is padding and nothing is passed on. Example: pad 4 passes
  // on 12 bytes.
  if (pad < 16) {
    uint32_t n = pad > 16 || pad == 0 ? 16 : static_cast<uint32_t>(16 - pad);
    if (int32_t status = pass_on(stage, plain, n)) return status;
  }
  // The stages after this one are finished by the chain, in order.
  return stage->error ? stage->error->code : 0;
}

void crypt_filter_free(pdfFilter* stage) {
  // The cipher lives inside the block, so this single free releases it too.
  pdf_free(stage->state);
  stage->state = nullptr;
}

}  // namespace

// All ID checks run before free_pdf_crypt, so a failure there leaves earlier crypt state
// untouched. crypt.id points into the trailer's string, not a copy.
int32_t pdf_init_crypt(pdfFile* document) {
  const char* fn = "pdf_init_crypt";
  if (!document) return pdf_set_error(PDFERR_PARAMETER, fn, "file is null");
  if (!document->trailer) return pdf_set_error(PDFERR_PARAMETER, fn, "file trailer is null");
  const pdfValue* ids = pdf_object_get(document->trailer, "ID");
  if (!ids || ids->kind != PDFTYPE_ARRAY) return pdf_set_error(PDFERR_GENERAL, fn, "ID is missing");
  if (ids->u.array->count < 2)
    return pdf_set_error(PDFERR_GENERAL, fn, "ID array has less than 2 elements");
  const pdfValue* first = ids->u.array->items[0];
  if (first->kind != PDFTYPE_STRING)
    return pdf_set_error(PDFERR_GENERAL, fn, "ID Array element 0 is not a string");
  free_pdf_crypt(document);
  pdfCrypt& crypt = document->crypt;
  crypt.id = reinterpret_cast<const uint8_t*>(first->u.string->data);
  crypt.id_length = first->u.string->length;
  const pdfValue* entry = pdf_object_get(document->trailer, "Encrypt");
  // No Encrypt entry means an unencrypted file; free_pdf_crypt has already cleared encrypted.
  if (!entry) return 0;
  pdfValue* fetched = nullptr;
  const pdfValue* encrypt = entry;
  if (entry->kind == PDFTYPE_REFERENCE) {
    if (int32_t status = get_pdf_value(document, fn, entry->u.reference->object_number,
                                       entry->u.reference->generation, 1, &fetched))
      return status;
    encrypt = fetched;
  }
  if (!encrypt || encrypt->kind != PDFTYPE_DICTIONARY) {
    free_pdf_value(fetched);
    return pdf_set_error(PDFERR_GENERAL, fn, "Encrypt is not a dictionary");
  }
  // Set before read_encrypt runs, so it stays 1 even when that call fails.
  document->encrypted = 1;
  int32_t status = read_encrypt(document, encrypt);
  // A fetched Encrypt dictionary stays only when the crypt filters live in it.
  if (fetched) {
    // If CF was inline in the fetched Encrypt, that dictionary becomes owned so crypt_filters
    // stays valid. Otherwise it is freed, and a crypt_filters pointing into it is cleared first.
    if (status == 0 && crypt.crypt_filters && !crypt.owned) {
      crypt.owned = fetched;
    } else {
      if (crypt.crypt_filters && !crypt.owned) crypt.crypt_filters = nullptr;
      free_pdf_value(fetched);
    }
  }
  return status;
}

int32_t check_pdf_password(pdfFile* document, const char* password) {
  // A null document and an unencrypted one both report success.
  if (!document || !document->encrypted) {
    if (document) document->password_state = PDFPASSWORD_NOT_ENCRYPTED;
    return 1;
  }
  pdfCrypt& crypt = document->crypt;
  // A null password is tried as an empty one.
  password_bytes pw{reinterpret_cast<const uint8_t*>(password ? password : ""),
                    password ? strlen(password) : 0};
  if (check_user_password(crypt, pw)) {
    document->password_state = PDFPASSWORD_USER;
    return 1;
  }
  int32_t accepted = 0;
  // Owner checks exist only for revisions up to 5.
  if (crypt.r <= 4)
    accepted = check_owner_password(crypt, pw);
  else if (crypt.r == 5)
    accepted = check_owner_password_r5(crypt, pw);
  document->password_state = accepted ? PDFPASSWORD_OWNER : PDFPASSWORD_NONE;
  return accepted;
}

// RC4 decrypts in place and keeps the length. AES expects a 16-byte IV followed by whole blocks,
// and a zero length is returned unchanged.
int32_t decrypt_string(pdfFile* document, int32_t object_number, uint16_t generation,
                       uint8_t* bytes, int32_t* length) {
  const char* fn = "decrypt_string";
  if (!document || !bytes || !length) return pdf_set_error(PDFERR_PARAMETER, fn, "null parameter");
  const pdfCrypt& crypt = document->crypt;
  const int32_t method = crypt.string_method;
  uint8_t key[32];
  int key_length = 0;
  if (method < PDFCRYPT_RC4 || method > PDFCRYPT_AES256)
    return pdf_set_error(PDFERR_GENERAL, fn, "only RC4 encryption supported");
  compute_object_key(crypt, object_number, generation, method, 32, key, &key_length);
  if (method == PDFCRYPT_RC4) {
    rc4_state rc4;
    rc4_set_key(&rc4, key, static_cast<size_t>(key_length));
    rc4_crypt(&rc4, bytes, bytes, static_cast<size_t>(*length));
    return 0;
  }
  int32_t n = *length;
  if (n == 0) return 0;
  // 32 bytes is the least AES input: the IV plus one block.
  if (n % 16 != 0 || n < 32)
    return pdf_set_error(PDFERR_GENERAL, fn, "%d : invalid string length for AES", n);
  aes_context aes{};
  // key_length * 8 must be a length aes_set_decrypt_key accepts.
  if (aes_set_decrypt_key(&aes, key, key_length * 8) != 0)
    return pdf_set_error(PDFERR_GENERAL, fn, "%d bits is not an AES key length", key_length * 8);
  uint8_t iv[16];
  memcpy(iv, bytes, 16);
  // Decrypted into a copy first, so that a bad padding leaves the string as it was.
  auto* plain = static_cast<uint8_t*>(pdf_malloc(static_cast<size_t>(n - 16)));
  if (!plain) return pdf_set_error(PDFERR_MEMORY, fn, "error allocating %d bytes", n - 16);
  aes_cbc_decrypt(&aes, iv, bytes + 16, plain, static_cast<size_t>(n - 16));
  // Example: n 48 leaves 32 plaintext bytes; a pad of 5 gives 27 bytes.
  int pad = plain[n - 17];
  if (pad == 0 || pad > 16) {
    pdf_free(plain);
    return pdf_set_error(PDFERR_GENERAL, fn, "invalid aes padding");
  }
  memcpy(bytes, plain, static_cast<size_t>(n - 16 - pad));
  pdf_free(plain);
  *length = n - 16 - pad;
  // The string shrinks by at least 17 bytes, so the terminator lands inside the original buffer.
  bytes[*length] = 0;
  return 0;
}

// Builds the crypt stage for the stage's own object and generation with the document's stream
// method. calloc starts the IV and held counts at 0.
int32_t init_crypt_filter(pdfFilter* stage) {
  const char* fn = "init_crypt_filter";
  if (!stage) return pdf_set_error(PDFERR_PARAMETER, fn, "filter is null");
  if (!stage->document) return pdf_set_error(PDFERR_PARAMETER, fn, "file is null");
  const pdfCrypt& crypt = stage->document->crypt;
  const int32_t method = crypt.stream_method;
  if (method < PDFCRYPT_RC4 || method > PDFCRYPT_AES256)
    return pdf_set_error(PDFERR_PARAMETER, fn, "only RC4 is supported yet");
  auto* block = static_cast<crypt_stage_block*>(pdf_calloc(1, sizeof(crypt_stage_block)));
  if (!block) return pdf_set_error(PDFERR_MEMORY, fn, "error allocating streambuffer_data");
  block->data.cipher = &block->cipher;
  block->data.method = method;
  uint8_t key[32];
  int key_length = 0;
  compute_object_key(crypt, stage->object_number, stage->generation, method, 128, key, &key_length);
  if (method == PDFCRYPT_RC4) {
    rc4_set_key(&block->cipher.rc4, key, static_cast<size_t>(key_length));
  } else if (aes_set_decrypt_key(&block->cipher.aes, key, key_length * 8) != 0) {
    // On a bad AES key length the block is freed and the stage is left as it was.
    pdf_free(block);
    return pdf_set_error(PDFERR_GENERAL, fn, "%d bits is not an AES key length", key_length * 8);
  }
  stage->kind = PDFSTAGE_CRYPT;
  stage->state = block;
  stage->write = crypt_filter_write;
  stage->finish = crypt_filter_finish;
  stage->destroy = crypt_filter_free;
  return 0;
}

void free_pdf_crypt(pdfFile* document) {
  if (!document) return;
  // Frees only what read_encrypt or pdf_init_crypt marked as owned, then zeroes every field,
  // file_key included. password_state is left as it is.
  free_pdf_value(document->crypt.owned);
  memset(&document->crypt, 0, sizeof document->crypt);
  document->encrypted = 0;
}
