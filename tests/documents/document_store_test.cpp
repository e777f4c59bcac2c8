/*
 * Exercises the document store through its C-style calls, using a fixture that gives each test a
 * temporary folder, an initialised store and an open store file. Pages go in with
 * add_new_document, which appends a record holding the description, the page bytes and any extra
 * data to the store file. They come back by index through get_document, get_document_info,
 * get_document_size and read_document_bytes, and the tests check these against raw bytes read
 * through the store's own handle. Outputs are named handles made from claimed temporary files,
 * imports are records of files on disk, acquisition sessions count the pages added since they
 * began, and a thread can be bound to the store open at binding time. Each call reports through a
 * return code and an error text, and most checks look at both.
 */
#include "documents/document_store.h"

#include "documents/document_store_test_hooks.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "service/error_text.h"
#include "tests/documents/store_fixture.h"
#include "tests/platform/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Page bytes that differ from page to page and from byte to byte.
std::vector<uint8_t> page_bytes(uint32_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  // Byte i is (i*31 + seed*7 + 1) & 0xFF: for seed 1, byte 0 is 8 and byte 1 is 39. A record read
  // from a shifted offset, or another page's bytes, therefore fails the comparison.
  for (uint32_t i = 0; i < size; i++)
    bytes[i] = static_cast<uint8_t>((i * 31u + seed * 7u + 1u) & 0xFF);
  return bytes;
}

// Only the width varies from call to call, so a test can tell records apart by reading the width
// back; other tests rely on sizeof of this struct being 32.
document_info info_for(int32_t width) {
  return document_info{width, 200, 8, 1, 300, 300, DOCUMENT_ENCODING_JPEG, 0};
}

// Files in the temporary folder and descriptors of this process that still lead into it.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  return names;
}

// Lists /proc/self/fd, so this counts only on Linux. A descriptor whose file was unlinked still
// reads back as its old path with a suffix, so the prefix match still counts it. The trailing "/"
// keeps a sibling folder whose name begins the same way from being counted.
int descriptors_into(const std::string& folder) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor that closes between listing and reading yields an empty target, which matches
    // no prefix and is simply not counted.
    std::error_code ignored;
    std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target.rfind(folder + "/", 0) == 0) count++;
  }
  return count;
}

// A file with the given contents; its path.
std::string file_with(const std::string& path, const std::string& contents) {
  // "w" truncates or creates the file, and fputs writes the text without its terminator, so an
  // empty string gives a zero-byte file. A failed open is reported, but the path is still
  // returned.
  std::FILE* f = std::fopen(path.c_str(), "w");
  EXPECT_NE(f, nullptr) << path;
  if (f != nullptr) {
    std::fputs(contents.c_str(), f);
    std::fclose(f);
  }
  return path;
}

// Goes through the store's own handle, because the store file has no name left in the folder once
// it is open (see StoreAndOutputFilesLeaveTheTemporaryFolder).
uint64_t store_file_size() {
  uint64_t size = 0;
  EXPECT_TRUE(plat_file_size(document_store_file_for_tests(), &size));
  return size;
}

// Reads through the same handle the store uses. A short read shrinks the result, so a comparison
// fails on length instead of on trailing zeros.
std::vector<uint8_t> raw_store_bytes(uint64_t position, uint32_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t done = 0;
  plat_handle file = document_store_file_for_tests();
  EXPECT_TRUE(
      plat_file_seek(file, static_cast<int64_t>(position), plat_seek_origin::begin, nullptr));
  EXPECT_TRUE(plat_file_read(file, bytes.data(), size, &done));
  bytes.resize(done);
  return bytes;
}

// Each test has its own temporary folder, an initialised store and an open store file.
class DocumentStoreTest : public open_store_test {
 protected:
  // Stores with format 1 and no extra data, writing any error into the fixture's error_ buffer;
  // returns add_new_document's code unchanged.
  int add_page(const std::vector<uint8_t>& bytes, int32_t width) {
    document_info info = info_for(width);
    return add_new_document(1, bytes.data(), static_cast<uint32_t>(bytes.size()), &info,
                            sizeof info, nullptr, 0, error_);
  }

  // Asks for the page's size first and then reads exactly that many bytes, so the result is the
  // whole page.
  std::vector<uint8_t> read_page(int index) {
    uint32_t size = 0;
    EXPECT_EQ(get_document_size(index, nullptr, &size, nullptr, nullptr, error_), 0) << error_;
    std::vector<uint8_t> bytes(size);
    EXPECT_EQ(get_document(index, bytes.data(), size, error_), 0) << error_;
    return bytes;
  }

  // A finished output file as the output builder leaves it, in the temporary folder.
  std::string output_file(const std::string& contents) {
    // get_new_output_filename creates an empty file and hands back a claim handle. That handle is
    // closed, and the file is reopened for writing and filled. The write handle closes when it
    // leaves scope, leaving the file as the output builder would.
    char* path = nullptr;
    plat_handle claim = nullptr;
    EXPECT_EQ(get_new_output_filename(&path, &claim, error_), 0) << error_;
    plat_close_handle(claim);
    std::string name = path != nullptr ? path : "";
    std::free(path);
    plat_unique_handle file(plat_file_open(name.c_str(), plat_file_access::write,
                                           plat_file_disposition::open_existing, 0));
    uint32_t done = 0;
    EXPECT_TRUE(plat_file_write(file.get(), contents.data(), static_cast<uint32_t>(contents.size()),
                                &done));
    return name;
  }
};

// Each record is the 32-byte description followed by the page, with nothing between records: info
// 0..32, page 32..1032, info 1032..1064, page 1064..3064. That makes the store file 3064 bytes.
TEST_F(DocumentStoreTest, RecordsFollowOneAnotherWithoutPadding) {
  auto first = page_bytes(1000, 1);
  auto second = page_bytes(2000, 2);
  ASSERT_EQ(add_page(first, 11), 0) << error_;
  ASSERT_EQ(add_page(second, 22), 0) << error_;

  EXPECT_EQ(get_document_count(), 2);
  EXPECT_EQ(store_file_size(), 3064u);
  document_info info = info_for(22);
  std::vector<uint8_t> info_bytes(reinterpret_cast<uint8_t*>(&info),
                                  reinterpret_cast<uint8_t*>(&info) + sizeof info);
  EXPECT_EQ(raw_store_bytes(1032, 32), info_bytes);
  EXPECT_EQ(raw_store_bytes(1064, 2000), second);
  EXPECT_EQ(raw_store_bytes(32, 1000), first);

  // extra is preset to -1 so that the check shows get_document_size wrote 0 rather than leaving it
  // alone.
  int32_t format = 0, info_size = 0, extra = -1;
  uint32_t size = 0;
  ASSERT_EQ(get_document_size(1, &format, &size, &info_size, &extra, error_), 0) << error_;
  EXPECT_EQ(format, 1);
  EXPECT_EQ(size, 2000u);
  EXPECT_EQ(info_size, 32);
  EXPECT_EQ(extra, 0);
  EXPECT_EQ(read_page(0), first);
  EXPECT_EQ(read_page(1), second);
  document_info back{};
  ASSERT_EQ(get_document_info(1, &back, sizeof back, error_), 0) << error_;
  EXPECT_EQ(std::memcmp(&back, &info, sizeof info), 0);
}

