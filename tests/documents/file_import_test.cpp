// File import: TIFF files split into stored pages without decoding (old-style JPEG pages turned
// into JPEG files), other images decoded by Leptonica and stored as PNG or JPEG, the page budget,
// the events of every page and failure, the import records, and the output road that writes or
// appends a stored TIFF page.
#include "documents/file_import.h"
#include "documents/library_messages.h"
#include "documents/page_serving.h"

#include "platform/files.h"
#include "platform/sync.h"
#include "service/routes.h"
#include "tests/documents/image_bombs.h"
#include "tests/documents/import_test_support.h"
#include "tests/documents/tiff_test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using fixtures::bytes;
using fixtures::codec;

const char* const k_file = "acquire/file";

// Where the strip of a page that build_tiff laid out begins: its StripOffsets entry's value.
uint32_t strip_offset(const fixtures::built& tiff, size_t page) {
  uint32_t ifd = tiff.ifd_offsets.at(page);
  for (uint16_t i = 0; i < fixtures::get16(tiff.data, ifd, false); ++i) {
    size_t at = ifd + 2 + 12u * i;
    if (fixtures::get16(tiff.data, at, false) == 273)
      return fixtures::get32(tiff.data, at + 8, false);
  }
  return 0;
}

// What became of each page of an import, by its number in the file, from its events: "stored", or
// the text of its failure.
std::map<int, std::string> page_outcomes(const std::vector<std::string>& lines) {
  static const std::regex k_page(R"("page":(\d+))");
  static const std::regex k_error(R"re("error":"(.*)"\}\})re");
  std::map<int, std::string> outcomes;
  for (const std::string& line : lines) {
    std::smatch page, error;
    if (!std::regex_search(line, page, k_page)) continue;
    outcomes[std::stoi(page[1])] =
        std::regex_search(line, error, k_error) ? error[1].str() : std::string("stored");
  }
  return outcomes;
}

class FileImport : public import_test {
 protected:
  void SetUp() override {
    import_test::SetUp();
    start_acquire_session();
  }

  struct outcome {
    int rc;
    int pages;
    int hit_max;
  };

  outcome tiff(const std::string& file, int budget) {
    outcome out{-99, -1, -1};
    plat_handle handle = plat_file_open(file.c_str(), plat_file_access::read,
                                        plat_file_disposition::open_existing, 0);
    EXPECT_NE(handle, nullptr) << file;
    out.rc = acquire_tiff_file(METHOD_ACQUIRE_FILE, "a1", file.c_str(), handle, budget, &out.pages,
                               &out.hit_max, nullptr, error_);
    if (handle != nullptr) plat_close_handle(handle);
    return out;
  }

  // The TIFF road resumed at page `first` of the file, the pages before it counted as stored
  // (having taken `stored_bytes` in the store).
  outcome resumed_tiff(const std::string& file, int first, uint64_t stored_bytes = 0) {
    outcome out{-99, -1, -1};
    plat_unique_handle handle(plat_file_open(file.c_str(), plat_file_access::read,
                                             plat_file_disposition::open_existing, 0));
    import_resume resume{first, first - 1, stored_bytes};
    out.rc = acquire_tiff_file(METHOD_ACQUIRE_FILE, "a1", file.c_str(), handle.get(), -1,
                               &out.pages, &out.hit_max, nullptr, error_, &resume);
    return out;
  }

  outcome image(const std::string& file, int budget) {
    outcome out{-99, -1, -1};
    out.rc = acquire_file(METHOD_ACQUIRE_FILE, "a1", file.c_str(), budget, &out.pages, &out.hit_max,
                          nullptr, error_);
    return out;
  }

  // What a fresh import of a TIFF file did with each page, and the bytes of each page it stored.
  struct split_result {
    std::map<int, std::string> outcomes;
    std::map<int, bytes> stored;
    uint64_t taken = 0;  // the stored pages' bytes, each with its record
  };
  split_result split_whole(const std::string& file) {
    restart();
    split_result result;
    outcome out = tiff(file, -1);
    EXPECT_EQ(out.rc, 0) << error_;
    result.outcomes = page_outcomes(events());
    int index = 0;
    for (const auto& [page, what] : result.outcomes) {
      if (what != "stored") continue;
      result.stored[page] = page_bytes(index++);
      result.taken += result.stored[page].size() + sizeof(document_info);
    }
    EXPECT_EQ(out.pages, static_cast<int>(result.stored.size()));
    return result;
  }

  // The file resumed at page `first`, the pages before it counted as the fresh import stored them:
  // it stores and refuses every page from there as the fresh import did, with the same bytes and
  // the same words.
  void expect_resumed_as_fresh(const std::string& file, int first, const split_result& fresh) {
    SCOPED_TRACE("resumed at page " + std::to_string(first));
    restart();
    uint64_t stored_bytes = 0;
    int stored_pages = 0;
    for (const auto& [page, kept] : fresh.stored) {
      if (page >= first) break;
      stored_bytes += kept.size();
      stored_pages += 1;
    }
    outcome out{-99, -1, -1};
    plat_unique_handle handle(plat_file_open(file.c_str(), plat_file_access::read,
                                             plat_file_disposition::open_existing, 0));
    import_resume resume{first, stored_pages, stored_bytes};
    out.rc = acquire_tiff_file(METHOD_ACQUIRE_FILE, "a1", file.c_str(), handle.get(), -1,
                               &out.pages, &out.hit_max, nullptr, error_, &resume);
    ASSERT_EQ(out.rc, 0) << error_;
    EXPECT_EQ(out.pages, static_cast<int>(fresh.stored.size()));
    const std::map<int, std::string> outcomes = page_outcomes(events());
    const std::map<int, std::string> fresh_from(fresh.outcomes.lower_bound(first),
                                                fresh.outcomes.end());
    EXPECT_EQ(outcomes, fresh_from);
    int index = 0;
    for (const auto& [page, what] : outcomes) {
      if (what != "stored") continue;
      EXPECT_EQ(page_bytes(index++), fresh.stored.at(page)) << "page " << page;
    }
  }

  // A page stored before the import, so that the import's first page is number 2.
  void store_one_page() {
    std::string png = image_file("before.png", 1, IFF_PNG);
    PIX* pix = pixRead(png.c_str());
    ASSERT_EQ(have_acquired_file_image(pix, nullptr, error_), 0) << error_;
    pixDestroy(&pix);
    terminate_pulse();
    ASSERT_EQ(init_pulse(nullptr, nullptr, error_), 0);
    end_acquire_session();
    start_acquire_session();
  }
};

TEST_F(FileImport, TiffPagesAreStoredUnchangedWithOneRecord) {
  store_one_page();
  std::vector<fixtures::image_plan> plans;
  for (uint32_t seed = 1; seed <= 3; ++seed)
    plans.push_back({.compression = codec::lzw, .rows_per_strip = 16, .seed = seed});
  std::string file = write("three.tif", fixtures::libtiff_file(false, plans));
  EXPECT_EQ(is_tiff_file(file.c_str()), 1);

  outcome out = tiff(file, -1);
  ASSERT_EQ(out.rc, 0) << error_;
  EXPECT_EQ(out.pages, 3);
  EXPECT_EQ(out.hit_max, 0);
  ASSERT_EQ(get_document_count(), 4);
  for (int i = 1; i <= 3; ++i) {
    document_info info = page_info(i);
    EXPECT_EQ(info.encoding, DOCUMENT_ENCODING_TIFF);
    EXPECT_EQ(info.compression, 5);
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.length, 48);
    EXPECT_EQ(info.bits_per_sample, 8);
    EXPECT_EQ(info.samples_per_pixel, 1);
    // One single-page TIFF per page, pixels as written.
    std::vector<bytes> decoded = fixtures::decode_pages(page_bytes(i));
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0], fixtures::plan_pixels(plans[static_cast<size_t>(i - 1)]));
  }
  EXPECT_EQ(events(), (std::vector<std::string>{page_event(k_file, file, 1, 2, 1),
                                                page_event(k_file, file, 2, 3, 2),
                                                page_event(k_file, file, 3, 4, 3)}));
  ASSERT_EQ(get_import_count(), 1);
  import_info record = *import_record(0);
  EXPECT_EQ(record.method_id, METHOD_ACQUIRE_FILE);
  EXPECT_STREQ(record.file_name, file.c_str());
  EXPECT_EQ(record.start_image, 2);
  EXPECT_EQ(record.num_images, 3);
  EXPECT_STREQ(record.content_type, "image/tiff");
}

TEST_F(FileImport, TiffBudgetStopsWithTheMaxPagesEvent) {
  std::string file =
      write("three.tif", fixtures::libtiff_file(false, {{.compression = codec::lzw},
                                                        {.compression = codec::lzw, .seed = 2},
                                                        {.compression = codec::lzw, .seed = 3}}));
  outcome out = tiff(file, 2);
  ASSERT_EQ(out.rc, 0) << error_;
  EXPECT_EQ(out.pages, 2);
  EXPECT_EQ(out.hit_max, 1);
  EXPECT_EQ(get_document_count(), 2);
  std::vector<std::string> lines = events();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], error_event(k_file, file, 2, "stopped after reaching max_pages"));
  ASSERT_EQ(get_import_count(), 1);
  EXPECT_EQ(import_record(0)->num_images, 2);

  // A budget the file does not reach leaves the flag alone.
  out = tiff(file, 3);
  EXPECT_EQ(out.rc, 0);
  EXPECT_EQ(out.pages, 3);
  EXPECT_EQ(out.hit_max, 0);
}

TEST_F(FileImport, OldStyleJpegPageIsStoredAsJpeg) {
  fixtures::page ojpeg = fixtures::ojpeg_page(fixtures::make_jpeg(48, 32), 48, 32);
  std::string file =
      write("mixed.tif",
            fixtures::build_tiff(false, {fixtures::plain_page(16, 2, bytes(4, 0x0F)), ojpeg}).data);

  outcome out = tiff(file, -1);
  ASSERT_EQ(out.rc, 0) << error_;
  ASSERT_EQ(out.pages, 2);
  EXPECT_EQ(page_info(0).encoding, DOCUMENT_ENCODING_TIFF);
  document_info second = page_info(1);
  EXPECT_EQ(second.encoding, DOCUMENT_ENCODING_JPEG);
  EXPECT_EQ(second.compression, 0);
  EXPECT_EQ(second.width, 48);
  EXPECT_EQ(second.length, 32);
  EXPECT_EQ(second.bits_per_sample, 32);
  // An outside decoder reads the stored page.
  std::string stored = write("page2.jpg", page_bytes(1));
  std::string output;
  EXPECT_EQ(fixtures::run("djpeg -pnm '" + stored + "' > /dev/null", &output), 0) << output;
}

// An old-style JPEG page that does not decode says why, as a JPEG file with the same damage does:
// libjpeg's words after the text of an unreadable page. One whose JPEG cannot even be taken out of
// the page says what of it is not usable.
TEST_F(FileImport, AnOldStyleJpegPageThatDoesNotDecodeSaysWhy) {
  const bytes jpeg = fixtures::make_jpeg(48, 32);
  const size_t scan = fixtures::scan_data_offset(jpeg);
  bytes truncated(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(scan + 40));
  bytes bad_marker = jpeg;
  bad_marker[scan + 10] = 0xFF;
  bad_marker[scan + 11] = 0xC8;
  bytes garbage = jpeg;
  for (size_t i = scan; i < garbage.size(); ++i) garbage[i] = 0xFF;
  struct row {
    const char* name;
    bytes jpeg;             // the JPEG the page holds
    const char* own_words;  // what is said when the JPEG cannot be taken out of the page
  } table[] = {
      {"cut short", truncated, nullptr},
      {"a bad marker in its data", bad_marker, nullptr},
      {"its data all 0xFF", garbage, nullptr},
      {"a header that is not JPEG", jpeg,
       "its JPEG interchange data do not begin with a JPEG header that reads"},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.name);
    restart();
    fixtures::page ojpeg =
        fixtures::ojpeg_page(r.jpeg.size() == jpeg.size() ? r.jpeg : jpeg, 48, 32);
    if (r.jpeg.size() != jpeg.size()) {
      // Cut short: the strip is what is left of the scan data.
      ojpeg.strips = {bytes(r.jpeg.begin() + static_cast<std::ptrdiff_t>(scan), r.jpeg.end())};
    }
    if (r.own_words != nullptr)
      for (size_t i = 2; i < ojpeg.interchange.size(); ++i)
        ojpeg.interchange[i] = static_cast<uint8_t>(i * 37);
    std::string file = write(
        "damaged.tif",
        fixtures::build_tiff(false, {fixtures::plain_page(16, 2, bytes(4, 0x0F)), ojpeg}).data);
    outcome out = tiff(file, -1);
    ASSERT_EQ(out.rc, 0) << error_;
    EXPECT_EQ(out.pages, 1);
    std::string reason;
    if (r.own_words != nullptr) {
      reason = r.own_words;
    } else {
      // The same JPEG as a file of its own: the reason its import gives.
      restart();
      std::string plain = write("damaged.jpg", r.jpeg);
      EXPECT_EQ(image(plain, -1).rc, 6);
      const std::vector<std::string> plain_events = events();
      ASSERT_EQ(plain_events.size(), 1u);
      const std::string lead = "acquire_file pixRead failed: ";
      const size_t at = plain_events[0].find(lead);
      ASSERT_NE(at, std::string::npos) << plain_events[0];
      reason = plain_events[0].substr(at + lead.size());
      reason.resize(reason.size() - 3);  // "\"}}"
      ASSERT_FALSE(reason.empty());
      restart();
      ASSERT_EQ(tiff(file, -1).rc, 0) << error_;
    }
    EXPECT_EQ(events(),
              (std::vector<std::string>{
                  page_event(k_file, file, 1, 1, 1),
                  error_event(k_file, file, 2, "unable to read image/pdf page: " + reason)}));
  }
}

