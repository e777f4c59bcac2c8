#include "documents/tiff_pages.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/documents/image_bombs.h"
#include "tests/documents/tiff_fixtures.h"
#include "tests/documents/tiff_test_support.h"

namespace {

using fixtures::bytes;
using namespace tiff_test;

// The smallest plain page: 16 x 2 pixels, 1 bit, one strip of 4 bytes.
const bytes k_plain_strip = {0xF0, 0x0F, 0xAA, 0x55};

TEST(TiffSplit, PageLayoutIsExact) {
  // Big-endian source, so that the exact bytes also show the conversion.
  fixtures::built src = fixtures::build_tiff(true, {fixtures::plain_page(16, 2, k_plain_strip)});
  split_result r = split_bytes(src.data);
  ASSERT_EQ(r.rc, 0);
  ASSERT_EQ(r.pages.size(), 1u);

  bytes want = {0x49, 0x49, 42, 0, 8, 0, 0, 0, 10, 0};
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    le16(want, tag);
    le16(want, type);
    le32(want, count);
    le32(want, value);
  };
  entry(256, 4, 1, 16);
  entry(257, 4, 1, 2);
  entry(258, 3, 1, 1);
  entry(259, 3, 1, 1);
  entry(262, 3, 1, 0);
  entry(273, 4, 1, 150);
  entry(278, 4, 1, 2);
  entry(279, 4, 1, 4);
  entry(282, 5, 1, 134);
  entry(283, 5, 1, 142);
  le32(want, 0);
  ASSERT_EQ(want.size(), 134u);
  le32(want, 300), le32(want, 1), le32(want, 300), le32(want, 1);
  want.insert(want.end(), k_plain_strip.begin(), k_plain_strip.end());
  EXPECT_EQ(r.pages[0], want);
}

TEST(TiffSplit, BigEndianFileMatchesTiffsplit) {
  using fixtures::codec;
  bytes src = fixtures::libtiff_file(
      true, {{.compression = codec::g4, .seed = 1},
             {.compression = codec::lzw, .rows_per_strip = 16, .seed = 2},
             {.compression = codec::none, .rows_per_strip = 20, .samples = 3, .seed = 3}});
  split_result r = split_bytes(src);
  ASSERT_EQ(r.rc, 0);
  ASSERT_EQ(r.count, 3);
  ASSERT_EQ(r.pages.size(), 3u);

  fixtures::temp_dir dir;
  fixtures::write_file(dir.file("src.tif"), src);
  std::string out;
  ASSERT_EQ(fixtures::run("cd '" + dir.path().string() + "' && tiffsplit src.tif x", &out), 0)
      << out;
  const char* judged[] = {"xaaa.tif", "xaab.tif", "xaac.tif"};
  for (size_t i = 0; i < 3; ++i) {
    const bytes& page = r.pages[i];
    ASSERT_GE(page.size(), 8u);
    EXPECT_EQ(page[0], 0x49);
    EXPECT_EQ(page[1], 0x49);
    EXPECT_EQ(fixtures::get16(page, 2, false), 42);
    EXPECT_EQ(fixtures::get32(page, 4, false), 8u);
    auto mine = dir.file("page" + std::to_string(i) + ".tif");
    fixtures::write_file(mine, page);
    EXPECT_EQ(fixtures::run(
                  "tiffcmp '" + mine.string() + "' '" + dir.file(judged[i]).string() + "'", &out),
              0)
        << "page " << i + 1 << ": " << out;
    EXPECT_EQ(fixtures::run("tiffinfo -D '" + mine.string() + "'", &out), 0) << out;
    EXPECT_EQ(out.find("rror"), std::string::npos) << out;
  }
  // And libtiff reads the same pixels from the pages as from the source.
  std::vector<bytes> source_pixels = fixtures::decode_pages(src);
  ASSERT_EQ(source_pixels.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    std::vector<bytes> page_pixels = fixtures::decode_pages(r.pages[i]);
    ASSERT_EQ(page_pixels.size(), 1u);
    EXPECT_EQ(page_pixels[0], source_pixels[i]) << "page " << i + 1;
  }
}

TEST(TiffSplit, ShortStripTablesBecomeLong) {
  // A single strip with SHORT tables, and a page of three strips with SHORT arrays (out of
  // line) and one of two strips whose SHORT arrays fit in the entry.
  struct row {
    const char* name;
    uint32_t strips;
  } rows[] = {{"single", 1}, {"two inline", 2}, {"three", 3}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const uint32_t width = 8, rows_per_strip = 2;
    fixtures::page p;
    p.strip_table_type = 3;
    p.tags = {{256, 4, {width}}, {257, 4, {rows_per_strip * r.strips}},
              {258, 3, {8}},     {259, 3, {1}},
              {262, 3, {1}},     {278, 4, {rows_per_strip}}};
    for (uint32_t s = 0; s < r.strips; ++s) {
      bytes strip(width * rows_per_strip);
      for (size_t i = 0; i < strip.size(); ++i) strip[i] = static_cast<uint8_t>(s * 40 + i);
      p.strips.push_back(strip);
    }
    fixtures::built src = fixtures::build_tiff(true, {p});
    split_result out = split_bytes(src.data);
    ASSERT_EQ(out.rc, 0);
    ASSERT_EQ(out.pages.size(), 1u);
    const bytes& page = out.pages[0];

    std::vector<dir_entry> entries = read_directory(page, 8, false);
    ASSERT_EQ(entries.size(), 8u);
    const dir_entry* offsets = find_entry(entries, 273);
    const dir_entry* counts = find_entry(entries, 279);
    ASSERT_TRUE(offsets && counts);
    EXPECT_EQ(offsets->type, 4);
    EXPECT_EQ(counts->type, 4);
    EXPECT_EQ(offsets->count, r.strips);
    std::vector<uint32_t> strip_offsets = long_values(page, *offsets, false);
    std::vector<uint32_t> strip_counts = long_values(page, *counts, false);
    for (uint32_t s = 0; s < r.strips; ++s) {
      EXPECT_EQ(strip_counts[s], width * rows_per_strip);
      ASSERT_LE(strip_offsets[s] + strip_counts[s], page.size());
      EXPECT_EQ(0,
                std::memcmp(page.data() + strip_offsets[s], p.strips[s].data(), strip_counts[s]));
    }
    if (r.strips > 1) {
      // 4 bytes a strip in the value area: the two tables, then the data right after them.
      uint32_t values_at = 8 + 2 + 12 * 8 + 4;
      EXPECT_EQ(offsets->value, values_at);
      EXPECT_EQ(counts->value, values_at + 4 * r.strips);
      EXPECT_EQ(strip_offsets[0], values_at + 8 * r.strips);
    }
    std::vector<bytes> want = fixtures::decode_pages(src.data);
    std::vector<bytes> got = fixtures::decode_pages(page);
    ASSERT_EQ(want.size(), 1u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], want[0]);
  }
}

