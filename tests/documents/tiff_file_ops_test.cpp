/*
 * Tests the file-backed tiff_io_ops tables made by init_file_read_ops, init_file_write_ops and
 * init_file_update_ops. It covers which open modes each table accepts, how seek and tell stay
 * inside 32-bit positions, and how a read table built on a caller's handle leaves that handle
 * open. split_tiff_pages, copy_tiff_pages and append_tiff_pages are then run through real
 * temporary files. Their output is checked against the in-memory tiff_test results and against
 * libtiff decoding. Write and update tables are opened through their own open slot before use,
 * while a read table wraps a handle given at init.
 */
#include "documents/tiff_io.h"
#include "documents/tiff_pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/sync.h"
#include "tests/documents/tiff_fixtures.h"
#include "tests/documents/tiff_test_support.h"

namespace {

using fixtures::bytes;

const bytes k_plain_strip = {0xF0, 0x0F, 0xAA, 0x55};

TEST(TiffFileOps, ModesAndSlots) {
  fixtures::temp_dir dir;
  std::string path = dir.file("a.tif").string();
  fixtures::write_file(path, {1, 2, 3, 4, 5, 6});

  tiff_io_ops write_ops, update_ops;
  init_file_write_ops(&write_ops);
  init_file_update_ops(&update_ops);
  EXPECT_EQ(write_ops.seek, nullptr);
  EXPECT_EQ(write_ops.read, nullptr);
  // Both tables refuse every mode in this list; after a refused open the state stays null and a
  // write through the table reports zero bytes.
  for (tiff_io_ops* ops : {&write_ops, &update_ops}) {
    for (const char* mode : {"ab", "r", "w", "a+b", ""}) {
      EXPECT_EQ(ops->open(ops, path.c_str(), mode), -1) << mode;
      EXPECT_EQ(ops->state, nullptr);
      EXPECT_EQ(ops->write(ops, "x", 1), 0u);  // invalid handle
    }
    // Closing a table whose open was refused still returns 0.
    EXPECT_EQ(ops->close(ops), 0);
  }
  // "rb" needs the file; "r+b" makes it.
  EXPECT_EQ(update_ops.open(&update_ops, dir.file("missing.tif").c_str(), "rb"), -1);
  ASSERT_EQ(update_ops.open(&update_ops, dir.file("made.tif").c_str(), "r+b"), 0);
  EXPECT_EQ(update_ops.write(&update_ops, "abc", 3), 3u);
  EXPECT_EQ(update_ops.close(&update_ops), 0);
  EXPECT_EQ(fixtures::read_file(dir.file("made.tif")), (bytes{'a', 'b', 'c'}));
  // "wb" empties what was there.
  ASSERT_EQ(write_ops.open(&write_ops, path.c_str(), "wb"), 0);
  EXPECT_EQ(write_ops.write(&write_ops, "z", 1), 1u);
  // wb starts from an empty file, so one written byte leaves the position at 1.
  EXPECT_EQ(write_ops.tell(&write_ops), 1u);
  EXPECT_EQ(write_ops.close(&write_ops), 0);
  EXPECT_EQ(fixtures::read_file(path), (bytes{'z'}));
}

TEST(TiffFileOps, TolerateOnlyTag32934) {
  tiff_io_ops tables[3];
  init_file_read_ops(&tables[0], nullptr);
  init_file_write_ops(&tables[1]);
  init_file_update_ops(&tables[2]);
  for (tiff_io_ops& t : tables) {
    // The read, write and update tables all tolerate a tag error only for 32934; a zero return for
    // 32933 and 273 means they are refused.
    EXPECT_NE(t.tolerate_tag_error(&t, 32934, -2), 0);
    EXPECT_EQ(t.tolerate_tag_error(&t, 32933, -2), 0);
    EXPECT_EQ(t.tolerate_tag_error(&t, 273, -2), 0);
  }
}

TEST(TiffFileOps, MovesStayWithin32Bits) {
  fixtures::temp_dir dir;
  std::string path = dir.file("m.bin").string();
  fixtures::write_file(path, bytes(100, 7));
  tiff_io_ops ops;
  init_file_update_ops(&ops);
  ASSERT_EQ(ops.open(&ops, path.c_str(), "r+b"), 0);
  // Each row is one seek and the position tell must report after it; origins 0, 1 and 2 count from
  // the start, the current position and the end of the 100-byte file, and result 0 is success. A
  // failed seek keeps the old position: after 10 past the end gives 110, a negative absolute
  // target and origin 3 both fail and tell still reads 110. 0xFFFFFFFF is reachable, but one byte
  // more fails.
  struct row {
    int64_t offset;
    int origin;
    int result;
    uint32_t position;
  } rows[] = {
      {40, 0, 0, 40},
      {-10, 1, 0, 30},
      {-100, 2, 0, 0},
      {10, 2, 0, 110},
      {-1, 0, 1, 110},
      {0, 3, 1, 110},
      {0xFFFFFFFF, 0, 0, 0xFFFFFFFF},
      {1, 1, 1, 0xFFFFFFFF},
      {int64_t{0x100000000}, 0, 1, 0xFFFFFFFF},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ops.seek(&ops, r.offset, r.origin), r.result) << r.offset << "/" << r.origin;
    EXPECT_EQ(ops.tell(&ops), r.position) << r.offset << "/" << r.origin;
  }
  EXPECT_EQ(ops.close(&ops), 0);
}