TEST_F(FileImport, TruncatedTiffKeepsItsPagesWithTheirRecord) {
  fixtures::bytes data = fixtures::build_tiff(false, {fixtures::plain_page(16, 2, bytes(4, 1)),
                                                      fixtures::plain_page(16, 2, bytes(4, 2)),
                                                      fixtures::plain_page(16, 2, bytes(4, 3))})
                             .data;
  // The last page's resolution values lie at the end.
  data.resize(data.size() - 4);
  std::string file = write("cut.tif", data);
  outcome out = tiff(file, -1);
  EXPECT_EQ(out.rc, 6);
  EXPECT_EQ(out.pages, 2);
  EXPECT_EQ(get_document_count(), 2);
  std::vector<std::string> lines = events();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], error_event(k_file, file, 3, "unable to read image/pdf page"));
  ASSERT_EQ(get_import_count(), 1);
  EXPECT_EQ(import_record(0)->num_images, 2);

  // A file that is no TIFF at all on the TIFF road: no page, the event names no page.
  std::string text = write("text.tif", bytes{'n', 'o', 't', ' ', 't', 'i', 'f', 'f'});
  EXPECT_EQ(is_tiff_file(text.c_str()), 0);
  out = tiff(text, -1);
  EXPECT_EQ(out.rc, 6);
  EXPECT_EQ(events().back(), error_event(k_file, text, 0, "unable to read image/pdf page"));
}

// A TIFF file cut short, or whose chain comes back to a page it has passed, ends at the page that
// cannot be read, on both roads: the pages before are stored (on the TIFF road as its split of the
// whole file gives them) and kept with the file's record, and an unreadable-page event names the
// page that could not be read. An import resumed after a reading process ended in a page ends
// there too.
TEST_F(FileImport, ATiffCutShortKeepsThePagesBeforeTheCut) {
  const bytes whole = fixtures::three_lzw_pages();
  const tiff_test::split_result uncut = tiff_test::split_bytes(whole);
  ASSERT_EQ(uncut.pages.size(), 3u);
  const std::vector<fixtures::page_place> at = fixtures::page_places(whole);
  bytes looped = whole;
  fixtures::put32(looped, at.at(1).directory_end - 4, at.at(0).directory, false);
  struct row {
    const char* name;
    bytes data;
  } rows[] = {
      {"cut.tif", bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() * 9 / 10))},
      {"looped.tif", looped}};
  const std::string unreadable = "unable to read image/pdf page";
  for (const row& r : rows) {
    for (bool split : {true, false}) {
      SCOPED_TRACE(std::string(r.name) + (split ? ", split" : ", Leptonica"));
      restart();
      std::string file = write(r.name, r.data);
      outcome out = split ? tiff(file, -1) : image(file, -1);
      EXPECT_EQ(out.rc, 6) << error_;
      EXPECT_EQ(out.pages, 2);
      ASSERT_EQ(get_document_count(), 2);
      if (split) {
        EXPECT_EQ(page_bytes(0), uncut.pages[0]);
        EXPECT_EQ(page_bytes(1), uncut.pages[1]);
      }
      EXPECT_EQ(events(), (std::vector<std::string>{page_event(k_file, file, 1, 1, 1),
                                                    page_event(k_file, file, 2, 2, 2),
                                                    error_event(k_file, file, 3, unreadable)}));
      ASSERT_EQ(get_import_count(), 1);
      import_info record = *import_record(0);
      EXPECT_STREQ(record.file_name, file.c_str());
      EXPECT_EQ(record.start_image, 1);
      EXPECT_EQ(record.num_images, 2);
      EXPECT_STREQ(record.content_type, "image/tiff");
    }
  }
  // Resumed at page 2, after page 1 was stored; at page 3, after both.
  std::string file = write("cut.tif", rows[0].data);
  for (int first : {2, 3}) {
    SCOPED_TRACE("resumed at page " + std::to_string(first));
    restart();
    outcome out = resumed_tiff(file, first);
    EXPECT_EQ(out.rc, 6);
    EXPECT_EQ(out.pages, 2);
    std::vector<std::string> lines = events();
    ASSERT_EQ(lines.size(), static_cast<size_t>(4 - first));
    if (first == 2) {
      EXPECT_EQ(page_bytes(0), uncut.pages[1]);
    }
    EXPECT_EQ(lines.back(), error_event(k_file, file, 3, unreadable));
    ASSERT_EQ(get_import_count(), 1);
    EXPECT_EQ(import_record(0)->num_images, 2);
  }
}

// A TIFF page whose directory reads but whose strips lie past the file's end (all of them, or the
// last running past it) costs that page only, on both roads: the pages after it still come.
TEST_F(FileImport, ATiffPageWhoseStripsLieOutsideIsSkippedAndTheNextPagesCome) {
  const bytes whole = fixtures::three_lzw_pages();
  const tiff_test::split_result uncut = tiff_test::split_bytes(whole);
  ASSERT_EQ(uncut.pages.size(), 3u);
  for (bool last_only : {false, true}) {
    for (bool split : {true, false}) {
      SCOPED_TRACE(std::string(last_only ? "last strip" : "every strip") +
                   (split ? ", split" : ", Leptonica"));
      restart();
      std::string file = write("outside.tif", fixtures::strips_outside(whole, 1, last_only));
      outcome out = split ? tiff(file, -1) : image(file, -1);
      EXPECT_EQ(out.rc, 0) << error_;
      EXPECT_EQ(out.pages, 2);
      ASSERT_EQ(get_document_count(), 2);
      if (split) {
        EXPECT_EQ(page_bytes(0), uncut.pages[0]);
        EXPECT_EQ(page_bytes(1), uncut.pages[2]);
      }
      EXPECT_EQ(
          events(),
          (std::vector<std::string>{
              page_event(k_file, file, 1, 1, 1),
              error_event(k_file, file, 2,
                          "unable to read image/pdf page: its strips lie past the file's end"),
              page_event(k_file, file, 3, 2, 2)}));
      ASSERT_EQ(get_import_count(), 1);
      EXPECT_EQ(import_record(0)->num_images, 2);
    }
  }
}

// A page whose strips do not decode costs that page only: the page before it and the page after
// it are stored, with the file's record.
TEST_F(FileImport, AnUndecodablePageCostsThatPageOnly) {
  fixtures::page noise;
  noise.tags = {{256, 4, {64}}, {257, 4, {16}}, {258, 3, {8}},
                {259, 3, {8}},  {262, 3, {1}},  {278, 4, {16}}};
  noise.strips = {bytes(100, 0xFF)};
  const bytes first = bytes(4, 1);
  std::string file =
      write("bad.tif", fixtures::build_tiff(false, {fixtures::plain_page(16, 2, first), noise,
                                                    fixtures::plain_page(16, 2, bytes(4, 3))})
                           .data);
  outcome out = tiff(file, -1);
  EXPECT_EQ(out.rc, 0) << error_;
  EXPECT_EQ(out.pages, 2);
  EXPECT_EQ(get_document_count(), 2);
  EXPECT_EQ(events(),
            (std::vector<std::string>{
                page_event(k_file, file, 1, 1, 1),
                error_event(k_file, file, 2, "invalid tiff page, failed to decompress -11"),
                page_event(k_file, file, 3, 2, 2)}));
  ASSERT_EQ(get_import_count(), 1);
  EXPECT_EQ(import_record(0)->num_images, 2);
}

TEST_F(FileImport, ArgumentsAndLongPathsAreRefused) {
  std::string file = write("one.tif", fixtures::libtiff_file(false, {{}}));
  outcome out = tiff(file, 0);
  EXPECT_EQ(out.rc, 1);
  EXPECT_STREQ(error_, "acquire_tiff_file max_pages is 0");
  int pages = 0, hit = 0;
  EXPECT_EQ(acquire_tiff_file(30, "a1", nullptr, nullptr, 1, &pages, &hit, nullptr, error_), 1);
  EXPECT_STREQ(error_, "acquire_tiff_file filename is NULL");
  EXPECT_EQ(acquire_tiff_file(30, "a1", "x", nullptr, 1, &pages, &hit, nullptr, error_), 1);
  EXPECT_STREQ(error_, "acquire_tiff_file h is NULL");
  EXPECT_EQ(acquire_file(30, "a1", file.c_str(), 0, &pages, &hit, nullptr, error_), 1);
  EXPECT_STREQ(error_, "acquire_file max_pages is 0");
  EXPECT_EQ(acquire_file(30, "a1", nullptr, 1, &pages, &hit, nullptr, error_), 1);
  EXPECT_STREQ(error_, "acquire_file filename is NULL");
  EXPECT_EQ(acquire_file(30, "a1", file.c_str(), 1, &pages, nullptr, nullptr, error_), 1);
  EXPECT_STREQ(error_, "acquire_file sent_hit_max_msg is NULL");

  // A path too long for a record is not imported at all: neither road cuts it.
  std::filesystem::path deep = tmp_.path();
  while (deep.string().size() < 290) deep /= std::string(50, 'd');
  std::filesystem::create_directories(deep);
  std::string long_tiff = (deep / "page.tif").string();
  fixtures::write_file(long_tiff, fixtures::libtiff_file(false, {{}}));
  std::string long_png = image_file("x.png", 1, IFF_PNG);
  std::filesystem::rename(long_png, deep / "page.png");
  long_png = (deep / "page.png").string();
  ASSERT_GT(long_png.size(), 259u);
  out = tiff(long_tiff, -1);
  EXPECT_EQ(out.rc, 6);
  EXPECT_EQ(out.pages, 0);
  out = image(long_png, -1);
  EXPECT_EQ(out.rc, 6);
  EXPECT_EQ(events(),
            (std::vector<std::string>{
                error_event(k_file, long_tiff, 0, "The filename or extension is too long."),
                error_event(k_file, long_png, 0, "The filename or extension is too long.")}));
  EXPECT_EQ(get_document_count(), 0);
  EXPECT_EQ(get_import_count(), 0);
}

TEST_F(FileImport, ImagesAreStoredAsPngOrJpeg) {
  struct row {
    const char* name;
    int depth;
    int format;
    int32_t encoding;
    const char* content_type;  // the file's own, whatever its page became
  } rows[] = {
      {"bits.png", 1, IFF_PNG, DOCUMENT_ENCODING_PNG, "image/png"},
      {"colour.bmp", 32, IFF_BMP, DOCUMENT_ENCODING_JPEG, "image/bmp"},
      {"gray.png", 8, IFF_PNG, DOCUMENT_ENCODING_JPEG, "image/png"},
  };
  int index = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string file = image_file(r.name, r.depth, r.format);
    EXPECT_EQ(is_tiff_file(file.c_str()), 0);
    outcome out = image(file, -1);
    ASSERT_EQ(out.rc, 0) << error_;
    EXPECT_EQ(out.pages, 1);
    document_info info = page_info(index);
    EXPECT_EQ(info.encoding, r.encoding);
    EXPECT_EQ(info.compression, 0);
    EXPECT_EQ(info.width, 40);
    EXPECT_EQ(info.length, 30);
    EXPECT_EQ(info.xresolution, 150);
    // The stored bytes decode to the same size.
    bytes stored = page_bytes(index);
    PIX* pix = pixReadMem(stored.data(), stored.size());
    ASSERT_NE(pix, nullptr);
    EXPECT_EQ(pixGetWidth(pix), 40);
    EXPECT_EQ(pixGetInputFormat(pix),
              r.encoding == DOCUMENT_ENCODING_PNG ? IFF_PNG : IFF_JFIF_JPEG);
    pixDestroy(&pix);
    std::optional<import_info> record = import_record(index);
    ASSERT_TRUE(record);
    EXPECT_STREQ(record->content_type, r.content_type);
    EXPECT_EQ(record->start_image, index + 1);
    EXPECT_EQ(events().back(), page_event(k_file, file, 1, index + 1, index + 1));
    ++index;
  }
}