TEST(TiffSplit, CallbackRunsBeforeEachPageAndItsAnswerStops) {
  bytes src = four_plain_pages();
  split_result all = split_bytes(src);
  ASSERT_EQ(all.rc, 0);
  EXPECT_EQ(all.count, 4);
  EXPECT_EQ(all.calls, (std::vector<int>{1, 2, 3, 4}));

  split_result stopped = split_bytes(src, 1, 0, /*stop_on_call=*/3);
  EXPECT_EQ(stopped.rc, 123456);
  EXPECT_EQ(stopped.count, 0);
  EXPECT_EQ(stopped.calls, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(stopped.pages.size(), 2u);

  split_result middle = split_bytes(src, 2, 3);
  ASSERT_EQ(middle.rc, 0);
  EXPECT_EQ(middle.count, 2);
  EXPECT_EQ(middle.calls, (std::vector<int>{2, 3}));
  EXPECT_EQ(middle.pages[0], all.pages[1]);
  EXPECT_EQ(middle.pages[1], all.pages[2]);
}

TEST(TiffSplit, ArgumentsAreCheckedFirst) {
  bytes src = four_plain_pages();
  source_stream source(src);
  output_stream dst;
  int count = 99;
  EXPECT_EQ(split_tiff_pages(source.ops(), "s", 1, 2, nullptr, nullptr, dst.ops(), &count),
            TIFF_ERR_ARGUMENT);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(split_tiff_pages(source.ops(), "s", 3, 2, record_page, nullptr, dst.ops(), nullptr),
            TIFF_ERR_ARGUMENT);
  EXPECT_EQ(source.opens(), 0);
}

TEST(TiffCopy, PageRanges) {
  bytes src = three_plain_pages();
  struct row {
    int first, last, rc, pages;
  } rows[] = {
      {2, 5, TIFF_ERR_FEW_PAGES, 0},
      {4, 4, TIFF_ERR_FEW_PAGES, 0},
      {1, 0, 0, 3},
      {2, 0, 0, 2},
      {3, -1, 0, 1},
      {0, 1, 0, 1},
      {4, 0, TIFF_ERR_ARGUMENT, 0},
  };
  std::vector<bytes> source_pixels = fixtures::decode_pages(src);
  ASSERT_EQ(source_pixels.size(), 3u);
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.first) + ".." + std::to_string(r.last));
    copy_result c = copy_bytes(src, r.first, r.last);
    EXPECT_EQ(c.rc, r.rc);
    if (r.rc != 0) continue;
    EXPECT_EQ(fixtures::page_count(c.out), r.pages);
    std::vector<bytes> pixels = fixtures::decode_pages(c.out);
    ASSERT_EQ(pixels.size(), static_cast<size_t>(r.pages));
    int first = std::max(r.first, 1);
    for (int i = 0; i < r.pages; ++i) EXPECT_EQ(pixels[i], source_pixels[first - 1 + i]);
  }
  // A last page below the first is refused before anything is opened.
  source_stream source(src);
  output_stream dst;
  EXPECT_EQ(copy_tiff_pages(source.ops(), "s", 3, 2, dst.ops(), "d"), TIFF_ERR_ARGUMENT);
  EXPECT_EQ(source.opens(), 0);
  EXPECT_EQ(dst.opens(), 0);
}

TEST(TiffCopy, SeveralPagesKeepTheirDataAndChain) {
  using fixtures::codec;
  bytes src = fixtures::libtiff_file(
      false, {{.compression = codec::lzw, .rows_per_strip = 7, .seed = 4},
              {.compression = codec::g4, .seed = 5},
              {.compression = codec::deflate, .rows_per_strip = 16, .samples = 3, .seed = 6}});
  copy_result c = copy_bytes(src, 1, 0);
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(fixtures::decode_pages(c.out), fixtures::decode_pages(src));
  fixtures::temp_dir dir;
  fixtures::write_file(dir.file("a.tif"), src);
  fixtures::write_file(dir.file("b.tif"), c.out);
  std::string out;
  EXPECT_EQ(fixtures::run(
                "tiffcmp '" + dir.file("a.tif").string() + "' '" + dir.file("b.tif").string() + "'",
                &out),
            0)
      << out;
}

TEST(TiffAppend, OntoLittleAndBigEndianFiles) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian destination" : "little-endian destination");
    bytes dest = fixtures::build_tiff(big, {fixtures::plain_page(16, 2, k_plain_strip)}).data;
    bytes page =
        fixtures::build_tiff(!big, {fixtures::plain_page(16, 4, bytes{1, 2, 3, 4, 5, 6, 7, 8})})
            .data;
    const uint32_t former_size = static_cast<uint32_t>(dest.size());
    append_result a = append_bytes(page, 1, 0, dest);
    ASSERT_EQ(a.rc, 0);
    const bytes& out = a.out;
    EXPECT_EQ(0, std::memcmp(out.data(), dest.data(), 4));
    uint32_t first_ifd = fixtures::get32(out, 4, big);
    uint16_t entries = fixtures::get16(out, first_ifd, big);
    EXPECT_EQ(fixtures::get32(out, first_ifd + 2 + 12 * entries, big), former_size);
    // The new page reads in the destination's order.
    std::vector<dir_entry> dir = read_directory(out, former_size, big);
    ASSERT_EQ(dir.size(), 10u);
    EXPECT_EQ(find_entry(dir, 257)->value, 4u);
    EXPECT_EQ(fixtures::get32(out, former_size + 2 + 12 * 10, big), 0u);
    std::vector<uint32_t> xres = long_values(out, *find_entry(dir, 282), big);
    EXPECT_EQ(xres, (std::vector<uint32_t>{300, 1}));
    EXPECT_EQ(fixtures::page_count(out), 2);
    std::vector<bytes> pixels = fixtures::decode_pages(out);
    ASSERT_EQ(pixels.size(), 2u);
    EXPECT_EQ(pixels[0], k_plain_strip);
    EXPECT_EQ(pixels[1], (bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  }
}

TEST(TiffAppend, SeveralPagesOntoTwoPagesAndRefusals) {
  bytes dest = three_plain_pages();
  bytes src = four_plain_pages();
  append_result a = append_bytes(src, 2, 3, dest);
  ASSERT_EQ(a.rc, 0);
  std::vector<bytes> pixels = fixtures::decode_pages(a.out);
  std::vector<bytes> d = fixtures::decode_pages(dest), s = fixtures::decode_pages(src);
  ASSERT_EQ(pixels.size(), 5u);
  EXPECT_EQ(pixels[2], d[2]);
  EXPECT_EQ(pixels[3], s[1]);
  EXPECT_EQ(pixels[4], s[2]);

  bytes not_tiff = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
  EXPECT_EQ(append_bytes(src, 1, 1, not_tiff).rc, TIFF_ERR_OPEN);
  bytes no_pages = {0x49, 0x49, 42, 0, 0, 0, 0, 0};
  EXPECT_EQ(append_bytes(src, 1, 1, no_pages).rc, TIFF_ERR_NO_DIRECTORY);
  EXPECT_EQ(append_bytes(src, 3, 2, dest).rc, TIFF_ERR_ARGUMENT);
}

