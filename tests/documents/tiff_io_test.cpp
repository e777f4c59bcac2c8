/*
 * Tests the memory stream that libtiff handles read and write through. Each test drives it one of
 * two ways: through the `tiff_io_ops` table that `init_stream_ops` fills, where `open` (or setting
 * `state` directly) attaches a stream and then `seek`, `read`, `write`, `tell` and `close` act on
 * it; or through libtiff's own procedures, taken from a `TIFF*` that `open_tiff_stream` makes over
 * a stream. A `TIFF*` is closed with `close_tiff_stream` while its stream still lives. Once
 * closed, a stream does nothing until `reset_tiff_stream` empties and zeroes it.
 */
#include "documents/tiff_io.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Lets `unique_ptr` hand a stream to `free_tiff_stream`, so every stream is freed at the end of
// its scope, even when an ASSERT leaves a test early.
struct stream_deleter {
  void operator()(tiff_stream* s) const { free_tiff_stream(s); }
};
using stream_ptr = std::unique_ptr<tiff_stream, stream_deleter>;

// Worked rows: asking for 0 gives 16384. Asking for 1 rounds up to 1024, and 1025 rounds up to
// 2048. Asking for 0xFFFFFFFF would round up past what 32 bits hold, so creation returns null.
TEST(TiffStream, CreateRoundsCapacity) {
  struct row {
    uint32_t asked, capacity;
  } rows[] = {{0, 16384}, {1, 1024}, {1024, 1024}, {1025, 2048}, {1048576, 1048576}};
  for (const auto& r : rows) {
    stream_ptr s(tiff_stream_create(r.asked));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->capacity, r.capacity) << r.asked;
    EXPECT_EQ(s->size, 0u);
    EXPECT_EQ(s->position, 0u);
    EXPECT_EQ(s->flags, TIFF_STREAM_OWNED);
    // Every byte of the capacity starts at zero, not only the bytes that get written.
    for (uint32_t i = 0; i < s->capacity; ++i) ASSERT_EQ(s->data[i], 0);
  }
  EXPECT_EQ(tiff_stream_create(0xFFFFFFFFu), nullptr);
}

TEST(TiffStream, TableWriteGrowsAtLeastTwofold) {
  stream_ptr s(tiff_stream_create(1024));
  tiff_io_ops ops;
  init_stream_ops(&ops, 0);
  // `open` takes the stream's address in place of a file name and makes that stream the table's
  // state.
  ASSERT_EQ(ops.open(&ops, reinterpret_cast<const char*>(s.get()), "wb"), 0);
  ASSERT_EQ(ops.state, s.get());
  std::vector<uint8_t> fill(1020, 7);
  ASSERT_EQ(ops.write(&ops, fill.data(), 1020), 1020u);
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(ops.write(&ops, ten, 10), 10u);
  // 1020 + 10 = 1030 passes 1024, so the capacity doubles to 2048, and the bytes past the size
  // stay zero.
  EXPECT_EQ(s->capacity, 2048u);
  EXPECT_EQ(s->size, 1030u);
  EXPECT_EQ(ops.tell(&ops), 1030u);
  EXPECT_EQ(std::memcmp(s->data + 1020, ten, 10), 0);
  for (uint32_t i = 1030; i < 2048; ++i) ASSERT_EQ(s->data[i], 0);
  // A write far past twice the capacity grows to what is needed, rounded to 1024.
  std::vector<uint8_t> big(5000, 1);
  EXPECT_EQ(ops.write(&ops, big.data(), 5000), 5000u);
  // 1030 + 5000 = 6030 needs more than twice 2048 (4096), so the capacity becomes 6030 rounded up
  // to 1024, which is 6144.
  EXPECT_EQ(s->capacity, 6144u);
}