TEST(TiffFileOps, ReadTableKeepsItsHandle) {
  fixtures::temp_dir dir;
  std::string path = dir.file("r.bin").string();
  fixtures::write_file(path, {10, 11, 12, 13});
  plat_handle file =
      plat_file_open(path.c_str(), plat_file_access::read, plat_file_disposition::open_existing, 0);
  ASSERT_NE(file, nullptr);
  tiff_io_ops ops;
  init_file_read_ops(&ops, file);
  EXPECT_EQ(ops.write, nullptr);
  uint8_t b[4];
  // Moving off the start lets the next check show that open rewound the wrapped handle.
  ASSERT_EQ(ops.seek(&ops, 3, 0), 0);
  EXPECT_EQ(ops.open(&ops, "ignored", "rb"), 0);  // rewinds
  EXPECT_EQ(ops.tell(&ops), 0u);
  EXPECT_EQ(ops.read(&ops, b, 4), 4u);
  EXPECT_EQ(ops.read(&ops, b, 4), 0u);
  EXPECT_EQ(ops.close(&ops), 0);
  // Still open for its owner.
  uint32_t done = 0;
  EXPECT_TRUE(plat_file_seek(file, 1, plat_seek_origin::begin, nullptr));
  EXPECT_TRUE(plat_file_read(file, b, 1, &done));
  EXPECT_EQ(b[0], 11);

  // duplicate returns a separate platform handle that the caller must close; it reads offset 0
  // although the original sits at offset 2.
  plat_handle copy = static_cast<plat_handle>(ops.duplicate(&ops, 1));
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(plat_file_read(copy, b, 1, &done));
  EXPECT_EQ(b[0], 10);
  EXPECT_TRUE(plat_close_handle(copy));
  EXPECT_TRUE(plat_close_handle(file));

  // Over a null handle, open and close both fail with -1 and duplicate yields null.
  tiff_io_ops invalid;
  init_file_read_ops(&invalid, nullptr);
  EXPECT_EQ(invalid.open(&invalid, "x", "rb"), -1);
  EXPECT_EQ(invalid.close(&invalid), -1);
  EXPECT_EQ(invalid.duplicate(&invalid, 0), nullptr);
}

struct named_pages {
  fixtures::temp_dir* dir;
  std::vector<std::string> names;
};

// Naming callback for split_tiff_pages: page N becomes pageN.tif in the temp directory, snprintf
// cuts the path to the given buffer size, and names keeps the full path in call order. Returns 0
// for every page.
int name_page(const char*, int page, char* name, size_t size, void* data) {
  auto* pages = static_cast<named_pages*>(data);
  std::string path = pages->dir->file("page" + std::to_string(page) + ".tif").string();
  std::snprintf(name, size, "%s", path.c_str());
  pages->names.push_back(path);
  return 0;
}

