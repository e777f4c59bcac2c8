// Opening whole documents: classic tables, XRef streams, object streams, linearized files,
// incremental updates, hybrid files and encrypted twins, checked against qpdf and pdfinfo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_document.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_pages.h"
#include "folmera/pdf_value.h"
#include "folmera/pdf_xref.h"
#include "folmera_test_document.h"

using namespace folmera_test;

namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so 0x3f becomes "3f"; the
// encryption test compares this text with the key that qpdf prints.
std::string hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Page count and page boxes (CropBox, else MediaBox) as pdfinfo prints them, in points.
struct pdfinfo_pages {
  // Stays -1 when pdfinfo fails or prints no Pages line, so a failed run can never match a
  // document's page count, not even zero.
  int count = -1;
  std::vector<pdfRect> boxes;
};

// Runs pdfinfo with -box over pages 1 to 100000, so that it prints a box line for every page, and
// keeps the Pages count and each page's CropBox. A password is passed as the user password. A
// non-zero exit returns count -1 and no boxes.
pdfinfo_pages run_pdfinfo(const std::string& path, const std::string& password = "") {
  pdfinfo_pages info;
  std::string output;
  std::vector<std::string> argv = {"pdfinfo", "-box", "-f", "1", "-l", "100000"};
  if (!password.empty()) argv.insert(argv.end(), {"-upw", password});
  argv.push_back(path);
  if (run_program(argv, &output) != 0) return info;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    int page = 0;
    pdfRect box{};
    // The two patterns cannot both match one line: "Pages:" needs the s, and sscanf's %d skips the
    // padding that comes before a page number.
    if (sscanf(line.c_str(), "Pages: %d", &info.count) == 1) continue;
    if (sscanf(line.c_str(), "Page %d CropBox: %f %f %f %f", &page, &box.x0, &box.y0, &box.x1,
               &box.y1) == 5) {
      // Boxes are stored at page - 1. The vector only grows, so a page line seen out of order
      // leaves zeroed boxes in the gaps until that page's own line fills them.
      if (static_cast<int>(info.boxes.size()) < page) info.boxes.resize(static_cast<size_t>(page));
      info.boxes[static_cast<size_t>(page - 1)] = box;
    }
  }
  return info;
}

// Asks qpdf for the page count. Status 3 is qpdf's exit code for warnings, so a file that gives
// only warnings still counts; any other failure returns -1, which matches no opened document.
int qpdf_npages(const std::string& path, const std::string& password = "") {
  std::string output;
  std::vector<std::string> argv = {"qpdf"};
  if (!password.empty()) argv.push_back("--password=" + password);
  argv.insert(argv.end(), {"--show-npages", path});
  int status = run_program(argv, &output);
  if (status != 0 && status != 3) return -1;
  return std::stoi(output);
}

// Opens the file, checks that no error is pending, checks the page count against both tools and
// checks each page's width and height against pdfinfo's box.
void expect_matches_oracles(const std::string& path, const std::string& password = "") {
  opened_pdf doc;
  ASSERT_EQ(doc.open(path, password.empty() ? nullptr : password.c_str()), 0)
      << path << ": " << last_error_text();
  // An open that read to the end of the file leaves no note of it behind.
  EXPECT_EQ(pdf_get_error(nullptr), 0) << last_error_text();
  pdfinfo_pages info = run_pdfinfo(path, password);
  // Only recorded, because a qpdf mismatch leaves the per-page loop meaningful; the pdfinfo count
  // is asserted next, since the boxes are indexed by it.
  EXPECT_EQ(doc->page_count, qpdf_npages(path, password)) << path;
  ASSERT_EQ(doc->page_count, info.count) << path;
  // Needed before indexing info.boxes: a box line missing for a page would otherwise read past the
  // vector.
  ASSERT_EQ(info.boxes.size(), static_cast<size_t>(doc->page_count));
  for (int i = 0; i < doc->page_count; ++i) {
    const pdfRect& mine = doc->pages[i].box;
    const pdfRect& theirs = info.boxes[static_cast<size_t>(i)];
    // Inches, as the service reports page sizes.
    EXPECT_NEAR((mine.x1 - mine.x0) / 72, (theirs.x1 - theirs.x0) / 72, 0.001)
        << path << " page " << i + 1;
    EXPECT_NEAR((mine.y1 - mine.y0) / 72, (theirs.y1 - theirs.y0) / 72, 0.001)
        << path << " page " << i + 1;
  }
}