// Origins 0, 1 and 2 count from the start, from the position and from the end. Traced over 100
// bytes: 500 from the start clamps to 100; 10 from the end counts back to 90; 200 from the end
// clamps to 0; a move to a negative position fails.
TEST(TiffStream, TableSeekRules) {
  stream_ptr s(tiff_stream_create(0));
  tiff_io_ops ops;
  init_stream_ops(&ops, 0);
  ops.state = s.get();
  std::vector<uint8_t> bytes(100, 9);
  ASSERT_EQ(ops.write(&ops, bytes.data(), 100), 100u);
  struct row {
    int64_t offset;
    int origin;
    int result;
    uint32_t position;
  } rows[] = {
      {40, 0, 0, 40}, {500, 0, 0, 100}, {-10, 1, 0, 90}, {30, 1, 0, 120}, {10, 2, 0, 90},
      {200, 2, 0, 0}, {-1, 0, 1, 0},    {-1, 1, 1, 0},   {0, 7, 0, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ops.seek(&ops, r.offset, r.origin), r.result) << r.offset << "/" << r.origin;
    // A failing row's position is not checked. Only the return value is compared.
    if (r.result == 0) {
      EXPECT_EQ(ops.tell(&ops), r.position) << r.offset << "/" << r.origin;
    }
  }
  // A move past 4 GiB - 1 fails and leaves the position.
  ASSERT_EQ(ops.seek(&ops, 50, 0), 0);
  // 50 + 0xFFFFFFFF is more than 32 bits hold.
  EXPECT_NE(ops.seek(&ops, int64_t{0xFFFFFFFF}, 1), 0);
  EXPECT_EQ(ops.tell(&ops), 50u);
}

TEST(TiffStream, SeekBeyondSizeTableClampsLibtiffSetsAndReadGivesNothing) {
  stream_ptr s(tiff_stream_create(0));
  tiff_io_ops ops;
  init_stream_ops(&ops, 0);
  ops.state = s.get();
  std::vector<uint8_t> bytes(64, 3);
  ASSERT_EQ(ops.write(&ops, bytes.data(), 64), 64u);
  // The table's seek clamps to the size: 1000 lands at 64.
  ASSERT_EQ(ops.seek(&ops, 1000, 0), 0);
  EXPECT_EQ(s->position, 64u);

  // libtiff's own procedures, reached through the handle.
  reset_tiff_stream(s.get());
  TIFF* w = open_tiff_stream("probe", s.get());
  ASSERT_NE(w, nullptr);
  TIFFSeekProc seek = TIFFGetSeekProc(w);
  TIFFReadWriteProc read = TIFFGetReadProc(w);
  // libtiff's seek procedure keeps 1000, past the 64-byte size, and a read from there returns 0
  // bytes.
  EXPECT_EQ(seek(s.get(), 1000, SEEK_SET), 1000u);
  EXPECT_EQ(s->position, 1000u);
  uint8_t buffer[16];
  EXPECT_EQ(read(s.get(), buffer, sizeof buffer), 0);
  // The high half of an offset is never dropped.
  EXPECT_EQ(seek(s.get(), 0x100000008ull, SEEK_SET), static_cast<toff_t>(-1));
  // A seek that fails leaves the position where it was.
  EXPECT_EQ(s->position, 1000u);
  close_tiff_stream(w);
}

TEST(TiffStream, ClosedStreamDoesNothingUntilReset) {
  stream_ptr s(tiff_stream_create(0));
  tiff_io_ops ops;
  init_stream_ops(&ops, 0);
  ops.state = s.get();
  const uint8_t four[4] = {1, 2, 3, 4};
  ASSERT_EQ(ops.write(&ops, four, 4), 4u);
  // Closing keeps the bytes for the owner, but from now on the table's write, seek and read give
  // nothing, and tell gives 0.
  ASSERT_EQ(ops.close(&ops), 0);
  // The bytes stay readable for the owner after the writer closed.
  EXPECT_EQ(tiff_stream_size(s.get()), 4u);
  EXPECT_EQ(tiff_stream_data(s.get())[3], 4);
  uint8_t buffer[4];
  EXPECT_EQ(ops.write(&ops, four, 4), 0u);
  EXPECT_NE(ops.seek(&ops, 0, 0), 0);
  EXPECT_EQ(ops.read(&ops, buffer, 4), 0u);
  EXPECT_EQ(ops.tell(&ops), 0u);

  // The reset empties and zeroes the stream and lets the table work on it again.
  reset_tiff_stream(s.get());
  EXPECT_EQ(s->size, 0u);
  EXPECT_EQ(s->position, 0u);
  EXPECT_EQ(s->data[0], 0);
  EXPECT_EQ(ops.write(&ops, four, 4), 4u);
  ASSERT_EQ(ops.seek(&ops, 0, 0), 0);
  EXPECT_EQ(ops.read(&ops, buffer, 4), 4u);
  EXPECT_EQ(std::memcmp(buffer, four, 4), 0);
}

