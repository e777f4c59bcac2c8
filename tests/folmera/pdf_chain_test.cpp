// The cross-reference chain: XRef streams, object streams, hybrid files, updates that move
// objects in and out of object streams, loops, and objects fetched through references.
#include <gtest/gtest.h>

#include <string>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_document.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_pages.h"
#include "folmera/pdf_value.h"
#include "folmera/pdf_xref.h"
#include "folmera_test_document.h"

using namespace folmera_test;

namespace {

// The three objects every chain fixture starts from: catalog 1 names page tree 2, whose single kid
// is page 3 with a 144 by 72 MediaBox; tests add their own objects from 4 up.
const std::string k_catalog = "<< /Type /Catalog /Pages 2 0 R >>";
const std::string k_pages = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
const std::string k_page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 144 72] >>";

// Each test writes its file into its own temporary folder and opens it through doc, so pdf values
// fetched later are read against the file opened last.
class chain_test : public ::testing::Test {
 protected:
  // The file is rewritten as f.pdf on every call, so a writer that gains a revision can be opened
  // again, as the hybrid test does; returns the open status, 0 on success.
  int32_t open(const pdf_fixture_writer& writer) {
    write_file(folder.file("f.pdf"), writer.bytes());
    return doc.open(folder.file("f.pdf"));
  }
  // The text of a dictionary entry of the object.
  std::string marker(int32_t number, const char* key = "Marker") {
    // The last argument 1 makes a stream object come back as PDFTYPE_STREAM, where 0 gives its
    // dictionary only, as the indirect-length test shows; a failed fetch becomes "error: " plus
    // the last-error text so tests compare whole messages.
    pdfValue* value = nullptr;
    if (get_pdf_value(doc.get(), "test", number, 0, 1, &value) != 0)
      return "error: " + last_error_text();
    // The entry is returned only when it is a string; a missing key or an entry of another kind
    // gives "none".
    const pdfValue* text = pdf_object_get_kind(value, key, PDFTYPE_STRING);
    std::string result = text ? text->u.string->data : "none";
    // result already holds its own copy of the text, so freeing the value here leaves it intact.
    free_pdf_value(value);
    return result;
  }
  temp_folder folder;
  opened_pdf doc;
};

// Revision one places 4 and 5 as members 0 and 1 of object stream 10 and ends with XRef stream 11;
// revision two writes 4 again as a plain object under XRef stream 12, whose entry must override
// the compressed one.
TEST_F(chain_test, XrefStreamUpdateOfAnObjectKeptInAnObjectStreamWins) {
  pdf_fixture_writer writer;
  writer.object(1, 0, k_catalog);
  writer.object(2, 0, k_pages);
  writer.object(3, 0, k_page);
  writer.object(
      10, 0,
      pdf_fixture_writer::object_stream({{4, "<< /Marker (old) >>"}, {5, "<< /Marker (five) >>"}}));
  // Gives object 4 an entry as member 0 of stream 10 in the next XRef stream; the member index is
  // the position of the pair in the object_stream list.
  writer.compressed_object(4, 10, 0);
  writer.compressed_object(5, 10, 1);
  writer.end_xref_stream_revision(11, "/Root 1 0 R");
  writer.object(4, 0, "<< /Marker (new) >>");
  writer.end_xref_stream_revision(12, "/Root 1 0 R");
  ASSERT_EQ(open(writer), 0) << last_error_text();
  EXPECT_EQ(doc->page_count, 1);
  EXPECT_EQ(marker(4), "new");
  // Fetching 5 decodes stream 10, which still holds the old copy of 4, so the checks below come
  // after that decode.
  EXPECT_EQ(marker(5), "five");
  // Decoding the object stream that still lists it does not move it back there.
  EXPECT_EQ(get_object_attribute(doc.get(), 4), PDFATTR_INUSE);
  EXPECT_EQ(marker(4), "new");
}

// Updates that reuse the number of the XRef stream before them.
TEST_F(chain_test, XrefStreamsThatShareTheirNumberStayApart) {
  // All three revisions end with an XRef stream numbered 11; each one is reached at its own
  // offset, so 4 comes from the second revision, 5 from the first and 6 from the third.
  pdf_fixture_writer writer;
  writer.object(1, 0, k_catalog);
  writer.object(2, 0, k_pages);
  writer.object(3, 0, k_page);
  writer.object(4, 0, "<< /Marker (first) >>");
  writer.object(5, 0, "<< /Marker (five) >>");
  writer.end_xref_stream_revision(11, "/Root 1 0 R");
  writer.object(4, 0, "<< /Marker (second) >>");
  writer.end_xref_stream_revision(11, "/Root 1 0 R");
  writer.object(6, 0, "<< /Marker (six) >>");
  writer.end_xref_stream_revision(11, "/Root 1 0 R");
  ASSERT_EQ(open(writer), 0) << last_error_text();
  EXPECT_EQ(marker(4), "second");
  EXPECT_EQ(marker(5), "five");
  EXPECT_EQ(marker(6), "six");
  EXPECT_EQ(doc->page_count, 1);
}