// The decoded image and content streams of every page, in page order.
std::vector<std::string> page_streams(pdfFile* document) {
  // For each page, collects the content streams first and then the image XObjects, fetches each
  // one and decodes it with read_pdf_stream. Two documents therefore compare equal only with the
  // same decoded bytes in the same order, even if their object numbers differ.
  std::vector<std::string> streams;
  for (int32_t page = 0; page < document->page_count; ++page) {
    const pdfPage& row = document->pages[page];
    std::vector<std::pair<int32_t, int32_t>> objects;
    for (int32_t i = 0; i < row.content_count; ++i)
      objects.push_back({row.contents[i].object_number, row.contents[i].generation});
    int32_t count = 0;
    pdfImageXObject* images = nullptr;
    EXPECT_EQ(get_page_image_xobjects(document, page, &count, &images), 0) << last_error_text();
    for (int32_t i = 0; i < count; ++i)
      objects.push_back({images[i].object_number, images[i].generation});
    free_image_xobjects(images, count);
    for (auto [number, generation] : objects) {
      pdfValue* stream = nullptr;
      EXPECT_EQ(
          get_pdf_value(document, "test", number, static_cast<uint16_t>(generation), 1, &stream), 0)
          << last_error_text();
      uint8_t* bytes = nullptr;
      uint32_t size = 0;
      EXPECT_EQ(read_pdf_stream(document, stream, &bytes, &size), 0)
          << number << ": " << last_error_text();
      streams.emplace_back(reinterpret_cast<char*>(bytes), size);
      pdf_free(bytes);
      free_pdf_value(stream);
    }
  }
  return streams;
}

// The Producer text of the document information dictionary: a string of an indirect object.
std::string producer(pdfFile* document) {
  // Returns "" when Info is not a reference, when the object cannot be fetched, or when Producer
  // is missing or not a string. Callers check for a non-empty result, so that two failures cannot
  // pass as equal.
  const pdfValue* info = pdf_object_get_kind(document->trailer, "Info", PDFTYPE_REFERENCE);
  if (!info) return "";
  pdfValue* dictionary = nullptr;
  if (get_pdf_value(document, "test", info->u.reference->object_number, 0, 1, &dictionary) != 0)
    return "";
  const pdfValue* text = pdf_dictionary_get_kind(dictionary, "Producer", PDFTYPE_STRING);
  std::string result =
      text ? std::string(text->u.string->data, static_cast<size_t>(text->u.string->length)) : "";
  free_pdf_value(dictionary);
  return result;
}

// Each test gets a fresh folder holding two PNGs (40x30 and 20x50) and a three-page img2pdf file
// that uses b.png twice. plain.pdf is that file rewritten by qpdf.
class document_test : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(folder.file("a.png"), make_png(40, 30));
    write_file(folder.file("b.png"), make_png(20, 50));
    ASSERT_EQ(run_program({"img2pdf", folder.file("a.png"), folder.file("b.png"),
                           folder.file("b.png"), "-o", folder.file("img2pdf.pdf")}),
              0);
    // The plain twin is written by qpdf too, so that it numbers objects as the encrypted ones.
    ASSERT_EQ(
        run_program({"qpdf", "--static-id", folder.file("img2pdf.pdf"), folder.file("plain.pdf")}),
        0);
  }

  // Always reads plain.pdf and writes folder/name. --static-id and --static-aes-iv make the output
  // repeatable, and --allow-weak-crypto lets qpdf write RC4 and 40-bit keys. A failure is only
  // recorded, and the path is returned anyway.
  std::string qpdf(const std::string& name, std::vector<std::string> options) {
    std::vector<std::string> argv = {"qpdf", "--static-id", "--static-aes-iv",
                                     "--allow-weak-crypto"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(folder.file("plain.pdf"));
    argv.push_back(folder.file(name));
    int status = run_program(argv);
    EXPECT_TRUE(status == 0 || status == 3) << name;
    return folder.file(name);
  }

  temp_folder folder;
};

TEST_F(document_test, UnencryptedLayoutsMatchQpdfAndPdfinfo) {
  expect_matches_oracles(folder.file("img2pdf.pdf"));
  expect_matches_oracles(folder.file("plain.pdf"));
  expect_matches_oracles(qpdf("objstm.pdf", {"--object-streams=generate"}));
  expect_matches_oracles(qpdf("linearized.pdf", {"--linearize"}));
  expect_matches_oracles(
      qpdf("linearized_objstm.pdf", {"--linearize", "--object-streams=generate"}));
  expect_matches_oracles(
      qpdf("objstm_compressed.pdf", {"--object-streams=generate", "--compress-streams=y"}));
  // A file written by Ghostscript's pdfwrite gives a layout from a producer other than qpdf and
  // img2pdf.
  ASSERT_EQ(run_program({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
                         "-sOutputFile=" + folder.file("gs.pdf"), folder.file("plain.pdf")}),
            0);
  expect_matches_oracles(folder.file("gs.pdf"));
}