TEST_F(DocumentStoreTest, ExtraDataFollowsThePageAndTheNextRecordFollowsIt) {
  auto page = page_bytes(100, 3);
  document_info info = info_for(1);
  const char extra[] = "extra";
  // The first record is 32 + 100 + 5 = 137 bytes and the next is 32 + 10 = 42, so the file is 179
  // bytes and the second page starts right after the extra data.
  ASSERT_EQ(add_new_document(2, page.data(), 100, &info, 32, extra, 5, error_), 0) << error_;
  ASSERT_EQ(add_page(page_bytes(10, 4), 2), 0) << error_;
  EXPECT_EQ(store_file_size(), 137u + 42u);
  int32_t format = 0, extra_size = 0;
  uint32_t size = 0;
  ASSERT_EQ(get_document_size(0, &format, &size, nullptr, &extra_size, error_), 0) << error_;
  EXPECT_EQ(format, 2);
  EXPECT_EQ(extra_size, 5);
  EXPECT_EQ(read_page(0), page);
  EXPECT_EQ(read_page(1), page_bytes(10, 4));
}

TEST_F(DocumentStoreTest, PageTableGrowsAndEveryPageReadsBack) {
  const int pages = 1501;  // past the first table and its first growth
  // Sizes cycle from 8 to 12 bytes and the width equals the index, so each read checks both the
  // page's bytes and its own description.
  for (int i = 0; i < pages; i++)
    ASSERT_EQ(add_page(page_bytes(8 + i % 5, i), i), 0) << i << ": " << error_;
  ASSERT_EQ(get_document_count(), pages);
  for (int i = 0; i < pages; i++) {
    ASSERT_EQ(read_page(i), page_bytes(8 + i % 5, i)) << i;
    document_info info{};
    ASSERT_EQ(get_document_info(i, &info, sizeof info, error_), 0) << error_;
    ASSERT_EQ(info.width, i);
  }
}

TEST_F(DocumentStoreTest, ReadDocumentBytesCutsAtThePageEnd) {
  auto page = page_bytes(1000, 9);
  ASSERT_EQ(add_page(page, 1), 0) << error_;
  struct row {
    uint32_t offset, wanted;
    int ret;
    uint32_t got;
    const char* text;
  };
  // An offset equal to the size succeeds with 0 bytes; an offset past it fails with code 3 and
  // leaves the length at the 50 asked for. The offset 0xFFFFFFFF shows an offset near the top of
  // the range is refused rather than wrapping.
  const row rows[] = {
      {0, 4096, 0, 1000, ""},
      {100, 50, 0, 50, ""},
      {990, 50, 0, 10, ""},
      {1000, 50, 0, 0, ""},
      {1001, 50, 3, 50, "read_document_bytes offset 1001 is more than size 1000"},
      {0xFFFFFFFFu, 50, 3, 50, "read_document_bytes offset 4294967295 is more than size 1000"},
  };
  for (const row& r : rows) {
    std::vector<uint8_t> buffer(r.wanted, 0xEE);
    uint32_t length = r.wanted;
    // Cleared so that the success rows can show that a read which works writes no error text.
    error_[0] = '\0';
    EXPECT_EQ(read_document_bytes(0, buffer.data(), &length, r.offset, error_), r.ret) << r.offset;
    EXPECT_STREQ(error_, r.text) << r.offset;
    EXPECT_EQ(length, r.got) << r.offset;
    if (r.ret == 0) {
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + r.got, page.begin() + r.offset))
          << r.offset;
    }
  }
  uint32_t length = 0;
  uint8_t byte = 0;
  // A length of 0 counts as a zero buffer size and is refused with code 3, like a null buffer.
  EXPECT_EQ(read_document_bytes(0, &byte, &length, 0, error_), 3);
  EXPECT_STREQ(error_, "read_document_bytes buffer is NULL or buffer_size == 0");
  length = 1;
  EXPECT_EQ(read_document_bytes(1, &byte, &length, 0, error_), 3);
  EXPECT_STREQ(error_, "read_document_bytes invalid index 1 actual count 1");
  // With no error buffer the call still fails with code 3 instead of writing anywhere.
  EXPECT_EQ(read_document_bytes(0, &byte, &length, 0, nullptr), 3);
}

TEST_F(DocumentStoreTest, PagesReadInPiecesAreTheirOwnBytesWhateverWasReadBefore) {
  // Pieces as the page source reads them: each page whole, alternating between pages, while
  // pages are appended, and from the next store file at the same places.
  auto pieces_of = [&](int index, uint32_t piece) {
    uint32_t size = 0;
    EXPECT_EQ(get_document_size(index, nullptr, &size, nullptr, nullptr, error_), 0) << error_;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> buffer(piece);
    // Stops at the page size or on a zero-length read, so a read that returns nothing cannot loop
    // forever.
    for (uint32_t offset = 0; offset < size;) {
      uint32_t length = piece;
      EXPECT_EQ(read_document_bytes(index, buffer.data(), &length, offset, error_), 0) << error_;
      if (length == 0) break;
      bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + length);
      offset += length;
    }
    return bytes;
  };
  // 700 KiB is 175 pieces of 4096, so the +13 leaves a final piece of 13 bytes, short of a whole
  // buffer.
  auto large = page_bytes(700 * 1024 + 13, 1);
  auto small = page_bytes(5000, 2);
  ASSERT_EQ(add_page(large, 1), 0) << error_;
  ASSERT_EQ(add_page(small, 2), 0) << error_;
  EXPECT_EQ(pieces_of(0, 4096), large);
  EXPECT_EQ(pieces_of(1, 4096), small);
  // Reading page 0 again after page 1 shows that nothing left over from the other page's reads
  // reaches this one.
  EXPECT_EQ(pieces_of(0, 4096), large);
  uint32_t length = 4096;
  std::vector<uint8_t> piece(4096);
  // A read stopped part-way through page 0 and then an append: the pieces read afterwards must
  // still be their own page's bytes.
  ASSERT_EQ(read_document_bytes(0, piece.data(), &length, 300 * 1024, error_), 0) << error_;
  auto later = page_bytes(3000, 3);
  ASSERT_EQ(add_page(later, 3), 0) << error_;
  EXPECT_EQ(pieces_of(2, 1000), later);
  // With 16384-byte pieces, page 0 is 43 full pieces and one of 12301 bytes.
  EXPECT_EQ(pieces_of(0, 16384), large);

  ASSERT_EQ(close_document_store(error_), 0) << error_;
  char path[512];
  // open_document_store writes the new store file's path into path. The page added next has the
  // same size as the old page 0 but other bytes, so any leftover read from the old file would
  // show.
  ASSERT_EQ(open_document_store(error_, path, sizeof path), 0) << error_;
  auto other = page_bytes(700 * 1024 + 13, 9);
  ASSERT_EQ(add_page(other, 1), 0) << error_;
  EXPECT_EQ(pieces_of(0, 4096), other) << "nothing read from the closed store file";
}