TEST_F(chain_test, UpdateThatMovesAnObjectIntoAnObjectStreamWins) {
  // The first revision is a classic table holding 4 as a plain object; the second, an XRef stream,
  // moves 4 into object stream 20, and that newer entry replaces the older offset.
  pdf_fixture_writer writer;
  writer.object(1, 0, k_catalog);
  writer.object(2, 0, k_pages);
  writer.object(3, 0, k_page);
  writer.object(4, 0, "<< /Marker (old) >>");
  writer.end_revision("/Root 1 0 R");
  writer.object(20, 0, pdf_fixture_writer::object_stream({{4, "<< /Marker (packed) >>"}}));
  writer.compressed_object(4, 20, 0);
  writer.end_xref_stream_revision(21, "/Root 1 0 R");
  ASSERT_EQ(open(writer), 0) << last_error_text();
  EXPECT_EQ(marker(4), "packed");
}

// Stream 10 holds two members, indices 0 and 1; entries for 6 at index 2 and 7 at index 60000
// point past them.
TEST_F(chain_test, MemberIndexBeyondTheObjectStreamFails) {
  pdf_fixture_writer writer;
  writer.object(1, 0, k_catalog);
  writer.object(2, 0, k_pages);
  writer.object(3, 0, k_page);
  writer.object(
      10, 0,
      pdf_fixture_writer::object_stream({{4, "<< /Marker (a) >>"}, {5, "<< /Marker (b) >>"}}));
  writer.compressed_object(4, 10, 0);
  writer.compressed_object(5, 10, 1);
  writer.compressed_object(6, 10, 2);
  writer.compressed_object(7, 10, 60000);
  writer.end_xref_stream_revision(11, "/Root 1 0 R");
  // Open succeeds: the index is checked only when the object is fetched, and the error names the
  // index and the member count of the stream; 5 is still readable afterwards.
  ASSERT_EQ(open(writer), 0) << last_error_text();
  EXPECT_EQ(
      marker(6),
      "error: get_compressed_object_info : object 6 index 2 beyond the 2 objects of stream 10");
  EXPECT_EQ(
      marker(7),
      "error: get_compressed_object_info : object 7 index 60000 beyond the 2 objects of stream 10");
  EXPECT_EQ(marker(5), "b");
}