// A destination over one growing stream that counts the reads made through it and can refuse
// writes of more than a few bytes. Its close leaves the stream open for the next append.
class counting_destination {
 public:
  explicit counting_destination(const bytes& initial) : stream_(tiff_stream_create(0)) {
    init_stream_ops(&table_.ops, 0);
    table_.ops.state = stream_.get();
    table_.ops.write(&table_.ops, initial.data(), static_cast<uint32_t>(initial.size()));
    table_.inner_read = table_.ops.read;
    table_.inner_write = table_.ops.write;
    table_.ops.read = read;
    table_.ops.write = write;
    table_.ops.close = [](tiff_io_ops*) { return 0; };
  }
  tiff_io_ops* ops() { return &table_.ops; }
  uint64_t reads() const { return table_.reads; }
  uint64_t bytes_read() const { return table_.bytes_read; }
  void refuse_writes_above(uint32_t count) { table_.write_limit = count; }
  bytes contents() const { return bytes(stream_->data, stream_->data + stream_->size); }

 private:
  struct table {
    tiff_io_ops ops;  // first, so that a callback finds the record from the table it receives
    uint32_t (*inner_read)(tiff_io_ops*, void*, uint32_t);
    uint32_t (*inner_write)(tiff_io_ops*, const void*, uint32_t);
    uint64_t reads = 0;
    uint64_t bytes_read = 0;
    uint32_t write_limit = UINT32_MAX;
  };
  static uint32_t read(tiff_io_ops* ops, void* buffer, uint32_t count) {
    auto* self = reinterpret_cast<table*>(ops);
    ++self->reads;
    uint32_t done = self->inner_read(ops, buffer, count);
    self->bytes_read += done;
    return done;
  }
  static uint32_t write(tiff_io_ops* ops, const void* buffer, uint32_t count) {
    auto* self = reinterpret_cast<table*>(ops);
    return count > self->write_limit ? 0 : self->inner_write(ops, buffer, count);
  }
  stream_ptr stream_;
  table table_{};
};

int append_page(const bytes& page, counting_destination& out, tiff_chain_end* end = nullptr) {
  source_stream source(page);
  return append_tiff_pages(source.ops(), "page.tif", 1, 1, out.ops(), "out.tif", end);
}

// Two single pages that differ in their order, their size and their entries.
std::vector<bytes> pages_to_append() {
  fixtures::page named = fixtures::plain_page(16, 3, bytes{9, 8, 7, 6, 5, 4});
  named.tags.push_back({305, 2, {'q', 'u', 'i', 'l', 'l', 0}});
  return {fixtures::build_tiff(false, {fixtures::plain_page(16, 4, bytes(8, 0x3C))}).data,
          fixtures::build_tiff(true, {named}).data};
}

// An output built page by page with its chain's end kept reads the same few bytes of itself for
// each page, however many it holds (the walk from the header reads a directory more for each
// page), and is byte for byte the output the walk builds, in either byte order of the output.
TEST(TiffAppend, AKeptChainEndReadsTheSameForEachPageAndBuildsWhatTheWalkBuilds) {
  const std::vector<bytes> pages = pages_to_append();
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian output" : "little-endian output");
    bytes first = fixtures::build_tiff(big, {fixtures::plain_page(16, 2, k_plain_strip)}).data;
    counting_destination kept(first), walked(first);
    tiff_chain_end end;
    std::vector<uint64_t> reads, bytes_read, walk_reads;
    for (int k = 0; k < 60; ++k) {
      const uint64_t before = kept.reads(), bytes_before = kept.bytes_read();
      const uint64_t walk_before = walked.reads();
      ASSERT_EQ(append_page(pages[k % 2], kept, &end), 0) << k;
      ASSERT_EQ(append_page(pages[k % 2], walked), 0) << k;
      reads.push_back(kept.reads() - before);
      bytes_read.push_back(kept.bytes_read() - bytes_before);
      walk_reads.push_back(walked.reads() - walk_before);
      EXPECT_EQ(end.size, kept.contents().size());
    }
    EXPECT_EQ(kept.contents(), walked.contents());
    EXPECT_EQ(fixtures::page_count(kept.contents()), 61);
    // The first append walks the one page there is; every later one reads what the second did.
    for (size_t k = 2; k < reads.size(); ++k) {
      EXPECT_EQ(reads[k], reads[1]) << k;
      EXPECT_EQ(bytes_read[k], bytes_read[1]) << k;
    }
    EXPECT_GT(walk_reads.back(), walk_reads[1] + 100);
  }
}

// The kept end is taken only while the file is as the append that kept it left it; else the
// append walks the chain, and does what an append without it does. A failed append forgets it.
TEST(TiffAppend, AKeptChainEndIsTakenOnlyWhileTheFileIsAsItWasLeft) {
  const std::vector<bytes> pages = pages_to_append();
  struct change {
    const char* name;
    std::function<bytes(bytes, const tiff_chain_end&)> made;
  };
  const change changes[] = {
      {"another file", [](bytes, const tiff_chain_end&) { return four_plain_pages(); }},
      {"a page appended by another writer",
       [&](bytes out, const tiff_chain_end&) {
         counting_destination other(out);
         EXPECT_EQ(append_page(pages[0], other), 0);
         return other.contents();
       }},
      {"the same length, the last page linked to the end (an append cut short)",
       [](bytes out, const tiff_chain_end& end) {
         fixtures::put32(out, end.link_at, static_cast<uint32_t>(out.size()), end.big);
         return out;
       }},
      {"the same length, the last directory's entries counted anew",
       [](bytes out, const tiff_chain_end& end) {
         const uint16_t count = fixtures::get16(out, end.last_ifd, end.big);
         out[end.last_ifd + (end.big ? 1 : 0)] = static_cast<uint8_t>(count - 1);
         return out;
       }},
  };
  for (bool big : {false, true}) {
    for (const change& c : changes) {
      SCOPED_TRACE(std::string(big ? "big-endian output, " : "little-endian output, ") + c.name);
      counting_destination built(
          fixtures::build_tiff(big, {fixtures::plain_page(16, 2, k_plain_strip)}).data);
      tiff_chain_end end;
      for (int k = 0; k < 3; ++k) ASSERT_EQ(append_page(pages[k % 2], built, &end), 0);
      ASSERT_NE(end.size, 0u);
      const bytes changed = c.made(built.contents(), end);
      counting_destination kept(changed), walked(changed);
      const int rc = append_page(pages[1], kept, &end);
      EXPECT_EQ(rc, append_page(pages[1], walked));
      EXPECT_EQ(kept.contents(), walked.contents());
      if (rc != 0) {
        EXPECT_EQ(end.size, 0u);
        continue;
      }
      // What it keeps now is this file's end.
      EXPECT_EQ(append_page(pages[0], kept, &end), 0);
      EXPECT_EQ(append_page(pages[0], walked), 0);
      EXPECT_EQ(kept.contents(), walked.contents());
    }
  }

  // An append that linked its page in and failed to write it forgets the end: the file holds a
  // link to nothing now, which the next append finds, as the walk does.
  counting_destination out(
      fixtures::build_tiff(false, {fixtures::plain_page(16, 2, k_plain_strip)}).data);
  tiff_chain_end end;
  ASSERT_EQ(append_page(pages[0], out, &end), 0);
  out.refuse_writes_above(4);
  EXPECT_EQ(append_page(pages[1], out, &end), TIFF_ERR_WRITE);
  EXPECT_EQ(end.size, 0u);
  out.refuse_writes_above(UINT32_MAX);
  counting_destination walked(out.contents());
  const int rc = append_page(pages[1], walked);
  EXPECT_EQ(rc, TIFF_ERR_READ);
  EXPECT_EQ(append_page(pages[1], out, &end), rc);
  EXPECT_EQ(out.contents(), walked.contents());
}

