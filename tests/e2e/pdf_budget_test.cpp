// PDF files whose images would cost the PDF reader more than an image may take, imported by the
// running child through acquire/file on the reader's roads ("any" and "fullpage"): each such page
// gets an event of its own (the reader's refusal, or the image as far as its dictionary goes) and
// the child's peak memory (VmHWM) stays below the cap, printed beside it (asserted in the Release
// build: tests/documents/resident_peak.h). An A4 colour page at 600 dpi, as scanners file it
// (baseline or progressive JPEG, or Flate), imports on every road.
#include "tests/documents/resident_peak.h"
#include "tests/e2e/reservation_fixture.h"
#include "tests/folmera/folmera_test_images.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "folmera/folmera.h"
#include "tests/folmera/folmera_test_document.h"

namespace {

using namespace folmera_test;

constexpr long long k_cap = static_cast<long long>(FOLMERA_IMAGE_MAX_BYTES);
// A page of the Debug build takes a few seconds; the wait only bounds a hang.
constexpr int k_event_limit_ms = 120000;

std::string quoted_list(const std::vector<std::string>& paths) {
  std::string text = "[";
  for (size_t i = 0; i < paths.size(); ++i) text += (i ? ",\"" : "\"") + paths[i] + "\"";
  return text + "]";
}

std::string error_head(const std::string& path, int page) {
  return R"({"method":"acquire/file","appref":"a1","data":{"filename":")" + path + R"(","page":)" +
         std::to_string(page) + R"(,"error":")";
}

std::string file_error(const std::string& path) {
  return R"({"method":"acquire/file","appref":"a1","data":{"filename":")" + path +
         R"(","error":"unable to read image/pdf page"}})";
}

std::string completed(int count, int acquired) {
  return R"({"method":"acquire/file","appref":"a1","status":"completed","data":{"image_count":)" +
         std::to_string(count) + R"(,"acquired_count":)" + std::to_string(acquired) + "}}";
}

