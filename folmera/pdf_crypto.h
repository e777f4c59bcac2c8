// Hash and cipher routines the standard security handler needs: MD5, SHA-256, AES decryption
// with CBC chaining, and RC4. Decryption only.
#pragma once

#include <cstddef>
#include <cstdint>

struct md5_context {
  uint64_t length;  // bytes hashed so far
  uint32_t state[4];
  uint8_t block[64];
};

void md5_init(md5_context* context);
void md5_update(md5_context* context, const uint8_t* bytes, size_t length);
void md5_final(uint8_t digest[16], md5_context* context);
void md5_transform(uint32_t state[4], const uint8_t block[64]);

struct sha256_context {
  uint32_t state[8];
  uint64_t length;  // bytes hashed so far
  uint8_t block[64];
  uint32_t fill;
};

void sha256_init(sha256_context* context);
void sha256_update(sha256_context* context, const uint8_t* bytes, size_t length);
void sha256_final(sha256_context* context, uint8_t digest[32]);
void sha256_transform(uint32_t state[8], const uint8_t block[64]);

struct aes_context {
  int rounds;  // 10, 12 or 14; 0 while no key is set
  uint32_t keys[60];
};

// 0 for 128, 192 or 256 bits; any other length leaves the context unset.
int aes_set_decrypt_key(aes_context* context, const uint8_t* key, int bits);
void aes_decrypt_block(const aes_context* context, const uint8_t in[16], uint8_t out[16]);
// Decrypts ceil(length / 16) blocks; the IV then holds the last ciphertext block, so a later
// call continues the chain. Output may be the input.
void aes_cbc_decrypt(const aes_context* context, uint8_t iv[16], const uint8_t* input,
                     uint8_t* output, size_t length);

struct rc4_state {
  uint8_t i;
  uint8_t j;
  uint8_t s[256];
};

void rc4_set_key(rc4_state* state, const uint8_t* key, size_t length);
// Output may be the input; the state carries over to the next call.
void rc4_crypt(rc4_state* state, uint8_t* output, const uint8_t* input, size_t length);