TEST(TiffEnumerate, FilterAndPages) {
  bytes src = three_plain_pages();
  tag_log log;
  const uint16_t filter[] = {257};
  EXPECT_EQ(enumerate_tiff_tags(&log.source(src), "s", 1, 0, filter, 1, record_tag, &log), 0);
  ASSERT_EQ(log.seen.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log.seen[i].page, static_cast<int>(i) + 1);
    EXPECT_EQ(log.seen[i].entry.tag, 257);
    EXPECT_EQ(log.seen[i].entry.value, static_cast<uint32_t>(2 + i));
    EXPECT_FALSE(log.seen[i].had_bytes);
  }

  tag_log all;
  EXPECT_EQ(enumerate_tiff_tags(&all.source(src), "s", 2, 2, nullptr, 0, record_tag, &all), 0);
  ASSERT_EQ(all.seen.size(), 10u);
  const tag_log::seen_tag& xres = all.seen[8];
  EXPECT_EQ(xres.entry.tag, 282);
  EXPECT_TRUE(xres.had_bytes);
  EXPECT_EQ(xres.bytes, (std::vector<uint32_t>{300, 1}));

  tag_log empty;
  EXPECT_EQ(enumerate_tiff_tags(&empty.source(src), "s", 1, 0, filter, 0, record_tag, &empty),
            TIFF_ERR_ARGUMENT);
  EXPECT_EQ(enumerate_tiff_tags(&empty.source(src), "s", 1, 0, filter, -1, record_tag, &empty),
            TIFF_ERR_ARGUMENT);
  EXPECT_EQ(enumerate_tiff_tags(&empty.source(src), "s", 1, 0, nullptr, 0, nullptr, &empty),
            TIFF_ERR_ARGUMENT);
  EXPECT_EQ(enumerate_tiff_tags(&empty.source(src), "s", 4, 0, filter, 1, record_tag, &empty),
            TIFF_ERR_NO_DIRECTORY);
  EXPECT_TRUE(empty.seen.empty());

  // A callback's answer ends the enumeration.
  tag_log stop;
  stop.stop_after = 2;
  EXPECT_EQ(enumerate_tiff_tags(&stop.source(src), "s", 1, 0, nullptr, 0, record_tag, &stop), 77);
  EXPECT_EQ(stop.seen.size(), 2u);
}

TEST(TiffEnumerate, BigEndianValuesArriveInHostOrder) {
  fixtures::page p = fixtures::plain_page(16, 2, k_plain_strip);
  p.tags[2] = {258, 3, {8, 8, 8}};     // BitsPerSample as a SHORT array
  p.tags.push_back({339, 3, {1, 2}});  // two SHORTs inline
  fixtures::built src = fixtures::build_tiff(true, {p});
  tag_log log;
  ASSERT_EQ(enumerate_tiff_tags(&log.source(src.data), "s", 1, 1, nullptr, 0, record_tag, &log), 0);
  const tag_log::seen_tag* bps = log.find(258);
  const tag_log::seen_tag* inline_pair = log.find(339);
  ASSERT_TRUE(bps && inline_pair);
  EXPECT_EQ(bps->shorts, (std::vector<uint16_t>{8, 8, 8}));
  EXPECT_EQ(inline_pair->entry.value, 0x00020001u);
  EXPECT_EQ(log.find(256)->entry.value, 16u);
}

TEST(TiffCopy, UnreadableValueAndTolerance) {
  // A private tag whose out-of-line value lies beyond the end, then a readable one after it.
  fixtures::page p = fixtures::plain_page(16, 2, k_plain_strip);
  p.tags.push_back({32933, 7, {}, 16, 0x7FFFFF00});
  p.tags.push_back({33000, 1, {9, 8, 7, 6, 5, 4}});
  bytes src = fixtures::build_tiff(false, {p}).data;

  copy_result refused = copy_bytes(src, 1, 1, [](tiff_io_ops*, uint16_t, int) { return 0; });
  EXPECT_EQ(refused.rc, TIFF_ERR_READ);

  // An empty slot goes on: the value and every later one are zero bytes.
  copy_result tolerated = copy_bytes(src, 1, 1, nullptr);
  ASSERT_EQ(tolerated.rc, 0);
  std::vector<dir_entry> dir = read_directory(tolerated.out, 8, false);
  const dir_entry* bad = find_entry(dir, 32933);
  const dir_entry* later = find_entry(dir, 33000);
  ASSERT_TRUE(bad && later);
  EXPECT_EQ(bad->count, 16u);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(tolerated.out.at(bad->value + i), 0) << i;
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(tolerated.out.at(later->value + i), 0) << i;
  EXPECT_EQ(fixtures::decode_pages(tolerated.out).at(0), k_plain_strip);
}

