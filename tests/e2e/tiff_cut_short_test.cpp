// TIFF files cut short, imported by the running child through acquire/file: the pages that lie
// whole before the cut are stored and served with their pixels, the file is kept with its record,
// and an unreadable-page event names the page that could not be read; a page whose strips lie past
// the file's end costs that page only, and its event says so. The task goes on with the next file.
#include "tests/documents/tiff_fixtures.h"
#include "tests/e2e/reading_fixture.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <string>
#include <vector>

namespace {

std::string text_of(const fixtures::bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class TiffCutShort : public reading_fixture {
 protected:
  raw_http_answer get(const std::string& path_and_query) {
    raw_http_answer answer =
        exchange(request("GET", path_and_query, {E2E_ORIGIN, "x-quillscan-token: " + token}));
    next_event_line();  // its status event
    return answer;
  }

  // The stored page as image/get serves it (a TIFF page as PNG), decoded: its gray samples.
  fixtures::bytes served_pixels(int number) {
    raw_http_answer answer = get("image/get?number=" + std::to_string(number));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type").value_or(""), "image/png");
    PIX* pix = pixReadMem(reinterpret_cast<const l_uint8*>(answer.body.data()), answer.body.size());
    if (pix == nullptr) return {};
    fixtures::bytes samples;
    if (pixGetDepth(pix) == 8) {
      for (l_int32 y = 0; y < pixGetHeight(pix); ++y) {
        for (l_int32 x = 0; x < pixGetWidth(pix); ++x) {
          l_uint32 value = 0;
          pixGetPixel(pix, x, y, &value);
          samples.push_back(static_cast<uint8_t>(value));
        }
      }
    }
    pixDestroy(&pix);
    return samples;
  }
};

TEST_F(TiffCutShort, ThePagesBeforeTheDamageAreStoredWithTheFilesRecord) {
  ASSERT_NO_FATAL_FAILURE(start_reserved());
  const fixtures::bytes whole = fixtures::three_lzw_pages();
  const std::vector<fixtures::image_plan> plans = fixtures::three_lzw_plans();
  // Cut at 90 % of its length, inside the third page's strips: its directory is gone.
  std::string cut = write(
      "cut.tif", text_of(fixtures::bytes(whole.begin(), whole.begin() + whole.size() * 9 / 10)));
  std::string outside = write("outside.tif", text_of(fixtures::strips_outside(whole, 1, false)));
  const std::string unreadable = "unable to read image/pdf page";
  const std::string strips_outside = unreadable + ": its strips lie past the file's end";
  EXPECT_EQ(import({cut, outside}, ""),
            (std::vector<std::string>{import_page_event(cut, 1, 1), import_page_event(cut, 2, 2),
                                      import_error_event(cut, 3, unreadable),
                                      import_page_event(outside, 1, 3),
                                      import_error_event(outside, 2, strips_outside),
                                      import_page_event(outside, 3, 4), completed(4)}));
  expect_processes_finished("cut short");
  const size_t served_page[] = {0, 1, 0, 2};  // the plan each stored page was written from
  for (int number = 1; number <= 4; ++number) {
    SCOPED_TRACE("page " + std::to_string(number));
    EXPECT_EQ(served_pixels(number), fixtures::plan_pixels(plans[served_page[number - 1]]));
  }
  raw_http_answer files = get("importedimage/info?number=-1");
  EXPECT_EQ(files.status, 200);
  for (const std::string& file : {cut, outside}) {
    EXPECT_NE(files.body.find(R"("filename":")" + file + R"(","imagecount":2)"), std::string::npos)
        << files.body;
  }
}

}  // namespace