// A linearized file updated since is read from its newest section: the update wins.
TEST_F(document_test, UpdatedLinearizedFileIsReadFromItsNewestSection) {
  std::string path = qpdf("linearized.pdf", {"--linearize"});
  int32_t page = 0, parent = 0, root = 0, size = 0;
  {
    opened_pdf doc;
    ASSERT_EQ(doc.open(path), 0) << last_error_text();
    EXPECT_TRUE(doc->linearized);
    page = doc->pages[0].object_number;
    pdfValue* value = nullptr;
    ASSERT_EQ(get_pdf_value(doc.get(), "test", page, 0, 1, &value), 0);
    parent =
        pdf_dictionary_get_kind(value, "Parent", PDFTYPE_REFERENCE)->u.reference->object_number;
    free_pdf_value(value);
    root = pdf_object_get_kind(doc->trailer, "Root", PDFTYPE_REFERENCE)->u.reference->object_number;
    size = doc->object_count;
  }
  std::string bytes = read_file(path);
  // Uses the last startxref. Skipping 10 characters ("startxref" plus one line-end byte) reaches
  // the offset, read up to the next line end; for "startxref\n1234\n" prev is "1234", and it
  // becomes /Prev of the new section.
  size_t at = bytes.rfind("startxref");
  std::string prev = bytes.substr(at + 10, bytes.find_first_of("\r\n", at + 10) - at - 10);
  pdf_fixture_writer writer(bytes);
  // Rewrites the first page under its old number with a 500 x 250 MediaBox, keeping its Parent, so
  // that only the update can explain a width of 500.
  writer.object(
      page, 0,
      "<< /Type /Page /Parent " + std::to_string(parent) + " 0 R /MediaBox [0 0 500 250] >>");
  // Adds an object numbered at the old object count, so the update's table also extends past the
  // old one.
  writer.object(size, 0, "null");
  writer.end_revision("/Root " + std::to_string(root) + " 0 R /Prev " + prev);
  write_file(folder.file("updated.pdf"), writer.bytes());
  expect_matches_oracles(folder.file("updated.pdf"));
  opened_pdf doc;
  ASSERT_EQ(doc.open(folder.file("updated.pdf")), 0) << last_error_text();
  // Once an update follows the linearized part, the document is no longer reported as linearized.
  EXPECT_FALSE(doc->linearized);
  EXPECT_EQ(doc->pages[0].box.x1, 500);
}

