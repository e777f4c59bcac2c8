// Stream filter chains: building them from Filter and DecodeParms, and what each stage decodes,
// checked against zlib, tiffcp and qpdf.
#include <gtest/gtest.h>

#include <zlib.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_document.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_filter.h"
#include "folmera/pdf_pages.h"
#include "folmera/pdf_parser.h"
#include "folmera/pdf_stream.h"
#include "folmera/pdf_value.h"
#include "folmera_test_document.h"

using namespace folmera_test;

namespace {

// A stream value whose dictionary is parsed from text ("<< ... >>").
class stream_value {
 public:
  // Parses "1 0 obj <dict> endobj" from a file and takes the parser's result. The result is
  // cleared in the context so the document no longer holds it, and it is set as the dictionary of
  // a new stream object numbered 7.
  explicit stream_value(const std::string& dictionary_text) {
    std::string text = "1 0 obj " + dictionary_text + " endobj";
    write_file(folder_.file("d.pdf"), text);
    EXPECT_EQ(doc_.open(folder_.file("d.pdf"), false), 0);
    EXPECT_EQ(run_parser(doc_.get(), nullptr, 0), 0) << last_error_text();
    pdfValue* dictionary = doc_->context0.result;
    doc_->context0.result = nullptr;
    value_ = new_pdf_stream(7, 0);
    pdf_stream_set_dictionary(value_, dictionary);
    free_pdf_value(dictionary);
  }
  ~stream_value() { free_pdf_value(value_); }
  pdfValue* get() { return value_; }

 private:
  // Declared before doc_, so the folder and its file are destroyed only after the document that
  // reads them.
  temp_folder folder_;
  open_document doc_;
  pdfValue* value_ = nullptr;
};

// Decodes data through the chain the dictionary asks for, read in pieces of `piece` bytes.
struct decoded {
  // 0 on success, otherwise the error code returned by the step that failed.
  int32_t status;
  std::string bytes;
  // Filled only when status is non-zero.
  std::string error;
};

// Writes data to a temporary file and reads it through an input stream in pieces of `piece` bytes.
// The stream's filter chain is built, its last stage becomes an output buffer, and the whole file
// is run through it from offset 0. On success the buffer is detached and copied. Cleanup runs on
// every path.
decoded decode(pdfFile* document, pdfValue* stream, const std::string& data,
               uint32_t piece = 65536) {
  temp_folder folder;
  write_file(folder.file("data"), data);
  pdfFileStream file{};
  pdfInputStream reader{};
  decoded out{0, "", ""};
  EXPECT_EQ(prepare_pdfstream_read(&file, folder.file("data").c_str()), 0);
  EXPECT_EQ(prepare_pdfinputstream(&file, &reader, piece), 0);
  pdfFilter* stages = nullptr;
  int32_t count = 0;
  out.status = prepare_stream_filters(document, stream, 0, &stages, &count);
  if (out.status == 0 && stages) {
    out.status = init_buffer_filter(&stages[count - 1], 0);
    if (out.status == 0)
      out.status =
          run_filters(nullptr, stages, count, &reader, 0, static_cast<uint32_t>(data.size()));
    if (out.status == 0) {
      uint32_t size = 0;
      // Reads only the size of the output here; the bytes are taken over by detach_filter_buffer
      // and freed with pdf_free after the copy.
      stages[count - 1].result(&stages[count - 1], nullptr, &size);
      uint8_t* bytes = detach_filter_buffer(&stages[count - 1]);
      out.bytes.assign(reinterpret_cast<char*>(bytes), size);
      pdf_free(bytes);
    }
  }
  if (out.status) out.error = last_error_text();
  free_stream_filters(nullptr, stages, count);
  pdf_free(reader.buffer);
  if (file.open) close(file.fd);
  return out;
}

// Encodes each 4-byte group, big-endian, as five base-85 digits from '!', most significant first.
// A last group of n bytes is zero-padded and keeps n + 1 digits, so "ab" gives 3 characters. It
// never writes 'z' and never adds "~>"; callers append these.
std::string ascii85(const std::string& bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 4) {
    uint32_t value = 0;
    size_t n = std::min<size_t>(4, bytes.size() - i);
    for (size_t k = 0; k < 4; ++k)
      value = value << 8 | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0);
    char group[5];
    for (int k = 4; k >= 0; --k) {
      group[k] = static_cast<char>('!' + value % 85);
      value /= 85;
    }
    text.append(group, n + 1);
  }
  return text;
}

