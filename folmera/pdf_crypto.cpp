/*
 * Implements the MD5 and SHA-256 hashes and AES and RC4 decryption. Each hash keeps a 64-byte
 * block in its context: update fills it and runs the transform whenever it is full, and final pads
 * with 0x80, zeros and the bit length, writes the digest and wipes the context. AES builds its
 * S-boxes and inverse round tables from field arithmetic the first time a key is set, so
 * aes_decrypt_block and aes_cbc_decrypt rely on a prior aes_set_decrypt_key. RC4 keeps its
 * permutation and two indices in rc4_state between calls.
 */
#include "folmera/pdf_crypto.h"

#include <cstring>

namespace {

// Every call here passes a count from 1 to 31, since a shift by 32 would be undefined for a 32-bit
// value.
uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// MD5 reads its message words little-endian; SHA-256 and AES use load_be32.
uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint32_t load_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// ---- MD5 ----

constexpr uint32_t k_md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int k_md5_shift[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

// ---- SHA-256 ----

constexpr uint32_t k_sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// ---- AES tables, built from GF(2^8) arithmetic on the first key setup ----

struct aes_tables {
  // Set once the tables below are filled; aes_set_decrypt_key builds them on its first call.
  bool built;
  uint8_t sbox[256];
  uint8_t inverse_sbox[256];
  uint32_t rcon[10];
  // inverse[t][x] is InvMixColumns of a column holding inverse_sbox[x] in row t, so one lookup per
  // byte does InvSubBytes and InvMixColumns together.
  uint32_t inverse[4][256];
};
aes_tables tables;

// Multiplies in GF(2^8) by shift and add: each set bit of b adds the current a, and a is doubled
// modulo the AES polynomial, 0x1b being folded in when the top bit falls out. Example from the AES
// standard: 0x57 times 0x83 gives 0xc1.
uint8_t gf_multiply(uint8_t a, uint8_t b) {
  uint8_t result = 0;
  while (b) {
    if (b & 1) result ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    b >>= 1;
  }
  return result;
}

void aes_init_tables() {
  uint8_t power[256];
  uint8_t log[256] = {};
  // x runs through the powers of 3, which generates all 255 nonzero elements, so power and log are
  // inverse tables.
  uint8_t x = 1;
  for (int i = 0; i < 255; ++i) {
    power[i] = x;
    log[x] = static_cast<uint8_t>(i);
    x = gf_multiply(x, 3);  // generator 3
  }
  // Needed for the inverse of 1: log[1] is 0, so power[255 - 0] must be 1.
  power[255] = power[0];
  for (int i = 0; i < 256; ++i) {
    // The inverse of x is 3 raised to 255 - log[x]; 0 has no inverse and maps to 0, as the S-box
    // definition requires.
    uint8_t inverse = i == 0 ? 0 : power[255 - log[i]];
    uint8_t s = inverse;
    uint8_t r = inverse;
    // The affine step of AES: s becomes the inverse XORed with its rotations left by one to four
    // bits.
    for (int k = 0; k < 4; ++k) {
      r = static_cast<uint8_t>((r << 1) | (r >> 7));
      s ^= r;
    }
    // Adding the affine constant of AES; for i 0 this gives sbox[0] = 0x63.
    s ^= 0x63;
    tables.sbox[i] = s;
    // Filled by inverting the S-box as it is built, which works because the S-box is a
    // permutation.
    tables.inverse_sbox[s] = static_cast<uint8_t>(i);
  }
  // The round constants sit in the top byte: 0x01, 0x02, 0x04 up to 0x80, then doubling wraps to
  // 0x1b and 0x36.
  uint8_t rc = 1;
  for (uint32_t& word : tables.rcon) {
    word = static_cast<uint32_t>(rc) << 24;
    rc = gf_multiply(rc, 2);
  }
  for (int i = 0; i < 256; ++i) {
    uint8_t y = tables.inverse_sbox[i];
    // 0x0e, 0x09, 0x0d and 0x0b are the InvMixColumns coefficients for a byte in row 0.
    uint32_t word = static_cast<uint32_t>(gf_multiply(y, 0x0e)) << 24 |
                    static_cast<uint32_t>(gf_multiply(y, 0x09)) << 16 |
                    static_cast<uint32_t>(gf_multiply(y, 0x0d)) << 8 | gf_multiply(y, 0x0b);
    // t 0 takes the word unrotated, since rotr by 0 would shift by 32; rotating right by 8t moves
    // the column to row t.
    for (int t = 0; t < 4; ++t) tables.inverse[t][i] = t == 0 ? word : rotr(word, 8 * t);
  }
  tables.built = true;
}

// Applies the S-box to each of the four bytes, as the key expansion needs.
uint32_t sub_word(uint32_t w) {
  return static_cast<uint32_t>(tables.sbox[w >> 24]) << 24 |
         static_cast<uint32_t>(tables.sbox[(w >> 16) & 0xff]) << 16 |
         static_cast<uint32_t>(tables.sbox[(w >> 8) & 0xff]) << 8 | tables.sbox[w & 0xff];
}

// InvMixColumns of one round-key word, through the inverse tables (which undo the S-box first).
uint32_t inverse_mix(uint32_t w) {
  return tables.inverse[0][tables.sbox[w >> 24]] ^
         tables.inverse[1][tables.sbox[(w >> 16) & 0xff]] ^
         tables.inverse[2][tables.sbox[(w >> 8) & 0xff]] ^ tables.inverse[3][tables.sbox[w & 0xff]];
}

}  // namespace

// Runs the 64 MD5 steps on one block; each group of 16 has its own mixing function, its own order
// of message words and its own four shift counts.
void md5_transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // The registers rotate: d moves to a, c to d, b to c, and only b takes the new value.
    uint32_t next = d;
    d = c;
    c = b;
    // Example: step 17 uses g = 86 % 16 = 6 and shift index 4 + 1 = 5, so it rotates by 9.
    b = b + rotl(a + f + k_md5_k[i] + m[g], k_md5_shift[(i / 16) * 4 + i % 4]);
    a = next;
  }
  // The block's result is added to the state it started from, not stored over it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void md5_init(md5_context* context) {
  context->length = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
}