// Minor page faults of this thread: pages of memory touched for the first time.
long touched_pages() {
  rusage usage{};
  // Counts minor faults for this thread only, so other threads' page touches do not count.
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// A reset zero-fills the stream by clearing what was written (also where libtiff wrote past a
// seek), not the whole capacity: after one large page, each small page costs what it writes. A
// stream of 64 MiB, never touched past its first page, shows it: its pages stay untouched.
TEST(TiffStream, ResetClearsWhatWasWritten) {
  stream_ptr s(tiff_stream_create(64u << 20));
  ASSERT_TRUE(s);
  TIFF* w = open_tiff_stream("w", s.get());
  ASSERT_NE(w, nullptr);
  const uint8_t four[4] = {1, 2, 3, 4};
  TIFFSeekProc seek = TIFFGetSeekProc(w);
  TIFFReadWriteProc write = TIFFGetWriteProc(w);
  thandle_t handle = TIFFClientdata(w);
  ASSERT_EQ(write(handle, const_cast<uint8_t*>(four), 4), 4);
  // The seek skips bytes 4 to 2999. The reset must still leave them zero, which the loop below
  // checks up to 8192.
  ASSERT_EQ(seek(handle, 3000, SEEK_SET), 3000u);
  ASSERT_EQ(write(handle, const_cast<uint8_t*>(four), 4), 4);
  EXPECT_EQ(s->size, 3004u);
  long before = touched_pages();
  reset_tiff_stream(s.get());
  long touched = touched_pages() - before;
  std::printf("a reset of a %u-byte stream holding %u bytes touched %ld pages\n", s->capacity,
              3004u, touched);
  // Clearing the whole 64 MiB capacity would touch far more than 256 pages.
  EXPECT_LT(touched, 256);
  EXPECT_EQ(s->size, 0u);
  for (uint32_t i = 0; i < 8192; ++i) ASSERT_EQ(s->data[i], 0) << i;
  close_tiff_stream(w);
}

TEST(TiffStream, ReadStreamWrapsCallerBytesAndRefusesWrites) {
  uint8_t bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // A null pointer or zero bytes gives no stream.
  EXPECT_EQ(create_tiff_stream_read(nullptr, 10), nullptr);
  EXPECT_EQ(create_tiff_stream_read(bytes, 0), nullptr);
  stream_ptr s(create_tiff_stream_read(bytes, sizeof bytes));
  ASSERT_TRUE(s);
  // The stream points at the caller's array itself: capacity and size are both 10, and flags are
  // 0, not `TIFF_STREAM_OWNED`.
  EXPECT_EQ(s->data, bytes);
  EXPECT_EQ(s->capacity, 10u);
  EXPECT_EQ(s->size, 10u);
  EXPECT_EQ(s->flags, 0u);

  tiff_io_ops writable;
  init_stream_ops(&writable, 0);
  writable.state = s.get();
  // Even a writable table writes nothing into a read stream: it returns 0 and the caller's byte
  // stays 0.
  EXPECT_EQ(writable.write(&writable, "xy", 2), 0u);
  EXPECT_EQ(bytes[0], 0);

  tiff_io_ops ro;
  // A second argument of 1 gives a read-only table with no write, duplicate or tag-error
  // procedure.
  init_stream_ops(&ro, 1);
  EXPECT_EQ(ro.write, nullptr);
  EXPECT_EQ(ro.duplicate, nullptr);
  EXPECT_EQ(ro.tolerate_tag_error, nullptr);
  ro.state = s.get();
  ASSERT_EQ(ro.seek(&ro, 6, 0), 0);
  uint8_t buffer[8];
  // From 6, only 4 of the 10 bytes are left, and the next read finds none.
  EXPECT_EQ(ro.read(&ro, buffer, 8), 4u);
  EXPECT_EQ(buffer[0], 6);
  EXPECT_EQ(ro.read(&ro, buffer, 8), 0u);

  // Ten bytes that are not a TIFF: libtiff refuses them.
  EXPECT_EQ(open_tiff_stream("ro", s.get()), nullptr);
}

TEST(TiffStream, AttachKeepsTheFirstStream) {
  stream_ptr a(tiff_stream_create(0));
  stream_ptr b(tiff_stream_create(0));
  tiff_io_ops ops;
  init_stream_ops(&ops, 0);
  // With no table, `open` returns 1.
  EXPECT_EQ(ops.open(nullptr, "", "rb"), 1);
  EXPECT_EQ(ops.open(&ops, reinterpret_cast<const char*>(a.get()), "wb"), 0);
  EXPECT_EQ(ops.open(&ops, reinterpret_cast<const char*>(b.get()), "wb"), 0);
  // The second `open` returns 0 but leaves the first stream attached.
  EXPECT_EQ(ops.state, a.get());
}

TEST(TiffStream, DetachedTableFailsQuietly) {
  tiff_io_ops ops;
  init_stream_ops(&ops, 0);
  uint8_t buffer[4];
  // With no stream attached, seek fails and every other operation returns 0.
  EXPECT_NE(ops.seek(&ops, 0, 0), 0);
  EXPECT_EQ(ops.tell(&ops), 0u);
  EXPECT_EQ(ops.read(&ops, buffer, 4), 0u);
  EXPECT_EQ(ops.write(&ops, buffer, 4), 0u);
  EXPECT_EQ(ops.close(&ops), 0);
}

TEST(TiffStream, LibtiffWritesAndReadsBackThroughStreams) {
  stream_ptr out(create_tiff_stream_write(1024));
  TIFF* w = open_tiff_stream("page", out.get());
  ASSERT_NE(w, nullptr);
  const uint32_t width = 40, height = 30;
  TIFFSetField(w, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(w, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(w, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(w, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(w, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(w, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(w, TIFFTAG_ROWSPERSTRIP, 8);
  std::vector<uint8_t> row(width);
  for (uint32_t y = 0; y < height; ++y) {
    // The pattern x * y is cut to a byte, so the read-back below compares the same cut values.
    for (uint32_t x = 0; x < width; ++x) row[x] = static_cast<uint8_t>(x * y);
    ASSERT_EQ(TIFFWriteScanline(w, row.data(), y, 0), 1);
  }
  close_tiff_stream(w);
  EXPECT_TRUE(out->flags & TIFF_STREAM_CLOSED);
  // libtiff's writes grow to what is needed, rounded to 1024.
  EXPECT_EQ(out->capacity, (out->size + 1023) / 1024 * 1024);

  // `in` wraps `out`'s bytes without copying them. Being declared later, it is destroyed first.
  stream_ptr in(create_tiff_stream_read(tiff_stream_data(out.get()), tiff_stream_size(out.get())));
  TIFF* r = open_tiff_stream("page", in.get());
  ASSERT_NE(r, nullptr);
  uint32_t got = 0;
  ASSERT_EQ(TIFFGetField(r, TIFFTAG_IMAGEWIDTH, &got), 1);
  EXPECT_EQ(got, width);
  for (uint32_t y = 0; y < height; ++y) {
    ASSERT_EQ(TIFFReadScanline(r, row.data(), y, 0), 1);
    for (uint32_t x = 0; x < width; ++x) ASSERT_EQ(row[x], static_cast<uint8_t>(x * y));
  }
  close_tiff_stream(r);
  // A null handle, a null name or a null stream are each taken without opening anything.
  close_tiff_stream(nullptr);
  EXPECT_EQ(open_tiff_stream(nullptr, in.get()), nullptr);
  EXPECT_EQ(open_tiff_stream("x", nullptr), nullptr);
}

}  // namespace