// Full names and abbreviations both resolve. The DecodeParms array pairs null with ASCII85 and the
// predictor dictionary with Flate, which adds a predictor stage after Flate. The fourth stage, of
// kind 0, is the slot that decode turns into the output buffer.
TEST(FolmeraFilters, ChainIsBuiltFromFilterAndDecodeParmsWithAbbreviations) {
  pdfFile document{};
  stream_value stream(
      "<< /Filter [/A85 /Fl] /DecodeParms [null << /Predictor 12 /Columns 4 >>] >>");
  pdfFilter* stages = nullptr;
  int32_t count = 0;
  ASSERT_EQ(prepare_stream_filters(&document, stream.get(), 0, &stages, &count), 0)
      << last_error_text();
  ASSERT_EQ(count, 4);
  EXPECT_EQ(stages[0].kind, PDFSTAGE_ASCII85);
  EXPECT_EQ(stages[1].kind, PDFSTAGE_FLATE);
  EXPECT_EQ(stages[2].kind, PDFSTAGE_PREDICTOR);
  EXPECT_EQ(stages[3].kind, 0);
  free_stream_filters(nullptr, stages, count);

  // ASCII85 of Flate of rows with type byte 2 (Up) over 4 columns.
  std::string rows =
      std::string("\x02\x01\x02\x03\x04", 5) + std::string("\x02\x01\x01\x01\x01", 5);
  decoded out = decode(&document, stream.get(), ascii85(deflate(rows)) + "~>");
  ASSERT_EQ(out.status, 0) << out.error;
  EXPECT_EQ(out.bytes, std::string("\x01\x02\x03\x04\x02\x03\x04\x05", 8));
}

// Each dictionary must fail while the chain is built, leave stages null and give exactly its
// message. A known but unsupported filter reports its id, Crypt is refused both alone and behind
// another filter, and a predictor with no Columns fails already in init_png_decode.
TEST(FolmeraFilters, UnsupportedAndMalformedFiltersAreRefused) {
  pdfFile document{};
  struct row {
    const char* dictionary;
    const char* text;
  } rows[] = {
      {"<< /Filter /RunLengthDecode >>",
       "readstream prepare_stream_filters : Unsupported filter RunLengthDecode with id 5"},
      {"<< /Filter /Nonsense >>",
       "readstream prepare_stream_filters : Unsupported filter Nonsense"},
      {"<< /Filter /Crypt >>",
       "readstream prepare_stream_filters : Crypt filter in stream not yet supported"},
      {"<< /Filter [/Fl /Crypt] >>",
       "readstream prepare_stream_filters : Crypt filter is not the first in pipeline"},
      {"<< /Filter [/Fl 3] >>",
       "readstream prepare_stream_filters : Element 1 of Filters is not a name"},
      {"<< /Filter [/Fl] /DecodeParms << >> >>",
       "readstream prepare_stream_filters : DecodeParms is not an array"},
      {"<< /Filter [/Fl /A85] /DecodeParms [null] >>",
       "readstream prepare_stream_filters : DecodeParms count is 1 mismatch with filter count 2"},
      {"<< /Filter 4 >>",
       "readstream prepare_stream_filters : Filters is not Array, Name or Null but 4"},
      {"<< /Filter /Fl /DecodeParms << /Predictor 12 >> >>",
       "init_png_decode : Columns is not available"},
  };
  for (const row& r : rows) {
    stream_value stream(r.dictionary);
    pdfFilter* stages = nullptr;
    int32_t count = 0;
    EXPECT_NE(prepare_stream_filters(&document, stream.get(), 0, &stages, &count), 0)
        << r.dictionary;
    EXPECT_EQ(last_error_text(), r.text);
    EXPECT_EQ(stages, nullptr);
  }
}

