// A corpus of files made as users make them: img2pdf (G4 TIFF; gray, RGB and CMYK JPEG; RGB,
// palette and gray PNG), Ghostscript (text, paths, forms, images, inline images) and qpdf
// copies (object streams, linearized, QDF, RC4, AES-128 and AES-256 encryption, merged files).
// folmera_probe, which loads the library by name as the service does, must give qpdf's page
// count; the library, pdfimages' image count of every page with its sizes, and a TIFF of every
// image that libtiff reads (DCT data as stored also read by djpeg). Revision 6 encryption is
// refused on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "folmera_test_library.h"
#include "folmera_test_oracle.h"
#include "folmera_test_support.h"

using namespace folmera_test;

namespace {

// One file of the corpus. encrypted makes check_image skip the raw DCT check, and refused makes
// check_file expect only the probe's open error.
struct corpus_file {
  std::string path;
  bool encrypted = false;
  bool refused = false;  // revision 6 encryption
};

// A failed ASSERT in a void helper only returns from that helper, so make_corpus goes on after a
// tool fails, and the test checks HasFatalFailure before comparing anything.
class corpus_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib.loaded());
    // Set before any probe run and removed in TearDown, so it holds only while one test runs. The
    // probe is taken from the same folder as the library.
    setenv("QUILL_SCAN_KIT_DIR", folmera_library::folder().c_str(), 1);
    probe_path = folmera_library::folder() + "/folmera_probe";
  }
  void TearDown() override { unsetenv("QUILL_SCAN_KIT_DIR"); }

  // The probe's answer, its last line; status in *status.
  std::string probe(const std::vector<std::string>& arguments, int* status) {
    // argv[0] is the probe itself, then the subcommand and its operands, e.g. {probe_path,
    // "pages", file}.
    std::vector<std::string> argv = {probe_path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string output;
    *status = run_program(argv, &output);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    // Trailing newlines are gone, so an output of "5\n" compares equal to std::to_string(5).
    return output;
  }

  // The options go before the inputs and -o comes last. The output is recorded as a plain corpus
  // file, neither encrypted nor refused.
  void img2pdf(std::vector<corpus_file>& corpus, const std::vector<std::string>& images,
               const std::string& name, const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {"img2pdf"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), images.begin(), images.end());
    argv.insert(argv.end(), {"-o", folder.file(name)});
    ASSERT_EQ(run_program(argv), 0) << name;
    corpus.push_back({folder.file(name)});
  }

  // Unlike img2pdf and qpdf, this adds nothing to the corpus, because with a %d name one run
  // writes several files. The caller pushes the outputs.
  void ghostscript(const std::string& ps, const std::string& name,
                   const std::vector<std::string>& options) {
    // -dNOPAUSE and -dBATCH make gs exit after the last page instead of waiting, and -dSAFER
    // restricts file access from the PostScript.
    std::vector<std::string> argv = {"gs",      "-q",      "-dNOPAUSE",
                                     "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-o", folder.file(name), ps});
    ASSERT_EQ(run_program(argv), 0) << name;
  }

  void qpdf(std::vector<corpus_file>& corpus, const std::string& source, const std::string& name,
            const std::vector<std::string>& options, bool refused = false) {
    // --allow-weak-crypto lets qpdf write the RC4 and 40-bit copies. A copy counts as encrypted
    // only when one option is exactly "--encrypt".
    std::vector<std::string> argv = {"qpdf", "--allow-weak-crypto"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {folder.file(source), folder.file(name)});
    ASSERT_EQ(run_program(argv), 0) << name;
    const bool encrypted = std::find(options.begin(), options.end(), "--encrypt") != options.end();
    corpus.push_back({folder.file(name), encrypted, refused});
  }

  // Yields 32 files: 12 single-image files, images.pdf, gs.pdf, gs_dct.pdf, five per-page files,
  // four object-stream and linearized copies, the QDF copy, six encrypted copies and merged.pdf.
  std::vector<corpus_file> make_corpus() {
    std::vector<corpus_file> corpus;
    // Images of every kind img2pdf takes, one a file and all in one file.
    write_g4_tiff(folder.file("g4.tif"), 1200, 900, 300);
    write_jpeg(folder.file("gray.jpg"), 320, 200, 1);
    write_jpeg(folder.file("rgb.jpg"), 333, 211, 3);
    write_jpeg(folder.file("cmyk.jpg"), 120, 90, 4);
    write_file(folder.file("rgb.png"), make_png(300, 180));
    write_file(folder.file("palette4.png"), make_packed_png(41, 17, 4, true));
    write_file(folder.file("palette8.png"), make_packed_png(40, 30, 8, true));
    std::vector<std::string> images = {"g4.tif",  "gray.jpg",     "rgb.jpg",     "cmyk.jpg",
                                       "rgb.png", "palette4.png", "palette8.png"};
    // One gray PNG for each of the five bit depths PNG allows for gray, which brings images to 12
    // names.
    for (int bits : {1, 2, 4, 8, 16}) {
      std::string name = "gray" + std::to_string(bits) + ".png";
      write_file(folder.file(name), make_packed_png(57, 33, bits, false));
      images.push_back(name);
    }
    std::vector<std::string> paths;
    for (const std::string& image : images) {
      paths.push_back(folder.file(image));
      // One palette through img2pdf's own writer, which puts blanks into the hex string.
      std::vector<std::string> options;
      if (image == "palette4.png") options = {"--engine", "internal"};
      img2pdf(corpus, {folder.file(image)}, image + ".pdf", options);
    }
    // All 12 images in one multi-page file, one of the two sources the qpdf copies below start
    // from.
    img2pdf(corpus, paths, "images.pdf");

    // Text, paths, a form, images and inline images, one kind a page.
    const std::string ps = folder.file("pages.ps");
    write_file(ps,
               "%!PS\n"
               "/Helvetica findfont 24 scalefont setfont 72 700 moveto (Hello) show showpage\n"
               "newpath 100 100 moveto 300 100 lineto 300 300 lineto closepath clip 0 0 612 792 "
               "rectfill 1 0 0 setrgbcolor 50 50 moveto 500 600 lineto stroke showpage\n"
               "/F << /FormType 1 /BBox [0 0 100 100] /Matrix [1 0 0 1 0 0] /PaintProc { pop 0 "
               "0 50 50 rectfill } >> def\n"
               "F execform 100 0 translate F execform showpage\n"
               "gsave 300 200 scale 150 100 8 [150 0 0 -100 0 100] "
               "{<0a1b2c3d4e5f60718293a4b5c6d7e8f9aabbccddeeff10203040>} false 3 colorimage "
               "grestore gsave 100 500 translate 240 160 scale 120 80 8 [120 0 0 -80 0 80] "
               "{<00203f5f7f9fbfdfff80>} image grestore showpage\n"
               "gsave 72 72 scale 4 4 8 [4 0 0 -4 0 4] {<00ff00ff11223344556677889900aabb>} "
               "image grestore gsave 200 200 translate 50 50 scale 8 8 8 [8 0 0 -8 0 8] "
               "{<ff000000ff000000ff>} false 3 colorimage grestore gsave 300 300 translate 200 "
               "100 scale 130 70 8 [130 0 0 -70 0 70] {<102030405060708090a0b0>} image grestore "
               "showpage\n");
    // Flate for both color and gray images keeps gs.pdf's image data lossless. gs_dct.pdf stores
    // the same images as DCT, which check_image also hands to djpeg.
    const std::vector<std::string> flate = {
        "-dAutoFilterColorImages=false", "-dColorImageFilter=/FlateEncode",
        "-dAutoFilterGrayImages=false", "-dGrayImageFilter=/FlateEncode"};
    ghostscript(ps, "gs.pdf", flate);
    corpus.push_back({folder.file("gs.pdf")});
    ghostscript(ps, "gs_dct.pdf",
                {"-dAutoFilterColorImages=false", "-dColorImageFilter=/DCTEncode",
                 "-dAutoFilterGrayImages=false", "-dGrayImageFilter=/DCTEncode"});
    corpus.push_back({folder.file("gs_dct.pdf")});
    // With %d in the name, gs writes one file per page. The loop assumes that the five showpage
    // calls give gs_page1.pdf to gs_page5.pdf.
    ghostscript(ps, "gs_page%d.pdf", flate);
    for (int page = 1; page <= 5; ++page)
      corpus.push_back({folder.file("gs_page" + std::to_string(page) + ".pdf")});

    // Copies of both multi-page files as qpdf writes them.
    for (const std::string& source : {std::string("images.pdf"), std::string("gs.pdf")}) {
      qpdf(corpus, source, "objstm_" + source, {"--object-streams=generate"});
      qpdf(corpus, source, "linear_" + source, {"--linearize"});
    }
    qpdf(corpus, "gs.pdf", "qdf_gs.pdf", {"--qdf", "--object-streams=disable"});
    // The empty argument is the user password, so these files open without one, and "--" ends
    // qpdf's encryption options.
    qpdf(corpus, "images.pdf", "rc4_images.pdf",
         {"--encrypt", "", "owner", "128", "--use-aes=n", "--"});
    qpdf(corpus, "gs.pdf", "rc4_40_gs.pdf", {"--encrypt", "", "owner", "40", "--"});
    qpdf(corpus, "gs.pdf", "aes128_gs.pdf", {"--encrypt", "", "owner", "128", "--use-aes=y", "--"});
    qpdf(corpus, "images.pdf", "aes128_objstm_images.pdf",
         {"--object-streams=generate", "--encrypt", "", "owner", "128", "--use-aes=y", "--"});
    // --force-R5 makes this 256-bit copy use revision 5, which the library must read. The copy
    // below uses the default revision 6 and is passed as refused.
    qpdf(corpus, "images.pdf", "aes256_r5_images.pdf",
         {"--encrypt", "", "owner", "256", "--force-R5", "--"});
    qpdf(corpus, "gs.pdf", "aes256_r6_gs.pdf", {"--encrypt", "", "owner", "256", "--"}, true);
    // Built by hand rather than through qpdf(), because --empty with --pages takes two inputs. Its
    // output is pushed as a plain file.
    std::vector<std::string> merge = {"qpdf",
                                      "--empty",
                                      "--object-streams=generate",
                                      "--linearize",
                                      "--pages",
                                      folder.file("images.pdf"),
                                      folder.file("gs.pdf"),
                                      "--",
                                      folder.file("merged.pdf")};
    EXPECT_EQ(run_program(merge), 0);
    corpus.push_back({folder.file("merged.pdf")});
    return corpus;
  }

  // Every page and image of one file against qpdf and pdfimages.
  void check_file(const corpus_file& file) {
    SCOPED_TRACE(file.path);
    std::string npages;
    // qpdf's page count is the reference. atoi reads its leading digits, and output it cannot
    // parse gives 0, which ASSERT_GT rejects.
    ASSERT_EQ(run_program({"qpdf", "--show-npages", file.path}, &npages), 0);
    const int pages = atoi(npages.c_str());
    ASSERT_GT(pages, 0);
    int status = 0;
    std::string answer = probe({"pages", file.path}, &status);
    // For the refused file, only the probe's status 1 and its exact error line are checked. The
    // library never opens it.
    if (file.refused) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(answer, "error: " + file.path + " cannot be opened");
      return;
    }
    ASSERT_EQ(status, 0) << answer;
    // The probe's whole answer must be the bare number, e.g. "5" for gs.pdf's five pages.
    ASSERT_EQ(answer, std::to_string(pages));
    library_pdf doc(lib, file.path);
    ASSERT_NE(doc.get(), nullptr);
    // pdfimages lists the whole file once, and the list is filtered per page below. Its order
    // within a page is taken as the image order, so image n is matched with on_page[n-1].
    std::vector<listed_image> listed = pdfimages_list(file.path);
    for (int page = 1; page <= pages; ++page) {
      SCOPED_TRACE("page " + std::to_string(page));
      std::vector<listed_image> on_page;
      for (const listed_image& image : listed)
        if (image.page == page) on_page.push_back(image);
      int32_t text = 0, paths = 0, xobjects = 0, count = -1;
      // analyse only has to succeed, and its counts are not compared. count starts at -1, so an
      // image_count that leaves it unset fails the comparison.
      EXPECT_EQ(lib.analyse(doc.get(), page, &text, &paths, &xobjects), 0)
          << lib.error_text(doc.get());
      ASSERT_EQ(lib.image_count(doc.get(), page, &count), 0) << lib.error_text(doc.get());
      ASSERT_EQ(count, static_cast<int32_t>(on_page.size()));
      for (int image = 1; image <= count; ++image) {
        check_image(doc.get(), file, page, image, on_page[static_cast<size_t>(image - 1)]);
        ++images_checked;
      }
    }
  }

  // Compares the library's width, height and bits per component with pdfimages. It then writes the
  // TIFF export to image.tif, which is overwritten for every image, and checks libtiff's decoded
  // size.
  void check_image(folmera_pdf* pdf, const corpus_file& file, int page, int image,
                   const listed_image& expected) {
    SCOPED_TRACE("image " + std::to_string(image));
    folmera_image_info info{};
    ASSERT_EQ(lib.image_info(pdf, page, image, &info), 0) << lib.error_text(pdf);
    EXPECT_EQ(info.width, expected.width);
    EXPECT_EQ(info.height, expected.height);
    EXPECT_EQ(info.bits_per_component, expected.bpc);
    bool ok = false;
    const std::string tiff = folder.file("image.tif");
    write_file(tiff, lib.buffer(pdf, page, image, PDFIMAGE_BUFFER_TIFF, &ok));
    ASSERT_TRUE(ok) << lib.error_text(pdf);
    decoded_tiff decoded = read_tiff(tiff);
    EXPECT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.width, static_cast<uint32_t>(expected.width));
    EXPECT_EQ(decoded.height, static_cast<uint32_t>(expected.height));
    // The stored data of an encrypted file is still encrypted.
    if (info.kind != PDFIMAGE_KIND_DCT || file.encrypted) return;
    const std::string jpeg = folder.file("image.jpg");
    // A DCT image's raw buffer is the JPEG as stored, so djpeg must decode it to non-empty PNM
    // output. image.jpg is reused like image.tif.
    write_file(jpeg, lib.buffer(pdf, page, image, PDFIMAGE_BUFFER_RAW, &ok));
    ASSERT_TRUE(ok) << lib.error_text(pdf);
    std::string pnm;
    EXPECT_EQ(run_program({"djpeg", "-pnm", jpeg}, &pnm), 0);
    EXPECT_FALSE(pnm.empty());
  }

  // One loaded library serves every file, and images_checked adds up the images of all of them.
  folmera_library lib;
  temp_folder folder;
  std::string probe_path;
  int images_checked = 0;
};

TEST_F(corpus_test, ProbeAgreesWithQpdfAndPdfimages) {
  std::vector<corpus_file> corpus = make_corpus();
  // Stops here when a tool failed while the corpus was built, before any file is checked.
  ASSERT_FALSE(HasFatalFailure());
  // make_corpus yields 32 files, so 30 leaves room without letting whole groups drop out
  // unnoticed.
  EXPECT_GE(corpus.size(), 30u);
  for (const corpus_file& file : corpus) check_file(file);
  // Most files hold images: the comparison is not an empty one.
  EXPECT_GE(images_checked, 60);
}

}  // namespace