TEST_F(FileImport, FilesLeptonicaCannotReadOrPdfsPostTheirReason) {
  std::string notes = write("notes.txt", bytes{'h', 'e', 'l', 'l', 'o'});
  outcome out = image(notes, -1);
  EXPECT_EQ(out.rc, 6);
  EXPECT_STREQ(error_, "acquire_file pixRead failed");
  // Neither PDF library is loaded: a name ending in .pdf, in any case, is not tried further.
  out = image(path("x.PDF"), -1);
  EXPECT_EQ(out.rc, 6);
  out = image(path("y.pdfa"), -1);
  EXPECT_EQ(out.rc, 6);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          error_event(k_file, notes, 1, "acquire_file pixRead failed"),
                          error_event(k_file, path("x.PDF"), 0, "pdf support not available"),
                          error_event(k_file, path("y.pdfa"), 0, "pdf support not available")}));
  EXPECT_EQ(get_document_count(), 0);
  EXPECT_EQ(get_import_count(), 0);
}

// A file that does not decode is posted with why, after the text a caller may match: it is
// missing or cannot be opened (the system's words), it is empty, its JPEG data are corrupt (a JPEG
// that Leptonica refuses for one renumbered restart marker), or what its decoder said.
TEST_F(FileImport, FilesThatDoNotDecodeSayWhy) {
  bytes jpeg = fixtures::make_jpeg(64, 48, false, 1);
  bytes restart = fixtures::with_first_restart_renumbered(jpeg);
  ASSERT_FALSE(restart.empty());
  bytes cut(jpeg.begin(), jpeg.begin() + static_cast<long>(fixtures::scan_data_offset(jpeg) + 40));
  bytes png = fixtures::read_file(image_file("whole.png", 8, IFF_PNG));
  bytes header_crc = png;
  header_crc[29] ^= 0xFF;  // the header chunk's checksum (8 signature bytes, 8 + 13 of the chunk)
  bytes data_crc = png;
  auto idat =
      std::search(data_crc.begin(), data_crc.end(), std::begin("IDAT"), std::end("IDAT") - 1);
  ASSERT_NE(idat, data_crc.end());
  // The image data's checksum, after its data: the chunk's length stands before its name.
  size_t data_length =
      fixtures::get32(data_crc, static_cast<size_t>(idat - data_crc.begin()) - 4, true);
  idat[static_cast<long>(4 + data_length)] ^= 0xFF;
  std::filesystem::create_symlink(path("loop.png"), path("loop.png"));
  struct row {
    std::string name;
    std::optional<bytes> data;  // none: not written
    std::string reason;
  } rows[] = {
      {"gone.png", std::nullopt,
       "the file is missing (2) The system cannot find the file specified."},
      {"loop.png", std::nullopt,
       "the file cannot be opened (1921) The name of the file cannot be resolved by the system."},
      {"empty.png", bytes{}, "the file is empty"},
      {"restart.jpg", restart, "the JPEG data are corrupt (found marker 0xd3 instead of RST0)"},
      {"cut.jpg", cut, "Premature end of JPEG file"},
      {"header.png", header_crc, "IHDR: CRC error"},
      {"data.png", data_crc, "IDAT: CRC error"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string file = r.data ? write(r.name, *r.data) : path(r.name);
    terminate_pulse();
    ASSERT_EQ(init_pulse(nullptr, nullptr, error_), 0);
    outcome out = image(file, -1);
    EXPECT_EQ(out.rc, 6);
    EXPECT_EQ(out.pages, 0);
    const std::string text = "acquire_file pixRead failed: " + r.reason;
    EXPECT_EQ(error_, text);
    EXPECT_EQ(events(), std::vector<std::string>{error_event(k_file, file, 1, text)});
  }
  // The JPEG as it was decodes: the flaw was the only one.
  outcome whole = image(write("whole.jpg", jpeg), -1);
  EXPECT_EQ(whole.rc, 0) << error_;
  EXPECT_EQ(get_document_count(), 1);
}

TEST_F(FileImport, MultipageTiffThroughLeptonicaGivesEveryPage) {
  std::string file = path("g4.tif");
  PIX* one = pixCreate(64, 32, 1);
  PIX* two = pixCreate(64, 32, 1);
  pixRasterop(two, 0, 0, 8, 8, PIX_SET, nullptr, 0, 0);
  ASSERT_EQ(pixWriteTiff(file.c_str(), one, IFF_TIFF_G4, "w"), 0);
  ASSERT_EQ(pixWriteTiff(file.c_str(), two, IFF_TIFF_G4, "a"), 0);
  pixDestroy(&one);
  pixDestroy(&two);
  outcome out = image(file, -1);
  ASSERT_EQ(out.rc, 0) << error_;
  EXPECT_EQ(out.pages, 2);
  EXPECT_EQ(page_info(1).encoding, DOCUMENT_ENCODING_PNG);
  EXPECT_STREQ(import_record(0)->content_type, "image/tiff");

  out = image(file, 1);
  EXPECT_EQ(out.rc, 0);
  EXPECT_EQ(out.pages, 1);
  EXPECT_EQ(out.hit_max, 1);
  EXPECT_EQ(events().back(), error_event(k_file, file, 1, "stopped after reaching max_pages"));
  EXPECT_EQ(import_record(1)->num_images, 1);
}

TEST_F(FileImport, DecodedImageFillsTheCallersRecord) {
  PIX* pix = pixCreate(20, 10, 8);
  pixSetResolution(pix, 96, 72);
  document_info info{};
  ASSERT_EQ(have_acquired_file_image(pix, &info, error_), 0) << error_;
  pixDestroy(&pix);
  EXPECT_EQ(info.width, 20);
  EXPECT_EQ(info.length, 10);
  EXPECT_EQ(info.bits_per_sample, 8);
  EXPECT_EQ(info.samples_per_pixel, 1);
  EXPECT_EQ(info.xresolution, 96);
  EXPECT_EQ(info.yresolution, 72);
  EXPECT_EQ(info.encoding, DOCUMENT_ENCODING_JPEG);
  EXPECT_EQ(page_info(0).yresolution, 72);
  EXPECT_EQ(have_acquired_file_image(nullptr, &info, error_), 1);
}

// A JPEG holds 8-bit gray or 24-bit colour: pages of other depths, or with a colour table, are
// described as the JPEG that was stored, never as the image that came in.
TEST_F(FileImport, DecodedImageIsDescribedAsStored) {
  PIX* gray = pixCreate(24, 12, 8);
  for (int x = 0; x < 24; ++x) pixSetPixel(gray, x, 5, static_cast<l_uint32>(x * 10));
  struct row {
    const char* what;
    PIX* pix;
    int32_t bits;
    int32_t samples;
  } rows[] = {
      {"4-bit", pixThreshold8(gray, 4, 2, 0), 8, 1},
      {"4-bit with a gray table", pixThreshold8(gray, 4, 4, 1), 8, 1},
      {"2-bit", pixThreshold8(gray, 2, 4, 0), 8, 1},
      {"16-bit", pixConvert8To16(gray, 8), 8, 1},
      {"colour with transparency", pixConvertTo32(gray), 32, 3},
  };
  pixSetSpp(rows[4].pix, 4);
  for (int i = 0; i < 5; ++i) {
    const row& r = rows[i];
    ASSERT_NE(r.pix, nullptr) << r.what;
    pixSetResolution(r.pix, 150, 150);
    document_info info{};
    int32_t index = -1;
    ASSERT_EQ(have_acquired_file_image(r.pix, &info, error_, &index), 0) << error_;
    EXPECT_EQ(index, i);
    EXPECT_EQ(info.bits_per_sample, r.bits) << r.what;
    EXPECT_EQ(info.samples_per_pixel, r.samples) << r.what;
    EXPECT_EQ(info.xresolution, 150) << r.what;
    EXPECT_EQ(info.encoding, DOCUMENT_ENCODING_JPEG);
    document_info recorded = page_info(i);
    EXPECT_EQ(std::memcmp(&info, &recorded, sizeof info), 0) << r.what;
    // What the store holds decodes to what the record says.
    uint32_t size = 0;
    ASSERT_EQ(get_document_size(i, nullptr, &size, nullptr, nullptr, error_), 0);
    std::string stored(size, '\0');
    ASSERT_EQ(get_document(i, stored.data(), size, error_), 0);
    PIX* back =
        pixReadMemJpeg(reinterpret_cast<const l_uint8*>(stored.data()), size, 0, 1, nullptr, 0);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(pixGetDepth(back), r.bits) << r.what;
    pixDestroy(&back);
    pixDestroy(&rows[i].pix);
  }
  pixDestroy(&gray);
}

// A page with a side longer than a JPEG may have is kept as PNG whatever its depth, in the form a
// JPEG would hold (a colour table or another depth made 8-bit gray, transparency left out), its
// pixels exactly, on every road that stores a decoded page; one with a side longer than a PNG may
// have is refused with why, as the page's own failure, and nothing is stored.
TEST_F(FileImport, PagesTooLongForAJpegAreKeptAsPng) {
  auto gradient = [](int width, int height, int depth) {
    PIX* pix = pixCreate(width, height, depth);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        auto v = static_cast<l_uint32>(x * 7 + y * 13);
        pixSetPixel(pix, x, y,
                    depth == 32 ? (v & 0xFF) << L_RED_SHIFT | ((v >> 3) & 0xFF) << L_GREEN_SHIFT |
                                      ((v >> 6) & 0xFF) << L_BLUE_SHIFT
                                : v & ((1u << depth) - 1));
      }
    return pix;
  };
  struct row {
    const char* what;
    PIX* pix;
    int32_t encoding;
    int32_t bits;
    int32_t samples;
    bool exact;  // the stored page decodes to the very pixels
  };
  PIX* long_gray = gradient(1, 70000, 8);
  row rows[] = {
      {"gray as long as a JPEG may be", gradient(1, 65500, 8), DOCUMENT_ENCODING_JPEG, 8, 1, false},
      {"gray a pixel longer", gradient(1, 65501, 8), DOCUMENT_ENCODING_PNG, 8, 1, true},
      {"gray 65536 wide", gradient(65536, 1, 8), DOCUMENT_ENCODING_PNG, 8, 1, true},
      {"gray as long as a PNG may be", gradient(1, 1000000, 8), DOCUMENT_ENCODING_PNG, 8, 1, true},
      {"colour", gradient(40, 90000, 32), DOCUMENT_ENCODING_PNG, 32, 3, true},
      {"colour with transparency", gradient(90000, 2, 32), DOCUMENT_ENCODING_PNG, 32, 3, true},
      {"4-bit with a gray table", pixThreshold8(long_gray, 4, 4, 1), DOCUMENT_ENCODING_PNG, 8, 1,
       false},
      {"1-bit", gradient(1, 70000, 1), DOCUMENT_ENCODING_PNG, 1, 1, true},
  };
  pixSetSpp(rows[5].pix, 4);
  int stored = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_NE(r.pix, nullptr);
    document_info info{};
    ASSERT_EQ(have_acquired_file_image(r.pix, &info, error_), 0) << error_;
    EXPECT_EQ(info.encoding, r.encoding);
    EXPECT_EQ(info.width, pixGetWidth(r.pix));
    EXPECT_EQ(info.length, pixGetHeight(r.pix));
    EXPECT_EQ(info.bits_per_sample, r.bits);
    EXPECT_EQ(info.samples_per_pixel, r.samples);
    bytes page = page_bytes(stored++);
    PIX* back = pixReadMem(page.data(), page.size());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(pixGetDepth(back), r.bits);
    EXPECT_EQ(pixGetSpp(back), r.samples);
    if (r.exact) {
      l_int32 same = 0;
      ASSERT_EQ(pixEqual(back, r.pix, &same), 0);
      EXPECT_TRUE(same);
    }
    pixDestroy(&back);
  }
  // The image is left as it came.
  EXPECT_EQ(pixGetSpp(rows[5].pix), 4);
  for (row& r : rows) pixDestroy(&r.pix);
  pixDestroy(&long_gray);

  for (auto [width, height, depth] :
       {std::tuple{1, 1000001, 8}, std::tuple{1000001, 1, 1}, std::tuple{2, 1000001, 32}}) {
    PIX* pix = pixCreate(width, height, depth);
    document_info info{};
    EXPECT_EQ(have_acquired_file_image(pix, &info, error_), PAGE_NOT_SERVED);
    EXPECT_EQ(std::string(error_), "image too long to store: " + std::to_string(width) + " x " +
                                       std::to_string(height) +
                                       " pixels, a side longer than the 1000000 pixels a stored "
                                       "page may have");
    pixDestroy(&pix);
  }
  EXPECT_EQ(get_document_count(), stored);
}