// init_png_decode refuses a null dictionary, a dictionary with no Predictor, and a Predictor that
// is not an integer. For the name /Up the message reports 7, the kind of a name value.
TEST(FolmeraFilters, PredictorParametersAreChecked) {
  stream_value stream("<< /Predictor /Up /Columns 3 >>");
  pdfValue* parms = new_pdf_dictionary(0, 0);
  pdfFilter stage{};
  EXPECT_EQ(init_png_decode(&stage, nullptr), PDFERR_PARAMETER);
  EXPECT_EQ(last_error_text(), "init_png_decode : pngoptions is null");
  EXPECT_EQ(init_png_decode(&stage, parms), PDFERR_PARAMETER);
  EXPECT_EQ(last_error_text(), "init_png_decode : Predictor not available");
  pdfDictEntry* entry = new_pdf_dictentry("Predictor", new_pdf_name(0, 0, "Up"));
  pdf_dictionary_addentry(parms, entry);
  free_pdf_dictentry(entry);
  EXPECT_EQ(init_png_decode(&stage, parms), PDFERR_PARAMETER);
  EXPECT_EQ(last_error_text(), "init_png_decode : Predictor is not integer but 7");
  free_pdf_value(parms);
  // None of the failures leaves predictor state behind.
  EXPECT_EQ(stage.state, nullptr);
}

// In an encrypted document, a stream with no Filter still gets a chain of two stages, decryption
// first and then the output slot. With the third argument 1 the same stream gets no stages and a
// count of 0. A stream method of 0 is refused with this message.
TEST(FolmeraFilters, EncryptedDocumentsPutTheDecryptionStageFirst) {
  pdfFile document{};
  document.encrypted = 1;
  document.crypt.stream_method = 1;
  document.crypt.key_length = 40;
  document.crypt.encrypt_metadata = 1;
  stream_value plain("<< /Length 3 >>");
  pdfFilter* stages = nullptr;
  int32_t count = 0;
  ASSERT_EQ(prepare_stream_filters(&document, plain.get(), 0, &stages, &count), 0)
      << last_error_text();
  ASSERT_EQ(count, 2);
  EXPECT_EQ(stages[0].kind, PDFSTAGE_CRYPT);
  free_stream_filters(nullptr, stages, count);
  ASSERT_EQ(prepare_stream_filters(&document, plain.get(), 1, &stages, &count), 0);
  EXPECT_EQ(stages, nullptr);
  EXPECT_EQ(count, 0);
  document.crypt.stream_method = 0;
  EXPECT_EQ(prepare_stream_filters(&document, plain.get(), 0, &stages, &count), PDFERR_PARAMETER);
  EXPECT_EQ(last_error_text(), "init_crypt_filter : only RC4 is supported yet");
}

// Twelve bytes are split into groups of 8 and 4, with whitespace between them, and read 5 bytes at
// a time, so groups straddle reads; anything after "~>" is ignored. 'z' between groups gives four
// zero bytes. Input with no "~>" still decodes. 'z' in the middle of a group and '{' are both
// errors.
TEST(FolmeraFilters, Ascii85GroupsZAndEnd) {
  pdfFile document{};
  stream_value stream("<< /Filter /ASCII85Decode >>");
  const std::string twelve = "abcdefghijkl";
  std::string text = ascii85(twelve.substr(0, 8)) + " \n" + ascii85(twelve.substr(8));
  decoded out = decode(&document, stream.get(), text + "~>" + "garbage{}", 5);
  ASSERT_EQ(out.status, 0) << out.error;
  EXPECT_EQ(out.bytes, twelve);
  out = decode(&document, stream.get(), ascii85("abcd") + "z" + ascii85("efgh") + "~>");
  EXPECT_EQ(out.bytes, std::string("abcd\0\0\0\0efgh", 12));
  out = decode(&document, stream.get(), ascii85("ab"));
  EXPECT_EQ(out.bytes, "ab");
  out = decode(&document, stream.get(), "9jz");
  EXPECT_EQ(out.error,
            "run_filters : source 2 code -2147483648 error 2 : 'z' unexpected at this pos");
  out = decode(&document, stream.get(), "9j{");
  EXPECT_EQ(out.error,
            "run_filters : source 2 code -2147483648 error 123 : invalid character in ascii85");
}

