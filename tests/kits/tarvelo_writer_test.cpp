// The image-to-PDF writer, loaded by name from the build's bin folder as the service loads it.
// The committed pages and golden file pin the PDF byte for byte; qpdf and pdfimages judge it.
// After a deliberate change of the writer's output, QUILL_UPDATE_GOLDEN=1 rewrites the golden
// file from the run.
#include "kits/tarvelo.h"
#include "platform/library.h"
#include "tests/platform/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <tiffio.h>

namespace {

using bytes = std::vector<uint8_t>;

// The writer's five entry points. Any one stays null when the library or that symbol was not
// found.
struct writer {
  tvw_new_file_fn new_file = nullptr;
  tvw_add_tiff_pages_fn add_tiff = nullptr;
  tvw_add_jpeg_fn add_jpeg = nullptr;
  tvw_make_file_fn make_file = nullptr;
  tvw_end_file_fn end_file = nullptr;
};

const writer& kit() {
  // The library is loaded once, on first use, from QUILL_TEST_BIN or else the current folder. A
  // failed load leaves every pointer null, which SetUp turns into a failed test rather than a
  // crash.
  static writer w = [] {
    writer loaded;
    const char* bin = std::getenv("QUILL_TEST_BIN");
    plat_module module = plat_load_library_from(bin != nullptr ? bin : ".", "tarvelo.dll");
    if (module == nullptr) return loaded;
    loaded.new_file =
        reinterpret_cast<tvw_new_file_fn>(plat_library_symbol(module, "tvw_new_file"));
    loaded.add_tiff =
        reinterpret_cast<tvw_add_tiff_pages_fn>(plat_library_symbol(module, "tvw_add_tiff_pages"));
    loaded.add_jpeg =
        reinterpret_cast<tvw_add_jpeg_fn>(plat_library_symbol(module, "tvw_add_jpeg"));
    loaded.make_file =
        reinterpret_cast<tvw_make_file_fn>(plat_library_symbol(module, "tvw_make_file"));
    loaded.end_file =
        reinterpret_cast<tvw_end_file_fn>(plat_library_symbol(module, "tvw_end_file"));
    return loaded;
  }();
  return w;
}

// A path that cannot be opened yields an empty vector, which the tests check with
// ASSERT_FALSE(...empty()).
bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string fixture(const std::string& name) { return std::string(TARVELO_FIXTURES) + "/" + name; }

bool contains(const bytes& haystack, const bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// stderr is merged into the captured text so that failure messages reach the assertion output.
// Returns the exit code, or -1 when the pipe cannot be opened or the command did not exit
// normally.
int run(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char chunk[4096];
  std::string text;
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
  int status = pclose(pipe);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A bilevel test pattern: bit 1 where the pattern is set.
bool pattern_bit(uint32_t x, uint32_t y) { return ((x / 3 + y / 5) % 4 == 0) || x == y; }

// The defaults make one 40 by 24 page, min-is-white, MSB-first, in one strip, with G4 compression.
// Each test changes only the field it is testing.
struct g4_plan {
  uint32_t width = 40;
  uint32_t height = 24;
  uint16_t photometric = PHOTOMETRIC_MINISWHITE;
  uint16_t fill_order = FILLORDER_MSB2LSB;
  uint32_t rows_per_strip = 0;  // 0: one strip
  uint16_t compression = COMPRESSION_CCITTFAX4;
  int pages = 1;
};

bytes g4_tiff(const temp_folder& folder, const g4_plan& plan) {
  // Every call rewrites the same made.tif, so each result is read back at once. An empty vector
  // means TIFFOpen failed.
  std::string path = folder / "made.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return {};
  for (int page = 0; page < plan.pages; ++page) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, plan.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, plan.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, plan.compression);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, plan.photometric);
    TIFFSetField(tif, TIFFTAG_FILLORDER, plan.fill_order);
    // With rows_per_strip 8 and height 24, this gives three strips, which the writer must refuse.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                 plan.rows_per_strip != 0 ? plan.rows_per_strip : plan.height);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 100.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 100.0);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    bytes row((plan.width + 7) / 8);
    for (uint32_t y = 0; y < plan.height; ++y) {
      std::fill(row.begin(), row.end(), 0);
      for (uint32_t x = 0; x < plan.width; ++x)
        if (pattern_bit(x, y)) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      TIFFWriteScanline(tif, row.data(), y, 0);
    }
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  return read_bytes(path);
}

bytes progressive_jpeg() {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = 16;
  c.image_height = 16;
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  // A 16 by 16 mid-grey image in progressive scans, the JPEG kind the writer rejects.
  jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  bytes row(16, 0x80);
  while (c.next_scanline < 16) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  // jpeg_mem_dest allocated out. It is copied into the vector before the compressor is destroyed
  // and freed with free.
  bytes jpeg(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return jpeg;
}

// Reads strip 0's compressed bytes exactly as stored. The golden test requires them to appear
// unchanged inside the PDF.
bytes raw_strip(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return {};
  tmsize_t size = TIFFRawStripSize(tif, 0);
  bytes strip(static_cast<size_t>(size));
  TIFFReadRawStrip(tif, 0, strip.data(), size);
  TIFFClose(tif);
  return strip;
}

// One open document that the test always ends, whatever happens.
struct document {
  tvw_document* handle = nullptr;
  int32_t error = -1;
  // error starts at -1 so that a call which never writes it is not mistaken for success.
  document(int32_t mode, const std::string& path) {
    handle = kit().new_file(mode, path.c_str(), &error);
  }
  // end_file receives the handle's address and clears it, as the late-file test checks. The
  // destructor therefore also runs after an explicit end_file, with a null handle.
  ~document() { kit().end_file(&handle); }
};

int32_t add(document& d, const bytes& data, bool jpeg) {
  if (jpeg) return kit().add_jpeg(d.handle, data.data(), static_cast<int32_t>(data.size()));
  // From the argument test below, the last two values act as a 1-based first page and a page
  // count. Here, (1, 1) takes the first page only.
  return kit().add_tiff(d.handle, data.data(), static_cast<int32_t>(data.size()), 1, 1);
}

class TarveloWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only new_file and end_file are checked, because document needs both in every test.
    ASSERT_NE(kit().new_file, nullptr) << "libtarvelo.so not loaded";
    ASSERT_NE(kit().end_file, nullptr);
    ASSERT_FALSE(folder.path().empty());
  }
  temp_folder folder;
};