// Two threads store at once: each learns its own page's index, whatever the count says by then.
TEST_F(FileImport, ConcurrentStoresEachGetTheirOwnPagesIndex) {
  constexpr int k_pages = 40;
  std::vector<int32_t> indexes[2];
  auto store = [&](int writer) {
    char error[ERROR_TEXT_SIZE] = "";
    for (int i = 0; i < k_pages; ++i) {
      PIX* pix = pixCreate(8 + writer, 4 + i, 1);
      int32_t index = -1;
      EXPECT_EQ(have_acquired_file_image(pix, nullptr, error, &index), 0) << error;
      pixDestroy(&pix);
      indexes[writer].push_back(index);
    }
  };
  std::thread first(store, 0);
  std::thread second(store, 1);
  first.join();
  second.join();
  ASSERT_EQ(get_document_count(), 2 * k_pages);
  for (int writer = 0; writer < 2; ++writer) {
    ASSERT_EQ(indexes[writer].size(), static_cast<size_t>(k_pages));
    for (int i = 0; i < k_pages; ++i) {
      document_info info = page_info(indexes[writer][i]);
      EXPECT_EQ(info.width, 8 + writer);
      EXPECT_EQ(info.length, 4 + i);
    }
  }
}

TEST_F(FileImport, StoredTiffPageStartsAndExtendsAnOutput) {
  bytes page = fixtures::libtiff_file(false, {{.compression = codec::g4, .seed = 4}});
  bytes other = fixtures::libtiff_file(true, {{.compression = codec::lzw, .seed = 5}});
  std::string output = path("out.tif");
  ASSERT_EQ(append_buffer_to_tiff(page.data(), static_cast<uint32_t>(page.size()), output.c_str(),
                                  1, error_),
            0)
      << error_;
  auto directories = [&] {
    std::string text;
    fixtures::run("tiffinfo '" + output + "' 2>&1", &text);
    size_t count = 0;
    for (size_t at = text.find("TIFF Directory"); at != std::string::npos;
         at = text.find("TIFF Directory", at + 1))
      ++count;
    return count;
  };
  EXPECT_EQ(directories(), 1u);
  ASSERT_EQ(append_buffer_to_tiff(other.data(), static_cast<uint32_t>(other.size()), output.c_str(),
                                  0, error_),
            0)
      << error_;
  EXPECT_EQ(directories(), 2u);
  std::vector<bytes> decoded = fixtures::decode_pages(fixtures::read_file(output));
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[1], fixtures::plan_pixels({.compression = codec::lzw, .seed = 5}));

  EXPECT_EQ(append_buffer_to_tiff(nullptr, 4, output.c_str(), 0, error_), 1);
  bytes junk(64, 7);
  EXPECT_EQ(append_buffer_to_tiff(junk.data(), 64, output.c_str(), 0, error_), 1);
  EXPECT_EQ(
      std::string(error_).rfind("append_buffer_to_tiff : append_tiff is_first_page failed ret", 0),
      0u)
      << error_;
}

// Small files that declare more than a page may decode to are refused from their headers, before
// any decoder allocates for them: an error event for the page, nothing stored, no record.
TEST_F(FileImport, ImagesDeclaringTooMuchAreRefusedBeforeDecoding) {
  struct row {
    const char* name;
    bytes data;
    std::string text;
  } rows[] = {
      // What is held at once: libpng's rows and the 32-bit image while it decodes, then the image
      // and the JPEG's samples while it is stored; whichever is more.
      {"cut.png", bombs::png(40000, 40000, true, false),
       bombs::refusal("40000 x 40000", 32,
                      std::to_string(std::max(40000ull * (120000 + 24) + 2 * 120001 + 6400000000,
                                              6400000000ull + 4800000000)))},
      // The MCU rows and Leptonica's row with the image, or the image with the JPEG's samples.
      {"big.jpg", bombs::jpeg(65000, 65000),
       bombs::refusal("65000 x 65000", 32,
                      std::to_string(std::max(3ull * 8 * 2 * 65008 * 3 + 65000 * 3 + 16900000000,
                                              16900000000ull + 12675000000)))},
      // The file read whole (its headers alone here) with the image, or the image with the JPEG's
      // samples.
      {"big.bmp", bombs::bmp(40000, 40000),
       bombs::refusal("40000 x 40000", 32,
                      std::to_string(std::max(54 + 6400000000ull, 6400000000ull + 4800000000)))},
      {"big.ppm", bombs::ppm(40000, 40000),
       bombs::refusal("40000 x 40000", 32, std::to_string(6400000000ull + 4800000000))},
      // The file, every frame at a byte a pixel and the 1-bit image; the PNG encoder's rows twice
      // come after the frames are gone.
      {"big.gif", bombs::gif(40000, 40000, 1),
       bombs::refusal("40000 x 40000", 1,
                      std::to_string(std::max(35 + 1600000000ull + 200000000,
                                              200000000ull + 2 * 40000 * 5001)))},
      {"frames.gif", bombs::gif(30000, 30000, 2),
       bombs::refusal("30000 x 30000", 1,
                      std::to_string(std::max(50 + 1800000000ull + 112560000,
                                              112560000ull + 2 * 30000 * 3751)))},
      // Its strip (too short for its rows, libtiff takes it as long as they need, which the file
      // holds as far as its end: 136 bytes from 8), the RGBA raster and a strip's rows with the
      // image, or the image with the JPEG's samples.
      {"big.tif", fixtures::build_tiff(false, {bombs::tiff_page(100000, 100000)}).data,
       bombs::refusal("100000 x 100000", 32,
                      std::to_string(std::max(136 + 40000000000ull + 300000 + 40000000000,
                                              40000000000ull + 30000000000)))},
  };
  size_t posted = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string file = write(r.name, r.data);
    outcome out = image(file, -1);
    EXPECT_EQ(out.rc, 6);
    EXPECT_EQ(out.pages, 0);
    EXPECT_EQ(error_, r.text);
    std::vector<std::string> lines = events();
    ASSERT_EQ(lines.size(), ++posted);
    EXPECT_EQ(lines.back(), error_event(k_file, file, 1, r.text));
  }
  // The TIFF road too, which decodes the page as it will be served, to prove it, and stores it as
  // it is: the page split (144 bytes), the image of 4 bytes a pixel, a row (Leptonica's 4 bytes a
  // pixel) and the codec's state.
  std::string file = path("big.tif");
  EXPECT_EQ(is_tiff_file(file.c_str()), 1);
  outcome out = tiff(file, -1);
  EXPECT_EQ(out.rc, 6);
  EXPECT_EQ(out.pages, 0);
  EXPECT_EQ(events().back(),
            error_event(k_file, file, 1,
                        bombs::refusal("100000 x 100000", 32,
                                       std::to_string(144 + 40000000000ull + 400000 + (1 << 20)))));
  EXPECT_EQ(get_document_count(), 0);
  EXPECT_EQ(get_import_count(), 0);
}

// A TIFF page too large to decode costs that page alone, on both roads: the pages after it come,
// under their own numbers, and it takes nothing of the budget.
TEST_F(FileImport, ATiffPageTooLargeIsSkippedAndTheNextPagesCome) {
  const fixtures::built four = fixtures::build_tiff(
      false, {fixtures::plain_page(16, 2, bytes(4, 1)), bombs::tiff_page(100000, 100000),
              fixtures::plain_page(16, 2, bytes(4, 2)), fixtures::plain_page(16, 2, bytes(4, 3))});
  std::string file = write("four.tif", four.data);
  // Each road counts the page as it decodes it (see
  // ImagesDeclaringTooMuchAreRefusedBeforeDecoding); Leptonica's libtiff takes the strip, too
  // short for its rows, as long as they need, which the file holds as far as its end.
  const std::string by_split = bombs::refusal("100000 x 100000", 32, "40001448720");
  auto by_leptonica = [](const fixtures::built& tiff, size_t page) {
    uint64_t strip = tiff.data.size() - strip_offset(tiff, page);
    return bombs::refusal("100000 x 100000", 32, std::to_string(strip + 80000300000));
  };
  for (bool split : {true, false}) {
    SCOPED_TRACE(split ? "split" : "Leptonica");
    const std::string refused =
        error_event(k_file, file, 2, split ? by_split : by_leptonica(four, 1));
    restart();
    outcome out = split ? tiff(file, -1) : image(file, -1);
    ASSERT_EQ(out.rc, 0) << error_;
    EXPECT_EQ(out.pages, 3);
    EXPECT_EQ(out.hit_max, 0);
    EXPECT_EQ(events(), (std::vector<std::string>{page_event(k_file, file, 1, 1, 1), refused,
                                                  page_event(k_file, file, 3, 2, 2),
                                                  page_event(k_file, file, 4, 3, 3)}));
    ASSERT_EQ(get_import_count(), 1);
    EXPECT_EQ(import_record(0)->num_images, 3);
    EXPECT_STREQ(import_record(0)->content_type, "image/tiff");

    restart();
    out = split ? tiff(file, 2) : image(file, 2);
    ASSERT_EQ(out.rc, 0) << error_;
    EXPECT_EQ(out.pages, 2);
    EXPECT_EQ(out.hit_max, 1);
    EXPECT_EQ(events(),
              (std::vector<std::string>{
                  page_event(k_file, file, 1, 1, 1), refused, page_event(k_file, file, 3, 2, 2),
                  error_event(k_file, file, 2, "stopped after reaching max_pages")}));
  }
  // The first page refused: the others still come.
  const fixtures::built first = fixtures::build_tiff(
      false, {bombs::tiff_page(100000, 100000), fixtures::plain_page(16, 2, bytes(4, 1))});
  std::string later = write("later.tif", first.data);
  for (bool split : {true, false}) {
    SCOPED_TRACE(split ? "split, first page" : "Leptonica, first page");
    restart();
    outcome out = split ? tiff(later, -1) : image(later, -1);
    ASSERT_EQ(out.rc, 0) << error_;
    EXPECT_EQ(out.pages, 1);
    EXPECT_EQ(events(),
              (std::vector<std::string>{
                  error_event(k_file, later, 1, split ? by_split : by_leptonica(first, 0)),
                  page_event(k_file, later, 2, 1, 1)}));
  }
}

// The JPEG inside an old-style JPEG page declares its own size: libtiff decodes as many rows as
// the page's tags say, and takes a frame that says more.
TEST_F(FileImport, OldStyleJpegDeclaringTooMuchIsRefused) {
  fixtures::page ojpeg = fixtures::ojpeg_page(bombs::jpeg(16000, 30000, 16000, 16), 16000, 16);
  std::string file =
      write("ojpeg.tif",
            fixtures::build_tiff(false, {ojpeg, fixtures::plain_page(16, 2, bytes(4, 1))}).data);
  outcome out = tiff(file, -1);
  ASSERT_EQ(out.rc, 0) << error_;
  EXPECT_EQ(out.pages, 1);
  EXPECT_EQ(events(),
            (std::vector<std::string>{
                // The image, its MCU rows and Leptonica's row, the JPEG and the page it was
                // made of; the JPEG is stored as it is.
                error_event(k_file, file, 1, bombs::refusal("16000 x 30000", 32, "1922432592")),
                page_event(k_file, file, 2, 1, 1)}));
}