TEST(TiffGuards, LoopingChainsEndAtOnce) {
  // Second directory points back to the first, or a directory to itself; `before` pages come
  // before the pointer that repeats a directory.
  struct row {
    const char* name;
    size_t from;  // whose next pointer is bent
    size_t to;
    size_t before;
  } rows[] = {{"back to the first", 1, 0, 2}, {"to itself", 0, 0, 1}, {"third to second", 2, 1, 3}};
  // A walk that looped would never return: each operation ends with the loop's code. A split of
  // every page writes the pages before the loop first; the others write nothing.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const bytes strips[] = {k_plain_strip, bytes(6, 1), bytes(8, 2)};
    fixtures::built b = fixtures::build_tiff(
        false, {fixtures::plain_page(16, 2, strips[0]), fixtures::plain_page(16, 3, strips[1]),
                fixtures::plain_page(16, 4, strips[2])});
    fixtures::put32(b.data, b.next_pointer_at[r.from], b.ifd_offsets[r.to], false);
    EXPECT_EQ(copy_bytes(b.data, 1, 0).rc, TIFF_ERR_LOOP);
    split_result every = split_bytes(b.data);
    EXPECT_EQ(every.rc, TIFF_ERR_LOOP);
    EXPECT_EQ(every.count, static_cast<int>(r.before));
    ASSERT_EQ(every.pages.size(), r.before);
    for (size_t i = 0; i < r.before; ++i) {
      std::vector<bytes> pixels = fixtures::decode_pages(every.pages[i]);
      ASSERT_EQ(pixels.size(), 1u) << "page " << i + 1;
      EXPECT_EQ(pixels[0], strips[i]) << "page " << i + 1;
    }
    split_result ranged = split_bytes(b.data, 1, 1000);
    EXPECT_EQ(ranged.rc, TIFF_ERR_LOOP);
    EXPECT_TRUE(ranged.pages.empty());
    EXPECT_EQ(copy_bytes(b.data, 1, 1000).rc, TIFF_ERR_LOOP);
    EXPECT_EQ(append_bytes(b.data, 1, 0, three_plain_pages()).rc, TIFF_ERR_LOOP);
    EXPECT_EQ(append_bytes(three_plain_pages(), 1, 1, b.data).rc, TIFF_ERR_LOOP);
    tag_log log;
    EXPECT_EQ(enumerate_tiff_tags(&log.source(b.data), "s", 1, 0, nullptr, 0, record_tag, &log),
              TIFF_ERR_LOOP);
    ASSERT_FALSE(log.seen.empty());
    EXPECT_EQ(log.seen.back().page, static_cast<int>(r.before));
    tag_log far;
    EXPECT_EQ(enumerate_tiff_tags(&far.source(b.data), "s", 5, 0, nullptr, 0, record_tag, &far),
              TIFF_ERR_LOOP);
    EXPECT_TRUE(far.seen.empty());
  }
}