void md5_update(md5_context* context, const uint8_t* bytes, size_t length) {
  // md5_context keeps no fill count, so the bytes waiting in block are the total length modulo 64.
  size_t fill = context->length % 64;
  context->length += length;
  while (length > 0) {
    size_t take = 64 - fill < length ? 64 - fill : length;
    memcpy(context->block + fill, bytes, take);
    fill += take;
    bytes += take;
    length -= take;
    if (fill == 64) {
      md5_transform(context->state, context->block);
      fill = 0;
    }
  }
}

void md5_final(uint8_t digest[16], md5_context* context) {
  // Taken before padding, because the md5_update calls below add the pad and tail to length.
  uint64_t bits = context->length * 8;
  static constexpr uint8_t pad[64] = {0x80};
  size_t fill = context->length % 64;
  // Pads until 56 bytes of the last block are used: with 3 bytes pending 53 pad bytes follow; with
  // 60 pending, 60 follow and the message runs into a second block. Only the first pad byte is
  // 0x80, the rest are zero.
  md5_update(context, pad, fill < 56 ? 56 - fill : 120 - fill);
  uint8_t tail[8];
  // MD5 stores the bit length little-endian; these eight bytes end exactly on a block, so the last
  // transform runs inside this update.
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<uint8_t>(bits >> (8 * i));
  md5_update(context, tail, 8);
  // Each state word is written lowest byte first.
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k)
      digest[4 * i + k] = static_cast<uint8_t>(context->state[i] >> (8 * k));
  // Wipes the state and the buffered message bytes; the context needs md5_init before reuse.
  memset(context, 0, sizeof *context);
}

