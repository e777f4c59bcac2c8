// Classic cross-reference tables: the table calls, and the map read from real files compared
// with what qpdf reads from the same files.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_xref.h"
#include "folmera_test_document.h"

using folmera_test::last_error_text;
using folmera_test::pdf_fixture_writer;
using folmera_test::run_program;
using folmera_test::temp_folder;
using folmera_test::write_file;
using folmera_test::xref_map;

namespace {

// Each test fills its own zero-initialized pdfFile; TearDown releases sections and tables after
// every test, including those that stopped partway through setup.
class xref_test : public ::testing::Test {
 protected:
  void SetUp() override { pdf_clear_error(); }
  void TearDown() override {
    // Disarming first keeps a failure the test armed but never reached from affecting later tests.
    pdf_alloc_fail_at(0);
    free_xref_sections(&document);
    free_xref_tables(&document);
  }
  pdfFile document{};
};

TEST_F(xref_test, TablesAreSizedFromTheObjectCount) {
  // Zero and negative object counts are refused, as is a null file.
  EXPECT_EQ(set_pdf_num_objects(&document, 0), PDFERR_PARAMETER);
  EXPECT_EQ(last_error_text(), "set_pdf_num_objects : num_objects is 0");
  EXPECT_EQ(set_pdf_num_objects(&document, -3), PDFERR_PARAMETER);
  EXPECT_EQ(set_pdf_num_objects(nullptr, 3), PDFERR_PARAMETER);
  EXPECT_EQ(last_error_text(), "set_pdf_num_objects : file is null");
  // set_pdf_num_objects makes three allocations in this order; failing each in turn shows which
  // table each message belongs to.
  const char* texts[] = {"error allocating generations for #objects 7",
                         "error allocating object attributes for #objects 7",
                         "error allocating have_value for #objects 7"};
  for (unsigned long n = 1; n <= 3; ++n) {
    pdf_alloc_fail_at(n);
    EXPECT_EQ(set_pdf_num_objects(&document, 7), PDFERR_MEMORY);
    EXPECT_EQ(last_error_text(), std::string("set_pdf_num_objects : ") + texts[n - 1]);
  }
  // With failures disarmed all three tables are built and the count is recorded.
  pdf_alloc_fail_at(0);
  ASSERT_EQ(set_pdf_num_objects(&document, 7), 0);
  EXPECT_EQ(document.object_count, 7);
  EXPECT_EQ(init_xref(nullptr), PDFERR_PARAMETER);
  EXPECT_EQ(last_error_text(), "xrefs init_xref : file is NULL");
  // The first allocation in init_xref is the section list; failing it yields the memory code.
  pdf_alloc_fail_at(1);
  EXPECT_EQ(init_xref(&document), PDFERR_MEMORY);
  EXPECT_EQ(last_error_text(), "xrefs init_xref : allocating xref sections");
}

TEST_F(xref_test, AttributesTakeHalfAByteEach) {
  // Five objects at two to a byte: objects 2 and 3 share attributes[1].
  ASSERT_EQ(set_pdf_num_objects(&document, 5), 0);
  or_object_attribute(&document, 2, PDFATTR_INUSE);
  or_object_attribute(&document, 3, PDFATTR_FREE);
  EXPECT_EQ(document.attributes[1], 0x21);
  or_object_attribute(&document, 2, PDFATTR_COMPRESSED);
  // Attributes combine by OR, so object 2 now carries both INUSE and COMPRESSED.
  EXPECT_EQ(get_object_attribute(&document, 2), 6);
  // mark_object_free leaves object 2, which already has attributes, as it was, but sets FREE on
  // object 4, which had none.
  mark_object_free(&document, 2);
  EXPECT_EQ(get_object_attribute(&document, 2), 6);
  mark_object_free(&document, 4);
  EXPECT_EQ(get_object_attribute(&document, 4), PDFATTR_FREE);
  // Objects 1 and 3 both read back exactly COMPRESSED afterwards; object 3 loses its earlier FREE,
  // so a run sets rather than ORs.
  set_run_attribute(&document, 3, 1, PDFATTR_COMPRESSED);
  EXPECT_EQ(get_object_attribute(&document, 1), PDFATTR_COMPRESSED);
  EXPECT_EQ(get_object_attribute(&document, 3), PDFATTR_COMPRESSED);
  // A run starting past the end changes nothing, and object 0 stays UNKNOWN.
  set_run_attribute(&document, 9, 0, PDFATTR_FREE);  // beyond Size: nothing
  EXPECT_EQ(get_object_attribute(&document, 0), PDFATTR_UNKNOWN);
  // Indices 5 and -1 lie outside 0 to 4: setting them is ignored and reading them gives UNKNOWN.
  or_object_attribute(&document, 5, PDFATTR_INUSE);
  or_object_attribute(&document, -1, PDFATTR_INUSE);
  EXPECT_EQ(get_object_attribute(&document, 5), PDFATTR_UNKNOWN);
  EXPECT_EQ(get_object_attribute(&document, -1), PDFATTR_UNKNOWN);
}

TEST_F(xref_test, SectionsAndRanges) {
  ASSERT_EQ(set_pdf_num_objects(&document, 10), 0);
  ASSERT_EQ(init_xref(&document), 0);
  pdfXrefSection* table = nullptr;
  // Key 0 adds a new classic section, which starts with room for 4 ranges.
  ASSERT_EQ(xref_add_section(&document, 0, 0, &table), 0);
  EXPECT_EQ(table->range_capacity, 4);
  pdfXrefRange* range = nullptr;
  // A count of 3 from 0 covers objects 0 to 2, so last is first plus count minus one.
  ASSERT_EQ(xref_add_range(&document, table, 0, 3, &range), 0);
  EXPECT_EQ(range->last, 2);
  // A second range with the same start is refused.
  EXPECT_EQ(xref_add_range(&document, table, 0, 3, &range), PDFERR_PARAMETER);
  EXPECT_EQ(last_error_text(), "xrefs xref_add_range : range already defined start 0 end 2");
  // A count of 0 still yields a one-object range, with first and last both 9.
  ASSERT_EQ(xref_add_range(&document, table, 9, 0, &range), 0);
  EXPECT_EQ(range->first, 9);
  EXPECT_EQ(range->last, 9);
  EXPECT_EQ(xref_add_range(&document, table, -1, 2, &range), PDFERR_PARAMETER);
  EXPECT_EQ(last_error_text(), "xrefs xref_add_range : range start -1 count 2 out of bounds");
  // The sum 2000000000 + 1000000000 passes INT32_MAX, so the range is refused instead of wrapping.
  EXPECT_EQ(xref_add_range(&document, table, 2000000000, 1000000000, &range), PDFERR_PARAMETER);
  // Ending exactly at INT32_MAX is allowed; ranges are not bounded by the object count of 10.
  ASSERT_EQ(xref_add_range(&document, table, INT32_MAX, 1, &range), 0);
  EXPECT_EQ(range->last, INT32_MAX);
  // Five more one-object ranges bring the count to 8, so the 4 slots have doubled once to 8.
  for (int first = 3; first < 8; ++first)
    ASSERT_EQ(xref_add_range(&document, table, first, 1, &range), 0);
  EXPECT_EQ(table->range_count, 8);
  EXPECT_EQ(table->range_capacity, 8);

  // Stream sections are found by their key; each section keeps its place as others are added.
  pdfXrefSection* stream = nullptr;
  ASSERT_EQ(xref_add_section(&document, 12, 2, &stream), 0);
  // Keys 13 to 39 are 27 sections; with the classic section and key 12 that makes 29, held in 32
  // slots.
  for (int key = 13; key < 40; ++key) ASSERT_EQ(xref_add_section(&document, key, 0, nullptr), 0);
  pdfXrefSection* again = nullptr;
  // A nonzero key already present returns the existing section instead of adding another.
  ASSERT_EQ(xref_add_section(&document, 12, 0, &again), 0);
  EXPECT_EQ(again, stream);
  EXPECT_EQ(find_section(&document, 12), stream);
  // Sections stay at their addresses as the list grows, so pointers taken earlier remain valid.
  EXPECT_EQ(document.sections[0], table);
  EXPECT_EQ(document.section_capacity, 32);
  EXPECT_EQ(find_section(&document, 99), nullptr);
}

TEST_F(xref_test, EntriesOfTheNewestTableWin) {
  ASSERT_EQ(set_pdf_num_objects(&document, 4), 0);
  ASSERT_EQ(init_xref(&document), 0);
  // The section added first, newer, is the one whose entries win over the section added after it.
  pdfXrefSection *newer = nullptr, *older = nullptr;
  pdfXrefRange *newer_range = nullptr, *older_range = nullptr;
  ASSERT_EQ(xref_add_section(&document, 0, 0, &newer), 0);
  ASSERT_EQ(xref_add_range(&document, newer, 1, 2, &newer_range), 0);
  ASSERT_EQ(xref_add_section(&document, 0, 0, &older), 0);
  ASSERT_EQ(xref_add_range(&document, older, 0, 4, &older_range), 0);
  EXPECT_NE(newer, older);
  // Newer (objects 1 and 2): 1 in use at 500, 2 free. Older: 1 at 100, 2 at 200, 3 at 300.
  ASSERT_EQ(xref_set_value(&document, newer_range, 1, 0, 500), 0);
  // Marking 2 free before the older range is filled keeps the older offset 200 from replacing it.
  mark_object_free(&document, 2);
  // Object 1 already has offset 500 from the newer range, so 100 is not taken.
  ASSERT_EQ(xref_set_value(&document, older_range, 1, 0, 100), 0);
  ASSERT_EQ(xref_set_value(&document, older_range, 2, 0, 200), 0);
  // Object 3 appears only in the older range, so its offset 300 is taken and it becomes INUSE.
  ASSERT_EQ(xref_set_value(&document, older_range, 3, 0, 300), 0);
  int32_t offset = 0;
  ASSERT_EQ(xref_get_object_offset(&document, 1, &offset), 0);
  EXPECT_EQ(offset, 500);
  EXPECT_EQ(get_object_attribute(&document, 2), PDFATTR_FREE);
  EXPECT_EQ(get_object_attribute(&document, 3), PDFATTR_INUSE);
  ASSERT_EQ(xref_get_object_offset(&document, 3, &offset), 0);
  EXPECT_EQ(offset, 300);
  EXPECT_EQ(xref_set_value(&document, newer_range, 3, 65535, 1), 0);  // already placed: ignored
  // Object 9 lies outside the newer range's objects 1 and 2, so it is a parameter error.
  EXPECT_EQ(xref_set_value(&document, newer_range, 9, 65535, 1), PDFERR_PARAMETER);
  EXPECT_EQ(last_error_text(), "xref_set_value : object not for this range");
  // No range covers object 99, which is past Size 4.
  EXPECT_EQ(xref_get_object_offset(&document, 99, &offset), PDFERR_PARAMETER);
  EXPECT_EQ(last_error_text(), "xref_get_object_offset : no range for object 99");
}

// Offsets of a stream section come from the entries' second field.
TEST_F(xref_test, OffsetFromAStreamSection) {
  ASSERT_EQ(set_pdf_num_objects(&document, 5), 0);
  ASSERT_EQ(init_xref(&document), 0);
  pdfXrefSection* section = nullptr;
  // Key 8 makes a stream section whose field widths are filled in by hand below.
  ASSERT_EQ(xref_add_section(&document, 8, 1, &section), 0);
  // The w values are byte widths of the type, offset and generation fields: 1 + 2 + 1 = 4, the
  // entry_size.
  section->w[0] = 1;
  section->w[1] = 2;
  section->w[2] = 1;
  section->entry_size = 4;
  pdfXrefRange* range = nullptr;
  // Five objects of 4 bytes each take up exactly the 20 bytes copied in below.
  ASSERT_EQ(xref_add_range(&document, section, 0, 5, &range), 0);
  const uint8_t entries[] = {0, 0, 0, 0,    1,    0x01, 0x2c, 0, 2, 0,
                             8, 3, 1, 0x10, 0x00, 0,    0,    0, 0, 0};
  memcpy(range->values.entries, entries, sizeof entries);
  int32_t offset = 0;
  // Objects 1 and 3 are accepted as uncompressed entries and take their offsets from the second
  // field.
  ASSERT_EQ(xref_get_object_offset(&document, 1, &offset), 0);
  EXPECT_EQ(offset, 300);
  ASSERT_EQ(xref_get_object_offset(&document, 3, &offset), 0);
  EXPECT_EQ(offset, 4096);
  // Object 2's entry is of another type, so no file offset is given for it.
  EXPECT_EQ(xref_get_object_offset(&document, 2, &offset), PDFERR_PARAMETER);
  EXPECT_EQ(last_error_text(), "xref_get_object_offset : object is not uncompressed");
  section->w[0] = 0;  // without a type field every entry is an offset
  section->w[1] = 3;
  // With w[1] = 3 the offset spans the entry's first three bytes, which gives the larger value
  // below.
  ASSERT_EQ(xref_get_object_offset(&document, 1, &offset), 0);
  EXPECT_EQ(offset, 0x01012c);
}

// Files from the outside tools and from our own writer: the classic map must equal qpdf's.
class xref_oracle_test : public ::testing::Test {
 protected:
  // Both reads must succeed and qpdf's map must be non-empty; then sizes must match, and each qpdf
  // object must appear in ours with the same generation and offset.
  void expect_same_map(const std::string& path) {
    std::string failure;
    xref_map ours = folmera_test::read_classic_xref(path, &failure);
    ASSERT_EQ(failure, "") << path;
    xref_map theirs = folmera_test::qpdf_xref(path, &failure);
    ASSERT_EQ(failure, "") << path;
    ASSERT_FALSE(theirs.empty()) << path;
    EXPECT_EQ(ours.size(), theirs.size()) << path;
    // Equal sizes plus every qpdf object being found mean ours can hold no extra objects either.
    for (const auto& [object, place] : theirs) {
      auto it = ours.find(object);
      ASSERT_NE(it, ours.end()) << path << ": object " << object;
      EXPECT_EQ(it->second.generation, place.generation) << path << ": object " << object;
      EXPECT_EQ(it->second.offset, place.offset) << path << ": object " << object;
    }
  }
  // A small JPEG, PNG and G4 TIFF, the first and last made with the image tools.
  void make_images() {
    // A binary PPM of 16 by 8 pixels needs 3 bytes per pixel, 384 in all, which the loop writes.
    std::string ppm = "P6\n16 8\n255\n";
    for (int i = 0; i < 16 * 8; ++i) ppm += std::string{char(i), char(2 * i), char(255 - i)};
    write_file(folder.file("a.ppm"), ppm);
    std::string jpeg;
    // cjpeg turns the PPM into the JPEG given to img2pdf.
    ASSERT_EQ(run_program({"cjpeg", "-outfile", folder.file("a.jpg"), folder.file("a.ppm")}), 0);
    // Each 16-pixel row packs into 2 bytes, so 4 rows take the 8 bytes appended.
    std::string pbm = "P4\n16 4\n";
    pbm += std::string("\xff\x00\x0f\xf0\xaa\x55\x00\xff", 8);
    write_file(folder.file("b.pbm"), pbm);
    // The bitmap becomes a G4-compressed TIFF.
    ASSERT_EQ(run_program({"ppm2tiff", "-c", "g4", folder.file("b.pbm"), folder.file("b.tif")}), 0);
    write_file(folder.file("c.png"), folmera_test::make_png(12, 9));
  }

