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

const std::string k_catalog = "<< /Type /Catalog /Pages 2 0 R >>";
const std::string k_pages = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
const std::string k_page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 144 72] >>";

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

// Objects 1 to 3 (catalog, pages, page) and an XRef stream, object 4, whose dictionary says
// `dictionary` (Size, Index, W...) and whose data, packed with Flate, `entries` makes from the
// offsets of objects 1 to 3. A broken check sum fails a decoding that reaches the end.
std::string xref_stream_pdf(const std::string& dictionary,
                            const std::function<std::string(const std::vector<size_t>&)>& entries,
                            bool broken_check_sum = false) {
  std::string bytes = "%PDF-1.5\n";
  std::vector<size_t> offsets = {0};
  for (const std::string& body : {k_catalog, k_pages, k_page}) {
    offsets.push_back(bytes.size());
    bytes += std::to_string(offsets.size() - 1) + " 0 obj\n" + body + "\nendobj\n";
  }
  std::string data = deflate(entries(offsets));
  if (broken_check_sum) data.back() = static_cast<char>(data.back() ^ 0xff);
  const size_t at = bytes.size();
  bytes += "4 0 obj\n<< /Type /XRef /Root 1 0 R /Filter /FlateDecode " + dictionary + " /Length " +
           std::to_string(data.size()) + " >>\nstream\n" + data +
           "\nendstream\nendobj\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
  return bytes;
}

// One entry of W [1 f2 f3], big-endian.
std::string entry(int type, uint32_t field2, int width2, uint32_t field3, int width3) {
  std::string bytes(1, static_cast<char>(type));
  for (int shift = 8 * (width2 - 1); shift >= 0; shift -= 8)
    bytes += static_cast<char>((field2 >> shift) & 0xff);
  for (int shift = 8 * (width3 - 1); shift >= 0; shift -= 8)
    bytes += static_cast<char>((field3 >> shift) & 0xff);
  return bytes;
}

class declared_sizes_test : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& bytes) {
    write_file(folder.file(name), bytes);
    return folder.file(name);
  }
  temp_folder folder;
};

// A stream of a million compressed entries, each in an object stream of its own: every number
// is registered, and found again, at once (the registry was searched from its start for each).
TEST_F(declared_sizes_test, ManyObjectStreamsAreRegisteredOnce) {
  constexpr int k_entries = 1000000;
  const std::string dictionary = "/Size " + std::to_string(k_entries + 5) + " /W [1 3 1]";
  auto entries = [](const std::vector<size_t>& offsets) {
    std::string data = entry(0, 0, 3, 255, 1);
    for (int object = 1; object <= 3; ++object)
      data += entry(1, static_cast<uint32_t>(offsets[object]), 3, 0, 1);
    data += entry(1, 0, 3, 0, 1);  // object 4, the XRef stream
    for (int object = 5; object < k_entries + 5; ++object)
      data += entry(2, static_cast<uint32_t>(object), 3, 0, 1);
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

}  // namespace
