// What a document's structures cost the reader is bounded by what the file holds, not by the
// counts it declares: XRef stream Index ranges, object-stream numbers, classic subsections and
// page trees. Each hostile file is weighed against an honest twin by the bytes the library holds
// at most (its own allocation layer counts them); times are printed, never asserted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_document.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_value.h"
#include "folmera/pdf_xref.h"
#include "folmera_test_document.h"

using namespace folmera_test;

namespace {

// The largest Size the reader takes.
constexpr int k_max_size = 8388607;

const std::string k_catalog = ONE_PAGE_CATALOG;
const std::string k_pages = ONE_PAGE_PAGES;
const std::string k_page = ONE_PAGE_PAGE;

struct opened {
  int32_t status;
  int32_t pages;
  std::string error;
  uint64_t peak;  // bytes the library held at most while it opened the file
  double seconds;
  int32_t object_streams;
};

// Opens the file as the export does and weighs the open.
opened weigh_open(const std::string& path, const std::function<void(pdfFile*)>& inspect = {}) {
  opened result{};
  opened_pdf doc;
  pdf_alloc_track(true);
  const auto start = std::chrono::steady_clock::now();
  result.status = doc.open(path);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.peak = pdf_alloc_peak();
  pdf_alloc_track(false);
  result.error = result.status ? last_error_text() : "";
  result.pages = doc->page_count;
  result.object_streams = doc->object_stream_count;
  if (inspect && result.status == 0) inspect(doc.get());
  return result;
}

void print(const char* name, const opened& o) {
  printf("%-46s %8.3f s, %9.1f KiB held at most, %s\n", name, o.seconds, o.peak / 1024.0,
         o.status ? o.error.c_str() : (std::to_string(o.pages) + " pages").c_str());
}

// What a hostile file may hold beyond its honest twin: a few more values parsed.
constexpr uint64_t k_slack = 64 * 1024;

// The hostile file opens to its one page, holding no more than its honest twin does.
void expect_as_cheap_as_twin(const opened& twin, const char* name, const opened& hostile) {
  print(name, hostile);
  ASSERT_EQ(twin.status, 0) << twin.error;
  ASSERT_EQ(hostile.status, 0) << hostile.error;
  EXPECT_EQ(hostile.pages, 1);
  EXPECT_LE(hostile.peak, twin.peak + k_slack);
}

class declared_sizes_test : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& bytes) {
    write_file(folder.file(name), bytes);
    return folder.file(name);
  }
  temp_folder folder;
};

// An XRef stream's Index declares ranges of up to Size objects each, eight times over: the
// reader holds what the stream's entries place, as its honest twin does, or refuses ranges that
// list an object twice.
TEST_F(declared_sizes_test, XrefStreamIndexRangesCostWhatTheirEntriesPlace) {
  const std::string size = "/Size " + std::to_string(k_max_size) + " /W [1 4 2] ";
  const opened twin = weigh_open(
      file("twin.pdf", xref_stream_pdf(size + xref_index({{0, 4}}), first_xref_entries)));
  print("honest twin: Index [0 4]", twin);
  ASSERT_EQ(twin.status, 0) << twin.error;
  std::vector<std::pair<long, long>> overlapping, beyond;
  for (long i = 0; i < 8; ++i) {
    overlapping.emplace_back(i, k_max_size);
    beyond.emplace_back(i * k_max_size, k_max_size);
  }
  struct row {
    const char* name;
    std::string index;
    int32_t status;
    const char* error;
  } rows[] = {
      {"eight ranges over the same objects", xref_index(overlapping), PDFERR_PARAMETER,
       "xrefstream prepare_read_xref_stream : xrefstream Index ranges overlap at object 1"},
      {"eight ranges, seven of them beyond Size", xref_index(beyond), 0, ""},
      {"one range of Size objects, four entries", xref_index({{0, k_max_size}}), 0, ""},
      {"ranges out of order, the first beyond Size", xref_index({{k_max_size, 5}, {0, 4}}), 0, ""},
  };
  for (const row& r : rows) {
    // Objects 0 to 3 have entries, and so has a first range that starts at Size.
    auto entries = [&](const std::vector<size_t>& offsets) {
      std::string data;
      if (r.index.rfind("/Index [" + std::to_string(k_max_size), 0) == 0)
        for (int i = 0; i < 5; ++i) data += xref_entry(1, 9, 4, 0, 2);
      return data + first_xref_entries(offsets);
    };
    const opened hostile =
        weigh_open(file("hostile.pdf", xref_stream_pdf(size + r.index, entries)));
    print(r.name, hostile);
    EXPECT_EQ(hostile.status, r.status) << r.name;
    EXPECT_EQ(hostile.error, r.error) << r.name;
    if (r.status == 0) {
      EXPECT_EQ(hostile.pages, 1) << r.name;
    }
    EXPECT_LE(hostile.peak, twin.peak + k_slack) << r.name;
  }
}