TEST_F(DocumentStoreTest, ShortBuffersGetThePageStartButNotAShortDescription) {
  auto page = page_bytes(1000, 5);
  ASSERT_EQ(add_page(page, 1), 0) << error_;
  std::vector<uint8_t> start(100);
  // A buffer smaller than the page gets the page's first 100 bytes and success.
  ASSERT_EQ(get_document(0, start.data(), 100, error_), 0) << error_;
  EXPECT_TRUE(std::equal(start.begin(), start.end(), page.begin()));

  uint8_t info[16];
  std::memset(info, 0xAA, sizeof info);
  // A description buffer smaller than the stored 32 bytes is refused with code 1, not filled
  // partly.
  EXPECT_EQ(get_document_info(0, info, sizeof info, error_), 1);
  EXPECT_STREQ(error_, "get_document_info info_size is 32 buffer size is 16");
  // All 16 bytes of the 0xAA fill are now zero: the refused buffer is cleared, and none of the
  // description is copied into it.
  EXPECT_EQ(std::count(info, info + sizeof info, 0), 16);

  EXPECT_EQ(get_document(0, nullptr, 10, error_), 1);
  EXPECT_STREQ(error_, "get_document buffer is NULL or buffer_size == 0");
  // A null description buffer gives code 3, while a null page buffer above gives code 1.
  EXPECT_EQ(get_document_info(0, nullptr, 32, error_), 3);
  EXPECT_STREQ(error_, "get_document_info info == NULL");
  EXPECT_EQ(get_document_size(0, nullptr, nullptr, nullptr, nullptr, error_), 3);
  EXPECT_STREQ(error_, "size == NULL");
}