// Expands the 16 big-endian words of the block into a 64-word schedule, runs the 64 compression
// rounds and adds the result to the state.
void sha256_transform(uint32_t state[8], const uint8_t block[64]) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5],
           g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 =
        h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k_sha256_k[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

void sha256_init(sha256_context* context) {
  static constexpr uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(context->state, initial, sizeof initial);
  context->length = 0;
  context->fill = 0;
}

// Unlike MD5, the count of buffered bytes is kept in fill rather than derived from length.
void sha256_update(sha256_context* context, const uint8_t* bytes, size_t length) {
  context->length += length;
  while (length > 0) {
    size_t take = 64 - context->fill < length ? 64 - context->fill : length;
    memcpy(context->block + context->fill, bytes, take);
    context->fill += static_cast<uint32_t>(take);
    bytes += take;
    length -= take;
    if (context->fill == 64) {
      sha256_transform(context->state, context->block);
      context->fill = 0;
    }
  }
}

void sha256_final(sha256_context* context, uint8_t digest[32]) {
  uint64_t bits = context->length * 8;
  static constexpr uint8_t pad[64] = {0x80};
  uint32_t fill = context->fill;
  // Same padding rule as md5_final, read from fill.
  sha256_update(context, pad, fill < 56 ? 56 - fill : 120 - fill);
  uint8_t tail[8];
  // SHA-256 stores the bit length big-endian, highest byte first.
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  sha256_update(context, tail, 8);
  for (int i = 0; i < 8; ++i) store_be32(digest + 4 * i, context->state[i]);
  memset(context, 0, sizeof *context);
}

// Expands the key and stores the round keys in the order decryption uses them. Any size other than
// 128, 192 or 256 bits, or a null context or key, returns -1 before anything is written.
int aes_set_decrypt_key(aes_context* context, const uint8_t* key, int bits) {
  int rounds = bits == 128 ? 10 : bits == 192 ? 12 : bits == 256 ? 14 : 0;
  if (!rounds || !context || !key) return -1;
  if (!tables.built) aes_init_tables();
  // nk key words and total round-key words: 4 and 44 for 128 bits, 8 and 60 for 256, which is why
  // w holds 60.
  const int nk = bits / 32;
  const int total = 4 * (rounds + 1);
  uint32_t w[60];
  for (int i = 0; i < nk; ++i) w[i] = load_be32(key + 4 * i);
  for (int i = nk; i < total; ++i) {
    uint32_t temp = w[i - 1];
    // Every nk-th word is rotated by one byte, substituted and XORed with a round constant; i / nk
    // - 1 starts at 0, so a 128-bit key uses all ten constants.
    if (i % nk == 0)
      temp = sub_word(rotl(temp, 8)) ^ tables.rcon[i / nk - 1];
    else if (nk > 6 && i % nk == 4)
      temp = sub_word(temp);
    w[i] = w[i - nk] ^ temp;
  }
  // Equivalent inverse cipher: the round keys in reverse order, the inner ones through
  // InvMixColumns.
  for (int round = 0; round <= rounds; ++round) {
    for (int c = 0; c < 4; ++c) {
      uint32_t word = w[4 * (rounds - round) + c];
      // keys[0..3] ends up as the last encryption round key, the one decryption applies first.
      context->keys[4 * round + c] = (round == 0 || round == rounds) ? word : inverse_mix(word);
    }
  }
  context->rounds = rounds;
  return 0;
}

// Decrypts one 16-byte block with the keys set by aes_set_decrypt_key, holding the state as four
// big-endian column words.
void aes_decrypt_block(const aes_context* context, const uint8_t in[16], uint8_t out[16]) {
  const uint32_t* k = context->keys;
  uint32_t s[4];
  for (int c = 0; c < 4; ++c) s[c] = load_be32(in + 4 * c) ^ k[c];
  // Runs rounds - 1 full rounds, 9 for a 128-bit key; the final round below has no InvMixColumns.
  for (int round = 1; round < context->rounds; ++round) {
    uint32_t t[4];
    for (int c = 0; c < 4; ++c) {
      // Taking row 1 from column c+3, row 2 from c+2 and row 3 from c+1 performs InvShiftRows; the
      // four lookups do InvSubBytes and InvMixColumns, then the round key is XORed in.
      t[c] = tables.inverse[0][s[c] >> 24] ^ tables.inverse[1][(s[(c + 3) % 4] >> 16) & 0xff] ^
             tables.inverse[2][(s[(c + 2) % 4] >> 8) & 0xff] ^
             tables.inverse[3][s[(c + 1) % 4] & 0xff] ^ k[4 * round + c];
    }
    memcpy(s, t, sizeof s);
  }
  // For a 128-bit key this is keys[40..43].
  const uint32_t* last = k + 4 * context->rounds;
  for (int c = 0; c < 4; ++c) {
    // With no mixing left, the last round looks up inverse_sbox directly, using the same byte
    // selection.
    uint32_t word = static_cast<uint32_t>(tables.inverse_sbox[s[c] >> 24]) << 24 |
                    static_cast<uint32_t>(tables.inverse_sbox[(s[(c + 3) % 4] >> 16) & 0xff])
                        << 16 |
                    static_cast<uint32_t>(tables.inverse_sbox[(s[(c + 2) % 4] >> 8) & 0xff]) << 8 |
                    tables.inverse_sbox[s[(c + 1) % 4] & 0xff];
    store_be32(out + 4 * c, word ^ last[c]);
  }
}

// Each ciphertext block is copied into cipher before output is written, so output may be the
// input, and that copy becomes the next IV. A short last block is padded with zeros for the
// decryption and only its n bytes are written: with length 20 the second block decrypts 4 bytes
// plus 12 zeros and writes 4.
void aes_cbc_decrypt(const aes_context* context, uint8_t iv[16], const uint8_t* input,
                     uint8_t* output, size_t length) {
  uint8_t block[16];
  uint8_t cipher[16];
  for (size_t done = 0; done < length; done += 16) {
    size_t n = length - done < 16 ? length - done : 16;
    memset(cipher, 0, sizeof cipher);
    memcpy(cipher, input + done, n);
    aes_decrypt_block(context, cipher, block);
    for (size_t i = 0; i < n; ++i) output[done + i] = block[i] ^ iv[i];
    memcpy(iv, cipher, 16);
  }
}

// Builds the permutation from the key bytes, cycling through the key. An empty key leaves the
// identity permutation and returns before key[i % length] would divide by zero.
void rc4_set_key(rc4_state* state, const uint8_t* key, size_t length) {
  for (int i = 0; i < 256; ++i) state->s[i] = static_cast<uint8_t>(i);
  state->i = state->j = 0;
  if (length == 0) return;
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + state->s[i] + key[i % length]);
    uint8_t t = state->s[i];
    state->s[i] = state->s[j];
    state->s[j] = t;
  }
}

// Each byte advances i, adds s[i] to j, swaps the two entries and XORs the input with s at their
// sum; i and j are saved so the next call continues the same keystream.
void rc4_crypt(rc4_state* state, uint8_t* output, const uint8_t* input, size_t length) {
  uint8_t i = state->i, j = state->j;
  for (size_t n = 0; n < length; ++n) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + state->s[i]);
    uint8_t t = state->s[i];
    state->s[i] = state->s[j];
    state->s[j] = t;
    output[n] = input[n] ^ state->s[static_cast<uint8_t>(state->s[i] + state->s[j])];
  }
  state->i = i;
  state->j = j;
}
