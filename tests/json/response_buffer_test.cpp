/*
 * Checks response_buffer, which gathers a response in a growable memory block and, when given a
 * file name, moves what it holds to that file once the data outgrows the block. Tests cover the
 * first capacity, growth by the shortfall, the single terminating zero, null arguments, and a
 * spill file that either receives every byte in order or, when it cannot be opened, makes every
 * later write fail.
 */
#include "service/json/response_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct buffer_fixture {
  buffer_allocator heap;
  buffer_fixture() { json_allocator_init(&heap); }
};

TEST(ResponseBuffer, InitialSizes) {
  buffer_fixture f;
  struct {
    uint32_t asked, capacity;
  } rows[] = {{0, 8192}, {100000, 32768}, {10240, 10240}, {1, 1}};
  for (const auto& row : rows) {
    response_buffer* rb = response_buffer_init(&f.heap, row.asked, nullptr);
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(rb->capacity, row.capacity);
    EXPECT_EQ(rb->free_bytes, row.capacity);
    response_buffer_free(rb);
  }
  EXPECT_EQ(response_buffer_init(nullptr, 0, nullptr), nullptr);
  // A null allocator or an empty file name yields no buffer.
  EXPECT_EQ(response_buffer_init(&f.heap, 0, ""), nullptr);
}

TEST(ResponseBuffer, GrowthFollowsTheShortfall) {
  buffer_fixture f;
  struct {
    uint32_t extra, capacity;
  } rows[] = {{500, 20480}, {30000, 10240 + 2 * (30000 - 240)}};
  for (const auto& row : rows) {
    response_buffer* rb = response_buffer_init(&f.heap, 10240, nullptr);
    std::string first(10000, 'a');
    std::string more(row.extra, 'b');
    ASSERT_EQ(response_buffer_write(rb, first.size(), first.data()), 10000);
    ASSERT_EQ(response_buffer_write(rb, more.size(), more.data()), static_cast<int>(row.extra));
    EXPECT_EQ(rb->capacity, row.capacity);
    EXPECT_EQ(rb->free_bytes, row.capacity - 10000 - row.extra);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(response_buffer_data(rb)), 10000 + row.extra),
        first + more);
    response_buffer_free(rb);
  }
}

TEST(ResponseBuffer, TerminateAddsOneZero) {
  buffer_fixture f;
  response_buffer* rb = response_buffer_init(&f.heap, 0, nullptr);
  ASSERT_EQ(response_buffer_write_string("{\"a\":1}", rb), 7);
  EXPECT_EQ(response_buffer_total(rb), 7u);
  EXPECT_EQ(response_buffer_terminate(rb, false), 0);
  // A second terminate adds nothing, so the total goes from 7 to 8 only once.
  EXPECT_EQ(response_buffer_terminate(rb, false), 0);
  EXPECT_EQ(response_buffer_total(rb), 8u);
  EXPECT_STREQ(reinterpret_cast<const char*>(response_buffer_data(rb)), "{\"a\":1}");
  EXPECT_EQ(response_buffer_write_char('x', rb), 1);
  EXPECT_EQ(response_buffer_write_string(nullptr, rb), -1);
  response_buffer_free(rb);
  // A null buffer gives 22 from terminate, a total of 0 and no data.
  EXPECT_EQ(response_buffer_terminate(nullptr, false), 22);
  EXPECT_EQ(response_buffer_total(nullptr), 0u);
  EXPECT_EQ(response_buffer_data(nullptr), nullptr);
}

struct temp_folder {
  std::string path;
  temp_folder() {
    std::string pattern =
        std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/rbtest.XXXXXX";
    // mkdtemp replaces the six X's in place and creates the folder; the destructor removes it and
    // all inside.
    path = mkdtemp(pattern.data());
  }
  ~temp_folder() { std::system(("rm -rf '" + path + "'").c_str()); }
};

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ResponseBuffer, SpillFileReceivesEverything) {
  buffer_fixture f;
  temp_folder folder;
  std::string name = folder.path + "/spill.json";
  response_buffer* rb = response_buffer_init(&f.heap, 8192, name.c_str());
  ASSERT_NE(rb, nullptr);
  std::string head(100, 'h');
  std::string big(20000, 'b');
  std::string tail(50, 't');
  ASSERT_EQ(response_buffer_write(rb, head.size(), head.data()), 100);
  // The first 100 bytes fit the 8192-byte block, so the data still reads from memory.
  EXPECT_NE(response_buffer_data(rb), nullptr);
  ASSERT_EQ(response_buffer_write(rb, big.size(), big.data()), 20000);
  // 20000 more bytes outgrow the block, so everything moves to the file; memory data reads as null
  // and the capacity stays 8192.
  EXPECT_EQ(response_buffer_data(rb), nullptr);  // the spill file is open
  EXPECT_EQ(rb->capacity, 8192u);
  ASSERT_EQ(response_buffer_write(rb, tail.size(), tail.data()), 50);
  EXPECT_EQ(response_buffer_terminate(rb, true), 0);
  // The total counts every byte written, 100 + 20000 + 50.
  EXPECT_EQ(response_buffer_total(rb), 20150u);
  response_buffer_free(rb);
  // The file is read only after response_buffer_free.
  EXPECT_EQ(file_text(name), head + big + tail);
}

TEST(ResponseBuffer, UnopenableSpillFileFailsForGood) {
  buffer_fixture f;
  temp_folder folder;
  std::string name = folder.path + "/missing/spill.json";
  response_buffer* rb = response_buffer_init(&f.heap, 16, name.c_str());
  std::string text(40, 'x');
  // 10 bytes fit the 16-byte block; the 40 that need the unopenable file fail, and every write
  // after that fails too, even of one byte.
  EXPECT_EQ(response_buffer_write(rb, 10, text.data()), 10);
  EXPECT_EQ(response_buffer_write(rb, text.size(), text.data()), -1);
  EXPECT_EQ(response_buffer_write(rb, 1, text.data()), -1);
  EXPECT_EQ(response_buffer_terminate(rb, false), 22);
  response_buffer_free(rb);
}

}  // namespace