TEST_F(DocumentStoreTest, RefusedPagesStoreNothing) {
  ASSERT_EQ(add_page(page_bytes(10, 1), 1), 0) << error_;
  auto page = page_bytes(10, 2);
  document_info info = info_for(1);
  const char extra[] = "x";
  // One text names every argument condition, so each of the first six rows expects it.
  const char* const bad_arguments =
      "add_new_document format <= 0 || doc_data == NULL || num_doc_bytes == 0 || info == NULL || "
      "info_size == 0";
  struct row {
    int32_t format;
    const void* doc;
    uint32_t doc_size;
    const void* info;
    int32_t info_size;
    const void* data;
    int32_t data_size;
    const char* text;
  };
  // A negative description size, -4, is refused with the same text as zero.
  const row rows[] = {
      {0, page.data(), 10, &info, 32, nullptr, 0, bad_arguments},
      {1, nullptr, 10, &info, 32, nullptr, 0, bad_arguments},
      {1, page.data(), 0, &info, 32, nullptr, 0, bad_arguments},
      {1, page.data(), 10, nullptr, 32, nullptr, 0, bad_arguments},
      {1, page.data(), 10, &info, 0, nullptr, 0, bad_arguments},
      {1, page.data(), 10, &info, -4, nullptr, 0, bad_arguments},
      {1, page.data(), 10, &info, 32, extra, 0,
       "add_new_document num_data_bytes == 0, data not NULL"},
      {1, page.data(), 10, &info, 32, nullptr, 1,
       "add_new_document num_data_bytes != 0, data == NULL"},
      {1, page.data(), 10, &info, 32, extra, -1, "add_new_document num_data_bytes -1 is negative"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(add_new_document(r.format, r.doc, r.doc_size, r.info, r.info_size, r.data,
                               r.data_size, error_),
              3);
    EXPECT_STREQ(error_, r.text);
  }
  // After all nine refusals only the first page exists, and the file is still its one record of 32
  // + 10 bytes.
  EXPECT_EQ(get_document_count(), 1);
  EXPECT_EQ(store_file_size(), 42u);
}

TEST_F(DocumentStoreTest, NumberChecks) {
  ASSERT_EQ(add_page(page_bytes(10, 1), 1), 0) << error_;
  ASSERT_EQ(add_page(page_bytes(10, 2), 1), 0) << error_;
  struct row {
    int number;
    int ret;
    const char* text;
  };
  // Image numbers count from 1: with two pages, 1 and 2 pass, while 0 and below, or 3, fail with
  // code 4.
  for (const row& r : {row{0, 4, "image/get : number cannot be <= 0"},
                       row{-3, 4, "image/get : number cannot be <= 0"}, row{1, 0, ""},
                       row{2, 0, ""}, row{3, 4, "image/get invalid number"}}) {
    error_[0] = '\0';
    EXPECT_EQ(check_image_number("image/get", r.number, error_), r.ret) << r.number;
    EXPECT_STREQ(error_, r.text) << r.number;
  }

  std::string file = file_with(tmp_ / "page.png", "");
  ASSERT_EQ(add_import_info(30, file.c_str(), 1, 2, "image/png", error_), 0) << error_;
  // Import numbers count from 0 and give code 1 on failure: with one import, only 0 passes. The
  // texts differ from the image ones by the ": " before "invalid number".
  for (const row& r : {row{-1, 1, "importedimage/get : number cannot be <= 0"}, row{0, 0, ""},
                       row{1, 1, "importedimage/get : invalid number"}}) {
    error_[0] = '\0';
    EXPECT_EQ(check_import_number("importedimage/get", r.number, error_), r.ret) << r.number;
    EXPECT_STREQ(error_, r.text) << r.number;
  }
}

TEST_F(DocumentStoreTest, WithoutAStoreFileThereAreNoPages) {
  ASSERT_EQ(add_page(page_bytes(10, 1), 1), 0) << error_;
  ASSERT_EQ(close_document_store(error_), 0) << error_;

  // After the close, every lookup by index fails with code 3 and reports an actual count of 0.
  EXPECT_EQ(get_document_count(), 0);
  uint8_t buffer[32];
  uint32_t size = 7, length = 1;
  EXPECT_EQ(get_document(0, buffer, sizeof buffer, error_), 3);
  EXPECT_STREQ(error_, "get_document invalid index 0 actual count 0");
  EXPECT_EQ(get_document_info(0, buffer, sizeof buffer, error_), 3);
  EXPECT_STREQ(error_, "get_document_info invalid index 0 actual count 0");
  EXPECT_EQ(get_document_size(0, nullptr, &size, nullptr, nullptr, error_), 3);
  EXPECT_STREQ(error_, "get_document_size invalid index 0 actual count 0");
  // The size is set to 0 even though the call failed, rather than keeping the 7 it held.
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(read_document_bytes(0, buffer, &length, 0, error_), 3);
  EXPECT_STREQ(error_, "read_document_bytes invalid index 0 actual count 0");
  // Adding with no store file open gives code 1, not the 3 of bad arguments.
  EXPECT_EQ(add_page(page_bytes(10, 1), 1), 1);
  EXPECT_STREQ(error_, "add_new_document hFile == NULL");
  // An import that outlived its reservation records nothing that the next one would find.
  std::string file = file_with(tmp_ / "late.tif", "x");
  EXPECT_EQ(add_import_info(32, file.c_str(), 1, 3, "image/tiff", error_), 1);
  EXPECT_STREQ(error_, "add_import_info hFile == NULL");
  // The newly opened store has no imports, so the refused import left nothing behind.
  ASSERT_EQ(open_document_store(error_, nullptr, 0), 0) << error_;
  EXPECT_EQ(get_import_count(), 0);
  ASSERT_EQ(close_document_store(error_), 0) << error_;
  // Even number 1 is invalid with no store open, and the text has no ": " before "invalid number".
  EXPECT_EQ(check_image_number("image/info", 1, error_), 4);
  EXPECT_STREQ(error_, "image/info invalid number");
  start_acquire_session();
  // A session started while no store is open does not exist: the count reads -1.
  EXPECT_EQ(get_session_image_count_or_none(), -1);
}

TEST_F(DocumentStoreTest, AcquisitionSessionsCountTheirOwnPages) {
  EXPECT_EQ(get_session_image_count(), 0);
  // -1 means no session is open; get_session_image_count gives 0 in that case.
  EXPECT_EQ(get_session_image_count_or_none(), -1);
  ASSERT_EQ(add_page(page_bytes(10, 1), 1), 0) << error_;
  ASSERT_EQ(add_page(page_bytes(10, 2), 1), 0) << error_;
  start_acquire_session();
  EXPECT_EQ(get_session_image_count(), 0);
  // The two pages added before the start are not counted.
  EXPECT_EQ(get_session_image_count_or_none(), 0);
  for (int i = 0; i < 3; i++) ASSERT_EQ(add_page(page_bytes(10, i), 1), 0) << error_;
  EXPECT_EQ(get_session_image_count(), 3);
  EXPECT_EQ(get_session_image_count_or_none(), 3);
  end_acquire_session();
  EXPECT_EQ(get_session_image_count(), 0);
  // Ending the session brings back the no-session values.
  EXPECT_EQ(get_session_image_count_or_none(), -1);
  start_acquire_session();
  ASSERT_EQ(close_document_store(error_), 0) << error_;
  // Closing the store ends its open session too.
  EXPECT_EQ(get_session_image_count_or_none(), -1);
}

TEST_F(DocumentStoreTest, ASecondOpenIsRefusedAndACloseLetsTheNextOneIn) {
  char first[260], second[260];
  ASSERT_EQ(close_document_store(error_), 0) << error_;
  ASSERT_EQ(open_document_store(error_, first, sizeof first), 0) << error_;
  // Store files are named in the temporary folder with the "qsd" prefix.
  EXPECT_EQ(std::string(first).rfind(tmp_.path() + "/qsd", 0), 0u) << first;

  // A second open is refused with code 1 and blanks the caller's path buffer rather than leaving
  // old text in it.
  EXPECT_EQ(open_document_store(error_, second, sizeof second), 1);
  EXPECT_STREQ(error_, "open_document_store file is already open");
  EXPECT_STREQ(second, "");

  ASSERT_EQ(add_page(page_bytes(10, 1), 1), 0) << error_;
  ASSERT_EQ(close_document_store(error_), 0) << error_;
  char tiny[4] = "abc";
  ASSERT_EQ(open_document_store(error_, tiny, sizeof tiny), 0) << error_;
  // The open still succeeds, but the buffer is blanked because the path does not fit in 4 bytes.
  EXPECT_STREQ(tiny, "");  // the path does not fit
  // The newly opened store does not show the page added to the previous one.
  EXPECT_EQ(get_document_count(), 0);
  ASSERT_EQ(close_document_store(error_), 0) << error_;
  ASSERT_EQ(open_document_store(error_, second, sizeof second), 0) << error_;
  EXPECT_STRNE(first, second);
  EXPECT_EQ(close_document_store(error_), 0);
  EXPECT_EQ(close_document_store(error_), 0);  // nothing open: nothing to do
}

// After add_output the folder lists no names, yet two descriptors, the store file's and the
// output's, still lead into it. After the close there are none.
TEST_F(DocumentStoreTest, StoreAndOutputFilesLeaveTheTemporaryFolder) {
  ASSERT_EQ(add_page(page_bytes(10, 1), 1), 0) << error_;
  std::string output = output_file("output bytes");
  ASSERT_EQ(add_output("out", output.c_str(), OUTPUT_FORMAT_TIFF, error_), 0) << error_;
  // Both files left the folder when they were opened, so nothing stays behind should the
  // process die; they live on through the store's handles.
  EXPECT_TRUE(names_in(tmp_.path()).empty());
  EXPECT_EQ(descriptors_into(tmp_.path()), 2);

  ASSERT_EQ(close_document_store(error_), 0) << error_;
  EXPECT_TRUE(names_in(tmp_.path()).empty());
  EXPECT_EQ(descriptors_into(tmp_.path()), 0);
  EXPECT_EQ(get_document_count(), 0);
  // The handle is preset to a non-null value to show that a lookup after the close writes null and
  // format 0.
  plat_handle file = reinterpret_cast<plat_handle>(1);
  int32_t format = -1;
  ASSERT_EQ(get_output_handle_format("out", &file, &format, error_), 0) << error_;
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(format, 0);
}

TEST_F(DocumentStoreTest, OutputNamesClashCloseAndAreReused) {
  std::string first = output_file("first");
  ASSERT_EQ(add_output("scan", first.c_str(), OUTPUT_FORMAT_TIFF, error_), 0) << error_;
  EXPECT_EQ(error_[0], '\0');

  std::string clash = output_file("clash");
  // An existing name that still has an open handle refuses a new output with code 1.
  EXPECT_EQ(add_output("scan", clash.c_str(), OUTPUT_FORMAT_PDF, error_), 1);
  EXPECT_STREQ(error_, "add_output : name already exists with an open handle");
  // The refused file is removed from the folder, and only two descriptors remain.
  EXPECT_FALSE(std::filesystem::exists(clash));
  EXPECT_EQ(descriptors_into(tmp_.path()), 2);  // the store file and the first output

  // Names differ in letter case: another output.
  std::string other = output_file("other");
  // Names are matched with case, so "Scan" is an output of its own.
  ASSERT_EQ(add_output("Scan", other.c_str(), OUTPUT_FORMAT_PDF, error_), 0) << error_;

  plat_handle file = nullptr;
  int32_t format = 0;
  ASSERT_EQ(get_output_handle_format("scan", &file, &format, error_), 0) << error_;
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(format, OUTPUT_FORMAT_TIFF);
  char bytes[16] = {};
  uint32_t done = 0;
  // The handle handed back reads from its current position, so it is rewound before reading.
  ASSERT_TRUE(plat_file_seek(file, 0, plat_seek_origin::begin, nullptr));
  ASSERT_TRUE(plat_file_read(file, bytes, sizeof bytes, &done));
  EXPECT_EQ(std::string(bytes, done), "first");

  ASSERT_EQ(close_output_handle("scan", error_), 0) << error_;
  EXPECT_EQ(descriptors_into(tmp_.path()), 2);  // the store file and "Scan"
  // After close_output_handle the name is still known: its handle reads null and its format stays
  // TIFF.
  ASSERT_EQ(get_output_handle_format("scan", &file, &format, error_), 0) << error_;
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(format, OUTPUT_FORMAT_TIFF);

  std::string again = output_file("again");
  ASSERT_EQ(add_output("scan", again.c_str(), OUTPUT_FORMAT_PDF, error_), 0) << error_;
  // The closed "scan" entry took the new output, so the table still holds two.
  EXPECT_EQ(document_store_output_count_for_tests(), 2);
  ASSERT_EQ(get_output_handle_format("scan", nullptr, &format, error_), 0) << error_;
  EXPECT_EQ(format, OUTPUT_FORMAT_PDF);
  ASSERT_EQ(get_output_handle_format("Scan", &file, nullptr, error_), 0) << error_;
  ASSERT_TRUE(plat_file_seek(file, 0, plat_seek_origin::begin, nullptr));
  ASSERT_TRUE(plat_file_read(file, bytes, sizeof bytes, &done));
  EXPECT_EQ(std::string(bytes, done), "other");
}

TEST_F(DocumentStoreTest, UnknownOutputsAndBadOutputArguments) {
  // Preset to non-null values to show that an unknown name resets both to null and 0 while still
  // returning 0.
  plat_handle file = reinterpret_cast<plat_handle>(1);
  int32_t format = 7;
  EXPECT_EQ(get_output_handle_format("none", &file, &format, error_), 0);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(format, 0);
  // Closing an unknown name also succeeds with nothing to do.
  EXPECT_EQ(close_output_handle("none", error_), 0);
  EXPECT_EQ(document_store_output_count_for_tests(), 0);
  // Asking for neither the handle nor the format is refused with code 3.
  EXPECT_EQ(get_output_handle_format("none", nullptr, nullptr, error_), 3);
  EXPECT_STREQ(error_, "get_output_handle_format h == NULL && format == NULL");
  EXPECT_EQ(add_output(nullptr, "x", 1, error_), 3);
  EXPECT_STREQ(error_, "add_output error name == NULL || filename == NULL");
  // With no error buffer, the call fails with code 1 for the file "x".
  EXPECT_EQ(add_output("x", "x", 1, nullptr), 1);
  std::string missing = tmp_ / "missing.tif";
  // A missing file gives code 1, and the text carries the system error, 2, followed by more text.
  EXPECT_EQ(add_output("x", missing.c_str(), 1, error_), 1);
  EXPECT_EQ(
      std::string(error_).rfind("add_output error opening file " + missing + " error (2) ", 0), 0u)
      << error_;
}

TEST_F(DocumentStoreTest, OutputTableGrowsAndKeepsItsOutputs) {
  // Twelve outputs make the output table grow. The formats alternate between 1 and 2, and each
  // file's content names its index, so a mix-up would show.
  for (int i = 0; i < 12; i++) {
    std::string path = output_file("output " + std::to_string(i));
    ASSERT_EQ(add_output(("o" + std::to_string(i)).c_str(), path.c_str(), 1 + i % 2, error_), 0)
        << error_;
  }
  EXPECT_EQ(document_store_output_count_for_tests(), 12);
  for (int i = 0; i < 12; i++) {
    plat_handle file = nullptr;
    int32_t format = 0;
    ASSERT_EQ(get_output_handle_format(("o" + std::to_string(i)).c_str(), &file, &format, error_),
              0)
        << error_;
    EXPECT_EQ(format, 1 + i % 2);
    char bytes[32];
    uint32_t done = 0;
    ASSERT_TRUE(plat_file_seek(file, 0, plat_seek_origin::begin, nullptr));
    ASSERT_TRUE(plat_file_read(file, bytes, sizeof bytes, &done));
    EXPECT_EQ(std::string(bytes, done), "output " + std::to_string(i));
  }
  ASSERT_EQ(close_document_store(error_), 0) << error_;
  // The close empties the output table and closes every output's handle.
  EXPECT_EQ(document_store_output_count_for_tests(), 0);
  EXPECT_EQ(descriptors_into(tmp_.path()), 0);
}

TEST_F(DocumentStoreTest, NewOutputNamesAreEmptyClaimedFilesInTheTemporaryFolder) {
  char* first = nullptr;
  char* second = nullptr;
  plat_handle first_claim = nullptr;
  plat_handle second_claim = nullptr;
  ASSERT_EQ(get_new_output_filename(&first, &first_claim, error_), 0) << error_;
  ASSERT_EQ(get_new_output_filename(&second, &second_claim, error_), 0) << error_;
  // A name is the temporary folder, "qsd", eight letters or digits and ".tmp".
  EXPECT_TRUE(std::regex_match(first, std::regex(tmp_.path() + "/qsd[A-Za-z0-9]{8}\\.tmp")))
      << first;
  EXPECT_STRNE(first, second);
  EXPECT_TRUE(std::filesystem::is_regular_file(first));
  EXPECT_EQ(std::filesystem::file_size(first), 0u);
  EXPECT_NE(first_claim, nullptr);
  // Claimed: a start that sweeps leaves them alone.
  free_document_store();
  ASSERT_EQ(init_document_store("test", error_), 0) << error_;
  EXPECT_TRUE(std::filesystem::exists(first));
  EXPECT_TRUE(std::filesystem::exists(second));
  plat_close_handle(first_claim);
  plat_close_handle(second_claim);
  std::free(first);
  std::free(second);
  // With no error buffer, or no place for the claim handle, the call fails with code 1.
  EXPECT_EQ(get_new_output_filename(&first, &first_claim, nullptr), 1);
  EXPECT_EQ(get_new_output_filename(&first, nullptr, error_), 1);
}

// What a killed service left in the temporary folder goes at the next start; what is claimed, and
// what is not of the store's naming, stays.
TEST_F(DocumentStoreTest, AFirstInitRemovesTheUnclaimedFilesOfItsNaming) {
  char* held = nullptr;
  plat_handle claim = nullptr;
  ASSERT_EQ(get_new_output_filename(&held, &claim, error_), 0) << error_;
  // A file named after a claimed file plus ".pdf" stands for the output being written beside it.
  std::string held_pdf = file_with(std::string(held) + ".pdf", "the PDF being written");
  char* left = nullptr;
  plat_handle gone = nullptr;
  ASSERT_EQ(get_new_output_filename(&left, &gone, error_), 0) << error_;
  std::string left_pdf = file_with(std::string(left) + ".pdf", "a PDF cut short");
  plat_close_handle(gone);  // as the end of a killed process drops it
  // Only six characters after "qsd", so this name is outside the eight-character pattern and the
  // sweep leaves it.
  std::string other = file_with(tmp_ / "qsd123456.tmp", "another program's");

  // The store is already initialised, so this call does not sweep, and the unclaimed file
  // survives.
  init_document_store("test", error_);  // initialised already: no sweep
  EXPECT_TRUE(std::filesystem::exists(left));
  free_document_store();
  // The first init after free sweeps: the unclaimed file and its ".pdf" go, and the claimed file,
  // its ".pdf" and the other program's file stay.
  ASSERT_EQ(init_document_store("test", error_), 0) << error_;
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_FALSE(std::filesystem::exists(left_pdf));
  EXPECT_TRUE(std::filesystem::exists(held));
  EXPECT_TRUE(std::filesystem::exists(held_pdf));
  EXPECT_TRUE(std::filesystem::exists(other));
  plat_close_handle(claim);
  std::free(held);
  std::free(left);
}

TEST_F(DocumentStoreTest, ImportRecordsDescribeTheirFiles) {
  std::string file = file_with(tmp_ / "scan.tif", "twelve bytes");
  plat_file_info found;
  ASSERT_TRUE(plat_path_info(file.c_str(), &found));

  // Arguments: method 31, the file, first image 3, two images and the content type.
  ASSERT_EQ(add_import_info(31, file.c_str(), 3, 2, "image/tiff", error_), 0) << error_;
  EXPECT_EQ(get_import_count(), 1);
  import_info record{};
  ASSERT_EQ(get_import_info(0, &record), 0);
  EXPECT_EQ(record.method_id, 31);
  EXPECT_STREQ(record.file_name, file.c_str());
  EXPECT_EQ(record.start_image, 3);
  EXPECT_EQ(record.num_images, 2);
  EXPECT_STREQ(record.content_type, "image/tiff");
  // The size is split into 32-bit halves: 12 bytes gives high 0 and low 12.
  EXPECT_EQ(record.file_size_high, 0u);
  EXPECT_EQ(record.file_size_low, 12u);
  // The two halves of the last write time, joined as high << 32 | low, equal the time
  // plat_path_info reports.
  EXPECT_EQ((uint64_t{record.last_write_high} << 32) | record.last_write_low,
            found.last_write_time);
  EXPECT_EQ(record.volume, found.volume);
  EXPECT_EQ(record.file_index, found.index);
  EXPECT_NE(record.file_index, 0u);
  EXPECT_EQ(record.image_data_size, 0);
  EXPECT_EQ(record.extended_image_info, nullptr);
  // Given no digest of its bytes, it keeps none.
  EXPECT_FALSE(record.digest.taken);

  // Index 1 with one record, index -1 and a null record pointer each give code 1.
  EXPECT_EQ(get_import_info(1, &record), 1);
  EXPECT_EQ(get_import_info(-1, &record), 1);
  EXPECT_EQ(get_import_info(0, nullptr), 1);

  // Long names and types are cut to their fields; the digest given is kept as it came.
  std::string long_type(40, 't');
  // The digest is marked taken, covers 12 bytes and has hash bytes i*7, so the test can tell they
  // came back as given.
  file_digest digest{true, 12, {}};
  for (size_t i = 0; i < FILE_DIGEST_BYTES; ++i) digest.sha256[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(add_import_info(30, file.c_str(), 5, 1, long_type.c_str(), error_, &digest), 0)
      << error_;
  ASSERT_EQ(get_import_info(1, &record), 0);
  // Of the 40-character type, the first 31 characters are kept.
  EXPECT_EQ(std::string(record.content_type), long_type.substr(0, 31));
  EXPECT_TRUE(record.digest.taken);
  EXPECT_EQ(record.digest.size, 12u);
  EXPECT_EQ(std::memcmp(record.digest.sha256, digest.sha256, FILE_DIGEST_BYTES), 0);

  // A name too long for the record is refused, never cut to name another file.
  std::filesystem::path deep = tmp_.path();
  while (deep.string().size() < 280) deep /= std::string(40, 'd');
  std::filesystem::create_directories(deep);
  std::string long_name = file_with((deep / "page.tif").string(), "x");
  ASSERT_GT(long_name.size(), 259u);
  // Refused with code 1, and the import count stays at 2.
  EXPECT_EQ(add_import_info(30, long_name.c_str(), 6, 1, "image/tiff", error_), 1);
  EXPECT_EQ(std::string(error_).rfind("add_import_info file name too long", 0), 0u) << error_;
  EXPECT_EQ(get_import_count(), 2);

  std::filesystem::remove(file);
  // Once the file is gone, the lookup of its details fails: code 1, with the system error 2 in the
  // text.
  EXPECT_EQ(add_import_info(30, file.c_str(), 1, 1, "image/tiff", error_), 1);
  EXPECT_EQ(std::string(error_).rfind("add_import_info error find file error (2) ", 0), 0u)
      << error_;
  EXPECT_EQ(get_import_count(), 2);
}

TEST_F(DocumentStoreTest, ImportRecordArgumentsAreChecked) {
  std::string file = file_with(tmp_ / "a.png", "");
  const char* const text =
      "add_import_info error name == NULL || start_image <= 0 || num_images <= 0 || content_type "
      "== NULL || "
      "content_type[0] == '";
  struct row {
    int32_t method;
    const char* name;
    int32_t start, count;
    const char* type;
  };
  // Each row breaks one rule: method 0, a null name, start 0, count 0, a null type or an empty
  // type.
  const row rows[] = {{0, file.c_str(), 1, 1, "image/png"},  {30, nullptr, 1, 1, "image/png"},
                      {30, file.c_str(), 0, 1, "image/png"}, {30, file.c_str(), 1, 0, "image/png"},
                      {30, file.c_str(), 1, 1, nullptr},     {30, file.c_str(), 1, 1, ""}};
  for (const row& r : rows) {
    EXPECT_EQ(add_import_info(r.method, r.name, r.start, r.count, r.type, error_), 3);
    EXPECT_STREQ(error_, text);
  }
  // Valid arguments with no error buffer still give code 1, and none of the rows added an import.
  EXPECT_EQ(add_import_info(30, file.c_str(), 1, 1, "image/png", nullptr), 1);
  EXPECT_EQ(get_import_count(), 0);
}

// Work bound to one reservation's store puts nothing into the next one's, however its pages and
// the reservation's end interleave; other threads store into whatever is open.
TEST_F(DocumentStoreTest, WorkBoundToAStoreNeverStoresIntoTheNext) {
  std::string file = file_with(tmp_ / "pages.tif", "x");
  // The first binding returns 0 here; restore_thread_store_binding(0) at the end undoes the
  // binding, and the thread then stores into whatever is open.
  ASSERT_EQ(bind_thread_to_store(), 0u);
  ASSERT_EQ(add_page(page_bytes(10, 1), 1), 0) << error_;
  ASSERT_EQ(close_document_store(error_), 0) << error_;
  ASSERT_EQ(open_document_store(error_, nullptr, 0), 0) << error_;
  // This thread is still bound to the closed store, so its page and import are refused as if no
  // file were open, even though a new store is open.
  EXPECT_EQ(add_page(page_bytes(10, 2), 2), 1);
  EXPECT_STREQ(error_, "add_new_document hFile == NULL");
  EXPECT_EQ(add_import_info(30, file.c_str(), 1, 1, "image/tiff", error_), 1);
  EXPECT_STREQ(error_, "add_import_info hFile == NULL");
  EXPECT_EQ(get_document_count(), 0);
  EXPECT_EQ(get_import_count(), 0);

  // An unbound thread stores into the store open now, so the count becomes 1.
  std::thread other([&] {
    char error[ERROR_TEXT_SIZE] = {};
    document_info info = info_for(3);
    std::vector<uint8_t> bytes = page_bytes(10, 3);
    EXPECT_EQ(add_new_document(1, bytes.data(), static_cast<uint32_t>(bytes.size()), &info,
                               sizeof info, nullptr, 0, error),
              0)
        << error;
  });
  other.join();
  EXPECT_EQ(get_document_count(), 1);

  // Bound anew, the work stores into the store open now; with none open, into none.
  bind_thread_to_store();
  EXPECT_EQ(add_page(page_bytes(10, 4), 4), 0) << error_;
  ASSERT_EQ(close_document_store(error_), 0) << error_;
  // Bound while no store is open: the page below is refused even after a new store opens.
  bind_thread_to_store();
  ASSERT_EQ(open_document_store(error_, nullptr, 0), 0) << error_;
  EXPECT_EQ(add_page(page_bytes(10, 5), 5), 1);
  restore_thread_store_binding(0);
  EXPECT_EQ(add_page(page_bytes(10, 5), 5), 0) << error_;
}

// An output, a session and reads of work whose reservation ended while it ran: the next
// reservation's store lists no output of it, keeps its own session and shows it none of its pages.
TEST_F(DocumentStoreTest, WorkOfAnEndedReservationReachesNothingOfTheNext) {
  // Bound to the store open now, which this test then closes and replaces.
  ASSERT_EQ(bind_thread_to_store(), 0u);
  char* paths[2] = {};
  plat_handle claims[2] = {};
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(get_new_output_filename(&paths[i], &claims[i], error_), 0) << error_;
  // The reservation ends while an output is being made.
  ASSERT_EQ(close_document_store(error_), 0) << error_;
  EXPECT_EQ(add_output("late", paths[0], OUTPUT_FORMAT_TIFF, error_), 1);
  EXPECT_STREQ(error_, "add_output hFile == NULL");
  // The next one begins before another output is finished.
  ASSERT_EQ(open_document_store(error_, nullptr, 0), 0) << error_;
  std::vector<uint8_t> page = page_bytes(10, 1);
  // The unbound thread starts a session in the new store and adds one page to it.
  std::thread next([&] {
    char error[ERROR_TEXT_SIZE] = {};
    document_info info = info_for(7);
    start_acquire_session();
    EXPECT_EQ(add_new_document(1, page.data(), static_cast<uint32_t>(page.size()), &info,
                               sizeof info, nullptr, 0, error),
              0)
        << error;
  });
  next.join();
  // Still bound to the ended store, so this output is refused too, although a store is open again.
  EXPECT_EQ(add_output("late", paths[1], OUTPUT_FORMAT_TIFF, error_), 1);
  EXPECT_STREQ(error_, "add_output hFile == NULL");
  // Refused, each file went with its handle.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(std::filesystem::exists(paths[i]));
    plat_close_handle(claims[i]);
    std::free(paths[i]);
  }
  EXPECT_EQ(document_store_output_count_for_tests(), 0);

  // The next reservation's session stays its own: the late work neither ends nor restarts it.
  end_acquire_session();
  start_acquire_session();
  EXPECT_EQ(get_session_image_count_or_none(), 1);
  // A default mark given back from the bound thread does not end the other store's session either.
  resume_acquire_session(acquire_session_mark{});
  EXPECT_EQ(get_session_image_count_or_none(), 1);
  // Nor does it read the next reservation's pages or outputs.
  std::vector<uint8_t> read(10);
  // Reads from the bound thread find no file (code 1) rather than the new store's page.
  EXPECT_EQ(get_document(0, read.data(), 10, error_), 1);
  EXPECT_STREQ(error_, "get_document hFile == NULL");
  uint32_t length = 10;
  EXPECT_EQ(read_document_bytes(0, read.data(), &length, 0, error_), 1);
  plat_handle file = nullptr;
  int32_t format = 0;
  EXPECT_EQ(get_output_handle_format("late", &file, &format, error_), 0);
  EXPECT_EQ(file, nullptr);
  EXPECT_FALSE(work_store_open());

  // Unbound, the thread reaches the open store and reads the page the other thread stored.
  restore_thread_store_binding(0);
  EXPECT_TRUE(work_store_open());
  EXPECT_EQ(get_document(0, read.data(), 10, error_), 0) << error_;
  EXPECT_EQ(read, page);
}

// An import that runs while a scan's session is open (a download between a scan's pages) counts
// its own pages and gives the scan back its session, the import's pages not counted in it.
TEST_F(DocumentStoreTest, WorkInsideASessionGivesItBackAsItFoundIt) {
  ASSERT_EQ(add_page(page_bytes(10, 1), 1), 0) << error_;
  start_acquire_session();
  for (int i = 0; i < 3; i++) ASSERT_EQ(add_page(page_bytes(10, i), 1), 0) << error_;
  // The mark holds the scan's session with its 3 pages. The next start begins a fresh count for
  // the nested work, which reaches 2.
  acquire_session_mark scan = mark_acquire_session();
  start_acquire_session();
  ASSERT_EQ(add_page(page_bytes(10, 9), 1), 0) << error_;
  ASSERT_EQ(add_page(page_bytes(10, 8), 1), 0) << error_;
  EXPECT_EQ(get_session_image_count(), 2);
  // Giving the mark back restores the scan's count of 3, and the page added after it makes 4; the
  // nested work's 2 pages are not added in.
  resume_acquire_session(scan);
  EXPECT_EQ(get_session_image_count_or_none(), 3);
  ASSERT_EQ(add_page(page_bytes(10, 7), 1), 0) << error_;
  EXPECT_EQ(get_session_image_count(), 4);

  // Without a session to give back, the work's session ends with it.
  end_acquire_session();
  acquire_session_mark none = mark_acquire_session();
  start_acquire_session();
  ASSERT_EQ(add_page(page_bytes(10, 6), 1), 0) << error_;
  // A mark taken with no session open ends the session started after it.
  resume_acquire_session(none);
  EXPECT_EQ(get_session_image_count_or_none(), -1);

  // A mark of a store that closed since gives back nothing of it.
  start_acquire_session();
  acquire_session_mark closed = mark_acquire_session();
  ASSERT_EQ(close_document_store(error_), 0) << error_;
  ASSERT_EQ(open_document_store(error_, nullptr, 0), 0) << error_;
  start_acquire_session();
  // A mark from the closed store gives nothing back, and the session started in the new store ends
  // as well.
  resume_acquire_session(closed);
  EXPECT_EQ(get_session_image_count_or_none(), -1);
}

TEST_F(DocumentStoreTest, ImportTableGrowsAndTheCloseEmptiesIt) {
  std::string file = file_with(tmp_ / "a.jpg", "");
  // 61 imports make the import table grow. Start image i + 1 is read back at index i, so the order
  // is kept.
  for (int i = 1; i <= 61; i++)
    ASSERT_EQ(add_import_info(32, file.c_str(), i, 1, "image/jpeg", error_), 0) << error_;
  for (int i = 0; i < 61; i++) {
    import_info record{};
    ASSERT_EQ(get_import_info(i, &record), 0);
    EXPECT_EQ(record.start_image, i + 1);
  }
  ASSERT_EQ(close_document_store(error_), 0) << error_;
  EXPECT_EQ(get_import_count(), 0);
}

// The fault this guards against: a close that gave up on a busy lock left the store open, so the
// reservation ended "successfully" and the next one could not open its store.
TEST_F(DocumentStoreTest, CloseWaitsForABusyLockInsteadOfLeavingTheStoreOpen) {
  ASSERT_EQ(add_page(page_bytes(10, 1), 1), 0) << error_;
  std::atomic<bool> held{false};
  std::thread holder([&] {
    // The holder takes the store's lock with a 1000 ms wait, keeps it for 2500 ms and then
    // releases it.
    ASSERT_EQ(plat_wait_one(document_store_lock_for_tests(), 1000), PLAT_WAIT_OBJECT_0);
    held = true;
    plat_sleep(2500);  // longer than two of the usual waits
    plat_mutex_release(document_store_lock_for_tests());
  });
  // Waits until the lock is surely held, so the add below meets a busy lock.
  ASSERT_TRUE(eventually([&] { return held.load(); }));

  // Ordinary operations give up after their one wait.
  EXPECT_EQ(add_page(page_bytes(10, 2), 1), 1);
  // The failed wait is reported with the wait's return code in the text.
  EXPECT_EQ(std::string(error_).rfind("add_new_document error acquiring mutex ret 258 error ", 0),
            0u)
      << error_;

  // The close succeeds once the holder lets go: the store file handle is null, no descriptors lead
  // into the folder, and a new open works.
  EXPECT_EQ(close_document_store(error_), 0) << error_;
  holder.join();
  EXPECT_EQ(document_store_file_for_tests(), nullptr);
  EXPECT_EQ(descriptors_into(tmp_.path()), 0);
  EXPECT_EQ(open_document_store(error_, nullptr, 0), 0) << error_;
}

TEST_F(DocumentStoreTest, TheStoreFileNeverPassesFourGibibytes) {
  // A sparse file brings the store near its limit: one byte written just below it.
  const uint64_t room = 33;
  // filled is 0xFFFFFFFF - 33 = 4294967262. Writing one byte at filled - 1 makes the file exactly
  // that long without writing the bytes before it.
  const uint64_t filled = 0xFFFFFFFFull - room;
  plat_handle file = document_store_file_for_tests();
  uint32_t done = 0;
  ASSERT_TRUE(
      plat_file_seek(file, static_cast<int64_t>(filled - 1), plat_seek_origin::begin, nullptr));
  ASSERT_TRUE(plat_file_write(file, "x", 1, &done));

  document_info info = info_for(77);
  const uint8_t last = 0x5A;
  // The record, 32 bytes of description and 1 byte of page, brings the file to exactly 0xFFFFFFFF.
  // It is still page 0, so the earlier byte is not a record.
  ASSERT_EQ(add_new_document(1, &last, 1, &info, 32, nullptr, 0, error_), 0) << error_;
  EXPECT_EQ(store_file_size(), 0xFFFFFFFFull);
  uint8_t back = 0;
  ASSERT_EQ(get_document(0, &back, 1, error_), 0) << error_;
  EXPECT_EQ(back, last);
  document_info info_back{};
  ASSERT_EQ(get_document_info(0, &info_back, sizeof info_back, error_), 0) << error_;
  EXPECT_EQ(info_back.width, 77);

  // Another 33 bytes would pass 0xFFFFFFFF, so the add is refused with code 1, and the count and
  // file size stay as they were.
  EXPECT_EQ(add_new_document(1, &last, 1, &info, 32, nullptr, 0, error_), 1);
  EXPECT_STREQ(error_,
               "add_new_document store file would pass 4294967295 bytes: it holds 4294967295 "
               "bytes, the page needs 33");
  EXPECT_EQ(get_document_count(), 1);
  EXPECT_EQ(store_file_size(), 0xFFFFFFFFull);
}

// Pages are read by one thread while another stores pages and the page table grows under it.
TEST_F(DocumentStoreTest, ReadersAndAWriterShareTheStore) {
  const int pages = 2600;
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    char error[ERROR_TEXT_SIZE];
    for (int i = 0; i < pages; i++) {
      // Sizes cycle from 4 to 10 bytes, so a 16-byte buffer always holds a whole page. 2600 pages
      // make the page table grow while the reader is reading.
      auto bytes = page_bytes(4 + i % 7, i);
      document_info info = info_for(i);
      if (add_new_document(1, bytes.data(), static_cast<uint32_t>(bytes.size()), &info, 32, nullptr,
                           0, error) != 0)
        failures++;
    }
    writing = false;
  });
  std::thread reader([&] {
    char error[ERROR_TEXT_SIZE];
    unsigned step = 0;
    while (writing.load()) {
      int count = get_document_count();
      // Nothing can be read until the first page is stored, so the reader loops again.
      if (count == 0) continue;
      // Stepping by 7919 modulo the current count spreads the reads over the whole table,
      // including pages added just now.
      int index = static_cast<int>((step++ * 7919u) % static_cast<unsigned>(count));
      uint32_t size = 0;
      uint8_t bytes[16];
      // Any failed call, wrong size or wrong bytes for that index counts as a failure, and the
      // test expects none.
      if (get_document_size(index, nullptr, &size, nullptr, nullptr, error) != 0 ||
          size != static_cast<uint32_t>(4 + index % 7) ||
          get_document(index, bytes, sizeof bytes, error) != 0 ||
          !std::equal(bytes, bytes + size, page_bytes(size, index).begin()))
        failures++;
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(get_document_count(), pages);
}

// Two threads store at once: each learns the index of its own page, whatever the count says
// by the time it reads it.
TEST_F(DocumentStoreTest, EachStoreLearnsItsOwnPagesIndex) {
  constexpr int k_pages = 200;
  std::vector<int32_t> indexes[2];
  auto store_pages = [&](int writer) {
    char error[ERROR_TEXT_SIZE] = "";
    for (int i = 0; i < k_pages; ++i) {
      auto bytes = page_bytes(64, static_cast<uint32_t>(writer * 1000 + i));
      document_info info = info_for(writer * 1000 + i);
      int32_t index = -1;
      // The last argument receives the index the call gave this page. The width stored with it,
      // writer * 1000 + i, shows that the index points to this page and not to another thread's.
      ASSERT_EQ(
          add_new_document(1, bytes.data(), 64, &info, sizeof info, nullptr, 0, error, &index), 0)
          << error;
      indexes[writer].push_back(index);
    }
  };
  std::thread first(store_pages, 0);
  std::thread second(store_pages, 1);
  first.join();
  second.join();
  ASSERT_EQ(get_document_count(), 2 * k_pages);
  for (int writer = 0; writer < 2; ++writer) {
    ASSERT_EQ(indexes[writer].size(), static_cast<size_t>(k_pages));
    for (int i = 0; i < k_pages; ++i) {
      document_info info{};
      ASSERT_EQ(get_document_info(indexes[writer][i], &info, sizeof info, error_), 0) << error_;
      EXPECT_EQ(info.width, writer * 1000 + i);
    }
  }
}

TEST(DocumentStoreLife, InitialisingTwiceKeepsTheStoreAndFreeingStartsAfresh) {
  char error[ERROR_TEXT_SIZE] = {};
  // Before init, an open is refused with code 1.
  EXPECT_EQ(open_document_store(error, nullptr, 0), 1);
  EXPECT_STREQ(error, "open_document_store extents is NULL");
  ASSERT_EQ(init_document_store("initialise_subsystems", error), 0) << error;
  plat_handle lock = document_store_lock_for_tests();
  ASSERT_EQ(init_document_store("initialise_subsystems", error), 0) << error;
  // A second init keeps the lock it made first.
  EXPECT_EQ(document_store_lock_for_tests(), lock);
  free_document_store();
  // Freeing clears the lock, and a close afterwards returns 0 with nothing to do.
  EXPECT_EQ(document_store_lock_for_tests(), nullptr);
  EXPECT_EQ(close_document_store(error), 0);  // closed and freed: nothing to do
  free_document_store();
}

}  // namespace