  temp_folder folder;
};

TEST_F(xref_oracle_test, Img2pdfInternalEngine) {
  make_images();
  std::string pdf = folder.file("internal.pdf");
  // img2pdf must exit with status 0 before the map is compared.
  ASSERT_EQ(run_program({"img2pdf", "--engine", "internal", "-o", pdf, folder.file("a.jpg"),
                         folder.file("c.png"), folder.file("b.tif")}),
            0);
  expect_same_map(pdf);
}

// The default engine writes linearized files: a first-page table whose Prev is the main one.
TEST_F(xref_oracle_test, Img2pdfLinearized) {
  make_images();
  std::string pdf = folder.file("linearized.pdf");
  ASSERT_EQ(run_program({"img2pdf", "-o", pdf, folder.file("a.jpg"), folder.file("b.tif"),
                         folder.file("c.png")}),
            0);
  expect_same_map(pdf);
}

TEST_F(xref_oracle_test, IncrementalUpdatesRewriteAndFreeObjects) {
  pdf_fixture_writer writer;
  writer.object(1, 0, "<< /Type /Catalog /Pages 2 0 R >>");
  writer.object(2, 0, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  writer.object(3, 0, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
  writer.object(4, 0, "(first)");
  // Each end_revision closes a revision with a trailer holding the given entries; the objects
  // after it belong to the next, appended revision.
  writer.end_revision("/Root 1 0 R");
  // Revision 2 rewrites object 3 and adds object 5.
  writer.object(3, 0, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] >>");
  writer.object(5, 0, "(added)");
  writer.end_revision("/Root 1 0 R");
  // Revision 3 frees object 4 and 5 comes back at generation 1.
  writer.free_object(4, 1);
  writer.object(5, 1, "(again)");
  writer.end_revision("/Root 1 0 R");
  std::string pdf = folder.file("updated.pdf");
  write_file(pdf, writer.bytes());
  expect_same_map(pdf);

  std::string failure;
  xref_map ours = folmera_test::read_classic_xref(pdf, &failure);
  // The freed object 4 is absent from our map.
  EXPECT_EQ(ours.count(4), 0u);
  // Object 5's newest entry, generation 1, wins over generation 0.
  EXPECT_EQ(ours[5].generation, 1);
  // Object 3's offset points at its rewritten text from revision 2, not at the first revision's.
  EXPECT_EQ(static_cast<size_t>(ours[3].offset),
            writer.bytes().find("3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300"));
}

TEST_F(xref_oracle_test, SubsectionsWithGapsAndGenerations) {
  // The header ends its lines with CR LF, so offsets after it must count two bytes for each of
  // those line ends.
  pdf_fixture_writer writer("%PDF-1.7\r\n%\xB5\xB5\r\n");
  writer.object(1, 0, "<< /Type /Catalog /Pages 2 0 R >>");
  writer.object(2, 0, "<< /Type /Pages /Kids [] /Count 0 >>");
  // Objects 7 and 20 have nonzero generations, and the numbers 2, 7, 8 and 20 leave gaps between
  // them.
  writer.object(7, 3, "[1 2 3]");
  writer.object(8, 0, "<< /Length 4 >>\nstream\nabcd\nendstream");
  writer.object(20, 2, "null");
  writer.end_revision("/Root 1 0 R /Info << /Title (t) >>");
  // The second revision frees object 8 at generation 1 and adds object 21.
  writer.free_object(8, 1);
  writer.object(21, 0, "42");
  writer.end_revision("/Root 1 0 R");
  std::string pdf = folder.file("gaps.pdf");
  write_file(pdf, writer.bytes());
  expect_same_map(pdf);
}

// Files rewritten by qpdf (linearized, without object streams) and written by Ghostscript.
TEST_F(xref_oracle_test, QpdfAndGhostscriptFiles) {
  pdf_fixture_writer writer;
  writer.object(1, 0, "<< /Type /Catalog /Pages 2 0 R >>");
  writer.object(2, 0, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  writer.object(3, 0, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>");
  writer.object(4, 0, "<< /Length 16 >>\nstream\n0 0 m 99 99 l S\nendstream");
  writer.end_revision("/Root 1 0 R");
  write_file(folder.file("plain.pdf"), writer.bytes());
  std::string linearized = folder.file("qpdf.pdf");
  // The linearized copy qpdf writes is read back by both readers and compared.
  ASSERT_EQ(run_program({"qpdf", "--linearize", "--object-streams=disable",
                         folder.file("plain.pdf"), linearized}),
            0);
  expect_same_map(linearized);

  std::string ghostscript = folder.file("gs.pdf");
  // Ghostscript draws one line and writes the result with its pdfwrite device.
  ASSERT_EQ(run_program({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
                         "-dCompressPages=false", "-o", ghostscript, "-c",
                         "0 0 moveto 100 100 lineto stroke showpage"}),
            0);
  expect_same_map(ghostscript);
}

}  // namespace
