// The pieces behind the image exports, on the static library: the XMP reader, resolution
// rounding, object text trimming, the matrix of the image list, operation sets, the JPEG
// decoder's colour transform, and every allocation of an image extraction failing in turn.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "folmera/folmera.h"
#include "folmera/pdf_alloc.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_handle.h"
#include "folmera/pdf_image.h"
#include "folmera/pdf_page_images.h"
#include "folmera/pdf_stream.h"
#include "folmera/pdf_value.h"
#include "folmera/pdf_xmp.h"
#include "folmera_test_document.h"
#include "folmera_test_oracle.h"

using namespace folmera_test;

namespace {

// Writes "page.pdf" into the folder, overwriting it on each call. Objects 1 to 5 are the catalog,
// the page tree, the page, its content stream and the image. The page's resources name object 5
// twice, so /Im1 and /Im2 draw the same image under different names.
std::string one_page_pdf(const temp_folder& folder, const std::string& content,
                         const std::string& image) {
  pdf_fixture_writer writer;
  writer.object(1, 0, "<< /Type /Catalog /Pages 2 0 R >>");
  writer.object(2, 0, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  writer.object(3, 0,
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                "/Resources << /XObject << /Im1 5 0 R /Im2 5 0 R >> >> >>");
  writer.object(4, 0, stream_object("", content));
  writer.object(5, 0, image);
  writer.end_revision("/Root 1 0 R");
  std::string path = folder.file("page.pdf");
  write_file(path, writer.bytes());
  return path;
}

std::string rgb_image(const std::string& pixels, int width, int height) {
  // compressBound is the most that compress can write, so the buffer always holds the result.
  uLongf size = compressBound(static_cast<uLong>(pixels.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size,
           reinterpret_cast<const Bytef*>(pixels.data()), static_cast<uLong>(pixels.size()));
  // compress has set size to the length it actually wrote, so the tail of unused bytes is cut off.
  packed.resize(size);
  return stream_object("/Type /XObject /Subtype /Image /Width " + std::to_string(width) +
                           " /Height " + std::to_string(height) +
                           " /BitsPerComponent 8 /ColorSpace /DeviceRGB /Filter /FlateDecode",
                       packed);
}

// Each row gives a packet body, whether a general error is expected, found, both resolutions and
// the error text. As the rows show, a resolution is read only as a ratio: "300/1" gives 300, a
// bare "300" gives 0, and "-600/2" gives -300. Found follows ImageWidth: XResolution alone leaves
// it 0. A "--" inside a comment, an overlong UTF-8 sequence and a lone continuation byte each fail
// the parse, while a well-formed two-byte character passes.
TEST(FolmeraXmp, TiffPropertiesOfAPacket) {
  const std::string head =
      "<?xpacket begin=''?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><rdf:Description "
      "rdf:about=''>";
  const std::string tail = "</rdf:Description></rdf:RDF></x:xmpmeta>";
  struct row {
    std::string body;
    int32_t status, found, x, y;
    const char* error;
  } rows[] = {
      {"<tiff:ImageWidth>2480</tiff:ImageWidth>\n<tiff:XResolution>300/1</"
       "tiff:XResolution><tiff:YResolution>300/1</tiff:YResolution>",
       0, 1, 300, 300, ""},
      {"<tiff:ImageWidth>2480</tiff:ImageWidth><tiff:XResolution>300</tiff:XResolution>", 0, 1, 0,
       0, ""},
      {"<tiff:XResolution>300/1</tiff:XResolution>", 0, 0, 0, 0, ""},
      {"<tiffx:ImageWidth> 7</tiffx:ImageWidth><tiff:YResolution>-600/2</tiff:YResolution>", 0, 1,
       0, -300, ""},
      {"<tiff:ImageWidth>1</tiff:ImageWidth><!-- a -- b "
       "--><![CDATA[x]]><tiff:XResolution>10/0</tiff:XResolution>",
       2, 0, 0, 0, "parse_pdf_xmpmeta : 2 : error prasing xmp meta data"},
      {"<tiff:ImageWidth>1</tiff:ImageWidth><!-- a b "
       "--><![CDATA[x]]]><tiff:XResolution>10/0</tiff:XResolution>",
       0, 1, 0, 0, ""},
      {"<a \xE0\x80\x80/>", 2, 0, 0, 0, "parse_pdf_xmpmeta : 2 : error prasing xmp meta data"},
      {"<a b='\xC3\xA9'/><tiff:ImageWidth>4</tiff:ImageWidth>", 0, 1, 0, 0, ""},
      {"<a>\x80</a>", 2, 0, 0, 0, "parse_pdf_xmpmeta : 2 : error prasing xmp meta data"},
  };
  for (const row& r : rows) {
    std::string packet = head + r.body + tail;
    pdfXmpTiffInfo info{};
    // Cleared first so that last_error_text reports only this row's parse.
    pdf_clear_error();
    EXPECT_EQ(parse_pdf_xmpmeta(packet.data(), static_cast<uint32_t>(packet.size()), &info),
              r.status ? PDFERR_GENERAL : 0)
        << r.body;
    EXPECT_EQ(info.found, r.found) << r.body;
    EXPECT_EQ(info.x_resolution, r.x) << r.body;
    EXPECT_EQ(info.y_resolution, r.y) << r.body;
    EXPECT_EQ(last_error_text(), r.error) << r.body;
  }
  // Properties written as attributes are not seen.
  std::string attributes = "<rdf:Description tiff:ImageWidth='2480' tiff:XResolution='300/1'/>";
  pdfXmpTiffInfo info{};
  EXPECT_EQ(parse_pdf_xmpmeta(attributes.data(), static_cast<uint32_t>(attributes.size()), &info),
            0);
  EXPECT_EQ(info.found, 0);
  std::string seq =
      "<tiff:ImageWidth>5</tiff:ImageWidth><tiff:BitsPerSample><rdf:Seq><rdf:li>8</"
      "rdf:li><rdf:li>8</rdf:li>"
      "<rdf:li>8</rdf:li></rdf:Seq></tiff:BitsPerSample><tiff:Orientation>3</tiff:Orientation>";
  // The three rdf:li entries of the sequence fill bits_per_sample in order, and the fourth slot
  // stays 0.
  ASSERT_EQ(parse_pdf_xmpmeta(seq.data(), static_cast<uint32_t>(seq.size()), &info), 0);
  EXPECT_EQ(info.bits_per_sample[0], 8);
  EXPECT_EQ(info.bits_per_sample[2], 8);
  EXPECT_EQ(info.bits_per_sample[3], 0);
  EXPECT_EQ(info.orientation, 3);
  // A null packet with a nonzero length is refused as a parameter error.
  EXPECT_EQ(parse_pdf_xmpmeta(nullptr, 3, &info), PDFERR_PARAMETER);
}

// Each callback appends one line of text here, so a whole parse can be compared as a single
// vector.
struct recorded {
  std::vector<std::string> events;
};

// Records the event number and the name, then the attribute array walked up to its null entry. In
// the expected output the entries alternate between name and value.
int32_t record_element(void* user, const char* name, const char* const* attributes, int32_t event) {
  std::string text = std::to_string(event) + ":" + name;
  for (const char* const* a = attributes; a && *a; ++a) text += std::string(" ") + *a;
  static_cast<recorded*>(user)->events.push_back(text);
  return 0;
}

int32_t record_text(void* user, const char* characters, uint32_t length) {
  static_cast<recorded*>(user)->events.push_back("t:" + std::string(characters, length));
  return 0;
}

// In the expected events, 0 is a start tag, 1 an end tag and 2 an empty element. Text is split at
// each reference: "&amp;" gives "&", while "&nbsp;" and "&#65;" both come out as "?".
TEST(FolmeraXmp, ReaderEvents) {
  recorded r;
  xml_reader* reader = xml_reader_create(&r, record_element, record_text);
  ASSERT_NE(reader, nullptr);
  const char text[] = "<p a='1&amp;2' b=\"&nbsp;\">a&amp;b&#65;</p><e/>";
  // The length is 0 here, yet the whole terminated string is still read.
  EXPECT_EQ(xml_reader_parse(reader, text, 0), 0);
  xml_reader_destroy(reader);
  std::vector<std::string> expected = {"0:p a 1&2 b ?", "t:a", "t:&", "t:b", "t:?", "1:p", "2:e"};
  EXPECT_EQ(r.events, expected);
  // Once 32 elements are open the stack stays as it is, end tags included.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "<e" + std::to_string(i) + ">";
  deep += "<tiff:ImageWidth>9</tiff:ImageWidth>";
  for (int i = 39; i >= 0; --i) deep += "</e" + std::to_string(i) + ">";
  // This second ImageWidth sits at top level, but the stack, full since the 33rd open element,
  // never drops, so found stays 0.
  deep += "<tiff:ImageWidth>8</tiff:ImageWidth>";
  pdfXmpTiffInfo info{};
  ASSERT_EQ(parse_pdf_xmpmeta(deep.data(), static_cast<uint32_t>(deep.size()), &info), 0);
  EXPECT_EQ(info.found, 0);
  // A long name makes the name buffer grow past its first 128 bytes.
  recorded big;
  reader = xml_reader_create(&big, record_element, record_text);
  std::string name(1000, 'n');
  std::string value(3000, 'v');
  std::string tag = "<" + name + " k='" + value + "' j='x'/>";
  EXPECT_EQ(xml_reader_parse(reader, tag.data(), static_cast<uint32_t>(tag.size())), 0);
  xml_reader_destroy(reader);
  ASSERT_EQ(big.events.size(), 1u);
  // The 1000-byte name and the 3000-byte value arrive whole, and the two attributes are joined in
  // order.
  EXPECT_EQ(big.events[0], "2:" + name + " k " + value + " j x");
}

// Rows are input and result: 205 becomes 200 but 211 becomes 250, 97 becomes 100 and 601 becomes
// 600, while 72, 75, 96 and 0 stay as they are.
TEST(FolmeraImage, ResolutionRounding) {
  struct row {
    int32_t in, out;
  } rows[] = {{205, 200}, {211, 250}, {149, 150}, {300, 300}, {72, 72},  {75, 75},
              {96, 96},   {299, 300}, {97, 100},  {0, 0},     {601, 600}};
  for (const row& r : rows) EXPECT_EQ(round_resolution(r.in), r.out) << r.in;
}

// As the rows show, a leading "N G obj" header is dropped and the body is moved to the buffer's
// start. A trailing "stream", "endobj" or stray word is cut off. Text with no header comes back
// unchanged.
TEST(FolmeraImage, ObjectTextTrimming) {
  struct row {
    std::string in, out;
  } rows[] = {
      {"5 0 obj\n<< /Width 2 >>\nstream", "<< /Width 2 >>\n"},
      {"5 0 obj [1 2]\nendobj", "[1 2]\n"},
      {"5 0 obj\n<< /A [1] >> x", "<< /A [1] >> "},
      {"  \n ", "  \n "},
      {"am", "am"},
      {"5 0 obj 12 spam", "5 0 obj 12 spa"},
  };
  for (const row& r : rows) {
    std::string buffer = r.in;
    // The returned count is the length of the trimmed text now at the front of the buffer.
    uint32_t n = trim_object_text(buffer.data(), static_cast<uint32_t>(buffer.size()));
    EXPECT_EQ(buffer.substr(0, n), r.out) << r.in;
  }
}

// Each open builds a page from the given content with a 2 x 1 RGB image. A test that closes pdf
// itself must null it, or TearDown closes it again.
class image_list_test : public ::testing::Test {
 protected:
  folmera_pdf* open(const std::string& content) {
    pdf =
        folmera_open_pdf(one_page_pdf(folder, content, rgb_image("abcdef", 2, 1)).c_str(), nullptr);
    return pdf;
  }
  void TearDown() override {
    if (pdf) folmera_close_pdf(pdf);
  }
  temp_folder folder;
  folmera_pdf* pdf = nullptr;
};

// Row 3 traces the concatenation: 2 0 0 3 0 0 applied after a translation by 5 5 gives 2 0 0 3 5
// 5. In row 2 the Q operators beyond the saved states leave the scaling in place. In row 4, cm
// with only five operands leaves the identity, and /Fm, absent from the resources, is not counted.
TEST_F(image_list_test, MatricesOfTheFirstDrawing) {
  struct row {
    std::string content;
    int32_t count;
    pdfMatrix first;
  } rows[] = {
      {"q 200 0 0 300 0 0 cm /Im1 Do Q /Im1 Do", 1, {200, 0, 0, 300, 0, 0}},
      {"2 0 0 2 0 0 cm q 1 0 0 1 10 20 cm Q Q Q /Im2 Do", 1, {2, 0, 0, 2, 0, 0}},
      {"1 0 0 1 5 5 cm 2 0 0 3 0 0 cm /Im1 Do", 1, {2, 0, 0, 3, 5, 5}},
      {"2 0 0 2 0 cm /Im2 Do /Fm Do /Im1 Do", 2, {1, 0, 0, 1, 0, 0}},
      {"q", 0, {}},
  };
  for (const row& r : rows) {
    ASSERT_NE(open(r.content), nullptr) << last_error_text();
    int32_t count = -1;
    ASSERT_EQ(folmera_page_image_count(pdf, 1, &count), 0) << last_error_text();
    EXPECT_EQ(count, r.count) << r.content;
    // Drawn or not, the page is cached once its list is built.
    EXPECT_EQ(pdf->cached_page, 1);
    if (count > 0) {
      const pdfMatrix& m = pdf->ctms[0];
      EXPECT_FLOAT_EQ(m.a, r.first.a) << r.content;
      EXPECT_FLOAT_EQ(m.d, r.first.d) << r.content;
      EXPECT_FLOAT_EQ(m.e, r.first.e) << r.content;
      EXPECT_FLOAT_EQ(m.f, r.first.f) << r.content;
    }
    // Nulled so that the next open, or TearDown, does not close this document again.
    folmera_close_pdf(pdf);
    pdf = nullptr;
  }
}

// Three hundred nested saves, each translating by 1: the first drawing sits at e = 300, and after
// every restore the second is back at 0.
TEST_F(image_list_test, DeepSavesDoNotOverrunTheStack) {
  std::string content;
  for (int i = 0; i < 300; ++i) content += "q 1 0 0 1 1 0 cm ";
  content += "/Im1 Do";
  for (int i = 0; i < 300; ++i) content += " Q";
  content += " /Im2 Do";
  ASSERT_NE(open(content), nullptr);
  int32_t count = 0;
  ASSERT_EQ(folmera_page_image_count(pdf, 1, &count), 0) << last_error_text();
  ASSERT_EQ(count, 2);
  EXPECT_FLOAT_EQ(pdf->ctms[0].e, 300);
  EXPECT_FLOAT_EQ(pdf->ctms[1].e, 0);
}

TEST_F(image_list_test, OperationSets) {
  ASSERT_NE(open("q"), nullptr);
  pdfFile* document = &pdf->document;
  static const char content[] = "1 w Q 2 w q 3 w q Q Q 4 w 5 w q Q";
  // sizeof includes the terminator, so it is subtracted.
  prepare_memory_input(document, reinterpret_cast<const uint8_t*>(content), sizeof content - 1);
  std::vector<int32_t> sizes;
  // The guard bounds the loop in case no call ever returns an empty set.
  for (int guard = 0; guard < 10; ++guard) {
    pdfOperation** set = nullptr;
    int32_t count = 0;
    ASSERT_EQ(run_cs_gather_set(document, &set, &count), 0) << last_error_text();
    free_operation_set(document, set, count);
    if (count == 0) break;
    sizes.push_back(count);
  }
  // Traced through the content, the sets are "1 w", the unmatched "Q", "2 w", the five operations
  // from q to its matching Q, "4 w 5 w", and "q Q".
  EXPECT_EQ(sizes, (std::vector<int32_t>{1, 1, 1, 5, 2, 2}));
  // Detaches the document from the static content before the fixture closes it.
  prepare_memory_input(document, nullptr, 0);
}

// The Adobe marker declares RGB, so the samples come back near 200, 30 and 90, within 3, with no
// YCbCr conversion applied.
TEST(FolmeraImage, AdobeMarkerDecidesTheColourTransform) {
  std::string pixels;
  for (int i = 0; i < 16 * 8; ++i) pixels += std::string{char(200), char(30), char(90)};
  std::string jpeg = adobe_marked_jpeg(adobe_jpeg::rgb, 16, 8, pixels);
  uint8_t* out = nullptr;
  uint32_t size = 0;
  pdfImageRecord record{};
  ASSERT_EQ(pdf_decompress_jpeg(reinterpret_cast<const uint8_t*>(jpeg.data()),
                                static_cast<uint32_t>(jpeg.size()), 1, &out, &size, &record),
            0)
      << last_error_text();
  ASSERT_EQ(size, 16u * 8 * 3);
  EXPECT_EQ(record.samples, 3);
  EXPECT_NEAR(out[0], 200, 3);
  EXPECT_NEAR(out[1], 30, 3);
  EXPECT_NEAR(out[2], 90, 3);
  pdf_free(out);
  // Twenty bytes cut the JPEG short, and libjpeg's failure is reported as a general error.
  std::string broken = jpeg.substr(0, 20);
  EXPECT_EQ(pdf_decompress_jpeg(reinterpret_cast<const uint8_t*>(broken.data()),
                                static_cast<uint32_t>(broken.size()), -1, &out, &size, &record),
            PDFERR_GENERAL);
  EXPECT_EQ(last_error_text(), "pdf_decompress_jpeg : JPEG library error");
  EXPECT_EQ(pdf_decompress_jpeg(nullptr, 4, -1, &out, &size, &record), PDFERR_PARAMETER);
}

// Every allocation of an open, a list build and a TIFF may fail: each ends cleanly.
TEST(FolmeraImage, EveryAllocationMayFail) {
  temp_folder folder;
  std::string pixels(6 * 4 * 3, '\x33');
  std::string path = one_page_pdf(folder, "q 6 0 0 4 0 0 cm /Im1 Do Q", rgb_image(pixels, 6, 4));
  // Opens the file, takes image 1 as TIFF and its dictionary, then closes. The result is true only
  // if both came back.
  auto run = [&]() {
    folmera_pdf* pdf = folmera_open_pdf(path.c_str(), nullptr);
    if (!pdf) return false;
    int32_t len = 0;
    uint8_t* tiff = folmera_page_image_buffer(pdf, 1, 1, PDFIMAGE_BUFFER_TIFF, &len);
    bool ok = tiff != nullptr;
    folmera_free_pdf_memory(pdf, tiff);
    char* dict = folmera_page_image_dict(pdf, 1, 1, &len);
    ok = ok && dict != nullptr;
    folmera_free_pdf_memory(pdf, dict);
    folmera_close_pdf(pdf);
    return ok;
  };
  pdf_alloc_fail_at(0);
  ASSERT_TRUE(run()) << last_error_text();
  // The count comes from the run with no failure set, so n walks every allocation from 1 to total,
  // each failing in its own run.
  unsigned long total = pdf_alloc_count();
  for (unsigned long n = 1; n <= total; ++n) {
    pdf_alloc_fail_at(n);
    run();
  }
  pdf_alloc_fail_at(0);
  // A full run after all the failures shows that none of them left lasting state behind.
  EXPECT_TRUE(run());
}

}  // namespace

namespace {

// Parts joined with one blank between them and a terminator, an empty stream included.
TEST(FolmeraContent, PartsOfAPageJoin) {
  temp_folder folder;
  pdf_fixture_writer writer;
  writer.object(1, 0, "<< /Type /Catalog /Pages 2 0 R >>");
  writer.object(2, 0, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  writer.object(3, 0,
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents [4 0 R 5 0 R 6 0 "
                "R] /Resources << >> >>");
  writer.object(4, 0, stream_object("", "0123456789"));
  writer.object(5, 0, stream_object("", ""));
  writer.object(6, 0, stream_object("", "abcde"));
  writer.end_revision("/Root 1 0 R");
  write_file(folder.file("parts.pdf"), writer.bytes());
  opened_pdf doc;
  ASSERT_EQ(doc.open(folder.file("parts.pdf")), 0) << last_error_text();
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(read_page_content_streams(&doc->pages[0], doc.get(), &buffer, &size), 0)
      << last_error_text();
  // Ten bytes, a blank, the empty stream, a blank, five bytes and the terminator: 10 + 1 + 0 + 1 +
  // 5 + 1 = 18.
  ASSERT_EQ(size, 18u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size),
            std::string("0123456789  abcde\0", 18));
  // The joined buffer belongs to the caller.
  pdf_free(buffer);
}

// The list of the cached page is not built again.
TEST_F(image_list_test, ASecondCountUsesTheCache) {
  ASSERT_NE(open("/Im1 Do"), nullptr);
  int32_t count = 0;
  // Setting the failure point to 0 also resets the allocation count, as the zero count after the
  // second call shows.
  pdf_alloc_fail_at(0);
  ASSERT_EQ(folmera_page_image_count(pdf, 1, &count), 0);
  EXPECT_GT(pdf_alloc_count(), 0u);
  pdf_alloc_fail_at(0);
  ASSERT_EQ(folmera_page_image_count(pdf, 1, &count), 0);
  EXPECT_EQ(count, 1);
  // No allocation at all means the list was taken from the cached page.
  EXPECT_EQ(pdf_alloc_count(), 0u);
}

}  // namespace