// Files no tool writes: an incremental update that adds a page, and a hybrid file.
TEST_F(document_test, UpdatesAndHybridFilesMatchQpdfAndPdfinfo) {
  // The first revision has one 200 x 100 page. The second replaces the Pages node with two kids
  // and Rotate 90, adds a 300 x 400 page whose 100 x 200 CropBox must win over its MediaBox, and
  // lists object 5 as free at generation 1.
  pdf_fixture_writer writer;
  writer.object(1, 0, "<< /Type /Catalog /Pages 2 0 R >>");
  writer.object(2, 0, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  writer.object(3, 0, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>");
  writer.end_revision("/Root 1 0 R");
  writer.object(2, 0, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /Rotate 90 >>");
  writer.object(4, 0,
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /CropBox [10 10 110 210] >>");
  writer.free_object(5, 1);
  writer.end_revision("/Root 1 0 R");
  write_file(folder.file("update.pdf"), writer.bytes());
  expect_matches_oracles(folder.file("update.pdf"));

  // Objects 3 and 4 exist only inside object stream 10, at indexes 0 and 1. The offset of the XRef
  // stream, object 11, goes into /XRefStm, so the pages can be found only by reading that stream
  // as well as the classic table.
  pdf_fixture_writer hybrid;
  hybrid.object(1, 0, "<< /Type /Catalog /Pages 2 0 R >>");
  hybrid.object(2, 0, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>");
  hybrid.object(10, 0,
                pdf_fixture_writer::object_stream(
                    {{3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 144] >>"},
                     {4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 144 72] >>"}}));
  hybrid.compressed_object(3, 10, 0);
  hybrid.compressed_object(4, 10, 1);
  size_t stream = hybrid.hybrid_xref_stream(11);
  hybrid.end_revision("/Root 1 0 R /XRefStm " + std::to_string(stream));
  write_file(folder.file("hybrid.pdf"), hybrid.bytes());
  expect_matches_oracles(folder.file("hybrid.pdf"));
}

TEST_F(document_test, ObjectStreamFilesDecodeTheSameStreamsAsTheirPlainTwin) {
  opened_pdf plain, packed;
  ASSERT_EQ(plain.open(folder.file("plain.pdf")), 0) << last_error_text();
  ASSERT_EQ(packed.open(qpdf("objstm.pdf", {"--object-streams=generate"})), 0) << last_error_text();
  // Guards against qpdf writing no object streams, which would make the comparison below trivial.
  EXPECT_GT(packed->object_stream_count, 0);
  std::vector<std::string> expected = page_streams(plain.get());
  EXPECT_EQ(page_streams(packed.get()), expected);
  EXPECT_EQ(producer(packed.get()), producer(plain.get()));
  // Without this, two empty Producer strings would compare equal and prove nothing.
  EXPECT_FALSE(producer(plain.get()).empty());
}

// The name of the output file, the qpdf options that write it, and the revision number the opened
// document must report.
struct encryption_case {
  const char* name;
  std::vector<std::string> options;
  int revision;
};

TEST_F(document_test, EncryptedTwinsOpenWithTheEmptyPasswordAndDecodeAsThePlainTwin) {
  opened_pdf plain;
  ASSERT_EQ(plain.open(folder.file("plain.pdf")), 0) << last_error_text();
  const std::vector<std::string> expected = page_streams(plain.get());
  const std::string expected_producer = producer(plain.get());
  // In each option list the two empty strings are the user and owner passwords, followed by the
  // key length in bits; "--" ends the encryption options.
  const encryption_case cases[] = {
      {"rc4_40.pdf", {"--encrypt", "", "", "40", "--"}, 2},
      {"rc4_128.pdf", {"--encrypt", "", "", "128", "--use-aes=n", "--"}, 3},
      {"r4_rc4.pdf", {"--encrypt", "", "", "128", "--use-aes=n", "--force-V4", "--"}, 4},
      {"r4_aes.pdf", {"--encrypt", "", "", "128", "--use-aes=y", "--"}, 4},
      {"r4_aes_meta.pdf",
       {"--encrypt", "", "", "128", "--use-aes=y", "--cleartext-metadata", "--"},
       4},
      {"aes256_r5.pdf", {"--encrypt", "", "", "256", "--force-R5", "--"}, 5},
      {"aes256_r5_objstm.pdf",
       {"--object-streams=generate", "--encrypt", "", "", "256", "--force-R5", "--"},
       5},
  };
  for (const encryption_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = qpdf(c.name, c.options);
    expect_matches_oracles(path);
    opened_pdf doc;
    ASSERT_EQ(doc.open(path), 0) << last_error_text();
    EXPECT_EQ(doc->crypt.r, c.revision);
    EXPECT_EQ(doc->password_state, PDFPASSWORD_USER);
    EXPECT_EQ(page_streams(doc.get()), expected);
    EXPECT_EQ(producer(doc.get()), expected_producer);
    std::string output;
    // Takes the text from after "Encryption key = " (17 characters) to the end of the line. It
    // compares the document's file key over half that many bytes, so 32 hex digits cover 16 bytes.
    run_program({"qpdf", "--show-encryption-key", "--show-encryption", path}, &output);
    size_t at = output.find("Encryption key = ");
    ASSERT_NE(at, std::string::npos) << output;
    std::string key = output.substr(at + 17, output.find('\n', at) - at - 17);
    EXPECT_EQ(hex(doc->crypt.file_key, key.size() / 2), key);
  }
}

// Revision 6 is refused at open with a general error and this exact message.
TEST_F(document_test, Revision6DoesNotOpen) {
  std::string path = qpdf("aes256_r6.pdf", {"--encrypt", "", "", "256", "--"});
  opened_pdf doc;
  EXPECT_EQ(doc.open(path), PDFERR_GENERAL);
  EXPECT_EQ(last_error_text(), "init_pdffile : Encrypt V 5 R 6 (AES-256) is not supported");
}

// The 256-bit file is forced to R5 because R6 does not open. In each case no password and a wrong
// one both fail, "u" opens with the user state, "o" opens with the owner state, and both show all
// three pages.
TEST_F(document_test, UserAndOwnerPasswordsEachOpenAndNothingElseDoes) {
  for (const char* bits : {"40", "128", "256"}) {
    SCOPED_TRACE(bits);
    std::vector<std::string> options = {"--encrypt", "u", "o", bits};
    if (std::string(bits) == "256") options.push_back("--force-R5");
    options.push_back("--");
    std::string path = qpdf(std::string("pw") + bits + ".pdf", options);
    opened_pdf doc;
    EXPECT_EQ(doc.open(path), PDFERR_GENERAL);
    EXPECT_EQ(last_error_text(), "init_pdffile : Invalid password");
    EXPECT_EQ(doc.open(path, "x"), PDFERR_GENERAL);
    ASSERT_EQ(doc.open(path, "u"), 0) << last_error_text();
    EXPECT_EQ(doc->password_state, PDFPASSWORD_USER);
    EXPECT_EQ(doc->page_count, 3);
    ASSERT_EQ(doc.open(path, "o"), 0) << last_error_text();
    EXPECT_EQ(doc->password_state, PDFPASSWORD_OWNER);
    EXPECT_EQ(doc->page_count, 3);
    EXPECT_FALSE(producer(doc.get()).empty());
  }
}

// Every allocation of an open and a read of all objects may fail: each failure ends cleanly,
// leaks nothing (the sanitizer checks at exit) and leaves no scratch file.
TEST_F(document_test, AllocationFailuresEndCleanly) {
  // TMPDIR points at a scratch folder, so that any scratch file left by a failed run shows up in
  // the check at the end.
  temp_folder scratch;
  scoped_tmpdir tmpdir(scratch.path());
  std::string path = qpdf(
      "oom.pdf", {"--object-streams=generate", "--encrypt", "", "", "128", "--use-aes=y", "--"});
  auto run = [&]() {
    opened_pdf doc;
    if (doc.open(path) != 0) return;
    // Starts at 1, since object 0 heads the free list of a PDF cross-reference table.
    for (int32_t number = 1; number < doc->object_count; ++number) {
      pdfValue* value = nullptr;
      if (get_pdf_value(doc.get(), "test", number, 0, 1, &value) != 0) continue;
      uint8_t* bytes = nullptr;
      uint32_t size = 0;
      if (value && value->kind == PDFTYPE_STREAM &&
          read_pdf_stream(doc.get(), value, &bytes, &size) == 0)
        pdf_free(bytes);
      free_pdf_value(value);
    }
  };
  // A first run with 0 counts the allocations that a full open and read make. The loop then
  // repeats the run with the n-th allocation failing, once for each n, so a total of 150 means 150
  // runs.
  pdf_alloc_fail_at(0);
  run();
  unsigned long total = pdf_alloc_count();
  // Makes sure the encrypted object-stream file takes enough allocations for the loop to reach
  // deep paths.
  ASSERT_GT(total, 20u);
  for (unsigned long n = 1; n <= total; ++n) {
    pdf_alloc_fail_at(n);
    run();
  }
  // Turns failure injection off, so that later tests allocate normally.
  pdf_alloc_fail_at(0);
  EXPECT_TRUE(scratch.entries().empty());
}

// Broken files fail to open, leak nothing and leave no scratch file behind.
TEST_F(document_test, BrokenFilesFailCleanly) {
  temp_folder scratch;
  scoped_tmpdir tmpdir(scratch.path());
  const std::string good = read_file(qpdf("objstm.pdf", {"--object-streams=generate"}));
  const std::string classic = read_file(folder.file("plain.pdf"));
  // The last startxref. The cases below replace everything from it on, with an offset near the
  // start of the file or one past its end.
  size_t startxref = classic.rfind("startxref");
  struct broken {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated_half", classic.substr(0, classic.size() / 2)},
      {"truncated_tail", classic.substr(0, classic.size() - 30)},
      {"objstm_truncated", good.substr(0, good.size() - 200)},
      {"wrong_startxref", classic.substr(0, startxref) + "startxref\n17\n%%EOF\n"},
      {"startxref_beyond", classic.substr(0, startxref) + "startxref\n99999999\n%%EOF\n"},
      {"shifted", "%PDF-1.4\n" + std::string(7, ' ') + classic.substr(9)},
      {"no_header", std::string(70000, ' ') + classic},
      {"empty", ""},
  };
  for (const broken& b : cases) {
    SCOPED_TRACE(b.name);
    write_file(folder.file(b.name), b.bytes);
    opened_pdf doc;
    int32_t status = doc.open(folder.file(b.name));
    // Only the "shifted" file, whose content moves by 7 bytes, may open. Every other case must
    // fail and leave error text.
    if (status == 0) {
      // A shift that leaves every object where the table says is no damage; fetching still works.
      EXPECT_EQ(std::string(b.name), "shifted");
      page_streams(doc.get());
    } else {
      EXPECT_NE(last_error_text(), "");
    }
  }
  EXPECT_TRUE(scratch.entries().empty());
}

}  // namespace
