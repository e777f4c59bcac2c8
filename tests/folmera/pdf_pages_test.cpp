// The page table: inherited attributes, boxes, contents, resources and image XObjects; and the
// image helpers: Indexed palettes, CMYK to RGB, matrices and rectangles.
#include <gtest/gtest.h>

#include <string>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_document.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_pages.h"
#include "folmera/pdf_parser.h"
#include "folmera/pdf_value.h"
#include "folmera_test_document.h"

using namespace folmera_test;

namespace {

// The fixture writes and opens a file with a two-level page tree: root 2 holds page 3 and node 4,
// and node 4 holds pages 5 and 6. Rotate, MediaBox and Resources are set on the nodes so the pages
// can inherit them. Objects 50 and 51 are palette streams for the Indexed tests.
class pages_test : public ::testing::Test {
 protected:
  void SetUp() override {
    pdf_fixture_writer writer;
    writer.object(1, 0, "<< /Type /Catalog /Pages 2 0 R >>");
    // Count 3 covers page 3 plus the two pages under node 4. Rotate 90 and the MediaBox reach
    // every page that does not set its own.
    writer.object(
        2, 0, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 3 /Rotate 90 /MediaBox [0 0 612 792] >>");
    // Page 1: its own Rotate, a CropBox of no area, inline resources with a form and two images.
    writer.object(
        3, 0,
        "<< /Type /Page /Parent 2 0 R /Rotate 180 /CropBox [0 0 0 0] /Contents [20 0 R 21 0 R] "
        "/Resources << /XObject << /Im2 31 0 R /Fm1 30 0 R /Im1 32 0 R /Direct 5 >> >> >>");
    // The MediaBox corners are given in reverse order, so inheriting pages see it normalised to 0
    // 0 300 400. Resources are given by reference here.
    writer.object(4, 0,
                  "<< /Type /Pages /Kids [5 0 R 6 0 R] /Count 2 /MediaBox [300 400 0 0] /Resources "
                  "40 0 R >>");
    // Sets neither Rotate nor a box, so it takes 90 from the root and the box from node 4.
    writer.object(5, 0, "<< /Type /Page /Parent 4 0 R /Contents 20 0 R /UserUnit 2 >>");
    // Has no Contents entry, which the page table records as a content count of -1 rather than 0.
    writer.object(6, 0,
                  "<< /Type /Page /Parent 4 0 R /CropBox [10 20 110.5 220] /Resources << >> >>");
    writer.object(20, 0, stream_object("", "q Q"));
    writer.object(21, 0, stream_object("", "BT ET"));
    writer.object(30, 0, stream_object("/Type /XObject /Subtype /Form /BBox [0 0 1 1]", ""));
    writer.object(31, 0, stream_object("/Type /XObject /Subtype /Image /Width 1 /Height 1", "x"));
    writer.object(32, 0, stream_object("/Subtype /Image /Width 1 /Height 1", "y"));
    writer.object(40, 0, "<< /ProcSet [/PDF] >>");
    // 768 bytes is 256 entries of 3 components. Byte i holds i*7 truncated to 8 bits, which is
    // what the success row checks at index 767.
    std::string palette(768, '\0');
    for (size_t i = 0; i < palette.size(); ++i) palette[i] = static_cast<char>(i * 7);
    writer.object(50, 0, stream_object("", palette));
    // One byte short of 768, for the stream-length error row.
    writer.object(51, 0, stream_object("", palette.substr(1)));
    writer.end_revision("/Root 1 0 R");
    write_file(folder.file("pages.pdf"), writer.bytes());
    ASSERT_EQ(doc.open(folder.file("pages.pdf")), 0) << last_error_text();
  }
  temp_folder folder;
  opened_pdf doc;
};

TEST_F(pages_test, AttributesAreInheritedDownTheTree) {
  ASSERT_EQ(doc->page_count, 3);
  const pdfPage* p = doc->pages;
  // index counts pages from 1, while the pages array is indexed from 0.
  EXPECT_EQ(p[0].index, 1);
  EXPECT_EQ(p[0].object_number, 3);
  EXPECT_EQ(p[0].rotate, 180);
  EXPECT_EQ(p[1].rotate, 90);
  EXPECT_EQ(p[2].rotate, 90);
  // A CropBox of no area gives way to the MediaBox; the middle node's box is normalised.
  EXPECT_EQ(p[0].box.x1, 612);
  EXPECT_EQ(p[0].box.y1, 792);
  EXPECT_EQ(p[1].box.x0, 0);
  EXPECT_EQ(p[1].box.x1, 300);
  EXPECT_EQ(p[1].box.y1, 400);
  EXPECT_EQ(p[2].box.x0, 10);
  EXPECT_FLOAT_EQ(p[2].box.x1, 110.5f);
  EXPECT_EQ(p[2].box.y1, 220);
  EXPECT_EQ(p[0].content_count, 2);
  EXPECT_EQ(p[0].contents[1].object_number, 21);
  EXPECT_EQ(p[1].content_count, 1);
  // -1 tells a page with no Contents entry apart from one whose Contents is empty.
  EXPECT_EQ(p[2].content_count, -1);
  EXPECT_EQ(p[1].user_unit, 2);
  EXPECT_EQ(p[0].user_unit, 1);
  // Own inline resources: zeros; inherited by reference: the object and the flag.
  EXPECT_EQ(p[0].resources_number, 0);
  EXPECT_EQ(p[1].resources_number, 40);
  EXPECT_EQ(p[1].resources_by_reference, 1);
  EXPECT_EQ(p[2].resources_number, 0);
  // Building the page table again on the opened document still succeeds.
  EXPECT_EQ(build_pages(doc.get()), 0);
}

// Only image XObjects given by reference are listed, in the dictionary's order: Im2, then Im1,
// whose missing /Type is no obstacle. The form Fm1 and the direct value 5 are left out, which
// gives 2.
TEST_F(pages_test, ImageXObjectsInDictionaryOrder) {
  int32_t count = -1;
  pdfImageXObject* images = nullptr;
  ASSERT_EQ(get_page_image_xobjects(doc.get(), 0, &count, &images), 0) << last_error_text();
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(images[0].name, "Im2");
  EXPECT_EQ(images[0].object_number, 31);
  EXPECT_STREQ(images[1].name, "Im1");
  EXPECT_EQ(images[1].kind, PDF_IMAGE_XOBJECT_KIND);
  free_image_xobjects(images, count);
  // Page index 1 inherits resources 40, which have no XObject entry, so the count is 0 and no
  // array is allocated.
  ASSERT_EQ(get_page_image_xobjects(doc.get(), 1, &count, &images), 0) << last_error_text();
  EXPECT_EQ(count, 0);
  EXPECT_EQ(images, nullptr);
  // Page numbers here are 0-based, so 3 is one past the last of three pages; the call sets
  // PDFERR_PARAMETER and the message.
  EXPECT_EQ(get_page_image_xobjects(doc.get(), 3, &count, &images), PDFERR_PARAMETER);
  EXPECT_EQ(last_error_text(), "get_page_image_xobjects : invalid page 3 for file with 3 pages");
}

// Each colour-space array is parsed from its own small file, but the table is read through the
// fixture's document. That is where references such as 50 0 R and 51 0 R resolve.
TEST_F(pages_test, IndexedPalettes) {
  uint8_t* table = nullptr;
  uint32_t size = 0;
  struct row {
    const char* text;
    int32_t components;
    int32_t status;
    const char* error;
  } rows[] = {
      {"[/Indexed /DeviceRGB 255 50 0 R]", 3, 0, ""},
      {"[/Indexed /DeviceRGB 255 51 0 R]", 3, PDFERR_GENERAL,
       "indexed_colour_space_table : stream length is 767 expected 768 for 3 components"},
      {"[/Indexed /Lab 255 50 0 R]", 3, PDFERR_PARAMETER,
       "indexed_colour_space_table : colour_space array second element supports DeviceCMYK, "
       "DeviceGray and DeviceRGB not Lab"},
      {"[/Indexed /DeviceRGB 256 50 0 R]", 3, PDFERR_PARAMETER,
       "indexed_colour_space_table : colour space array third element should be 1 - 255 have 256 "
       "instead"},
      {"[/Indexed /DeviceRGB 255 (abc)]", 3, PDFERR_GENERAL,
       "indexed_colour_space_table : lookup string length is 3 expected 768 for 3 components"},
      {"[/Indexed /DeviceRGB 255 true]", 3, PDFERR_PARAMETER,
       "indexed_colour_space_table : colour space array third element should be REFERENCE have "
       "2 instead"},
      {"[/Pattern /DeviceRGB 255 50 0 R]", 3, PDFERR_PARAMETER,
       "indexed_colour_space_table : colour_space array first element be Indexed have Pattern "
       "instead"},
      {"[/Indexed /DeviceRGB 255]", 3, PDFERR_PARAMETER,
       "indexed_colour_space_table : colour_space array should have at least 4 elements"},
  };
  // With hival 255 the table needs (255 + 1) * 3 = 768 bytes. The rows cover a short stream, an
  // unsupported base, an out-of-range hival, a short string, a lookup of the wrong kind, a wrong
  // family name, and a short array.
  for (const row& r : rows) {
    write_file(folder.file("cs.pdf"), std::string("1 0 obj ") + r.text + " endobj");
    open_document parse;
    // false opens the file without reading a header, since the file is only "1 0 obj ... endobj".
    ASSERT_EQ(parse.open(folder.file("cs.pdf"), false), 0);
    ASSERT_EQ(run_parser(parse.get(), nullptr, 0), 0);
    pdfValue* space = parse->context0.result;
    EXPECT_EQ(indexed_colour_space_table(doc.get(), space, r.components, &table, &size), r.status)
        << r.text;
    if (r.status == 0) {
      ASSERT_EQ(size, 768u);
      EXPECT_EQ(table[767], static_cast<uint8_t>(767 * 7));
      pdf_free(table);
    } else {
      EXPECT_EQ(last_error_text(), r.error);
      // On every failure the output pointer is left null, so the caller has nothing to free.
      EXPECT_EQ(table, nullptr);
    }
  }
  // A palette written in place as a string, hexadecimal with blanks as img2pdf writes it.
  write_file(folder.file("cs.pdf"), "1 0 obj [/Indexed /DeviceRGB 1 < 000000 ff8000 >] endobj");
  open_document parse;
  ASSERT_EQ(parse.open(folder.file("cs.pdf"), false), 0);
  ASSERT_EQ(run_parser(parse.get(), nullptr, 0), 0);
  // hival 1 means 2 entries of 3 components, so 6 bytes. The blanks between the hex digits are
  // skipped.
  ASSERT_EQ(indexed_colour_space_table(doc.get(), parse->context0.result, 3, &table, &size), 0)
      << last_error_text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(table), size), std::string("\0\0\0\xff\x80\0", 6));
  pdf_free(table);
}