// A little-endian 8-bit grey TIFF with one uncompressed strip.
std::string gray_tiff(uint32_t width, uint32_t height, const std::string& pixels) {
  // Writes the little-endian header and an IFD at offset 8 with nine 12-byte entries, each holding
  // a tag, a type, a count of 1 and a value. Type 3 values take 16 bits plus 16 zero bits; type 4
  // values take 32 bits. The pixels follow right after.
  std::string t = "II*";
  t += '\0';
  auto u16 = [&](uint16_t v) { t += static_cast<char>(v & 0xff), t += static_cast<char>(v >> 8); };
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) t += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  u32(8);
  // The third column is the value used unless the loop below replaces it with the width, the
  // height, the strip offset or the pixel byte count.
  const uint16_t tags[][3] = {{256, 4, 0}, {257, 4, 0}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1},
                              {273, 4, 0}, {277, 3, 1}, {278, 4, 0}, {279, 4, 0}};
  u16(9);
  // 8 bytes of header, 2 for the entry count, 9 * 12 = 108 for the entries and 4 for the next-IFD
  // offset give 122, where the strip starts.
  const uint32_t data_at = 8 + 2 + 9 * 12 + 4;
  for (const auto& tag : tags) {
    u16(tag[0]);
    u16(tag[1]);
    u32(1);
    uint32_t value = tag[2];
    if (tag[0] == 256) value = width;
    if (tag[0] == 257 || tag[0] == 278) value = height;
    if (tag[0] == 273) value = data_at;
    if (tag[0] == 279) value = static_cast<uint32_t>(pixels.size());
    if (tag[1] == 3) {
      u16(static_cast<uint16_t>(value));
      u16(0);
    } else {
      u32(value);
    }
  }
  // A next-IFD offset of 0 ends the chain after one image.
  u32(0);
  return t + pixels;
}

// The first strip of a little-endian TIFF, as tiffcp wrote it.
std::string tiff_strip(const std::string& t) {
  // Reads the first IFD's offset from byte 4 and takes the values of tags 273 and 279 as the
  // strip's offset and byte count. Only the first value of each is read, which is enough because
  // the caller asks tiffcp for one strip.
  auto u16 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(t[at]) | static_cast<uint8_t>(t[at + 1])
                                                                   << 8);
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  uint32_t ifd = u32(4);
  uint32_t offset = 0, count = 0;
  for (uint32_t i = 0; i < u16(ifd); ++i) {
    size_t entry = ifd + 2 + 12 * i;
    uint32_t value = u16(entry + 2) == 3 ? u16(entry + 8) : u32(entry + 8);
    if (u16(entry) == 273) offset = value;
    if (u16(entry) == 279) count = value;
  }
  return t.substr(offset, count);
}

TEST(FolmeraFilters, LzwStripFromTiffcpDecodesToThePixels) {
  temp_folder folder;
  // 60000 pixels. In every run of 35 pixels, the first 7 come from the generator and the rest
  // follow i / 50.
  const uint32_t width = 300, height = 200;
  std::string pixels;
  uint32_t seed = 1;
  for (uint32_t i = 0; i < width * height; ++i) {
    seed = seed * 1103515245 + 12345;
    // Runs and noise, so that the code table fills and is cleared several times.
    pixels += static_cast<char>((i / 7) % 5 == 0 ? (seed >> 16) & 0xff : (i / 50) & 0xff);
  }
  write_file(folder.file("raw.tif"), gray_tiff(width, height, pixels));
  // -r with the full height puts all rows in one strip, so the whole image is a single LZW stream.
  ASSERT_EQ(run_program({"tiffcp", "-c", "lzw", "-r", std::to_string(height),
                         folder.file("raw.tif"), folder.file("lzw.tif")}),
            0);
  std::string strip = tiff_strip(read_file(folder.file("lzw.tif")));
  ASSERT_FALSE(strip.empty());
  pdfFile document{};
  stream_value stream("<< /Filter /LZWDecode >>");
  // Pieces of 1 and 3 bytes split codes across reads; 4096 and 65536 cover large reads. Every
  // piece size must give the same pixels.
  for (uint32_t piece : {1u, 3u, 4096u, 65536u}) {
    decoded out = decode(&document, stream.get(), strip, piece);
    ASSERT_EQ(out.status, 0) << out.error;
    EXPECT_EQ(out.bytes, pixels) << piece;
  }
  // Cutting 3 bytes drops the end-of-information code, which the decoder reports.
  decoded out = decode(&document, stream.get(), strip.substr(0, strip.size() - 3));
  EXPECT_EQ(out.error, "run_filters : source 5 code -2147483648 error LZW not seen EOI");
}