bool starts_ends(const std::string& text, const std::string& head, const std::string& tail) {
  return text.size() >= head.size() + tail.size() && text.rfind(head, 0) == 0 &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class PdfImageBudget : public reservation_fixture {
 protected:
  void SetUp() override {
    reservation_fixture::SetUp();
    files_ = sandbox.root() + "/files";
    std::filesystem::create_directories(files_);
    std::filesystem::create_directories(sandbox.root() + "/tmp");
  }

  void start_reserved() {
    ASSERT_TRUE(sandbox.link_kits({"librasterel.so", "libfolmera.so"}));
    start({{"TMPDIR", sandbox.root() + "/tmp"}});
    reserve();
  }

  std::string write_pdf(const std::string& name, const std::string& image,
                        int width = A4_WIDTH_POINTS, int height = A4_HEIGHT_POINTS) {
    const std::string path = files_ + "/" + name;
    write_file(path, one_image_pdf(image, width, height));
    return path;
  }

  // Picks the files in the dialog and imports them with the extra members; the events of the
  // import up to and including its completed event.
  std::vector<std::string> acquire(const std::vector<std::string>& paths,
                                   const std::string& members) {
    std::vector<std::string> lines;
    EXPECT_TRUE(sandbox.script_dialogs({R"({"files":)" + quoted_list(paths) + "}"}));
    raw_http_answer answer =
        with_token("acquire/file", R"({"appref":"a1","multi_select":true)" + members + "}");
    EXPECT_NE(answer.body.find(R"("status":"success")"), std::string::npos) << answer.body;
    EXPECT_EQ(next_event_line().value_or(""),
              R"({"method":"acquire/file","appref":"a1","status":"success"})");
    while (std::optional<std::string> line = next_event_line(k_event_limit_ms)) {
      lines.push_back(*line);
      if (line->find(R"("status":"completed")") != std::string::npos) return lines;
    }
    ADD_FAILURE() << "no completed event";
    return lines;
  }

  std::string image_info(int number) {
    raw_http_answer answer = exchange(request("GET", "image/info?number=" + std::to_string(number),
                                              {E2E_ORIGIN, "x-quillscan-token: " + token}));
    next_event_line();  // its status event
    return answer.body;
  }

  // The child's peak resident memory in bytes (VmHWM), -1 when unreadable; printed beside the
  // cap.
  long long peak_bytes(const std::string& what) {
    long long peak = peak_resident_bytes(service.pid());
    RecordProperty(what + "_child_peak_bytes", std::to_string(peak));
    printf("%s: the child's peak %.1f MiB, the cap %.0f MiB\n", what.c_str(),
           static_cast<double>(peak) / (1 << 20), static_cast<double>(k_cap) / (1 << 20));
    return peak;
  }

  std::string files_;
};

// A frame of 40000 x 40000 in a file of a few hundred bytes, a stream that inflates to 1 GiB for
// a 100 x 100 image, and a predictor whose rows would take gigabytes: the first and the last are
// refused for their page with the reader's text, the second comes as far as its image goes, and
// the file after them is imported.
TEST_F(PdfImageBudget, ImagesThatWouldPassTheCapCostOnlyTheirPage) {
  start_reserved();
  const std::string jpeg =
      with_frame_size(make_jpeg(pattern_pixels(16, 16, false), 16, 16, false, true), 40000, 40000);
  const std::string frame =
      write_pdf("frame.pdf", image_object(40000, 40000, "/DeviceGray", 8, "/DCTDecode", jpeg));
  EXPECT_LT(std::filesystem::file_size(frame), 2000u);
  const std::string inflating =
      write_pdf("inflating.pdf",
                image_object(100, 100, "/DeviceRGB", 8, "/FlateDecode", deflate_zeros(1ull << 30)));
  const std::string rows = write_pdf(
      "rows.pdf",
      image_object(100, 100, "/DeviceGray", 8, "/FlateDecode", deflate(std::string(1000, '\0')),
                   "/DecodeParms << /Predictor 12 /Columns 16777216 /Colors 32 "
                   "/BitsPerComponent 16 >>"));
  const std::string fine = write_pdf(
      "fine.pdf",
      image_object(40, 30, "/DeviceRGB", 8, "/FlateDecode", deflate(pattern_pixels(40, 30, true))),
      40, 30);
  int stored = 0;
  for (const char* road : {"any", "fullpage"}) {
    SCOPED_TRACE(road);
    std::vector<std::string> lines =
        acquire({frame, inflating, rows, fine},
                std::string(R"(,"pdf_options":{"image_options":")") + road + R"("})");
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    // A file none of whose pages came says so after its page's event.
    EXPECT_EQ(lines.size(), 7u) << all;
    lines.resize(7);
    EXPECT_TRUE(starts_ends(lines[0],
                            error_head(frame, 1) +
                                "folmera_get_image : pdf_decompress_jpeg : JPEG image of 40000 x "
                                "40000 takes ",
                            " bytes to decode, more than 1073741824\"}}"))
        << lines[0];
    EXPECT_EQ(lines[1], file_error(frame));
    EXPECT_EQ(lines[2], import_page_event(inflating, 1, stored + 1, 1));
    EXPECT_TRUE(starts_ends(lines[3],
                            error_head(rows, 1) +
                                "folmera_get_image : folmera_page_image_buffer : image of 100 x "
                                "100 takes ",
                            " bytes with its decoding, more than 1073741824\"}}"))
        << lines[3];
    EXPECT_EQ(lines[4], file_error(rows));
    EXPECT_EQ(lines[5], import_page_event(fine, 1, stored + 2, 2));
    EXPECT_EQ(lines[6], completed(stored + 2, 2));
    EXPECT_NE(image_info(stored + 1).find(R"("width":100,"length":100,)"), std::string::npos);
    stored += 2;
    long long peak = peak_bytes(std::string("refusals on the road ") + road);
    EXPECT_GT(peak, 0);
    EXPECT_RESIDENT_LT(peak, k_cap);
  }
}

// A4 colour at 600 dpi (4960 x 7016), baseline JPEG, progressive JPEG and Flate, one page each:
// every road takes the page's image, with the reader and the service's decoding of it within the
// cap.
TEST_F(PdfImageBudget, AnA4ColourPageAt600DpiImportsOnEveryRoad) {
  start_reserved();
  const std::string pixels = pattern_pixels(A4_600_WIDTH, A4_600_HEIGHT, true);
  auto a4 = [&](const std::string& name, const std::string& filter, const std::string& data) {
    return write_pdf(name,
                     image_object(A4_600_WIDTH, A4_600_HEIGHT, "/DeviceRGB", 8, filter, data));
  };
  const std::vector<std::string> pages = {
      a4("baseline.pdf", "/DCTDecode", make_jpeg(pixels, A4_600_WIDTH, A4_600_HEIGHT, true, false)),
      a4("progressive.pdf", "/DCTDecode",
         make_jpeg(pixels, A4_600_WIDTH, A4_600_HEIGHT, true, true)),
      a4("flate.pdf", "/FlateDecode", deflate(pixels)),
  };
  int stored = 0;
  for (const char* road : {"any", "fullpage", ""}) {
    SCOPED_TRACE(road);
    const std::string members =
        road[0] ? std::string(R"(,"pdf_options":{"image_options":")") + road + R"("})" : "";
    std::vector<std::string> lines = acquire(pages, members);
    std::vector<std::string> expected;
    for (size_t i = 0; i < pages.size(); ++i)
      expected.push_back(import_page_event(pages[i], 1, stored + static_cast<int>(i) + 1,
                                           static_cast<int>(i) + 1));
    expected.push_back(completed(stored + 3, 3));
    EXPECT_EQ(lines, expected);
    for (int number = stored + 1; number <= stored + 3; ++number) {
      const std::string info = image_info(number);
      EXPECT_NE(info.find(R"("width":4960,"length":7016,"samples_per_pixel":3,)"),
                std::string::npos)
          << info;
      EXPECT_NE(info.find(R"("xresolution":600,"yresolution":600)"), std::string::npos) << info;
    }
    stored += 3;
    long long peak =
        peak_bytes(std::string("A4 at 600 dpi on the road ") + (road[0] ? road : "default"));
    EXPECT_GT(peak, 0);
    EXPECT_RESIDENT_LT(peak, k_cap);
  }
}

}  // namespace