// Object streams written by hand: the header's numbers and where each member ends.
TEST_F(chain_test, ObjectStreamHeaders) {
  // Each row builds stream 10 by hand: a header of number and offset pairs, then the members "(sv)
  // " and "(eight)"; First is the header length, so offsets count from just after the header.
  struct row {
    std::string header;  // First is its length
    const char* member8;
    const char* error;
  } rows[] = {
      {"7 0 8 5   ", "eight", nullptr},
      // Any white space separates the numbers.
      {"7\r0\t8\n5\r\n", "eight", nullptr},
      // The byte at First ends the last number.
      {"7 0 8 5", "eight", nullptr},
      {"7 0 8 ", nullptr, "run_filters : source 14 code -2147483648 error data->first_offset is 0"},
  };
  for (const row& r : rows) {
    // Member 7 sits at offset 0 and member 8 at offset 5, since "(sv) " is five bytes.
    std::string data = r.header + "(sv) (eight)";
    pdf_fixture_writer writer;
    writer.object(1, 0, k_catalog);
    writer.object(2, 0, k_pages);
    writer.object(3, 0, k_page);
    // Length is the whole data, header included, so member 8 runs from First plus 5 to the end of
    // the stream.
    writer.object(10, 0,
                  "<< /Type /ObjStm /N 2 /First " + std::to_string(r.header.size()) + " /Length " +
                      std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream");
    writer.compressed_object(7, 10, 0);
    writer.compressed_object(8, 10, 1);
    writer.end_xref_stream_revision(11, "/Root 1 0 R");
    ASSERT_EQ(open(writer), 0) << last_error_text();
    pdfValue* value = nullptr;
    // The last row gives only three header numbers, so the offset of member 8 is missing; reading
    // it fails with the run_filters message in that row.
    int32_t status = get_pdf_value(doc.get(), "test", 8, 0, 1, &value);
    if (r.error) {
      EXPECT_NE(status, 0);
      EXPECT_EQ(last_error_text(), r.error) << r.header;
      continue;
    }
    ASSERT_EQ(status, 0) << r.header << ": " << last_error_text();
    ASSERT_EQ(value->kind, PDFTYPE_STRING);
    EXPECT_STREQ(value->u.string->data, r.member8);
    free_pdf_value(value);
    pdfCompressedInfo info;
    // Member 7 runs from offset 0 to offset 5, the start of member 8, giving length 5; member 8
    // runs from 5 to the end, the seven bytes of "(eight)".
    ASSERT_EQ(get_compressed_object_info(doc.get(), 7, &info), 0);
    EXPECT_EQ(info.length, 5);
    ASSERT_EQ(get_compressed_object_info(doc.get(), 8, &info), 0);
    // The last member runs to the end of the decoded data.
    EXPECT_EQ(info.length, 7);
  }
}

// Two files whose newest section names itself as Prev: a classic table in the first block, an XRef
// stream in the second.
TEST_F(chain_test, ChainsThatLoopAreRefused) {
  {
    pdf_fixture_writer writer;
    writer.object(1, 0, k_catalog);
    writer.object(2, 0, k_pages);
    writer.object(3, 0, k_page);
    // raw("") appends nothing; at is the file length before end_revision, the offset where the new
    // table begins and so the offset Prev points back to.
    size_t at = 0;
    writer.raw("");
    at = writer.bytes().size();
    writer.end_revision("/Root 1 0 R /Prev " + std::to_string(at));
    // The loop is reported with PDFERR_GENERAL and the offset where the chain came back, rather
    // than read again.
    EXPECT_EQ(open(writer), PDFERR_GENERAL);
    EXPECT_EQ(last_error_text(),
              "read_all_xrefs : " + std::to_string(at) + " : cross-reference chain loops back");
  }
  {
    pdf_fixture_writer writer;
    writer.object(1, 0, k_catalog);
    writer.object(2, 0, k_pages);
    writer.object(3, 0, k_page);
    // XRef stream 11 is written at at, so its Prev is its own offset.
    size_t at = writer.bytes().size();
    writer.end_xref_stream_revision(11, "/Root 1 0 R /Prev " + std::to_string(at));
    EXPECT_EQ(open(writer), PDFERR_GENERAL);
    EXPECT_EQ(last_error_text(),
              "read_all_xrefs : " + std::to_string(at) + " : cross-reference chain loops back");
  }
}

// A hybrid file: a classic table lists the members of an object stream free, its XRefStm
// stream places them; an update with a plain table keeps that working through Prev.
TEST_F(chain_test, HybridSectionsPlaceCompressedObjects) {
  // Page 3 and object 4 live only in object stream 10; hybrid_xref_stream returns the offset of
  // stream 11, which the classic trailer names as XRefStm.
  pdf_fixture_writer writer;
  writer.object(1, 0, k_catalog);
  writer.object(2, 0, k_pages);
  writer.object(10, 0,
                pdf_fixture_writer::object_stream({{3, k_page}, {4, "<< /Marker (hybrid) >>"}}));
  writer.compressed_object(3, 10, 0);
  writer.compressed_object(4, 10, 1);
  size_t stream = writer.hybrid_xref_stream(11, true);
  writer.end_revision("/Root 1 0 R /XRefStm " + std::to_string(stream));
  ASSERT_EQ(open(writer), 0) << last_error_text();
  EXPECT_EQ(doc->page_count, 1);
  // A box x1 of 144 shows that page 3 was read out of the object stream through the XRefStm
  // section.
  EXPECT_EQ(doc->pages[0].box.x1, 144);
  EXPECT_EQ(marker(4), "hybrid");

  // The second revision has a plain table and no XRefStm, so members of stream 10 are only found
  // by following Prev back to the hybrid section.
  writer.object(1, 0, "<< /Type /Catalog /Pages 2 0 R /Marker (updated) >>");
  writer.end_revision("/Root 1 0 R");
  ASSERT_EQ(open(writer), 0) << last_error_text();
  EXPECT_EQ(marker(1), "updated");
  EXPECT_EQ(marker(4), "hybrid");
  EXPECT_EQ(doc->page_count, 1);
}

// Stream 7 takes its Length from plain object 8, stream 9 from object 12, which sits inside object
// stream 10.
TEST_F(chain_test, IndirectLengthsResolveOrStopAtTheDictionary) {
  pdf_fixture_writer writer;
  writer.object(1, 0, k_catalog);
  writer.object(2, 0, k_pages);
  writer.object(3, 0, k_page);
  writer.object(7, 0, "<< /Length 8 0 R /Marker (s) >>\nstream\nABCDE\nendstream");
  writer.object(8, 0, "5");
  writer.object(9, 0, "<< /Length 12 0 R >>\nstream\nXYZ\nendstream");
  writer.object(10, 0, pdf_fixture_writer::object_stream({{12, "3"}}));
  writer.compressed_object(12, 10, 0);
  writer.end_xref_stream_revision(11, "/Root 1 0 R");
  ASSERT_EQ(open(writer), 0) << last_error_text();
  for (int32_t number : {7, 9}) {
    pdfValue* value = nullptr;
    // With 0 the fetch returns the dictionary, so the indirect Length is needed only for the
    // stream fetch below.
    ASSERT_EQ(get_pdf_value(doc.get(), "test", number, 0, 0, &value), 0) << last_error_text();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->kind, PDFTYPE_DICTIONARY);
    free_pdf_value(value);
    ASSERT_EQ(get_pdf_value(doc.get(), "test", number, 0, 1, &value), 0) << last_error_text();
    ASSERT_EQ(value->kind, PDFTYPE_STREAM);
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    // read_pdf_stream returns exactly Length bytes: five for 7, three for 9; the bytes are freed
    // with pdf_free, the value with free_pdf_value.
    ASSERT_EQ(read_pdf_stream(doc.get(), value, &bytes, &size), 0) << last_error_text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), size), number == 7 ? "ABCDE" : "XYZ");
    pdf_free(bytes);
    free_pdf_value(value);
  }
  // Object 0 is always free in a PDF table; 99 is in no section at all, hence the different
  // message.
  EXPECT_EQ(marker(0), "error: test : 0 : object is free");
  EXPECT_EQ(marker(99), "error: test : 99 : object is unknown");
}

