// MD5, SHA-256, AES and RC4 against their published vectors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "folmera/pdf_crypto.h"

namespace {

// Two hex digits make one byte; a trailing odd digit is dropped by the i + 1 bound, and a non-hex
// pair makes stoi throw.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Two lowercase digits per byte, high half first, to match the lowercase expected digests.
std::string to_hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::string md5_of(const std::string& text) {
  md5_context context;
  md5_init(&context);
  md5_update(&context, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  uint8_t digest[16];
  // md5_final takes the digest first and the context second; sha256_final below takes them the
  // other way round.
  md5_final(digest, &context);
  return to_hex(digest, 16);
}

std::string sha256_of(const std::string& text) {
  sha256_context context;
  sha256_init(&context);
  sha256_update(&context, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  uint8_t digest[32];
  sha256_final(&context, digest);
  return to_hex(digest, 32);
}

TEST(FolmeraCrypto, Md5PublishedVectors) {
  EXPECT_EQ(md5_of(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_of("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(
      md5_of("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
      "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(FolmeraCrypto, Sha256PublishedVectors) {
  EXPECT_EQ(sha256_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Pieces of every size from 1 to 130 give the digest of the whole.
TEST(FolmeraCrypto, HashFedInPiecesEqualsHashAtOnce) {
  // A 1000-byte message of i * 7 + 3 truncated to char, so most byte values occur.
  std::string message;
  for (int i = 0; i < 1000; ++i) message += static_cast<char>(i * 7 + 3);
  const std::string md5_whole = md5_of(message), sha_whole = sha256_of(message);
  // Pieces from 1 to 130 fall below, on and across the 64-byte block of both hashes; the last
  // piece is the remainder, e.g. piece 128 gives seven full pieces and one of 104 bytes.
  for (size_t piece = 1; piece <= 130; ++piece) {
    md5_context m;
    sha256_context s;
    md5_init(&m);
    sha256_init(&s);
    for (size_t at = 0; at < message.size(); at += piece) {
      size_t n = std::min(piece, message.size() - at);
      md5_update(&m, reinterpret_cast<const uint8_t*>(message.data() + at), n);
      sha256_update(&s, reinterpret_cast<const uint8_t*>(message.data() + at), n);
    }
    uint8_t md[16], sd[32];
    md5_final(md, &m);
    sha256_final(&s, sd);
    ASSERT_EQ(to_hex(md, 16), md5_whole) << piece;
    ASSERT_EQ(to_hex(sd, 32), sha_whole) << piece;
  }
}

TEST(FolmeraCrypto, AesFips197Examples) {
  struct row {
    const char* key;
    const char* cipher;
  } rows[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  // The bit count is the key length times 8: 16, 24 and 32 bytes give 128, 192 and 256; every row
  // decrypts to the same plaintext block.
  for (const row& r : rows) {
    std::vector<uint8_t> key = from_hex(r.key), cipher = from_hex(r.cipher);
    aes_context context{};
    ASSERT_EQ(aes_set_decrypt_key(&context, key.data(), static_cast<int>(key.size() * 8)), 0);
    uint8_t plain[16];
    aes_decrypt_block(&context, cipher.data(), plain);
    EXPECT_EQ(to_hex(plain, 16), "00112233445566778899aabbccddeeff") << r.key;
  }
}

TEST(FolmeraCrypto, AesRefusesOtherKeyLengths) {
  uint8_t key[32] = {};
  aes_context context{};
  // Key sizes of 80 and 0 bits are refused, and rounds stays 0 as the {} initialisation left it.
  EXPECT_NE(aes_set_decrypt_key(&context, key, 80), 0);
  EXPECT_NE(aes_set_decrypt_key(&context, key, 0), 0);
  EXPECT_EQ(context.rounds, 0);
}

// NIST SP 800-38A F.2.2: CBC-AES128 decryption; in one call and in four calls on one IV buffer.
TEST(FolmeraCrypto, AesCbcChainsAcrossCalls) {
  std::vector<uint8_t> key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
  std::vector<uint8_t> cipher = from_hex(
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e2222"
      "95163ff1caa1681fac09120eca307586e1a7");
  const std::string plain =
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a"
      "52eff69f2445df4f9b17ad2b417be66c3710";
  aes_context context{};
  ASSERT_EQ(aes_set_decrypt_key(&context, key.data(), 128), 0);
  std::vector<uint8_t> iv = from_hex("000102030405060708090a0b0c0d0e0f");
  std::vector<uint8_t> out(64);
  // One call decrypts all four 16-byte blocks.
  aes_cbc_decrypt(&context, iv.data(), cipher.data(), out.data(), 64);
  EXPECT_EQ(to_hex(out.data(), 64), plain);
  // The first call left iv changed, so it is reset before the four-call pass.
  iv = from_hex("000102030405060708090a0b0c0d0e0f");
  std::vector<uint8_t> in_place = cipher;
  // Each call passes the same iv buffer and writes over its own input, so block i decrypts right
  // only if call i - 1 left the previous cipher block in iv and each call reads its cipher block
  // before overwriting it.
  for (int i = 0; i < 4; ++i)
    aes_cbc_decrypt(&context, iv.data(), in_place.data() + 16 * i, in_place.data() + 16 * i, 16);
  EXPECT_EQ(to_hex(in_place.data(), 64), plain);
}

TEST(FolmeraCrypto, Rc4PublishedVectorsAndSplitCalls) {
  struct row {
    const char* key;
    const char* plain;
    const char* cipher;
  } rows[] = {{"Key", "Plaintext", "bbf316e8d940af0ad3"},
              {"Wiki", "pedia", "1021bf0420"},
              {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"}};
  for (const row& r : rows) {
    rc4_state state;
    // The key length comes from strlen, so the terminating zero is not part of the key.
    rc4_set_key(&state, reinterpret_cast<const uint8_t*>(r.key), strlen(r.key));
    std::string text = r.plain;
    std::vector<uint8_t> out(text.size());
    rc4_crypt(&state, out.data(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
    EXPECT_EQ(to_hex(out.data(), out.size()), r.cipher);
    // Two calls carry the state over.
    rc4_set_key(&state, reinterpret_cast<const uint8_t*>(r.key), strlen(r.key));
    std::vector<uint8_t> split(text.begin(), text.end());
    // Three bytes, then the rest: the second call must continue the key stream where the first
    // stopped.
    rc4_crypt(&state, split.data(), split.data(), 3);
    rc4_crypt(&state, split.data() + 3, split.data() + 3, split.size() - 3);
    EXPECT_EQ(to_hex(split.data(), split.size()), r.cipher);
  }
}

}  // namespace