TEST_F(TarveloWriter, G4AndJpegPagesGiveTheGoldenFileWithTheirBytesUnchanged) {
  bytes g4 = read_bytes(fixture("page_g4.tif"));
  bytes jpeg = read_bytes(fixture("page.jpg"));
  ASSERT_FALSE(g4.empty());
  ASSERT_FALSE(jpeg.empty());
  std::string path = folder / "out.pdf";
  {
    // The inner scope ends the document before the file is read back.
    document d(TVW_MODE_IMAGE_PAGES, path);
    ASSERT_NE(d.handle, nullptr);
    ASSERT_EQ(add(d, g4, false), TVW_OK);
    ASSERT_EQ(add(d, jpeg, true), TVW_OK);
    ASSERT_EQ(kit().make_file(d.handle), TVW_OK);
  }
  bytes pdf = read_bytes(path);
  // In update mode, the run's bytes become the golden file, so the comparison that follows passes
  // by construction.
  if (std::getenv("QUILL_UPDATE_GOLDEN") != nullptr) write_bytes(fixture("golden.pdf"), pdf);
  EXPECT_EQ(pdf, read_bytes(fixture("golden.pdf")));
  // The G4 strip and the whole JPEG file must appear in the PDF byte for byte, so neither is
  // re-encoded.
  EXPECT_TRUE(contains(pdf, raw_strip(fixture("page_g4.tif"))));
  EXPECT_TRUE(contains(pdf, jpeg));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the owner may read or write the output.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string text;
  EXPECT_EQ(run("qpdf --check '" + path + "'", &text), 0) << text;
  ASSERT_EQ(run("pdfimages -list '" + path + "'", &text), 0) << text;
  // page num type width height color comp bpc enc interp object ID x-ppi y-ppi ...
  EXPECT_NE(
      text.find("1     0 image      64    40  gray    1   1  ccitt  no         5  0   200   200"),
      std::string::npos)
      << text;
  // The match depends on pdfimages' fixed column spacing and on object numbers 5 and 8. A change
  // in object numbering therefore fails here as well as against the golden file.
  EXPECT_NE(
      text.find("2     1 image      48    32  rgb     3   8  jpeg   no         8  0   150   150"),
      std::string::npos)
      << text;
}