// A stream that does hold a million entries beyond Size is read only as far as the objects below
// Size need: the rest is neither kept nor decoded (its broken check sum is never reached).
TEST_F(declared_sizes_test, XrefStreamEntriesBeyondSizeAreNotKept) {
  const std::string size = "/Size 1000000 /W [1 4 2] ";
  const opened twin = weigh_open(
      file("twin.pdf", xref_stream_pdf(size + xref_index({{0, 4}}), first_xref_entries)));
  auto entries = [](const std::vector<size_t>& offsets) {
    std::string data = first_xref_entries(offsets);
    const std::string filler = xref_entry(1, 9, 4, 0, 2);
    data.reserve(data.size() + 1000000 * filler.size());
    for (int i = 0; i < 1000000; ++i) data += filler;
    return data;
  };
  const opened hostile =
      weigh_open(file("beyond.pdf", xref_stream_pdf(size + xref_index({{0, 4}, {999990, 1000000}}),
                                                    entries, true)));
  print("honest twin: Index [0 4]", twin);
  expect_as_cheap_as_twin(twin, "a million entries, all but 10 beyond Size", hostile);
}

// A stream of a million compressed entries, each in an object stream of its own: every number
// is registered, and found again, at once (the registry was searched from its start for each).
TEST_F(declared_sizes_test, ManyObjectStreamsAreRegisteredOnce) {
  constexpr int k_entries = 1000000;
  const std::string dictionary = "/Size " + std::to_string(k_entries + 5) + " /W [1 3 1]";
  auto entries = [](const std::vector<size_t>& offsets) {
    std::string data = xref_entry(0, 0, 3, 255, 1);
    for (int object = 1; object <= 3; ++object)
      data += xref_entry(1, static_cast<uint32_t>(offsets[object]), 3, 0, 1);
    data += xref_entry(1, 0, 3, 0, 1);  // object 4, the XRef stream
    for (int object = 5; object < k_entries + 5; ++object)
      data += xref_entry(2, static_cast<uint32_t>(object), 3, 0, 1);
    return data;
  };
  const std::string path = file("streams.pdf", xref_stream_pdf(dictionary, entries));
  std::map<int32_t, int32_t> places;
  const opened result = weigh_open(path, [&](pdfFile* doc) {
    for (int32_t number : {5, 6, 500000, k_entries + 4, 3, k_entries + 5})
      places[number] = object_stream_index(doc, number);
    // A member is looked for in its own object stream, which this file lacks.
    pdfValue* value = nullptr;
    EXPECT_EQ(get_pdf_value(doc, "test", 777777, 0, 1, &value), PDFERR_GENERAL);
    EXPECT_EQ(last_error_text(), "parse_object_stream : 777777 : stream object not available");
    free_pdf_value(value);
  });
  print("a million object streams named", result);
  ASSERT_EQ(result.status, 0) << result.error;
  EXPECT_EQ(result.pages, 1);
  EXPECT_EQ(result.object_streams, k_entries);
  const std::map<int32_t, int32_t> expected = {{3, -1},
                                               {5, 0},
                                               {6, 1},
                                               {500000, 499995},
                                               {k_entries + 4, k_entries - 1},
                                               {k_entries + 5, -1}};
  EXPECT_EQ(places, expected);
}