TEST(TiffFileOps, SplitCopyAndAppendThroughFiles) {
  fixtures::temp_dir dir;
  bytes src = tiff_test::three_plain_pages();
  std::string src_path = dir.file("src.tif").string();
  fixtures::write_file(src_path, src);

  tiff_io_ops source, dest;
  init_file_update_ops(&source);
  init_file_write_ops(&dest);
  named_pages pages{&dir, {}};
  int count = 0;
  ASSERT_EQ(split_tiff_pages(&source, src_path.c_str(), 1, 0, name_page, &pages, &dest, &count), 0);
  EXPECT_EQ(count, 3);
  // The file-based split must give the same three pages, byte for byte, as split_bytes on the same
  // source.
  tiff_test::split_result by_stream = tiff_test::split_bytes(src);
  ASSERT_EQ(pages.names.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(fixtures::read_file(pages.names[i]), by_stream.pages[i]);

  // Copy from a handle the caller opened.
  plat_handle file = plat_file_open(src_path.c_str(), plat_file_access::read,
                                    plat_file_disposition::open_existing, 0);
  ASSERT_NE(file, nullptr);
  tiff_io_ops reader;
  init_file_read_ops(&reader, file);
  std::string copy_path = dir.file("copy.tif").string();
  // With a caller's handle the path is null; the result must match copy_bytes for the same page
  // arguments.
  ASSERT_EQ(copy_tiff_pages(&reader, nullptr, 2, 3, &dest, copy_path.c_str()), 0);
  EXPECT_TRUE(plat_close_handle(file));
  EXPECT_EQ(fixtures::read_file(copy_path), tiff_test::copy_bytes(src, 2, 3).out);

  // Append page 1 onto the copy.
  tiff_io_ops update;
  init_file_update_ops(&update);
  uint64_t former = fixtures::read_file(copy_path).size();
  // The two-page copy gains one page, and the new third page must decode like the source's first
  // page.
  ASSERT_EQ(append_tiff_pages(&source, src_path.c_str(), 1, 1, &update, copy_path.c_str()), 0);
  bytes appended = fixtures::read_file(copy_path);
  EXPECT_EQ(fixtures::page_count(appended), 3);
  std::vector<bytes> pixels = fixtures::decode_pages(appended), want = fixtures::decode_pages(src);
  ASSERT_EQ(pixels.size(), 3u);
  EXPECT_EQ(pixels[2], want[0]);
  EXPECT_GT(appended.size(), former);

  // Onto a file that is not there: "r+b" makes it empty, which is no TIFF header.
  EXPECT_EQ(
      append_tiff_pages(&source, src_path.c_str(), 1, 1, &update, dir.file("none.tif").c_str()),
      TIFF_ERR_READ);
  // A missing source fails at open, unlike the missing destination above that r+b creates.
  EXPECT_EQ(split_tiff_pages(&source, dir.file("none2.tif").c_str(), 1, 0, name_page, &pages, &dest,
                             &count),
            TIFF_ERR_OPEN);
}

TEST(TiffFileOps, Tag32934IsToleratedFromFiles) {
  fixtures::temp_dir dir;
  for (uint16_t tag : {uint16_t{32934}, uint16_t{32933}}) {
    SCOPED_TRACE(tag);
    fixtures::page p = fixtures::plain_page(16, 2, k_plain_strip);
    // The tag's 16-byte value has a raw offset far past the end of the file, and tag 33000 follows
    // with six real bytes. With 32934 the copy must succeed and the output holds zeros for both
    // values; with 32933 it fails with TIFF_ERR_READ.
    p.tags.push_back({tag, 7, {}, 16, 0x7FFFFF00});
    p.tags.push_back({33000, 1, {9, 8, 7, 6, 5, 4}});
    std::string src_path = dir.file("src" + std::to_string(tag) + ".tif").string();
    fixtures::write_file(src_path, fixtures::build_tiff(false, {p}).data);
    tiff_io_ops source, dest;
    init_file_update_ops(&source);
    init_file_write_ops(&dest);
    std::string out_path = dir.file("out" + std::to_string(tag) + ".tif").string();
    int rc = copy_tiff_pages(&source, src_path.c_str(), 1, 1, &dest, out_path.c_str());
    if (tag == 32933) {
      EXPECT_EQ(rc, TIFF_ERR_READ);
      continue;
    }
    ASSERT_EQ(rc, 0);
    bytes out = fixtures::read_file(out_path);
    // The output's first directory is read at offset 8, little-endian, to find where each value
    // landed.
    std::vector<tiff_test::dir_entry> entries = tiff_test::read_directory(out, 8, false);
    const tiff_test::dir_entry* bad = tiff_test::find_entry(entries, tag);
    const tiff_test::dir_entry* later = tiff_test::find_entry(entries, 33000);
    ASSERT_TRUE(bad && later);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(out.at(bad->value + i), 0);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(out.at(later->value + i), 0);
  }
}

}  // namespace