// A header is read as the decoder reads it: a page whose samples per pixel are stored as a signed
// SHORT, or given twice, is refused as its honest twin is, before Leptonica decodes it.
TEST_F(FileImport, ATiffHeaderIsReadAsItsDecoderReadsIt) {
  auto page = [](bombs::big_entry samples, bool twice) {
    std::vector<bombs::big_entry> entries = {{256, 4, 1, 22000},
                                             {257, 4, 1, 22000},
                                             {258, 3, 3, 0x000800080008},
                                             {259, 3, 1, 8},
                                             {262, 3, 1, 2},
                                             {273, 16, 1, 16},
                                             samples,
                                             {278, 4, 1, 22000},
                                             {279, 16, 1, 8}};
    if (twice) entries.push_back({277, 3, 1, 1});
    return bombs::bigtiff(bytes(8, 0), {entries});
  };
  // The RGBA raster and the strip's rows beside the image, while it decodes.
  const std::string refused = bombs::refusal(
      "22000 x 22000", 32,
      std::to_string(8 + 22000ull * 22000 * 4 + 22000ull * 22000 * 3 + 22000ull * 22000 * 4));
  struct row {
    const char* name;
    bytes data;
  } rows[] = {{"honest.tif", page({277, 3, 1, 3}, false)},
              {"sshort.tif", page({277, 8, 1, 3}, false)},
              {"twice.tif", page({277, 3, 1, 3}, true)}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    restart();
    std::string file = write(r.name, r.data);
    outcome out = image(file, -1);
    EXPECT_EQ(out.rc, 6);
    EXPECT_EQ(out.pages, 0);
    EXPECT_EQ(events(), (std::vector<std::string>{error_event(k_file, file, 1, refused)}));
  }
}

// A directory that libtiff refuses at once (it lists StripByteCounts 5000 times, each over one
// array of 128 KiB) ends the file there, after the page before it, having read little of it.
TEST_F(FileImport, ADirectoryLibtiffRefusesEndsTheFileAtOnce) {
  bytes data = bombs::bigtiff_repeated_counts(5000, 16384);
  std::string file = write("counts.tif", data);
  uint64_t before = fixtures::process_bytes_read();
  outcome out = image(file, -1);
  uint64_t read = fixtures::process_bytes_read() - before;
  EXPECT_EQ(out.rc, 6);
  EXPECT_EQ(out.pages, 1);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          page_event(k_file, file, 1, 1, 1),
                          error_event(k_file, file, 2, "unable to read image/pdf page")}));
  std::printf("%zu bytes of file, %llu read\n", data.size(), static_cast<unsigned long long>(read));
  EXPECT_LT(read, 2 * data.size());
}

// A TIFF of many pages read through Leptonica: each directory is read once, each page decoded
// from the same open file; what the import reads grows with the file, not with the square of its
// pages.
TEST_F(FileImport, AMultipageTiffIsReadOnce) {
  constexpr int k_pages = 2000;
  bytes data = bombs::bigtiff_pages(k_pages);
  std::string file = write("pages.tif", data);
  uint64_t before = fixtures::process_bytes_read();
  outcome out = image(file, -1);
  uint64_t read = fixtures::process_bytes_read() - before;
  ASSERT_EQ(out.rc, 0) << error_;
  EXPECT_EQ(out.pages, k_pages);
  EXPECT_EQ(get_document_count(), k_pages);
  std::vector<std::string> lines = events();
  ASSERT_EQ(lines.size(), static_cast<size_t>(k_pages));
  EXPECT_EQ(lines.back(), page_event(k_file, file, k_pages, k_pages, k_pages));
  std::printf("%d pages, %zu bytes of file, %llu read\n", k_pages, data.size(),
              static_cast<unsigned long long>(read));
  EXPECT_LT(read, 4 * data.size());
}

// Pages whose strip tables all name one table of the file, each strip the table's first 8 bytes:
// every page is decoded once (its one strip decoded once, its rows copied) and stored anew, a
// JPEG of its pixels, not 50000 strips that a serving road would decode one by one.
TEST_F(FileImport, PagesThatShareOneTableAreStoredAnew) {
  constexpr int k_pages = 30;
  constexpr uint32_t k_entries = 50000;
  std::string file = write("shared.tif", fixtures::pages_naming_one_table(k_pages, k_entries));
  outcome out = tiff(file, -1);
  ASSERT_EQ(out.rc, 0) << error_;
  EXPECT_EQ(out.pages, k_pages);
  for (int index : {0, k_pages - 1}) {
    SCOPED_TRACE(index);
    document_info info = page_info(index);
    EXPECT_EQ(info.encoding, DOCUMENT_ENCODING_JPEG);
    EXPECT_EQ(info.width, 8);
    EXPECT_EQ(info.length, static_cast<int32_t>(k_entries));
    bytes stored = page_bytes(index);
    std::printf("a page of %u strips stored in %zu bytes\n", k_entries, stored.size());
    PIX* pix = pixReadMem(stored.data(), stored.size());
    ASSERT_NE(pix, nullptr);
    // Every row is the table's first 8 bytes: 8, 0, 8, 0, ...
    l_uint32 value = 0;
    for (int x = 0; x < 8; ++x) {
      pixGetPixel(pix, x, static_cast<l_int32>(k_entries) - 1, &value);
      EXPECT_LE(std::abs(static_cast<int>(value) - (x % 2 == 0 ? 8 : 0)), 2) << x;
    }
    pixDestroy(&pix);
  }
}

// A page whose 300 strips all read the same 64 KiB of the file is decoded once (the strip decoded
// once, its rows copied) and stored anew as a JPEG of its pixels; the thousands of small pages
// after it each cost what they hold, not what the large page made of the stream they pass
// through, and are stored as they are.
TEST_F(FileImport, APageOfRepeatedStripsThenManySmallPages) {
  constexpr int k_small = 2000;
  bytes run(65536);
  for (size_t i = 0; i < run.size(); ++i) run[i] = static_cast<uint8_t>((i % 1000) / 4 + i / 1000);
  std::vector<fixtures::page> pages = {fixtures::gray_strips_at(1000, 900, 3, 1, 8, 65536, run)};
  for (int p = 0; p < k_small; ++p) {
    fixtures::page small;
    small.tags = {{256, 4, {1}}, {257, 4, {1}}, {258, 3, {8}},
                  {259, 3, {1}}, {262, 3, {1}}, {278, 4, {1}}};
    small.strips = {bytes(1, static_cast<uint8_t>(p))};
    pages.push_back(small);
  }
  std::string file = write("repeated.tif", fixtures::build_tiff(false, pages).data);
  outcome out = tiff(file, -1);
  ASSERT_EQ(out.rc, 0) << error_;
  EXPECT_EQ(out.pages, 1 + k_small);
  document_info info = page_info(0);
  EXPECT_EQ(info.encoding, DOCUMENT_ENCODING_JPEG);
  EXPECT_EQ(info.width, 1000);
  EXPECT_EQ(info.length, 900);
  bytes first = page_bytes(0);
  std::printf("300 strips over one run of %zu bytes stored in %zu bytes\n", run.size(),
              first.size());
  PIX* pix = pixReadMem(first.data(), first.size());
  ASSERT_NE(pix, nullptr);
  // Each strip is the run's first 3000 bytes: three rows; JPEG at quality 100 keeps every sample
  // within a step or two.
  int largest = 0;
  for (int y = 0; y < 900; ++y)
    for (int x = 0; x < 1000; ++x) {
      l_uint32 value = 0;
      pixGetPixel(pix, x, y, &value);
      largest = std::max(largest, std::abs(static_cast<int>(value) - run[(y % 3) * 1000 + x]));
    }
  pixDestroy(&pix);
  EXPECT_LE(largest, 3);
  EXPECT_EQ(page_info(k_small).encoding, DOCUMENT_ENCODING_TIFF);
  EXPECT_EQ(fixtures::decode_pages(page_bytes(k_small)).at(0),
            bytes({static_cast<uint8_t>(k_small - 1)}));
}

// Two pages whose 240 JPEG strips are all one progressive JPEG: each is decoded once, its strip
// decoded once, and stored anew as a JPEG of its pixels (all one gray).
TEST_F(FileImport, PagesOfOneProgressiveStripAreStoredAnew) {
  bytes jpeg = bombs::progressive_jpeg(64, 16);
  auto size = static_cast<uint32_t>(jpeg.size());
  const bytes made =
      fixtures::build_tiff(false, {fixtures::gray_strips_at(64, 240 * 16, 16, 7, 8, size, jpeg),
                                   fixtures::gray_strips_at(64, 240 * 16, 16, 7, 8, size)})
          .data;
  std::string file = write("progressive.tif", made);
  outcome out = tiff(file, -1);
  ASSERT_EQ(out.rc, 0) << error_;
  EXPECT_EQ(out.pages, 2);
  for (int index : {0, 1}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(page_info(index).encoding, DOCUMENT_ENCODING_JPEG);
    EXPECT_EQ(page_info(index).compression, 0);
    bytes stored = page_bytes(index);
    PIX* ours = pixReadMem(stored.data(), stored.size());
    PIX* theirs = pixReadMemTiff(made.data(), made.size(), index);
    l_int32 same = 0;
    ASSERT_NE(ours, nullptr);
    ASSERT_NE(theirs, nullptr);
    pixEqual(ours, theirs, &same);
    EXPECT_EQ(same, 1);
    pixDestroy(&ours);
    pixDestroy(&theirs);
  }
}

// A name that leads to anything but a regular file is refused before anything opens it: a pipe
// would hold the import at its opening, a device feed it without end. The file's event says so,
// and nothing is stored or recorded.
TEST_F(FileImport, ANameThatIsNotARegularFileIsRefusedUnopened) {
  std::string socket_path = path("socket");
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::string folder = path("folder.png");
  std::filesystem::create_directory(folder);
  std::string pipe = path("pipe.png");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::string linked = path("linked.tif");
  std::filesystem::create_symlink(pipe, linked);
  // The pipes last: before they were refused unopened, they held the import for good.
  for (const std::string& name : {std::string("/dev/null"), socket_path, folder, pipe, linked}) {
    SCOPED_TRACE(name);
    restart();
    int pages = -1, hit_max = -1;
    EXPECT_EQ(import_one_file(METHOD_ACQUIRE_FILE, "a1", name.c_str(), -1, &pages, &hit_max,
                              nullptr, error_),
              6);
    EXPECT_EQ(pages, 0);
    EXPECT_EQ(hit_max, 0);
    EXPECT_EQ(events(),
              (std::vector<std::string>{error_event(k_file, name, 0, "not a regular file")}));
    EXPECT_EQ(get_document_count(), 0);
    EXPECT_EQ(get_import_count(), 0);
  }
  close(listener);
}

}  // namespace

namespace {

// A gray (8) or bilevel (1) page of width x height in strips of `rows`, each strip given; strips
// that are the same bytes are laid out once, where the first of them goes, only when `shared`.
fixtures::page page_of_strips(uint32_t width, uint32_t height, uint32_t rows, uint16_t bits,
                              uint16_t compression, const std::vector<bytes>& strips) {
  fixtures::page page;
  page.tags = {{256, 4, {width}},
               {257, 4, {height}},
               {258, 3, {bits}},
               {259, 3, {compression}},
               {262, 3, {bits == 1 ? 0u : 1u}},
               {278, 4, {rows}}};
  page.strips = strips;
  return page;
}

bytes gray_jpeg_strip(uint32_t width, uint32_t rows, int shade) {
  PIX* pix = pixCreate(static_cast<l_int32>(width), static_cast<l_int32>(rows), 8);
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < width; ++x)
      pixSetPixel(pix, static_cast<l_int32>(x), static_cast<l_int32>(y),
                  static_cast<l_uint32>((shade + x * 3 + y * 5) % 256));
  l_uint8* data = nullptr;
  size_t size = 0;
  bytes jpeg;
  if (pixWriteMemJpeg(&data, &size, pix, 95, 0) == 0) jpeg.assign(data, data + size);
  lept_free(data);
  pixDestroy(&pix);
  return jpeg;
}

// The largest difference of a sample between two images of one size and depth; -1 when they are
// not.
int largest_difference(PIX* a, PIX* b) {
  if (a == nullptr || b == nullptr || pixGetWidth(a) != pixGetWidth(b) ||
      pixGetHeight(a) != pixGetHeight(b) || pixGetDepth(a) != pixGetDepth(b))
    return -1;
  int largest = 0;
  for (int y = 0; y < pixGetHeight(a); ++y)
    for (int x = 0; x < pixGetWidth(a); ++x) {
      l_uint32 va = 0, vb = 0;
      pixGetPixel(a, x, y, &va);
      pixGetPixel(b, x, y, &vb);
      // Colour: each of red, green and blue.
      for (int shift : pixGetDepth(a) == 32
                           ? std::vector<int>{L_RED_SHIFT, L_GREEN_SHIFT, L_BLUE_SHIFT}
                           : std::vector<int>{0})
        largest = std::max(largest, std::abs(static_cast<int>((va >> shift) & 0xFF) -
                                             static_cast<int>((vb >> shift) & 0xFF)));
    }
  return largest;
}

}  // namespace