// A file cut short: a split of every page writes the pages that lie whole before the cut, byte for
// byte as from the whole file, then ends with the page it cannot read.
TEST(TiffGuards, AFileCutShortKeepsThePagesBeforeTheCut) {
  const bytes whole = fixtures::three_lzw_pages();
  const split_result uncut = split_bytes(whole);
  ASSERT_EQ(uncut.rc, 0);
  ASSERT_EQ(uncut.pages.size(), 3u);
  const std::vector<fixtures::page_place> at = fixtures::page_places(whole);
  ASSERT_EQ(at.size(), 3u);
  struct row {
    const char* name;
    size_t cut;    // bytes kept
    size_t whole;  // pages that lie whole before the cut
  } rows[] = {
      {"inside page 3's data", at[2].data + 100, 2},
      {"inside page 3's directory", at[2].directory + 20, 2},
      {"inside page 2's data", at[1].data + 100, 1},
      {"just after page 1's values", at[1].data, 1},
      {"just after page 1's directory, its values cut", at[0].directory_end, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_LT(r.cut, whole.size());
    split_result cut = split_bytes(bytes(whole.begin(), whole.begin() + static_cast<long>(r.cut)));
    EXPECT_EQ(cut.rc, TIFF_ERR_UNREADABLE_PAGE);
    EXPECT_EQ(cut.count, static_cast<int>(r.whole));
    std::vector<int> pages;
    for (size_t i = 1; i <= r.whole; ++i) pages.push_back(static_cast<int>(i));
    EXPECT_EQ(cut.calls, pages);
    ASSERT_EQ(cut.pages.size(), r.whole);
    for (size_t i = 0; i < r.whole; ++i)
      EXPECT_EQ(cut.pages[i], uncut.pages[i]) << "page " << i + 1;
  }
}

// A page whose directory reads but whose strips lie past the file's end is not written: the
// callback hears of it without a name, and the pages after it still come. A range is read whole
// before it is written, and refuses it.
TEST(TiffGuards, APageWhoseStripsLieOutsideIsPassedOver) {
  const bytes whole = fixtures::three_lzw_pages();
  const split_result uncut = split_bytes(whole);
  ASSERT_EQ(uncut.pages.size(), 3u);
  for (bool last_only : {false, true}) {
    SCOPED_TRACE(last_only ? "the last strip running past the end" : "every strip past the end");
    const bytes bent = fixtures::strips_outside(whole, 1, last_only);
    split_result every = split_bytes(bent);
    EXPECT_EQ(every.rc, 0);
    EXPECT_EQ(every.count, 2);
    EXPECT_EQ(every.calls, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(every.nameless, (std::vector<int>{2}));
    ASSERT_EQ(every.pages.size(), 2u);
    EXPECT_EQ(every.pages[0], uncut.pages[0]);
    EXPECT_EQ(every.pages[1], uncut.pages[2]);
    split_result ranged = split_bytes(bent, 1, 3);
    EXPECT_EQ(ranged.rc, TIFF_ERR_READ);
    EXPECT_TRUE(ranged.pages.empty());
    EXPECT_EQ(copy_bytes(bent, 1, 0).rc, TIFF_ERR_READ);
  }
}

TEST(TiffGuards, SizesFromTheFileAreChecked) {
  struct row {
    const char* name;
    fixtures::tag bad;
  } rows[] = {
      {"0x40000000 LONG values", {33001, 4, {}, 0x40000000, 8}},
      {"0xFFFFFFFF DOUBLE values", {33002, 12, {}, 0xFFFFFFFF, 8}},
      {"strip table of 0x40000000", {273, 4, {}, 0x40000000, 8}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fixtures::page p = fixtures::plain_page(16, 2, k_plain_strip);
    bool strips = r.bad.number == 273;
    if (strips) {
      p.strip_tables = false;
      p.tags.push_back(r.bad);
      p.tags.push_back({279, 4, {4}});
    } else {
      p.tags.push_back(r.bad);
    }
    bytes src = fixtures::build_tiff(false, {p}).data;
    EXPECT_EQ(split_bytes(src).rc, TIFF_ERR_UNREADABLE_PAGE);
    EXPECT_EQ(copy_bytes(src, 1, 1).rc, TIFF_ERR_READ);
    tag_log log;
    int rc = enumerate_tiff_tags(&log.source(src), "s", 1, 0, nullptr, 0, record_tag, &log);
    EXPECT_EQ(rc, TIFF_ERR_READ);
  }

  // A strip that runs past the end, and interchange data that does: the page is not written, a
  // range refuses it.
  fixtures::page past = fixtures::plain_page(16, 2, k_plain_strip);
  past.strip_tables = false;
  past.tags.push_back({273, 4, {}, 1, 8});
  past.tags.push_back({279, 4, {}, 1, 0xFFFFFFF0});
  fixtures::page jpeg = fixtures::plain_page(16, 2, k_plain_strip);
  jpeg.tags.push_back({513, 4, {}, 1, 8});
  jpeg.tags.push_back({514, 4, {}, 1, 0x10000});
  for (const fixtures::page& outside : {past, jpeg}) {
    bytes src = fixtures::build_tiff(false, {outside}).data;
    split_result every = split_bytes(src);
    EXPECT_EQ(every.rc, 0);
    EXPECT_EQ(every.nameless, (std::vector<int>{1}));
    EXPECT_TRUE(every.pages.empty());
    EXPECT_EQ(split_bytes(src, 1, 1).rc, TIFF_ERR_READ);
    EXPECT_EQ(copy_bytes(src, 1, 1).rc, TIFF_ERR_READ);
  }
  // Strip tables that disagree.
  fixtures::page odd = fixtures::plain_page(16, 2, k_plain_strip);
  odd.strip_tables = false;
  odd.tags.push_back({273, 4, {8, 8}});
  odd.tags.push_back({279, 4, {2}});
  EXPECT_EQ(split_bytes(fixtures::build_tiff(false, {odd}).data).rc, TIFF_ERR_UNREADABLE_PAGE);
}

TEST(TiffGuards, BrokenHeadersAndDirectories) {
  // A split of every page ends at its first page when that page cannot be read.
  constexpr int k_first_page = TIFF_ERR_UNREADABLE_PAGE;
  struct row {
    const char* name;
    bytes data;
    int rc;
    int split_rc;
  } rows[] = {
      {"empty", {}, TIFF_ERR_READ, TIFF_ERR_READ},
      {"short header", {0x49, 0x49, 42, 0}, TIFF_ERR_READ, TIFF_ERR_READ},
      {"magic 43", {0x49, 0x49, 43, 0, 8, 0, 0, 0}, TIFF_ERR_OPEN, TIFF_ERR_OPEN},
      {"no directory",
       {0x49, 0x49, 42, 0, 0, 0, 0, 0},
       TIFF_ERR_NO_DIRECTORY,
       TIFF_ERR_NO_DIRECTORY},
      {"directory past the end", {0x49, 0x49, 42, 0, 0, 1, 0, 0}, TIFF_ERR_READ, k_first_page},
      {"directory without entries",
       {0x49, 0x49, 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       TIFF_ERR_FEW_PAGES,
       k_first_page},
      {"entries cut off", {0x49, 0x49, 42, 0, 8, 0, 0, 0, 5, 0, 1, 1}, TIFF_ERR_READ, k_first_page},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(split_bytes(r.data).rc, r.split_rc);
    EXPECT_EQ(split_bytes(r.data, 1, 1).rc, r.rc);
    EXPECT_EQ(copy_bytes(r.data, 1, 1).rc, r.rc);
  }
}

TEST(TiffRaw, ResultCodes) {
  using fixtures::codec;
  bytes three = fixtures::libtiff_file(false, {{.seed = 1}, {.seed = 2}, {.seed = 3}});
  EXPECT_EQ(raw_page(three, 4).rc, TIFF_RAW_NO_PAGE);
  raw_result second = raw_page(three, 2);
  ASSERT_EQ(second.rc, 0);
  EXPECT_EQ(second.pixels, fixtures::plan_pixels({.seed = 2}));
  EXPECT_EQ(second.page.width, 64u);
  EXPECT_EQ(second.page.length, 48u);
  EXPECT_EQ(second.page.scanline_size, 64u);
  EXPECT_EQ(second.page.samples_per_pixel, 1);
  EXPECT_EQ(second.page.orientation, 1);
  EXPECT_EQ(raw_page(three, 0).rc, TIFF_ERR_ARGUMENT);

  bytes planes = fixtures::libtiff_file(false, {{.separate_planes = true, .samples = 3}});
  EXPECT_EQ(raw_page(planes, 1).rc, TIFF_RAW_LAYOUT);

  // A Deflate page whose strip is noise, beside a sound one.
  bytes deflate =
      fixtures::libtiff_file(false, {{.compression = codec::deflate, .rows_per_strip = 16}});
  fixtures::built noise =
      fixtures::build_tiff(false, {[] {
                             fixtures::page p;
                             p.tags = {{256, 4, {64}}, {257, 4, {16}}, {258, 3, {8}},
                                       {259, 3, {8}},  {262, 3, {1}},  {278, 4, {16}}};
                             p.strips = {bytes(100, 0xFF)};
                             return p;
                           }()});
  EXPECT_EQ(raw_page(noise.data, 1).rc, TIFF_RAW_UNDECODABLE);
  EXPECT_EQ(raw_page(deflate, 1).rc, 0);

  // A page that claims 100000 x 100000 bytes is refused before anything is allocated for it.
  fixtures::built huge =
      fixtures::build_tiff(false, {[] {
                             fixtures::page p;
                             p.tags = {{256, 4, {100000}}, {257, 4, {100000}}, {258, 3, {8}},
                                       {259, 3, {1}},      {262, 3, {1}},      {278, 4, {100000}}};
                             p.strips = {bytes(64, 1)};
                             return p;
                           }()});
  EXPECT_EQ(raw_page(huge.data, 1).rc, TIFF_ERR_MEMORY);
}

TEST(TiffRaw, YCbCrJpegPageGivesRgbRows) {
  fixtures::image_plan plan{
      .width = 64, .height = 32, .compression = fixtures::codec::jpeg_ycbcr, .rows_per_strip = 16};
  bytes src = fixtures::libtiff_file(false, {plan});
  raw_result r = raw_page(src, 1);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.page.photometric, PHOTOMETRIC_YCBCR);
  EXPECT_EQ(r.page.samples_per_pixel, 3);
  EXPECT_EQ(r.page.scanline_size, 64u * 3);
  ASSERT_EQ(r.pixels.size(), 64u * 3 * 32);
  plan.samples = 3;
  bytes want = fixtures::plan_pixels(plan);
  int worst = 0;
  for (size_t i = 0; i < want.size(); ++i)
    worst = std::max(worst, std::abs(int{want[i]} - int{r.pixels[i]}));
  EXPECT_LE(worst, 24);
}

// A pattern of n bytes, different at every place.
bytes pattern(size_t n) {
  bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return out;
}

// Strips that name the same bytes of the file, or bytes that overlap, share one copy of them in
// the page written: what a page copies never passes what its source holds, and the page decodes
// as its source does. Pages whose strips share nothing are laid out as before (PageLayoutIsExact).
TEST(TiffSplit, StripsThatRepeatOrOverlapAreCopiedOnce) {
  struct row {
    const char* name;
    fixtures::page page;
    uint64_t data;  // the page's data as written
  };
  fixtures::page overlapping =
      fixtures::gray_strips_at(64, 600, 2, 1, 8, 128, pattern(16 * 299 + 128));
  std::vector<uint32_t> offsets;
  for (uint32_t k = 0; k < 300; ++k) offsets.push_back(8 + 16 * k);
  overlapping.tags[5] = {273, 4, offsets};
  fixtures::page ordinary = fixtures::gray_strips_at(64, 6, 2, 1, 8, 128, pattern(384));
  ordinary.tags[5] = {273, 4, {8, 136, 264}};
  const row rows[] = {
      {"300 strips of one run", fixtures::gray_strips_at(64, 600, 2, 1, 8, 4096, pattern(4096)),
       4096},
      {"300 strips 16 bytes apart", overlapping, 16 * 299 + 128},
      {"three strips one after the other", ordinary, 384},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bytes src = fixtures::build_tiff(false, {r.page}).data;
    split_result out = split_bytes(src);
    ASSERT_EQ(out.rc, 0);
    ASSERT_EQ(out.pages.size(), 1u);
    const bytes& page = out.pages[0];
    std::vector<dir_entry> entries = read_directory(page, 8, false);
    const dir_entry* offsets_entry = find_entry(entries, 273);
    ASSERT_NE(offsets_entry, nullptr);
    std::vector<uint32_t> written = long_values(page, *offsets_entry, false);
    uint32_t first = *std::min_element(written.begin(), written.end());
    EXPECT_EQ(page.size() - first, r.data);
    std::printf("%s: %zu bytes written for %zu strips\n", r.name, page.size() - first,
                written.size());
    std::vector<bytes> want = fixtures::decode_pages(src);
    std::vector<bytes> got = fixtures::decode_pages(page);
    ASSERT_EQ(want.size(), 1u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], want[0]);
  }
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's own count of what is allocated (its interface header does not come with
// every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// The live heap, as far as this build can tell: the sanitizer's count, else the allocator's.
uint64_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

struct held_state {
  output_stream* out;
  uint64_t baseline;
  uint64_t most;
  int pages;
};

int note_heap(const char*, int, char* name, size_t name_size, void* data) {
  auto* state = static_cast<held_state*>(data);
  state->most = std::max(state->most, heap_in_use() - std::min(heap_in_use(), state->baseline));
  ++state->pages;
  reset_tiff_stream(state->out->stream());
  std::snprintf(name, name_size, "page.tif");
  return 0;
}

// Pages whose strip tables all name one table of the file: a split holds one page's record at a
// time, not every page's, whatever the file repeats.
TEST(TiffSplit, OnePageIsHeldAtATime) {
  constexpr int k_pages = 20;
  constexpr uint32_t k_entries = 50000;  // 100 KB of SHORT values
  bytes src = fixtures::pages_naming_one_table(k_pages, k_entries);
  source_stream source(src);
  output_stream out;
  held_state state{&out, heap_in_use(), 0, 0};
  int count = 0;
  ASSERT_EQ(split_tiff_pages(source.ops(), "s", 1, 0, note_heap, &state, out.ops(), &count), 0);
  EXPECT_EQ(count, k_pages);
  EXPECT_EQ(state.pages, k_pages);
  std::printf("%d pages of %u strips (%zu bytes): at most %llu bytes held beside the split\n",
              k_pages, k_entries, src.size(), static_cast<unsigned long long>(state.most));
  // One page's record (three arrays of 4 bytes an entry) and what the split writes of it stay
  // within 2 MB; every page's strip tables held at once would take 8 MB.
  EXPECT_LT(state.most, 40ull * k_entries);
}

// Strips that name the same bytes decode once: the rest are the same rows copied. What libtiff
// reads of the page shows it: the strip once, not once a strip.
struct counted_bytes {
  const bytes* data;
  uint64_t position;
  uint64_t read;
};

tmsize_t counted_read(thandle_t h, void* buffer, tmsize_t count) {
  auto* c = static_cast<counted_bytes*>(h);
  if (count <= 0 || c->position >= c->data->size()) return 0;
  size_t n = std::min<size_t>(static_cast<size_t>(count), c->data->size() - c->position);
  std::memcpy(buffer, c->data->data() + c->position, n);
  c->position += n;
  c->read += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t counted_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t counted_seek(thandle_t h, toff_t offset, int whence) {
  auto* c = static_cast<counted_bytes*>(h);
  c->position = whence == SEEK_SET   ? offset
                : whence == SEEK_CUR ? c->position + offset
                                     : c->data->size() + offset;
  return c->position;
}
int counted_close(thandle_t) { return 0; }
toff_t counted_size(thandle_t h) { return static_cast<counted_bytes*>(h)->data->size(); }

TEST(TiffRaw, RepeatedStripsDecodeOnce) {
  struct row {
    const char* name;
    fixtures::page page;
  } rows[] = {
      {"uncompressed", fixtures::gray_strips_at(64, 240 * 16, 16, 1, 8, 1024, pattern(1024))},
      // A progressive JPEG strip: each decoding of it passes over every block again and again.
      {"progressive JPEG",
       [] {
         bytes jpeg = bombs::progressive_jpeg(64, 16);
         return fixtures::gray_strips_at(64, 240 * 16, 16, 7, 8, static_cast<uint32_t>(jpeg.size()),
                                         jpeg);
       }()},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bytes src = fixtures::build_tiff(false, {r.page}).data;
    counted_bytes counted{&src, 0, 0};
    TIFF* tif = TIFFClientOpen("counted", "rmc", &counted, counted_read, counted_write,
                               counted_seek, counted_close, counted_size, nullptr, nullptr);
    ASSERT_NE(tif, nullptr);
    uint64_t opened = counted.read;
    tiff_raw_page raw{};
    ASSERT_EQ(read_tiff_page_raw(tif, 1, &raw), 0);
    bytes pixels(raw.buffer, raw.buffer + raw.buffer_size);
    std::free(raw.buffer);
    TIFFClose(tif);
    uint64_t strips_read = counted.read - opened;
    std::printf("%s: 240 strips of %zu bytes, %llu bytes read to decode them\n", r.name,
                r.page.strips[0].size(), static_cast<unsigned long long>(strips_read));
    // The strip once, and the directory read again with its strip tables: the file once at most.
    EXPECT_LE(strips_read, src.size());
    std::vector<bytes> want = fixtures::decode_pages(src);
    ASSERT_EQ(want.size(), 1u);
    EXPECT_EQ(pixels, want[0]);
  }
}

}  // namespace

namespace {

// The runs each page was said to be written from, in the order the calls came, with the page
// callback's calls between them.
struct runs_log {
  std::vector<std::string> calls;
  std::vector<std::vector<byte_range>> runs;
  std::vector<std::vector<byte_range>> data;
  std::vector<std::vector<uint16_t>> value_tags;
  tiff_test::output_stream* out = nullptr;
};

int log_page(const char*, int page, char* name, size_t name_size, void* data) {
  auto* log = static_cast<runs_log*>(data);
  log->calls.push_back("page " + std::to_string(page));
  reset_tiff_stream(log->out->stream());
  if (name != nullptr) std::snprintf(name, name_size, "page%d.tif", page);
  return 0;
}

int log_runs(int page, const tiff_page_source& source, void* data) {
  auto* log = static_cast<runs_log*>(data);
  log->calls.push_back("runs " + std::to_string(page));
  log->runs.emplace_back(source.runs.begin(), source.runs.end());
  log->data.emplace_back(source.data.begin(), source.data.end());
  std::vector<uint16_t> tags;
  for (const tiff_value_run& v : source.values) {
    tags.push_back(v.tag);
    // Each value lies within the page's runs.
    const bool inside = std::any_of(source.runs.begin(), source.runs.end(), [&](byte_range r) {
      return r.from <= v.run.from && v.run.to <= r.to;
    });
    EXPECT_TRUE(inside) << "tag " << v.tag;
  }
  log->value_tags.push_back(tags);
  return 0;
}

std::vector<std::pair<uint64_t, uint64_t>> pairs_of(const std::vector<byte_range>& runs) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const byte_range& r : runs) out.emplace_back(r.from, r.to);
  return out;
}

}  // namespace

// Each page written by a split tells the bytes of the source it is written from: its directory,
// its out-of-line values and its data, merged. The pages of a file laid out one after the other
// cover it whole but for its header; a page that names another page's strip and value names their
// bytes. A listing tells the same without writing.
TEST(TiffSplit, EachPageTellsTheSourceBytesItIsWrittenFrom) {
  // Three pages, each its strip, its directory and its two resolution values in turn.
  const fixtures::built three = fixtures::build_tiff(
      false, {fixtures::plain_page(16, 2, bytes(4, 1)), fixtures::plain_page(16, 2, bytes(4, 2)),
              fixtures::plain_page(16, 2, bytes(4, 3))});
  // A page of its own, then one whose strip is the first page's and whose XResolution is the
  // first page's, in a gap of its own.
  fixtures::page named = fixtures::plain_page(16, 2, {});
  named.strip_tables = false;
  const fixtures::built first =
      fixtures::build_tiff(false, {fixtures::plain_page(16, 2, bytes(4, 7))});
  const uint32_t xres_at =
      tiff_test::find_entry(tiff_test::read_directory(first.data, first.ifd_offsets[0], false), 282)
          ->value;
  for (fixtures::tag& t : named.tags)
    if (t.number == 282) t = {282, 5, {}, 1, xres_at};
  named.tags.push_back({273, 4, {8}});
  named.tags.push_back({279, 4, {4}});
  const fixtures::built naming =
      fixtures::build_tiff(false, {fixtures::plain_page(16, 2, bytes(4, 7)), named});
  ASSERT_EQ(naming.ifd_offsets[0], first.ifd_offsets[0]);

  // The same three pages, the second's strip moved past the file's end: that page is not written,
  // and still tells what it names (its strip cut at the file's end: nothing of it).
  const bytes outside = fixtures::strips_outside(three.data, 1, false);
  const fixtures::built three_outside{outside, three.ifd_offsets, three.next_pointer_at};

  using pairs = std::vector<std::pair<uint64_t, uint64_t>>;
  struct row {
    const char* name;
    const fixtures::built& file;
    std::vector<pairs> runs;
    std::vector<pairs> data;  // the strips of each page
    std::vector<bool> written;
  };
  const uint64_t end_of_first = first.data.size();
  const uint32_t second_ifd = naming.ifd_offsets[1];
  const uint64_t page_size = three.ifd_offsets[1] - three.ifd_offsets[0];
  const row rows[] = {
      {"pages laid out in turn",
       three,
       {{{8, three.ifd_offsets[1] - 4}},
        {{three.ifd_offsets[1] - 4, three.ifd_offsets[2] - 4}},
        {{three.ifd_offsets[2] - 4, three.data.size()}}},
       {{{8, 12}}, {{8 + page_size, 12 + page_size}}, {{8 + 2 * page_size, 12 + 2 * page_size}}},
       {true, true, true}},
      {"a page naming the first page's strip and value",
       naming,
       {{{8, end_of_first}}, {{8, 12}, {xres_at, xres_at + 8}, {second_ifd, naming.data.size()}}},
       {{{8, 12}}, {{8, 12}}},
       {true, true}},
      {"a page whose strip lies past the file's end",
       three_outside,
       {{{8, three.ifd_offsets[1] - 4}},
        {{three.ifd_offsets[1], three.ifd_offsets[2] - 4}},
        {{three.ifd_offsets[2] - 4, three.data.size()}}},
       {{{8, 12}}, {}, {{8 + 2 * page_size, 12 + 2 * page_size}}},
       {true, false, true}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tiff_test::source_stream source(r.file.data);
    tiff_test::output_stream out;
    runs_log split;
    split.out = &out;
    int count = -1;
    ASSERT_EQ(split_tiff_pages(source.ops(), "source.tif", 1, 0, log_page, &split, out.ops(),
                               &count, log_runs),
              0);
    const size_t pages = r.runs.size();
    ASSERT_EQ(count, static_cast<int>(std::count(r.written.begin(), r.written.end(), true)));
    std::vector<std::string> calls;
    for (size_t p = 1; p <= pages; ++p) {
      calls.push_back("page " + std::to_string(p));
      calls.push_back("runs " + std::to_string(p));
    }
    EXPECT_EQ(split.calls, calls);
    runs_log listed;
    tiff_test::source_stream again(r.file.data);
    ASSERT_EQ(list_tiff_page_runs(again.ops(), "source.tif", 1, 0, log_runs, &listed), 0);
    ASSERT_EQ(split.runs.size(), pages);
    ASSERT_EQ(listed.runs.size(), pages);
    for (size_t p = 0; p < pages; ++p) {
      SCOPED_TRACE("page " + std::to_string(p + 1));
      EXPECT_EQ(pairs_of(split.runs[p]), r.runs[p]);
      EXPECT_EQ(pairs_of(listed.runs[p]), r.runs[p]);
      EXPECT_EQ(pairs_of(split.data[p]), r.data[p]);
      EXPECT_EQ(pairs_of(listed.data[p]), r.data[p]);
      // Its out-of-line values: the two resolutions.
      EXPECT_EQ(split.value_tags[p], (std::vector<uint16_t>{282, 283}));
      EXPECT_EQ(listed.value_tags[p], split.value_tags[p]);
    }
  }
  // A range lists its pages only; the callback's answer stops the listing.
  runs_log listed;
  EXPECT_EQ(list_tiff_page_runs(tiff_test::source_stream(three.data).ops(), "source.tif", 2, 2,
                                log_runs, &listed),
            0);
  EXPECT_EQ(listed.calls, (std::vector<std::string>{"runs 2"}));
  auto stop = [](int, const tiff_page_source&, void*) { return 7; };
  EXPECT_EQ(list_tiff_page_runs(tiff_test::source_stream(three.data).ops(), "source.tif", 1, 0,
                                stop, nullptr),
            7);
  EXPECT_EQ(list_tiff_page_runs(tiff_test::source_stream(three.data).ops(), "source.tif", 3, 2,
                                log_runs, &listed),
            TIFF_ERR_ARGUMENT);
}
