// The standard security handler's checks of the Encrypt dictionary, string decryption and
// the key lengths it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "folmera/pdf_document.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_security.h"
#include "folmera/pdf_value.h"
#include "folmera_test_document.h"

using namespace folmera_test;

namespace {

// hex_of(n) builds a PDF hex string of n bytes, two hex digits per byte. For example, hex_of(32)
// is "<" followed by 64 'a' characters and ">", which reads as 32 bytes.
std::string hex_of(size_t n, char fill = 'a') { return "<" + std::string(2 * n, fill) + ">"; }

// A one-page file whose trailer carries the extra entries and, when given, an Encrypt object 4.
std::string encrypted_file(const std::string& trailer, const std::string& encrypt_object = "") {
  pdf_fixture_writer writer;
  writer.object(1, 0, "<< /Type /Catalog /Pages 2 0 R >>");
  writer.object(2, 0, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  writer.object(3, 0, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>");
  // Object 4 is written only when the row gives one. Rows whose Encrypt dictionary sits inline in
  // the trailer get no object 4.
  if (!encrypt_object.empty()) writer.object(4, 0, encrypt_object);
  // The trailer always begins with /Root 1 0 R, and each row appends its own /ID and /Encrypt
  // entries after it.
  writer.end_revision("/Root 1 0 R " + trailer);
  return writer.bytes();
}

// Two 2-byte hex strings: enough to pass every ID check, so later rows reach the Encrypt
// dictionary checks.
const std::string id = "/ID [<0102> <0304>]";
// The rows use 32-byte O and U entries with revisions 3 and 4. A 40-byte O under V 4 R 4 is
// refused.
const std::string k_o32 = "/O " + hex_of(32), u32 = "/U " + hex_of(32);
// The rows use 48-byte O and U entries with revisions 5 and 6. A 40-byte U under V 5 R 5 is
// refused.
const std::string k_o48 = "/O " + hex_of(48), u48 = "/U " + hex_of(48);

// Each row adds just enough to pass the checks ahead of the one it names, so its expected text is
// the first failure met. Texts are compared exactly, trailing spaces included.
TEST(FolmeraSecurity, EncryptDictionaryChecksGiveTheirTexts) {
  struct row {
    std::string trailer;
    std::string encrypt_object;
    const char* text;
  } rows[] = {
      {"/Encrypt << /Filter /Standard >>", "", "pdf_init_crypt : ID is missing"},
      {"/ID [<01>] /Encrypt << /Filter /Standard >>", "",
       "pdf_init_crypt : ID array has less than 2 elements"},
      {"/ID [1 2] /Encrypt << /Filter /Standard >>", "",
       "pdf_init_crypt : ID Array element 0 is not a string"},
      {id + " /Encrypt 4 0 R", "[1 2]", "pdf_init_crypt : Encrypt is not a dictionary"},
      {id + " /Encrypt << /V 1 >>", "",
       "pdf_init_crypt : Encryption : Filter is not avialable or not a NAME"},
      {id + " /Encrypt << /Filter /Other >>", "",
       "pdf_init_crypt : Encryption is not unknown Other "},
      {id + " /Encrypt << /Filter /Standard >>", "", "pdf_init_crypt : Encrypt does not have V"},
      {id + " /Encrypt << /Filter /Standard /V 3 >>", "",
       "pdf_init_crypt : Encrypt 3 unexpected V value "},
      {id + " /Encrypt << /Filter /Standard /V 6 >>", "",
       "pdf_init_crypt : Encrypt 6 unexpected V value "},
      {id + " /Encrypt << /Filter /Standard /V 2 >>", "",
       "pdf_init_crypt : Encrypt does not have R "},
      {id + " /Encrypt << /Filter /Standard /V 2 /R 7 >>", "",
       "pdf_init_crypt : Encrypt 7 unexpected R value "},
      {id + " /Encrypt << /Filter /Standard /V 2 /R 3 /O 5 >>", "",
       "pdf_init_crypt : Encrypt O is missing or not a string"},
      {id + " /Encrypt << /Filter /Standard /V 4 /R 4 /O " + hex_of(40) + " >>", "",
       "pdf_init_crypt : Encrypt 40 unexpected length of O "},
      {id + " /Encrypt << /Filter /Standard /V 2 /R 3 " + k_o32 + " >>", "",
       "pdf_init_crypt : Encrypt U is missing or not a string"},
      {id + " /Encrypt << /Filter /Standard /V 5 /R 5 " + k_o48 + " /U " + hex_of(40) + " >>", "",
       "pdf_init_crypt : Encrypt 40 unexpected length of U "},
      {id + " /Encrypt << /Filter /Standard /V 5 /R 5 " + k_o48 + " " + u48 + " >>", "",
       "pdf_init_crypt : Encrypt OE is missing"},
      {id + " /Encrypt << /Filter /Standard /V 5 /R 5 " + k_o48 + " " + u48 + " /OE " + hex_of(31) +
           " >>",
       "", "pdf_init_crypt : Encrypt OE is not 32 bytes"},
      {id + " /Encrypt << /Filter /Standard /V 5 /R 6 " + k_o48 + " " + u48 + " /OE " + hex_of(32) +
           " >>",
       "", "pdf_init_crypt : Encrypt UE is missing"},
      {id + " /Encrypt << /Filter /Standard /V 5 /R 6 " + k_o48 + " " + u48 + " /OE " + hex_of(32) +
           " /UE (x) >>",
       "", "pdf_init_crypt : Encrypt UE is not 32 bytes"},
      {id + " /Encrypt << /Filter /Standard /V 2 /R 3 " + k_o32 + " " + u32 +
           " /EncryptMetadata 1 >>",
       "", "pdf_init_crypt : Encrypt EncryptMetaData is not boolean"},
      // A key of no bytes is refused, not scheduled.
      {id + " /Encrypt << /Filter /Standard /V 2 /R 3 " + k_o32 + " " + u32 + " /Length 0 >>", "",
       "pdf_init_crypt : Encrypt 0 Length is invalid"},
      {id + " /Encrypt << /Filter /Standard /V 2 /R 3 " + k_o32 + " " + u32 + " /Length 136 >>", "",
       "pdf_init_crypt : Encrypt 136 Length is invalid"},
      {id + " /Encrypt << /Filter /Standard /V 2 /R 3 " + k_o32 + " " + u32 + " /Length 44 >>", "",
       "pdf_init_crypt : Encrypt 44 Length is invalid"},
      {id + " /Encrypt << /Filter /Standard /V 4 /R 4 " + k_o32 + " " + u32 + " /StmF /Mine >>", "",
       "parse_crypt_filter : Mine invalid name for crypt filter"},
      {id + " /Encrypt << /Filter /Standard /V 4 /R 4 " + k_o32 + " " + u32 +
           " /CF << >> /StmF /StdCF >>",
       "", "parse_crypt_filter : StdCF name not found in crypt filter object 0 gen 0"},
      {id + " /Encrypt 4 0 R",
       "<< /Filter /Standard /V 4 /R 4 " + k_o32 + " " + u32 +
           " /CF << /StdCF << /CFM /AESV9 >> >> /StmF /StdCF >>",
       "parse_crypt_filter : AESV9 name not valid in crypt filter object 0 gen 0"},
      {id + " /Encrypt << /Filter /Standard /V 4 /R 4 " + k_o32 + " " + u32 +
           " /CF << /StdCF << /CFM /AESV2 /Length 0 >> >> /StrF /StdCF >>",
       "", "parse_crypt_filter : 0 : invalid length in crypt filter object 0 gen 0"},
      {id + " /Encrypt << /Filter /Standard /V 5 /R 5 " + k_o48 + " " + u48 + " /OE " + hex_of(32) +
           " /UE " + hex_of(32) + " /CF << /StdCF << /CFM /AESV3 /Length 128 >> >> /StmF /StdCF >>",
       "", "parse_crypt_filter : 128 : invalid length in crypt filter object 0 gen 0"},
      // Dictionaries that pass every check and then meet no accepted password, or a revision whose
      // passwords are not checked.
      {id + " /Encrypt << /Filter /Standard /V 2 /R 3 " + k_o32 + " " + u32 + " /Length 16 >>", "",
       "init_pdffile : Invalid password"},
      {id + " /Encrypt << /Filter /Standard /V 5 /R 6 " + k_o48 + " " + u48 + " /OE " + hex_of(32) +
           " /UE " + hex_of(32) + " >>",
       "", "init_pdffile : Encrypt V 5 R 6 (AES-256) is not supported"},
      {id + " /Encrypt << /Filter /Standard /V 4 /R 4 " + k_o32 + " " + u32 +
           " /StmF /Identity /StrF /Identity >>",
       "", "init_pdffile : Invalid password"},
  };
  // Each row gets its own numbered file in one temporary folder.
  temp_folder folder;
  int n = 0;
  for (const row& r : rows) {
    std::string path = folder.file(std::to_string(++n) + ".pdf");
    write_file(path, encrypted_file(r.trailer, r.encrypt_object));
    opened_pdf doc;
    // Every row must make open return nonzero. The trailer is streamed into any failure message so
    // the failing row can be found.
    EXPECT_NE(doc.open(path), 0) << r.trailer;
    EXPECT_EQ(last_error_text(), r.text) << r.trailer;
  }
}

TEST(FolmeraSecurity, NoFileOrTrailer) {
  // A null file and a zero-initialized pdfFile without a trailer both give PDFERR_PARAMETER, each
  // with its own text.
  EXPECT_EQ(pdf_init_crypt(nullptr), PDFERR_PARAMETER);
  EXPECT_EQ(last_error_text(), "pdf_init_crypt : file is null");
  pdfFile document{};
  EXPECT_EQ(pdf_init_crypt(&document), PDFERR_PARAMETER);
  EXPECT_EQ(last_error_text(), "pdf_init_crypt : file trailer is null");
  // On this zero-initialized document, check_pdf_password returns 1 and records the document as
  // not encrypted.
  EXPECT_EQ(check_pdf_password(&document, "x"), 1);
  EXPECT_EQ(document.password_state, PDFPASSWORD_NOT_ENCRYPTED);
}

TEST(FolmeraSecurity, AesStringLengthsAndPadding) {
  pdfFile document{};
  document.crypt.string_method = PDFCRYPT_AES128;
  document.crypt.key_length = 128;
  // The buffer is zeroed and large enough for every length tried here, which is at most 32.
  uint8_t bytes[48] = {};
  int32_t length = 20;
  // 20 bytes is not a whole number of 16-byte AES blocks, so it is refused. The length is left at
  // 20.
  EXPECT_EQ(decrypt_string(&document, 1, 0, bytes, &length), PDFERR_GENERAL);
  EXPECT_EQ(last_error_text(), "decrypt_string : 20 : invalid string length for AES");
  EXPECT_EQ(length, 20);
  // 16 bytes is one whole block, yet it is still refused.
  length = 16;
  EXPECT_EQ(decrypt_string(&document, 1, 0, bytes, &length), PDFERR_GENERAL);
  // An empty string returns 0 with nothing to decrypt.
  length = 0;
  EXPECT_EQ(decrypt_string(&document, 1, 0, bytes, &length), 0);
  // A 40-bit file key gives a 10-byte AES object key, which no key schedule takes.
  document.crypt.key_length = 40;
  length = 32;
  // 32 bytes passes the length check, so the key size is the check that fails. The 10-byte object
  // key is reported as 80 bits, and length stays 32.
  EXPECT_EQ(decrypt_string(&document, 1, 0, bytes, &length), PDFERR_GENERAL);
  EXPECT_EQ(last_error_text(), "decrypt_string : 80 bits is not an AES key length");
  EXPECT_EQ(length, 32);
  // With string_method set to PDFCRYPT_NONE the call fails with this text; length is still 32 from
  // before.
  document.crypt.string_method = PDFCRYPT_NONE;
  EXPECT_EQ(decrypt_string(&document, 1, 0, bytes, &length), PDFERR_GENERAL);
  EXPECT_EQ(last_error_text(), "decrypt_string : only RC4 encryption supported");
}

}  // namespace