// A TIFF page is stored as it is only when no two of its strips share a byte of the file and its
// JPEG strips are all sequential. Any other page, whose serving would decode a strip once for
// every strip that names it or a strip's scans over and over, is decoded once (a strip that
// repeats decoded once) and stored anew as decoded pages are: PNG for 1 bit, JPEG otherwise, its
// pixels those Leptonica decodes of the page.
TEST_F(FileImport, PagesWhoseStripsShareBytesOrArePassedOverAreStoredAnew) {
  bytes rows_8(64 * 16);
  for (size_t i = 0; i < rows_8.size(); ++i)
    rows_8[i] = static_cast<uint8_t>((i % 64) * 2 + (i / 64) * 3);
  bytes rows_1(8 * 16);
  for (size_t i = 0; i < rows_1.size(); ++i) rows_1[i] = static_cast<uint8_t>(i * 37);
  const bytes progressive = bombs::progressive_jpeg(64, 16);
  std::vector<bytes> sequential, passes;
  for (int s = 0; s < 4; ++s) {
    sequential.push_back(gray_jpeg_strip(64, 16, s * 40));
    passes.push_back(progressive);
  }
  // The overlapping strips: each reads a byte more of one progressive JPEG than the one before.
  bytes padded = progressive;
  padded.resize(progressive.size() + 4, 0);
  fixtures::page overlapping = fixtures::gray_strips_at(64, 64, 16, 7, 8, 0, padded);
  for (fixtures::tag& t : overlapping.tags) {
    if (t.number != 279) continue;
    for (uint32_t s = 0; s < t.values.size(); ++s)
      t.values[s] = static_cast<uint32_t>(progressive.size()) + s;
  }
  struct row {
    const char* name;
    fixtures::page page;
    int32_t encoding;  // as stored
  };
  const row rows[] = {
      {"strips of their own", page_of_strips(64, 64, 16, 8, 1, {rows_8, rows_8, rows_8, rows_8}),
       DOCUMENT_ENCODING_TIFF},
      {"sequential JPEG strips", page_of_strips(64, 64, 16, 8, 7, sequential),
       DOCUMENT_ENCODING_TIFF},
      {"gray strips reading one run of the file",
       fixtures::gray_strips_at(64, 64, 16, 1, 8, static_cast<uint32_t>(rows_8.size()), rows_8),
       DOCUMENT_ENCODING_JPEG},
      {"1-bit strips reading one run of the file",
       [&] {
         fixtures::page page = fixtures::gray_strips_at(
             64, 64, 16, 1, 8, static_cast<uint32_t>(rows_1.size()), rows_1);
         for (fixtures::tag& t : page.tags) {
           if (t.number == 258) t.values = {1};
           if (t.number == 262) t.values = {0};
         }
         return page;
       }(),
       DOCUMENT_ENCODING_PNG},
      {"strips overlapping without being the same", overlapping, DOCUMENT_ENCODING_JPEG},
      {"progressive JPEG strips of their own", page_of_strips(64, 64, 16, 8, 7, passes),
       DOCUMENT_ENCODING_JPEG},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    restart();
    const bytes made = fixtures::build_tiff(false, {r.page}).data;
    std::string file = write("page.tif", made);
    outcome out = tiff(file, -1);
    ASSERT_EQ(out.rc, 0) << error_;
    ASSERT_EQ(out.pages, 1);
    EXPECT_EQ(events(), (std::vector<std::string>{page_event(k_file, file, 1, 1, 1)}));
    document_info info = page_info(0);
    EXPECT_EQ(info.encoding, r.encoding);
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.length, 64);
    bytes stored = page_bytes(0);
    PIX* theirs = pixReadMemTiff(made.data(), made.size(), 0);
    PIX* ours = pixReadMem(stored.data(), stored.size());
    // JPEG at quality 100 keeps every sample within a step or two.
    EXPECT_LE(largest_difference(ours, theirs), r.encoding == DOCUMENT_ENCODING_JPEG ? 3 : 0);
    EXPECT_GE(largest_difference(ours, theirs), 0);
    pixDestroy(&ours);
    pixDestroy(&theirs);
  }
}

namespace {

// libtiff's messages, as the programs hand them on (documents/library_messages.h).
std::vector<std::string> libtiff_said;
void keep_library_message(const char* library, const char* text) {
  libtiff_said.push_back(std::string(library) + ": " + text);
}

// The program's handlers of library messages, installed for one test as both programs install them
// at start-up.
struct library_handlers {
  library_handlers() {
    libtiff_said.clear();
    library_messages_install(keep_library_message);
  }
  ~library_handlers() {
    library_messages_end_scope();
    library_take_tiff_error(nullptr, 0);
    TIFFSetErrorHandlerExt(nullptr);
    TIFFSetWarningHandlerExt(nullptr);
    leptSetStderrHandler(nullptr);
  }
};

}  // namespace

// A TIFF page that cannot be stored says why, on both roads: its strips lie past the file's end;
// its data do not decode, in libtiff's own words after the text a caller may match on.
TEST_F(FileImport, AnUnreadableTiffPageGivesItsOwnReason) {
  library_handlers handlers;
  const bytes lzw = fixtures::three_lzw_pages();
  auto after_a_plain_page = [](const std::vector<fixtures::tag>& tags, const bytes& strip) {
    fixtures::page bad;
    bad.tags = tags;
    bad.strips = {strip};
    return fixtures::build_tiff(false, {fixtures::plain_page(16, 2, bytes(4, 1)), bad}).data;
  };
  const std::vector<fixtures::tag> gray = {
      {256, 4, {64}}, {257, 4, {16}}, {262, 3, {1}}, {258, 3, {8}}, {278, 4, {16}}};
  std::vector<fixtures::tag> packbits = gray, jpeg = gray;
  packbits.push_back({259, 3, {32773}});
  jpeg.push_back({259, 3, {7}});
  const std::string outside = "unable to read image/pdf page: its strips lie past the file's end";
  struct row {
    const char* name;
    bytes file;
    std::string split;      // the text of the TIFF road's event
    std::string leptonica;  // and of Leptonica's
    const char* libtiff;    // what libtiff said, after it
  } rows[] = {
      {"every strip past the end", fixtures::strips_outside(lzw, 1, false), outside, outside, ""},
      {"the last strip running past the end", fixtures::strips_outside(lzw, 1, true), outside,
       outside, ""},
      {"PackBits runs longer than the rows", after_a_plain_page(packbits, bytes(40, 0x7F)),
       "invalid tiff page, failed to decompress -11: ", "unable to read image/pdf page: ",
       "PackBitsDecode: Not enough data for scanline 0"},
      {"a JPEG strip of more scans than libtiff reads",
       after_a_plain_page(jpeg, bombs::progressive_jpeg(64, 16, 0, 150)),
       "invalid tiff page, failed to decompress -11: ", "unable to read image/pdf page: ",
       "TIFFjpeg_progress_monitor: Scan number 100 exceeds maximum scans (100)"},
  };
  for (const row& r : rows) {
    for (bool split : {true, false}) {
      SCOPED_TRACE(std::string(r.name) + (split ? ", split" : ", Leptonica"));
      restart();
      std::string file = write("bad.tif", r.file);
      outcome out = split ? tiff(file, -1) : image(file, -1);
      EXPECT_EQ(out.rc, 0) << error_;
      EXPECT_GE(out.pages, 1);
      std::vector<std::string> lines = events();
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[0], page_event(k_file, file, 1, 1, 1));
      const std::string text = split ? r.split : r.leptonica;
      // The reason, then libtiff's own words, which may go on after the part compared.
      const std::string whole = error_event(k_file, file, 2, text + r.libtiff);
      if (r.libtiff[0] == '\0')
        EXPECT_EQ(lines[1], whole);
      else
        EXPECT_EQ(lines[1].substr(0, whole.size() - 3), whole.substr(0, whole.size() - 3));
    }
  }
}

namespace {

// A gray page of 64 x 16 whose strip is `strip`, with the tags given (a tag given twice is written
// twice, in that order).
fixtures::page page_with_tags(std::vector<fixtures::tag> tags, const bytes& strip) {
  fixtures::page page;
  page.tags = std::move(tags);
  page.strips = {strip};
  return page;
}

// Rows of 64 bytes as PackBits literal runs.
bytes packbits_rows(const bytes& rows) {
  bytes out;
  for (size_t at = 0; at < rows.size(); at += 64) {
    out.push_back(63);
    out.insert(out.end(), rows.begin() + static_cast<long>(at),
               rows.begin() + static_cast<long>(at + 64));
  }
  return out;
}

}  // namespace

// A page's record, read by the import's own walk of its tags, takes the last of a repeated tag;
// libtiff, which proves and decodes the page, the first. A page whose two readings differ in a
// field that chooses how it is served and checked is never stored with the walk's record: it is
// stored anew, its record that of the image libtiff decodes, or refused. A tag repeated with the
// same value changes nothing.
TEST_F(FileImport, APageWhoseRepeatedTagsLibtiffReadsOtherwiseIsStoredAnew) {
  // Smooth rows, which a JPEG of quality 100 keeps within a step or two: gray, and RGB.
  bytes gray(64 * 16), rows(64 * 16 * 3);
  for (size_t i = 0; i < gray.size(); ++i) gray[i] = static_cast<uint8_t>(i % 64 * 2 + i / 64 * 3);
  for (size_t i = 0; i < rows.size(); ++i)
    rows[i] = static_cast<uint8_t>(i / 3 % 64 * 2 + i / 192 * 4 + i % 3 * 30);
  using tags = std::vector<fixtures::tag>;
  // 16 rows in one strip, 64 wide unless the row says otherwise.
  auto with = [](tags more) {
    tags all = {{257, 4, {16}}, {278, 4, {16}}};
    if (std::none_of(more.begin(), more.end(),
                     [](const fixtures::tag& t) { return t.number == 256; }))
      all.push_back({256, 4, {64}});
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct row {
    const char* name;
    fixtures::page page;
    int32_t encoding;  // as stored: libtiff's reading, made into an image
    int32_t bits;      // the record's, of the stored image
  } table[] = {
      {"BitsPerSample 1 then 8",
       page_with_tags(with({{258, 3, {1}}, {258, 3, {8}}, {262, 3, {1}}}), gray),
       DOCUMENT_ENCODING_PNG, 1},
      {"BitsPerSample 8 then 1",
       page_with_tags(with({{258, 3, {8}}, {258, 3, {1}}, {262, 3, {1}}}), gray),
       DOCUMENT_ENCODING_JPEG, 8},
      {"Compression none then PackBits",
       page_with_tags(with({{258, 3, {8}}, {259, 3, {1}}, {259, 3, {32773}}, {262, 3, {1}}}), gray),
       DOCUMENT_ENCODING_JPEG, 8},
      {"Compression PackBits then none",
       page_with_tags(with({{258, 3, {8}}, {259, 3, {32773}}, {259, 3, {1}}, {262, 3, {1}}}),
                      packbits_rows(gray)),
       DOCUMENT_ENCODING_JPEG, 8},
      {"SamplesPerPixel 1 then 3",
       page_with_tags(with({{258, 3, {8}}, {262, 3, {1}}, {277, 3, {1}}, {277, 3, {3}}}), rows),
       DOCUMENT_ENCODING_JPEG, 8},
      {"SamplesPerPixel 3 then 1",
       page_with_tags(with({{258, 3, {8, 8, 8}}, {262, 3, {2}}, {277, 3, {3}}, {277, 3, {1}}}),
                      rows),
       DOCUMENT_ENCODING_JPEG, 32},
      {"ImageWidth 64 then 32",
       page_with_tags(with({{256, 4, {64}}, {256, 4, {32}}, {258, 3, {8}}, {262, 3, {1}}}), gray),
       DOCUMENT_ENCODING_JPEG, 8},
      {"ImageWidth 32 then 64",
       page_with_tags(with({{256, 4, {32}}, {256, 4, {64}}, {258, 3, {8}}, {262, 3, {1}}}), gray),
       DOCUMENT_ENCODING_JPEG, 8},
      {"BitsPerSample 8 twice",
       page_with_tags(with({{258, 3, {8}}, {258, 3, {8}}, {262, 3, {1}}}), gray),
       DOCUMENT_ENCODING_TIFF, 8},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.name);
    restart();
    const bytes made = fixtures::build_tiff(false, {r.page}).data;
    std::string file = write("repeated.tif", made);
    outcome out = tiff(file, -1);
    ASSERT_EQ(out.rc, 0) << error_;
    ASSERT_EQ(out.pages, 1) << ::testing::PrintToString(events());
    EXPECT_EQ(events(), (std::vector<std::string>{page_event(k_file, file, 1, 1, 1)}));
    // The record is that of the image libtiff decodes of the page, and so are the pixels stored.
    PIX* theirs = pixReadMemTiff(made.data(), made.size(), 0);
    ASSERT_NE(theirs, nullptr);
    document_info info = page_info(0);
    EXPECT_EQ(info.encoding, r.encoding);
    EXPECT_EQ(info.width, pixGetWidth(theirs));
    EXPECT_EQ(info.length, pixGetHeight(theirs));
    EXPECT_EQ(info.bits_per_sample, r.bits);
    bytes stored = page_bytes(0);
    PIX* ours = r.encoding == DOCUMENT_ENCODING_TIFF
                    ? pixReadMemTiff(stored.data(), stored.size(), 0)
                    : pixReadMem(stored.data(), stored.size());
    EXPECT_GE(largest_difference(ours, theirs), 0);
    EXPECT_LE(largest_difference(ours, theirs), r.encoding == DOCUMENT_ENCODING_JPEG ? 3 : 0);
    pixDestroy(&ours);
    pixDestroy(&theirs);
  }
}