TEST(FolmeraImageHelpers, CmykToRgb) {
  struct row {
    float cmyk[4];
    float rgb[3];
  } rows[] = {
      {{0, 0, 0, 0}, {1, 1, 1}},
      {{0, 0, 0, 1}, {0.1373f, 0.1216f, 0.1255f}},
      {{1, 1, 0, 0}, {0.1804f, 0.1922f, 0.5725f}},
      {{0.5f, 0.5f, 0.5f, 0.5f}, {0.298f, 0.2593f, 0.2507f}},
      {{-1, 2, 0, 0}, {0.9255f, 0, 0.549f}},
  };
  for (const row& r : rows) {
    float rgb[3];
    cmyk_to_rgb(r.cmyk, rgb);
    // The expected values are given to four digits, hence the 0.0005 tolerance. The inputs outside
    // 0 to 1 in the last row are accepted and give the listed result.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(rgb[k], r.rgb[k], 0.0005) << r.cmyk[0] << " " << k;
  }
}

TEST(FolmeraImageHelpers, MatricesAndRectangles) {
  pdfMatrix scale{2, 0, 0, 3, 10, 20}, rotate{0, 1, -1, 0, 0, 0}, out;
  // out is scale times rotate, with the first matrix applied first. For example a = 2*0 + 0*(-1) =
  // 0, c = 0*0 + 3*(-1) = -3, and e = 10*0 + 20*(-1) + 0 = -20.
  multiply_matrix(&out, &scale, &rotate);
  EXPECT_FLOAT_EQ(out.a, 0);
  EXPECT_FLOAT_EQ(out.b, 2);
  EXPECT_FLOAT_EQ(out.c, -3);
  EXPECT_FLOAT_EQ(out.d, 0);
  EXPECT_FLOAT_EQ(out.e, -20);
  EXPECT_FLOAT_EQ(out.f, 10);
  pdfValue* array = new_pdf_array(0, 0);
  // An empty array cannot give a matrix, and the call returns 1.
  EXPECT_EQ(matrix_from_array(&out, array), 1);
  for (int i = 0; i < 4; ++i) pdf_array_addelement(array, new_pdf_integer(0, 0, 4 - i));
  pdfRect box;
  // The array is now 4 3 2 1. The rectangle takes the smaller of each coordinate pair as its lower
  // corner, giving 2 1 4 3.
  rectangle_from_array(&box, array);
  EXPECT_EQ(box.x0, 2);
  EXPECT_EQ(box.y0, 1);
  EXPECT_EQ(box.x1, 4);
  EXPECT_EQ(box.y1, 3);
  pdf_array_addelement(array, new_pdf_real(0, 0, 0.5f));
  pdf_array_addelement(array, new_pdf_integer(0, 0, 7));
  // With six elements, 4 3 2 1 0.5 7, the matrix is read, mixing integers and reals.
  EXPECT_EQ(matrix_from_array(&out, array), 0);
  EXPECT_FLOAT_EQ(out.e, 0.5f);
  EXPECT_FLOAT_EQ(out.f, 7);
  // A six-element array is not read as a rectangle, and x1 comes out 0.
  rectangle_from_array(&box, array);
  EXPECT_EQ(box.x1, 0);
  free_pdf_value(array);
}

}  // namespace