// A classic subsection that declares 33,000,000 entries and holds four.
TEST_F(declared_sizes_test, ClassicSubsectionCostsItsEntries) {
  pdf_fixture_writer writer;
  writer.object(1, 0, k_catalog);
  writer.object(2, 0, k_pages);
  writer.object(3, 0, k_page);
  writer.end_revision("/Root 1 0 R");
  const std::string honest = writer.bytes();
  const size_t header = honest.find("xref\n0 4\n");
  ASSERT_NE(header, std::string::npos);
  // The table starts where it did: startxref still leads to it.
  std::string declared = honest;
  declared.replace(header, 9, "xref\n0 33000000\n");
  const opened twin = weigh_open(file("twin.pdf", honest));
  const opened hostile = weigh_open(file("declared.pdf", declared));
  print("honest twin: subsection 0 4", twin);
  expect_as_cheap_as_twin(twin, "subsection 0 33000000", hostile);
}

// Page trees: a node listed twice ends the walk, so that repeated references cannot multiply the
// pages; the page count is the pages the tree holds, at most its Count.
TEST_F(declared_sizes_test, PageTreesCountThePagesTheyHold) {
  auto kids = [](int object, int times) {
    std::string text = "[";
    for (int i = 0; i < times; ++i) text += std::to_string(object) + " 0 R ";
    return text + "]";
  };
  struct row {
    const char* name;
    std::vector<std::string> objects;  // objects 2 on
    int size;
    int32_t status;
    int32_t pages;
    const char* error;
  } rows[] = {
      {"Kids repeat one reference, 1000 x 1000 pages",
       {"<< /Type /Pages /Kids " + kids(3, 1000) + " /Count 1000000 >>",
        "<< /Type /Pages /Parent 2 0 R /Kids " + kids(4, 1000) + " /Count 1000 >>",
        "<< /Type /Page /Parent 3 0 R >>"},
       1000001,
       PDFERR_GENERAL,
       0,
       "build_pages : 4 : page tree lists a node twice"},
      {"a page listed twice",
       {"<< /Type /Pages /Kids [3 0 R 4 0 R 3 0 R] /Count 3 >>", k_page, k_page},
       5,
       PDFERR_GENERAL,
       0,
       "build_pages : 3 : page tree lists a node twice"},
      {"Count 1000000 over one page",
       {"<< /Type /Pages /Kids [3 0 R] /Count 1000000 >>", k_page},
       1000001,
       0,
       1,
       ""},
      {"Count 3 over two pages",
       {"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 3 >>", k_page, k_page},
       5,
       0,
       2,
       ""},
      {"Count 1 over no page",
       {"<< /Type /Pages /Kids [] /Count 1 >>"},
       3,
       PDFERR_GENERAL,
       0,
       "build_pages : page tree holds none of the 1 pages of its Count"},
  };
  opened twin{};
  for (int i = -1; i < static_cast<int>(std::size(rows)); ++i) {
    pdf_fixture_writer writer;
    writer.object(1, 0, k_catalog);
    const std::vector<std::string>& objects =
        i < 0 ? std::vector<std::string>{k_pages, k_page} : rows[i].objects;
    for (size_t n = 0; n < objects.size(); ++n)
      writer.object(static_cast<int>(n) + 2, 0, objects[n]);
    // The Size a large Count needs (every page is an object).
    const int size = i < 0 ? 4 : rows[i].size;
    writer.end_revision("/Root 1 0 R /Size " + std::to_string(size));
    const opened result = weigh_open(file("tree.pdf", writer.bytes()));
    if (i < 0) {
      print("honest twin: one page", result);
      ASSERT_EQ(result.status, 0) << result.error;
      twin = result;
      continue;
    }
    const row& r = rows[i];
    print(r.name, result);
    EXPECT_EQ(result.status, r.status) << r.name;
    EXPECT_EQ(result.error, r.error) << r.name;
    if (r.status == 0) {
      EXPECT_EQ(result.pages, r.pages) << r.name;
    }
    // The object tables of a large Size aside (under 3 bytes an object), the tree costs no
    // more than the twin's.
    EXPECT_LE(result.peak, twin.peak + static_cast<uint64_t>(r.size) * 3 + k_slack) << r.name;
  }
}

}  // namespace