namespace {

// Where an entry of the first page of a built file points.
uint32_t first_page_value(const fixtures::built& file, uint16_t tag) {
  return tiff_test::find_entry(tiff_test::read_directory(file.data, file.ifd_offsets.at(0), false),
                               tag)
      ->value;
}

}  // namespace

// Layouts that honest writers make: pages that name one value of the file (a resolution,
// BitsPerSample, an ICC profile, a Software string, a colour map, JPEG tables), directories that
// all come before the data, many pages sharing one value. Every page is stored as it came, with the
// file's pixels and described as the first page is, also when a new reading process resumes the
// import from a later page (the pages before it counted once, however many name the value).
TEST_F(FileImport, HonestLayoutsKeepEveryPageAsItCame) {
  bytes icc(3000);
  for (size_t i = 0; i < icc.size(); ++i) icc[i] = static_cast<uint8_t>(i * 13 + i / 256);
  auto pages_of = [](int count, fixtures::image_plan plan) {
    std::vector<fixtures::image_plan> plans;
    for (int p = 1; p <= count; ++p) {
      plan.seed = static_cast<uint32_t>(p);
      plans.push_back(plan);
    }
    return plans;
  };
  auto sharing = [](const std::vector<fixtures::image_plan>& plans, std::vector<uint16_t> tags,
                    bool directories_first = false) {
    return fixtures::relayout_tiff(fixtures::libtiff_file(false, plans),
                                   {true, std::move(tags), directories_first});
  };
  const fixtures::image_plan jpeg{.compression = codec::jpeg_ycbcr};
  const fixtures::image_plan colour{.compression = codec::deflate, .samples = 3};
  fixtures::image_plan profiled = colour;
  profiled.icc = icc;
  const fixtures::image_plan palette{.compression = codec::lzw, .palette = true};
  fixtures::image_plan profiled_jpeg = jpeg;
  profiled_jpeg.icc = icc;
  struct row {
    const char* name;
    std::vector<fixtures::image_plan> plans;
    std::vector<uint16_t> shared;  // none: every value pages hold alike
    bool directories_first;
    std::vector<int> resumed_at;
  } table[] = {
      {"JPEG pages naming one resolution", pages_of(12, jpeg), {282, 283}, false, {7}},
      {"colour pages naming one BitsPerSample", pages_of(3, colour), {258}, false, {}},
      {"colour pages naming one ICC profile", pages_of(3, profiled), {34675}, false, {2}},
      {"colour pages naming one Software string", pages_of(3, colour), {305}, false, {}},
      {"palette pages naming one colour map", pages_of(3, palette), {320}, false, {3}},
      {"JPEG pages naming one set of JPEG tables", pages_of(4, jpeg), {347}, false, {}},
      {"directories first, every value alike named once",
       pages_of(5, profiled_jpeg),
       {},
       true,
       {4}},
      {"200 pages naming one resolution",
       pages_of(200, {.width = 16, .height = 16, .compression = codec::lzw}),
       {282, 283},
       false,
       {100, 200}},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.name);
    const bytes file = sharing(r.plans, r.shared, r.directories_first);
    // The layout names each shared value once: smaller than the file libtiff wrote.
    ASSERT_LT(file.size(), fixtures::libtiff_file(false, r.plans).size());
    const int pages = static_cast<int>(r.plans.size());
    const std::string path = write("honest.tif", file);
    std::vector<uint64_t> sizes;  // of each page stored by a fresh import
    for (int first : [&] {
           std::vector<int> firsts{1};
           firsts.insert(firsts.end(), r.resumed_at.begin(), r.resumed_at.end());
           return firsts;
         }()) {
      SCOPED_TRACE("from page " + std::to_string(first));
      restart();
      uint64_t before = 0;
      for (int p = 1; p < first; ++p) before += sizes.at(static_cast<size_t>(p - 1));
      outcome out = first == 1 ? tiff(path, -1) : resumed_tiff(path, first, before);
      ASSERT_EQ(out.rc, 0) << error_;
      EXPECT_EQ(out.pages, pages);
      std::vector<std::string> expected;
      for (int p = first; p <= pages; ++p)
        expected.push_back(page_event(k_file, path, p, p - first + 1, p - first + 1));
      EXPECT_EQ(events(), expected);
      ASSERT_EQ(get_document_count(), pages - first + 1);
      const document_info described = page_info(0);
      uint64_t stored = before;
      for (int index = 0; index < get_document_count(); ++index) {
        const int page = first + index;
        SCOPED_TRACE("page " + std::to_string(page));
        const document_info info = page_info(index);
        EXPECT_EQ(info.encoding, DOCUMENT_ENCODING_TIFF);
        EXPECT_EQ(std::tie(info.width, info.length, info.bits_per_sample, info.samples_per_pixel,
                           info.xresolution, info.yresolution, info.compression),
                  std::tie(described.width, described.length, described.bits_per_sample,
                           described.samples_per_pixel, described.xresolution,
                           described.yresolution, described.compression));
        const bytes bytes_stored = page_bytes(index);
        if (first == 1) sizes.push_back(bytes_stored.size());
        stored += bytes_stored.size();
        PIX* theirs = pixReadMemTiff(file.data(), file.size(), page - 1);
        PIX* ours = pixReadMemTiff(bytes_stored.data(), bytes_stored.size(), 0);
        ASSERT_NE(theirs, nullptr);
        EXPECT_EQ(largest_difference(ours, theirs), 0);
        pixDestroy(&ours);
        pixDestroy(&theirs);
      }
      // What the file's pages store beyond the file is what they name again: within the file's
      // own size, or 1 MiB for a small file.
      EXPECT_LE(stored, file.size() + std::max<uint64_t>(file.size(), uint64_t{1} << 20));
    }
  }
}

// A page written from bytes that earlier pages of the file named (their strip, part of it, an
// out-of-line value, an old-style JPEG) is stored as it came while what it repeats fits what the
// file's pages may store (each byte of the file once, and three times max(its size, 1 MiB)
// beyond); past that, without the repeated values its pixels do not need while that fits; then
// anew, decoded and encoded again, while that fits; refused after. Every page stored keeps its
// pixels (exactly, but for a page stored anew), and what the file stores stays within four times
// max(its size, 1 MiB).
TEST_F(FileImport, PagesStoreAgainWhatTheyRepeatWhileItFits) {
  constexpr uint64_t k_least = uint64_t{1} << 20;
  const bytes rows = fixtures::smooth_gray(256);
  // A page whose strip is rows 16 to 79 of the first page's.
  fixtures::page inside = fixtures::gray_strips_at(256, 64, 64, 1, 8 + 16 * 256, 64 * 256);
  // Pages with strips of their own and one value of a private tag: the later ones name the first's.
  auto valued_pages = [&](int pages, uint32_t value_bytes) {
    fixtures::page valued = fixtures::gray_strips_at(256, 256, 256, 1, 0, 0, rows);
    valued.tags.erase(valued.tags.begin() + 5);  // its strip tables: the writer's own
    valued.tags.pop_back();
    valued.strip_tables = true;
    valued.tags.push_back({65000, 7, std::vector<uint32_t>(value_bytes, 5)});
    const fixtures::built one = fixtures::build_tiff(false, {valued});
    fixtures::page naming = valued;
    naming.tags.back() = {65000, 7, {}, value_bytes, first_page_value(one, 65000)};
    std::vector<fixtures::page> all{valued};
    for (int p = 1; p < pages; ++p) all.push_back(naming);
    return fixtures::build_tiff(false, all).data;
  };
  // Two old-style JPEG pages, the second naming the first's interchange data and strip.
  const bytes jpeg = fixtures::make_jpeg(48, 32);
  fixtures::page ojpeg = fixtures::ojpeg_page(jpeg, 48, 32);
  const fixtures::built one_ojpeg = fixtures::build_tiff(false, {ojpeg});
  fixtures::page naming_ojpeg = ojpeg;
  naming_ojpeg.jpeg = fixtures::jpeg_data::none;
  naming_ojpeg.strip_tables = false;
  naming_ojpeg.strips.clear();
  for (uint16_t tag : {273, 279, 513, 514})
    naming_ojpeg.tags.push_back({tag, 4, {first_page_value(one_ojpeg, tag)}});
  // A page of 400 x 400 smooth rows, 100 pages naming its first 100 rows (40000 bytes) until what
  // they repeat no longer fits; then a page of its own 500 rows whose last 400 are the first page's
  // strip: it repeats more than is left, but not mostly its image data, so it is decoded and
  // stored anew.
  const bytes large_rows = fixtures::smooth_gray(400);
  std::vector<fixtures::page> repeating = {
      fixtures::gray_strips_at(400, 400, 400, 1, 8, 160000, large_rows)};
  for (int p = 0; p < 100; ++p)
    repeating.push_back(fixtures::gray_strips_at(400, 100, 100, 1, 8, 40000));
  const size_t own_at = fixtures::build_tiff(false, repeating).data.size();
  bytes own_rows(400 * 500);
  for (size_t i = 0; i < own_rows.size(); ++i)
    own_rows[i] = static_cast<uint8_t>(i % 400 / 4 + i / 400 / 5);
  fixtures::page mixed = fixtures::gray_strips_at(400, 900, 500, 1, 0, 0, own_rows);
  for (fixtures::tag& t : mixed.tags) {
    if (t.number == 273) t.values = {static_cast<uint32_t>(own_at), 8};
    if (t.number == 279) t.values = {200000, 160000};
  }
  repeating.push_back(mixed);
  const bytes repeating_file = fixtures::build_tiff(false, repeating).data;
  ASSERT_TRUE(std::equal(own_rows.begin(), own_rows.end(), repeating_file.begin() + own_at));

  // Each page's road, in turn: c stored as it came, s as it came without values, a anew, r refused.
  auto shape = [](std::initializer_list<std::pair<char, int>> runs) {
    std::string all;
    for (auto [road, pages] : runs) all += std::string(static_cast<size_t>(pages), road);
    return all;
  };
  struct row {
    const char* name;
    bytes file;
    std::string roads;
  } table[] = {
      {"pages naming one strip", fixtures::pages_naming_one_strip(12, 256), shape({{'c', 12}})},
      // 160000 bytes a page: 19 repeats fit, the next do not, and do not fit anew either.
      {"pages naming one strip, past the allowance", fixtures::pages_naming_one_strip(24, 400),
       shape({{'c', 20}, {'r', 4}})},
      {"a page whose strip lies inside another's",
       fixtures::build_tiff(false,
                            {fixtures::gray_strips_at(256, 256, 256, 1, 8, 65536, rows), inside})
           .data,
       shape({{'c', 2}})},
      {"a page naming another's value", valued_pages(2, 32768), shape({{'c', 2}})},
      // 700 KB a page: six repeats fit with the value, the rest without it.
      {"pages naming one value of 700 KB", valued_pages(12, 700000), shape({{'c', 7}, {'s', 5}})},
      {"old-style JPEG pages naming one JPEG",
       fixtures::build_tiff(false, {ojpeg, naming_ojpeg}).data, shape({{'c', 2}})},
      {"pages of their own", fixtures::three_lzw_pages(), shape({{'c', 3}})},
      {"a page of its own rows that repeats more than is left", repeating_file,
       shape({{'c', 79}, {'r', 22}, {'a', 1}})},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.name);
    const std::string file = write("shared.tif", r.file);
    const split_result result = split_whole(file);
    ASSERT_EQ(result.outcomes.size(), r.roads.size());
    std::string roads;
    for (const auto& [page, what] : result.outcomes) {
      SCOPED_TRACE("page " + std::to_string(page));
      if (what != "stored") {
        EXPECT_EQ(what.rfind("page not stored: it repeats ", 0), 0u) << what;
        roads += 'r';
        continue;
      }
      const bytes& kept = result.stored.at(page);
      const bool tiff = kept.size() > 4 && kept[0] == 0x49 && kept[1] == 0x49;
      // An old-style JPEG page comes as the JPEG the file holds.
      const bool came = tiff || kept == jpeg;
      const bool valued =
          tiff && tiff_test::find_entry(tiff_test::read_directory(kept, 8, false), 65000);
      const bool without = tiff && !valued && r.roads.find('s') != std::string::npos;
      roads += !came ? 'a' : without ? 's' : 'c';
      // The pixels are the file's: Leptonica's reading of the page, or of the JPEG it holds.
      PIX* theirs = kept == jpeg ? pixReadMem(jpeg.data(), jpeg.size())
                                 : pixReadMemTiff(r.file.data(), r.file.size(), page - 1);
      PIX* ours =
          tiff ? pixReadMemTiff(kept.data(), kept.size(), 0) : pixReadMem(kept.data(), kept.size());
      EXPECT_GE(largest_difference(ours, theirs), 0);
      // JPEG at quality 100 keeps each sample of smooth rows within a step or two.
      EXPECT_LE(largest_difference(ours, theirs), came ? 0 : 3);
      pixDestroy(&ours);
      pixDestroy(&theirs);
    }
    EXPECT_EQ(roads, r.roads);
    EXPECT_LE(result.taken, 4 * std::max<uint64_t>(r.file.size(), k_least));
  }
}