// 5 and 6 refer to each other, and 7 holds two references to itself.
TEST_F(chain_test, ReferencesThatLeadToThemselvesAreCut) {
  pdf_fixture_writer writer;
  writer.object(1, 0, k_catalog);
  writer.object(2, 0, k_pages);
  writer.object(3, 0, k_page);
  writer.object(5, 0, "6 0 R");
  writer.object(6, 0, "5 0 R");
  writer.object(7, 0, "<< /Self 7 0 R /Other 7 0 R >>");
  writer.end_revision("/Root 1 0 R");
  ASSERT_EQ(open(writer), 0) << last_error_text();
  // An array holding one reference to object 5 is what resolve_references walks.
  pdfValue* holder = new_pdf_array(0, 0);
  pdf_array_addelement(holder, new_pdf_reference(0, 0, 5, 0));
  EXPECT_EQ(resolve_references(doc.get(), holder, 1, 0, "test"), PDFERR_GENERAL);
  // The loop between 5 and 6 ends with PDFERR_GENERAL and names the object where the chain
  // started.
  EXPECT_EQ(last_error_text(), "test : 5 : chain of references too long");
  free_pdf_value(holder);
  holder = new_pdf_array(0, 0);
  pdf_array_addelement(holder, new_pdf_reference(0, 0, 7, 0));
  EXPECT_EQ(resolve_references(doc.get(), holder, 1, 0, "test"), PDFERR_GENERAL);
  // The self-referencing dictionary is stopped by the limit of 4096 objects per call.
  EXPECT_EQ(last_error_text(), "test : more than 4096 objects to resolve");
  free_pdf_value(holder);
}

// Node 4 lists node 2, its own parent, as a kid.
TEST_F(chain_test, PageTreeThatLoopsIsRefused) {
  pdf_fixture_writer writer;
  writer.object(1, 0, k_catalog);
  writer.object(2, 0, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 3 >>");
  writer.object(3, 0, k_page);
  writer.object(4, 0, "<< /Type /Pages /Kids [2 0 R] /Count 2 >>");
  writer.end_revision("/Root 1 0 R");
  EXPECT_EQ(open(writer), PDFERR_GENERAL);
  EXPECT_EQ(last_error_text(), "build_pages : 2 : page tree node is its own descendant");
  // A page listed twice is no loop, but the walk ends at it all the same.
  pdf_fixture_writer twice;
  twice.object(1, 0, k_catalog);
  // Page 3 is listed twice under one node, and Count is 1.
  twice.object(2, 0, "<< /Type /Pages /Kids [3 0 R 3 0 R] /Count 1 >>");
  twice.object(3, 0, k_page);
  twice.end_revision("/Root 1 0 R");
  EXPECT_EQ(open(twice), PDFERR_GENERAL);
  EXPECT_EQ(last_error_text(), "build_pages : 3 : page tree lists a node twice");
  pdf_fixture_writer extra;
  extra.object(1, 0, k_catalog);
  // Count 1 over two distinct pages fails because the tree holds more pages than Count.
  extra.object(2, 0, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 1 >>");
  extra.object(3, 0, k_page);
  extra.object(4, 0, k_page);
  extra.end_revision("/Root 1 0 R");
  EXPECT_EQ(open(extra), PDFERR_GENERAL);
  EXPECT_EQ(last_error_text(), "build_pages : page tree holds more than the 1 pages of its Count");
}

}  // namespace