TEST_F(TarveloWriter, TheSamePagesGiveTheSameBytes) {
  bytes g4 = read_bytes(fixture("page_g4.tif"));
  bytes jpeg = read_bytes(fixture("page.jpg"));
  std::vector<bytes> made;
  for (const char* name : {"a.pdf", "b.pdf"}) {
    // The document lives inside the loop, so the first one ends before the second opens; only one
    // may be open at a time.
    document d(TVW_MODE_IMAGE_PAGES, folder / name);
    ASSERT_EQ(add(d, jpeg, true), TVW_OK);
    ASSERT_EQ(add(d, g4, false), TVW_OK);
    ASSERT_EQ(add(d, jpeg, true), TVW_OK);
    ASSERT_EQ(kit().make_file(d.handle), TVW_OK);
    made.push_back(read_bytes(folder / name));
  }
  EXPECT_EQ(made[0], made[1]);
}

// Every bit order and both photometric senses decode to the page's own pixels.
TEST_F(TarveloWriter, G4PagesDecodeToTheirPixels) {
  struct row {
    uint16_t photometric;
    uint16_t fill_order;
  };
  const row rows[] = {
      {PHOTOMETRIC_MINISWHITE, FILLORDER_MSB2LSB},
      {PHOTOMETRIC_MINISWHITE, FILLORDER_LSB2MSB},
      {PHOTOMETRIC_MINISBLACK, FILLORDER_MSB2LSB},
      {PHOTOMETRIC_MINISBLACK, FILLORDER_LSB2MSB},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "photometric " << r.photometric << " fill " << r.fill_order);
    g4_plan plan;
    plan.photometric = r.photometric;
    plan.fill_order = r.fill_order;
    bytes tiff = g4_tiff(folder, plan);
    std::string path = folder / "g4.pdf";
    // An existing file at the path makes the writer fail, as a later test shows, so the previous
    // row's PDF is deleted first.
    std::remove(path.c_str());
    {
      document d(TVW_MODE_IMAGE_PAGES, path);
      ASSERT_EQ(add(d, tiff, false), TVW_OK);
      ASSERT_EQ(kit().make_file(d.handle), TVW_OK);
    }
    std::string text;
    // Without -list, pdfimages extracts each image to a file. A 1-bit image becomes a PBM,
    // img-000.pbm, which is overwritten on every row.
    ASSERT_EQ(run("cd '" + folder.path() + "' && pdfimages g4.pdf img", &text), 0) << text;
    bytes pbm = read_bytes(folder / "img-000.pbm");
    std::string head =
        "P4\n" + std::to_string(plan.width) + " " + std::to_string(plan.height) + "\n";
    ASSERT_GT(pbm.size(), head.size());
    // For the default 40 by 24 page, the header is "P4\n40 24\n", which is 9 bytes; rows then
    // follow with a 5-byte stride.
    ASSERT_EQ(std::string(pbm.begin(), pbm.begin() + static_cast<long>(head.size())), head);
    size_t stride = (plan.width + 7) / 8;
    int wrong = 0;
    for (uint32_t y = 0; y < plan.height; ++y) {
      for (uint32_t x = 0; x < plan.width; ++x) {
        // PBM stores black as 1, MSB first. For example, pixel (10, 1) is byte 9 + 5 + 1 = 15,
        // mask 0x20.
        bool black_in_pbm = (pbm[head.size() + y * stride + x / 8] & (0x80 >> (x % 8))) != 0;
        // Min-is-white stores black as 1; min-is-black stores black as 0.
        bool black =
            r.photometric == PHOTOMETRIC_MINISWHITE ? pattern_bit(x, y) : !pattern_bit(x, y);
        if (black_in_pbm != black) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(TarveloWriter, PagesItCannotTakeGiveErrorNumbers) {
  g4_plan two_strips;
  two_strips.rows_per_strip = 8;
  g4_plan lzw;
  lzw.compression = COMPRESSION_LZW;
  bytes not_a_file = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'a', 'g', 'e'};
  struct row {
    const char* what;
    bytes data;
    bool jpeg;
    int32_t expected;
  };
  // Each row's data is built once, before the loop. The two G4 files are read back right after
  // each write to made.tif.
  const row rows[] = {
      {"two-strip G4 TIFF", g4_tiff(folder, two_strips), false, TVW_ERR_STRIPS},
      {"LZW TIFF", g4_tiff(folder, lzw), false, TVW_ERR_NOT_G4},
      {"not a TIFF", not_a_file, false, TVW_ERR_NOT_TIFF},
      {"progressive JPEG", progressive_jpeg(), true, TVW_ERR_JPEG_KIND},
      {"not a JPEG", not_a_file, true, TVW_ERR_NOT_JPEG},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_FALSE(r.data.empty());
    // Reusing x.pdf in every row works only because a refused page writes nothing. Each
    // iteration's destructor ends the document before the next one opens.
    document d(TVW_MODE_IMAGE_PAGES, folder / "x.pdf");
    ASSERT_NE(d.handle, nullptr);
    EXPECT_EQ(add(d, r.data, r.jpeg), r.expected);
    // A refused page adds nothing: the document still has no page.
    EXPECT_EQ(kit().make_file(d.handle), TVW_ERR_NO_PAGES);
  }
  // No row's make_file produced a file.
  EXPECT_FALSE(std::filesystem::exists(folder / "x.pdf"));
}

TEST_F(TarveloWriter, ArgumentsModeAndPageNumbersAreChecked) {
  int32_t error = 0;
  // Mode 2 is not a known mode.
  EXPECT_EQ(kit().new_file(2, (folder / "m.pdf").c_str(), &error), nullptr);
  EXPECT_EQ(error, TVW_ERR_MODE);
  EXPECT_EQ(kit().new_file(TVW_MODE_IMAGE_PAGES, "", &error), nullptr);
  EXPECT_EQ(error, TVW_ERR_ARGUMENT);
  // With no place to store the error, a bad call still just returns null.
  EXPECT_EQ(kit().new_file(TVW_MODE_IMAGE_PAGES, nullptr, nullptr), nullptr);

  g4_plan two_pages;
  two_pages.pages = 2;
  bytes tiff = g4_tiff(folder, two_pages);
  document d(TVW_MODE_IMAGE_PAGES, folder / "p.pdf");
  ASSERT_NE(d.handle, nullptr);
  auto size = static_cast<int32_t>(tiff.size());
  // A page number of 0 and a count of 0 are argument errors.
  EXPECT_EQ(kit().add_tiff(d.handle, tiff.data(), size, 0, 1), TVW_ERR_ARGUMENT);
  EXPECT_EQ(kit().add_tiff(d.handle, tiff.data(), size, 1, 0), TVW_ERR_ARGUMENT);
  // On this two-page file, (3, 1) starts past the end and (2, 2) would reach page 3. (1, 2) below
  // takes both pages.
  EXPECT_EQ(kit().add_tiff(d.handle, tiff.data(), size, 3, 1), TVW_ERR_NO_PAGE);
  EXPECT_EQ(kit().add_tiff(d.handle, tiff.data(), size, 2, 2), TVW_ERR_NO_PAGE);
  EXPECT_EQ(kit().add_tiff(d.handle, tiff.data(), 0, 1, 1), TVW_ERR_ARGUMENT);
  EXPECT_EQ(kit().add_tiff(nullptr, tiff.data(), size, 1, 1), TVW_ERR_ARGUMENT);
  EXPECT_EQ(kit().add_jpeg(d.handle, nullptr, 10), TVW_ERR_ARGUMENT);
  EXPECT_EQ(kit().add_tiff(d.handle, tiff.data(), size, 1, 2), TVW_OK);

  // One document at a time.
  EXPECT_EQ(kit().new_file(TVW_MODE_IMAGE_PAGES, (folder / "q.pdf").c_str(), &error), nullptr);
  // d is still open here, so a second document is refused.
  EXPECT_EQ(error, TVW_ERR_BUSY);
  ASSERT_EQ(kit().make_file(d.handle), TVW_OK);
  // A document can be made only once.
  EXPECT_EQ(kit().make_file(d.handle), TVW_ERR_MADE);
  std::string text;
  ASSERT_EQ(run("qpdf --show-npages '" + (folder / "p.pdf") + "'", &text), 0) << text;
  EXPECT_EQ(text, "2\n");
}

TEST_F(TarveloWriter, NothingIsWrittenBeforeMakeFile) {
  std::string path = folder / "late.pdf";
  document d(TVW_MODE_IMAGE_PAGES, path);
  ASSERT_NE(d.handle, nullptr);
  ASSERT_EQ(add(d, read_bytes(fixture("page.jpg")), true), TVW_OK);
  EXPECT_FALSE(std::filesystem::exists(path));
  // The handle is cleared through its address. The destructor later calls end_file again on the
  // null handle.
  kit().end_file(&d.handle);
  EXPECT_EQ(d.handle, nullptr);
  // Ending without make_file discards the pages and leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(path));
  // Ended: the next document may open.
  document next(TVW_MODE_IMAGE_PAGES, path);
  EXPECT_NE(next.handle, nullptr);
}

// The writer's folder may be shared: a name taken meanwhile, by a file or a link, fails the PDF
// and stays as it was.
TEST_F(TarveloWriter, AnExistingFileOrLinkAtThePathIsLeftUntouched) {
  bytes jpeg = read_bytes(fixture("page.jpg"));
  std::string planted = folder / "planted.pdf";
  write_bytes(planted, {'m', 'i', 'n', 'e'});
  std::string target = folder / "target";
  write_bytes(target, {'k', 'e', 'e', 'p'});
  std::string link = folder / "link.pdf";
  // The three cases are a regular file, a link to an existing file, and a link to a missing file.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string dangling = folder / "dangling.pdf";
  ASSERT_EQ(symlink((folder / "nowhere").c_str(), dangling.c_str()), 0);

  for (const std::string& path : {planted, link, dangling}) {
    SCOPED_TRACE(path);
    document d(TVW_MODE_IMAGE_PAGES, path);
    ASSERT_EQ(add(d, jpeg, true), TVW_OK);
    // Any failure code is accepted. What matters is what is left on disk.
    EXPECT_NE(kit().make_file(d.handle), TVW_OK);
  }
  EXPECT_EQ(read_bytes(planted), (bytes{'m', 'i', 'n', 'e'}));
  EXPECT_EQ(read_bytes(target), (bytes{'k', 'e', 'e', 'p'}));
  // The writer did not follow the dangling link to create its target.
  EXPECT_FALSE(std::filesystem::exists(folder / "nowhere"));
}

TEST_F(TarveloWriter, ExportsExactlyTheFiveFunctions) {
  const char* bin = std::getenv("QUILL_TEST_BIN");
  ASSERT_NE(bin, nullptr);
  std::string text;
  // nm -D --defined-only lists only the dynamic symbols that the library itself defines.
  ASSERT_EQ(run("nm -D --defined-only '" + std::string(bin) + "/libtarvelo.so'", &text), 0);
  std::vector<std::string> names;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    // The name is the last space-separated field. For example, "0000000000001234 T tvw_new_file"
    // gives "tvw_new_file".
    if (!line.empty()) names.push_back(line.substr(line.rfind(' ') + 1));
    // A final line without a newline ends the loop through the npos branch.
    start = end == std::string::npos ? text.size() : end + 1;
  }
  // Sorting makes the comparison independent of nm's output order, while any extra or missing
  // export still fails.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tvw_add_jpeg", "tvw_add_tiff_pages", "tvw_end_file",
                                             "tvw_make_file", "tvw_new_file"}));
}

}  // namespace