// A resumed import names what the pages before it named, each byte once, and counts what the pages
// of the file stored before took: from any page, it stores and refuses what a fresh import stores
// and refuses, past the allowance too (as it came, anew, or refused unread).
TEST_F(FileImport, AResumedImportCountsThePagesBeforeItOnce) {
  struct row {
    const char* name;
    bytes file;
    std::vector<int> resumed_at;
  } table[] = {
      // 20 pages stored as they came, then refusals.
      {"pages naming one strip", fixtures::pages_naming_one_strip(24, 400), {2, 12, 20, 21, 24}},
      // 7 pages stored anew, then refusals.
      {"pages naming one strip twice",
       fixtures::pages_naming_one_strip_twice(12, 512),
       {2, 7, 8, 12}},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.name);
    const std::string file = write("shared.tif", r.file);
    const split_result fresh = split_whole(file);
    // The rows reach the allowance: what the pages before a resume take decides what follows.
    ASSERT_LT(fresh.stored.size(), fresh.outcomes.size());
    for (int first : r.resumed_at) expect_resumed_as_fresh(file, first, fresh);
  }
}

// Pages of 512 x 512 noise that name one strip of 256 KiB: the first page and the repeats that fit
// are stored as they came; past that, a repeat fits neither as it came nor as the most its pixels
// may take stored anew, and is refused with that reason before anything of it is decoded; a page
// of its own after them still comes. Once the allowance is spent (a resume after pages that took
// it), nothing is left for any page, which is refused unread: a strip that would not even decode
// is refused for the room, not for its data.
TEST_F(FileImport, PagesThatRepeatWhatIsHeldAreRefusedUnreadOnceTheAllowanceIsSpent) {
  constexpr int k_repeats = 16;
  constexpr uint64_t k_allowance = 3 * (uint64_t{1} << 20);
  const bytes noise = fixtures::noise_gray(512);
  auto repeats_of = [&](const bytes& strip, uint16_t compression) {
    std::vector<fixtures::page> pages;
    for (int p = 0; p <= k_repeats; ++p)
      pages.push_back(fixtures::gray_strips_at(512, 512, 512, compression, 8,
                                               static_cast<uint32_t>(strip.size()),
                                               p == 0 ? strip : bytes{}));
    pages.push_back(fixtures::plain_page(64, 64, bytes(8 * 64, 0x0F)));
    return fixtures::build_tiff(false, pages).data;
  };
  const std::string file = write("repeats.tif", repeats_of(noise, 1));
  const std::string beyond =
      " of what the file's pages may store: each byte of the file once, and " +
      std::to_string(k_allowance) + " bytes beyond";
  const std::regex refused_unread(
      "page not stored: it repeats 262144 bytes of earlier pages of the file, and neither as it "
      "came \\(262[0-9]{3} bytes\\) nor stored anew \\(up to 397312 bytes for its 512 x 512 "
      "pixels\\) does it fit in the [0-9]+ bytes left" +
      beyond);
  const split_result fresh = split_whole(file);
  ASSERT_EQ(fresh.outcomes.size(), static_cast<size_t>(k_repeats + 2));
  int stored = 0;
  for (const auto& [page, what] : fresh.outcomes) {
    SCOPED_TRACE("page " + std::to_string(page));
    if (page == k_repeats + 2) {
      EXPECT_EQ(what, "stored");
    } else if (what == "stored") {
      EXPECT_EQ(page, ++stored);
    } else {
      EXPECT_TRUE(std::regex_match(what, refused_unread)) << what;
    }
  }
  // 1 MiB beside the file's own bytes (and each page's header and record): 3 MiB holds eleven
  // repeats.
  EXPECT_EQ(stored, 12);

  // Resumed at page 3 after pages that took the whole allowance besides themselves.
  const std::string nothing_left = "nothing is left" + beyond;
  const bytes undecodable = [] {
    bytes strip(512 * 512, 0xFF);  // LZW codes past any table: it does not decode
    return strip;
  }();
  const std::string broken = write("broken.tif", repeats_of(undecodable, 5));
  for (const std::string& path : {file, broken}) {
    SCOPED_TRACE(path);
    restart();
    plat_unique_handle handle(plat_file_open(path.c_str(), plat_file_access::read,
                                             plat_file_disposition::open_existing, 0));
    import_resume resume{3, 2, 2 * fresh.stored.at(1).size() + k_allowance};
    outcome out{-99, -1, -1};
    out.rc = acquire_tiff_file(METHOD_ACQUIRE_FILE, "a1", path.c_str(), handle.get(), -1,
                               &out.pages, &out.hit_max, nullptr, error_, &resume);
    // The file's record counts the two pages stored before.
    ASSERT_EQ(out.rc, 0) << error_;
    EXPECT_EQ(out.pages, 2);
    EXPECT_EQ(get_document_count(), 0);
    std::vector<std::string> expected;
    for (int page = 3; page <= k_repeats + 1; ++page)
      expected.push_back(error_event(
          k_file, path, page,
          "page not stored: it repeats 262144 bytes of earlier pages of the file, and " +
              nothing_left));
    expected.push_back(
        error_event(k_file, path, k_repeats + 2, "page not stored: " + nothing_left));
    EXPECT_EQ(events(), expected);
  }
}

// What a resumed import reads of the pages before it is bounded by the file: it lists what each
// names, and a strip table that page after page names is read once. Here 200 pages each name one
// table of 200 KB; resumed at the last, the import reads about what the file holds, not the table
// once a page.
TEST_F(FileImport, AResumedImportReadsWithinTheFilesSize) {
  constexpr int k_pages = 200;
  const bytes made = fixtures::pages_naming_one_table(k_pages, 50000);
  std::string file = write("tables.tif", made);
  uint64_t before = fixtures::process_bytes_read();
  outcome out = resumed_tiff(file, k_pages);
  uint64_t read = fixtures::process_bytes_read() - before;
  ASSERT_EQ(out.rc, 0) << error_;
  EXPECT_EQ(out.pages, k_pages);
  ASSERT_EQ(get_document_count(), 1);
  EXPECT_EQ(page_info(0).encoding, DOCUMENT_ENCODING_JPEG);
  std::printf("resumed at page %d of a file of %zu bytes: %llu bytes read\n", k_pages, made.size(),
              static_cast<unsigned long long>(read));
  EXPECT_LT(read, 8 * made.size());
}

// One rule for what a file's pages take in the store, whatever road each page goes by: as it came,
// as it came without repeated values its pixels do not need, anew because its repeats do not fit,
// anew for reasons of its own (strips that share bytes). A fresh import and one resumed from the
// middle (the pages before it counted as a fresh import took them) store the same pages with the
// same bytes and refuse the same with the same words; what the file's pages take, with their
// records, stays within 4 x max(the file's size, 1 MiB); no page of an honest layout is refused,
// and a page that repeats data it cannot hold is refused before it is decoded.
TEST_F(FileImport, EveryRoadIsChargedAlikeFreshOrResumed) {
  constexpr uint64_t k_least = uint64_t{1} << 20;
  // A profile of 512 KiB that every page of a colour JPEG file names, as writers share it.
  bytes profile(512 * 1024);
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  std::vector<fixtures::image_plan> profiled;
  for (uint32_t p = 1; p <= 24; ++p)
    profiled.push_back({.width = 200,
                        .height = 150,
                        .compression = codec::jpeg_ycbcr,
                        .samples = 3,
                        .seed = p,
                        .icc = profile});
  std::vector<fixtures::image_plan> small;
  for (uint32_t p = 1; p <= 60; ++p)
    small.push_back({.width = 16, .height = 16, .compression = codec::lzw, .seed = p});
  struct row {
    const char* name;
    bytes file;
    int stored;  // the first pages; every page after them is refused
    // The pages stored as they came: all of them keep their pixels exactly, and these many keep
    // the profile (the rest left it out, which let them fit).
    std::optional<int> keeping_profile;
  } table[] = {
      // Stored anew for a reason of their own, charged what they take: 409 KB each for pages of
      // 150 bytes and one strip of 128 KiB.
      {"pages naming one strip twice", fixtures::pages_naming_one_strip_twice(40, 512), 7, {}},
      // Stored anew too, each a JPEG of 8 x 50000.
      {"pages whose strips all name one table",
       fixtures::pages_naming_one_table(40, 50000),
       36,
       {}},
      {"colour JPEG pages naming one profile of 512 KiB",
       fixtures::relayout_tiff(fixtures::libtiff_file(false, profiled), {true, {34675}, false}), 24,
       6},
      {"small pages naming one resolution",
       fixtures::relayout_tiff(fixtures::libtiff_file(false, small), {true, {282, 283}, false}),
       60,
       {}},
      // Stored as they came, each repeating 160000 bytes of the first.
      {"pages naming one strip", fixtures::pages_naming_one_strip(30, 400), 20, {}},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.name);
    const std::string file = write("layout.tif", r.file);
    const int pages = fixtures::page_count(r.file);
    const uint64_t bound = 4 * std::max<uint64_t>(r.file.size(), k_least);
    const split_result fresh = split_whole(file);
    ASSERT_EQ(fresh.outcomes.size(), static_cast<size_t>(pages));
    std::printf("%s: %zu of %d pages stored, %llu bytes taken of %llu (file %zu bytes)\n", r.name,
                fresh.stored.size(), pages, static_cast<unsigned long long>(fresh.taken),
                static_cast<unsigned long long>(bound), r.file.size());
    for (const auto& [page, what] : fresh.outcomes)
      if (what != "stored" && (page == pages || fresh.outcomes.at(page - 1) == "stored"))
        std::printf("  page %d: %s\n", page, what.c_str());
    EXPECT_LE(fresh.taken, bound);
    ASSERT_EQ(fresh.stored.size(), static_cast<size_t>(r.stored));
    EXPECT_EQ(fresh.stored.rbegin()->first, r.stored);
    for (const auto& [page, what] : fresh.outcomes) {
      if (page <= r.stored) continue;
      // Refused for what it repeats; a page that repeats the image data of pages before it, and
      // cannot hold them, without anything of it decoded (what its pixels may take, not what they
      // took).
      EXPECT_EQ(what.rfind("page not stored: it repeats ", 0), 0u) << page << ": " << what;
      EXPECT_NE(what.find(" bytes for its "), std::string::npos) << page << ": " << what;
    }
    if (r.stored == pages) {
      int kept = 0;
      for (const auto& [page, stored] : fresh.stored) {
        SCOPED_TRACE("page " + std::to_string(page));
        // The file's pixels, exactly: a TIFF page as it came, whatever values it left out.
        PIX* theirs = pixReadMemTiff(r.file.data(), r.file.size(), page - 1);
        PIX* ours = pixReadMemTiff(stored.data(), stored.size(), 0);
        EXPECT_EQ(largest_difference(ours, theirs), 0);
        pixDestroy(&ours);
        pixDestroy(&theirs);
        const auto entries = tiff_test::read_directory(stored, 8, false);
        kept += tiff_test::find_entry(entries, 34675) != nullptr;
      }
      EXPECT_EQ(kept, r.keeping_profile.value_or(0));
    }
    expect_resumed_as_fresh(file, pages / 2 + 1, fresh);
  }
}
