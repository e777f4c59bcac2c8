// The standard security handler: reads the Encrypt dictionary, tests passwords, and decrypts
// strings and streams of encrypted documents.
#pragma once

#include <cstdint>

struct pdfFile;
struct pdfFilter;
struct pdfValue;

// Crypt methods.
inline constexpr int32_t PDFCRYPT_NONE = 0;
inline constexpr int32_t PDFCRYPT_RC4 = 1;
inline constexpr int32_t PDFCRYPT_AES128 = 2;
inline constexpr int32_t PDFCRYPT_AES256 = 3;

// Password states.
inline constexpr int32_t PDFPASSWORD_NOT_ENCRYPTED = 0;
inline constexpr int32_t PDFPASSWORD_USER = 1;
inline constexpr int32_t PDFPASSWORD_OWNER = 2;
inline constexpr int32_t PDFPASSWORD_NONE = 3;

struct pdfCrypt {
  const uint8_t* id;  // first string of the trailer's ID; the trailer owns it
  int32_t id_length;
  int32_t v;
  int32_t key_length;       // bits
  pdfValue* crypt_filters;  // CF, or none
  pdfValue* owned;          // an Encrypt or CF dictionary fetched through a reference
  int32_t stream_method;
  int32_t stream_key_length;
  int32_t string_method;
  int32_t string_key_length;
  int32_t r;
  uint8_t o[48];
  uint8_t oe[32];
  uint8_t u[48];
  uint8_t ue[32];
  int32_t p;
  int32_t encrypt_metadata;
  uint8_t file_key[32];
};

int32_t pdf_init_crypt(pdfFile* document);
// 1 when the password is accepted (or the document is not encrypted), 0 when refused.
int32_t check_pdf_password(pdfFile* document, const char* password);
int32_t decrypt_string(pdfFile* document, int32_t object_number, uint16_t generation,
                       uint8_t* bytes, int32_t* length);
int32_t init_crypt_filter(pdfFilter* stage);
void free_pdf_crypt(pdfFile* document);