TEST(FolmeraFilters, TruncatedFlateFailsInTheFinishCall) {
  pdfFile document{};
  stream_value stream("<< /Filter /FlateDecode >>");
  // 100000 bytes of 'x', with every seventh byte set to the low byte of its index, so the
  // compressed stream is long enough to span many 1000-byte reads.
  std::string data(100000, 'x');
  for (size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>(i);
  std::string packed = deflate(data);
  decoded out = decode(&document, stream.get(), packed, 1000);
  ASSERT_EQ(out.status, 0) << out.error;
  EXPECT_EQ(out.bytes, data);
  // Half a stream makes inflate return Z_BUF_ERROR (-5) in the finish call, bytes that are not
  // zlib give Z_DATA_ERROR (-3) in the flush call, and a preset-dictionary header gives
  // Z_NEED_DICT (2).
  out = decode(&document, stream.get(), packed.substr(0, packed.size() / 2));
  EXPECT_EQ(out.status, PDFERR_GENERAL);
  EXPECT_EQ(out.error,
            "run_filters : source 4 code -5 error -5 returned by inflate in finish call");
  out = decode(&document, stream.get(), "not zlib at all");
  EXPECT_EQ(out.error, "run_filters : source 4 code -3 error -3 returned by inflate in flush call");
  // A zlib header asking for a preset dictionary fails at once instead of spinning.
  out = decode(&document, stream.get(), std::string("\x78\x20\x00\x00\x00\x01xyz", 9));
  EXPECT_EQ(out.error, "run_filters : source 4 code 2 error 2 returned by inflate in flush call");
}

TEST(FolmeraFilters, PngPredictors) {
  pdfFile document{};
  // Two rows of three RGB-less bytes: a Sub row and an Up row, then Average and Paeth.
  const std::string rows = std::string("\x01\x05\x01\x01", 4) + std::string("\x02\x01\x01\x01", 4) +
                           std::string("\x03\x02\x02\x02", 4) + std::string("\x04\x01\x00\x00", 4);
  // With Predictor 12 the mixed row types are refused; Predictor 15 takes each row's own type
  // byte. Reading 3 bytes at a time makes rows straddle reads.
  stream_value png12("<< /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 3 >> >>");
  decoded out = decode(&document, png12.get(), deflate(rows));
  EXPECT_EQ(out.error,
            "run_filters : source 13 code -2147483648 error Invalid code 11 predictor 12");
  stream_value png15("<< /Filter /FlateDecode /DecodeParms << /Predictor 15 /Columns 3 >> >>");
  out = decode(&document, png15.get(), deflate(rows), 3);
  ASSERT_EQ(out.status, 0) << out.error;
  // Sub: 5 6 7; Up: 6 7 8; Average: 2+(0+6)/2 2+(5+7)/2 2+(8+8)/2 = 5 8 10;
  // Paeth: 1+5 (b nearest), 0+8 (b), 0+10 (b over c) = 6 8 10.
  EXPECT_EQ(out.bytes, std::string("\x05\x06\x07\x06\x07\x08\x05\x08\x0a\x06\x08\x0a", 12));
  // Predictor 2 is refused with the same kind of message as Predictor 12.
  stream_value tiff("<< /Filter /FlateDecode /DecodeParms << /Predictor 2 /Columns 3 >> >>");
  out = decode(&document, tiff.get(), deflate(rows));
  EXPECT_EQ(out.error,
            "run_filters : source 13 code -2147483648 error Invalid code 11 predictor 2");
}

// img2pdf stores PNG data with its predictors; the decoded image equals what qpdf decodes.
TEST(FolmeraFilters, Img2pdfImageDecodesAsQpdfDecodesIt) {
  temp_folder folder;
  write_file(folder.file("a.png"), make_png(61, 17));
  ASSERT_EQ(run_program({"img2pdf", folder.file("a.png"), "-o", folder.file("a.pdf")}), 0);
  opened_pdf doc;
  ASSERT_EQ(doc.open(folder.file("a.pdf")), 0) << last_error_text();
  int32_t count = 0;
  pdfImageXObject* images = nullptr;
  ASSERT_EQ(get_page_image_xobjects(doc.get(), 0, &count, &images), 0) << last_error_text();
  ASSERT_EQ(count, 1);
  int32_t number = images[0].object_number;
  free_image_xobjects(images, count);
  pdfValue* image = nullptr;
  ASSERT_EQ(get_pdf_value(doc.get(), "test", number, 0, 1, &image), 0);
  // A DecodeParms entry shows that the image really goes through the predictor stage.
  EXPECT_NE(pdf_stream_get(image, "DecodeParms"), nullptr);
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(read_pdf_stream(doc.get(), image, &bytes, &size), 0) << last_error_text();
  std::string mine(reinterpret_cast<char*>(bytes), size);
  pdf_free(bytes);
  free_pdf_value(image);
  std::string theirs;
  ASSERT_EQ(run_program({"qpdf", "--show-object=" + std::to_string(number),
                         "--filtered-stream-data", folder.file("a.pdf")},
                        &theirs),
            0);
  // 61 x 17 pixels at 3 bytes each is 3111 bytes, and they must match qpdf's filtered output byte
  // for byte.
  EXPECT_EQ(mine.size(), 61u * 17u * 3u);
  EXPECT_EQ(mine, theirs);
}

// The AES stage gives the same bytes whatever pieces the reader delivers.
TEST(FolmeraFilters, AesStageIsIndependentOfPieceSizes) {
  temp_folder folder;
  write_file(folder.file("a.png"), make_png(150, 120));
  ASSERT_EQ(run_program({"img2pdf", folder.file("a.png"), "-o", folder.file("a.pdf")}), 0);
  ASSERT_EQ(run_program({"qpdf", "--static-id", "--encrypt", "", "", "128", "--use-aes=y", "--",
                         folder.file("a.pdf"), folder.file("aes.pdf")}),
            0);
  std::string expected;
  // The first size sets the expected bytes. 1, 15 and 17 are not multiples of the 16-byte AES
  // block, so blocks and the initial vector straddle reads.
  for (uint32_t piece : {65536u, 1u, 15u, 17u}) {
    opened_pdf doc;
    ASSERT_EQ(doc.open(folder.file("aes.pdf")), 0) << last_error_text();
    // The open left reader_a with its own buffer; it is freed before prepare_pdfinputstream gives
    // the reader a new one of `piece` bytes.
    pdf_free(doc->reader_a.buffer);
    ASSERT_EQ(prepare_pdfinputstream(&doc->pdf_stream, &doc->reader_a, piece), 0);
    int32_t count = 0;
    pdfImageXObject* images = nullptr;
    ASSERT_EQ(get_page_image_xobjects(doc.get(), 0, &count, &images), 0) << last_error_text();
    pdfValue* image = nullptr;
    ASSERT_EQ(get_pdf_value(doc.get(), "test", images[0].object_number, 0, 1, &image), 0)
        << last_error_text();
    free_image_xobjects(images, count);
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(read_pdf_stream(doc.get(), image, &bytes, &size), 0)
        << piece << ": " << last_error_text();
    std::string got(reinterpret_cast<char*>(bytes), size);
    pdf_free(bytes);
    free_pdf_value(image);
    if (expected.empty()) {
      expected = got;
      // 150 x 120 pixels at 3 bytes each is 54000 bytes.
      EXPECT_EQ(expected.size(), 150u * 120u * 3u);
    }
    EXPECT_EQ(got, expected) << piece;
  }
}

// Abbreviations map to the same id as full names, and unknown names map to 0. filter_supported
// gives 1 only for supported ids, and 0 for a known but unsupported id and for one out of range.
TEST(FolmeraFilters, FilterTableLookups) {
  EXPECT_EQ(filter_id("FlateDecode"), 4);
  EXPECT_EQ(filter_id("Fl"), 4);
  EXPECT_EQ(filter_id("AHx"), 1);
  EXPECT_EQ(filter_id("JPXDecode"), 9);
  EXPECT_EQ(filter_id("Crypt"), 10);
  EXPECT_EQ(filter_id("Other"), 0);
  EXPECT_EQ(filter_supported(4), 1);
  EXPECT_EQ(filter_supported(8), 0);
  EXPECT_EQ(filter_supported(42), 0);
}

}  // namespace
