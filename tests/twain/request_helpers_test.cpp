// The helpers scanning shares with other requests: TIFF formats, the output name check and the
// description answer.
#include "twain/request_helpers.h"

#include "service/request_context.h"
#include "service/routes.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <set>
#include <string>

namespace {

// Every value from -1 to one past IFF_DEFAULT is tried, so only the eight listed TIFF formats pass
// and the values on both sides of the range are refused.
TEST(RequestHelpers, TiffFormatsAreTheTiffFamilyAlone) {
  const std::set<int> tiff = {IFF_TIFF,    IFF_TIFF_PACKBITS, IFF_TIFF_RLE, IFF_TIFF_G3,
                              IFF_TIFF_G4, IFF_TIFF_LZW,      IFF_TIFF_ZIP, IFF_TIFF_JPEG};
  for (int format = -1; format <= IFF_DEFAULT + 1; ++format)
    EXPECT_EQ(is_tiff_format(format), tiff.count(format) == 1) << format;
}

TEST(RequestHelpers, OutputNameIsTrimmedAndMayNotBeBlank) {
  struct row {
    const char* given;
    int rc;
    const char* kept;
  };
  // Leading and trailing spaces are removed and inner ones are kept. Text that is empty or all
  // spaces gives 4 and the blank-name error.
  const row rows[] = {
      {"  report  ", 0, "report"},
      {"a b", 0, "a b"},
      {"    ", 4, nullptr},
      {"", 4, nullptr},
  };
  for (const row& r : rows) {
    std::string text = r.given;
    // name points into a writable copy of the row's text, and after a success data.name holds the
    // trimmed name.
    getoutput_request_data data{text.data(), 0, nullptr};
    char error[512] = "";
    EXPECT_EQ(getoutput_name_checker("output/get", nullptr, 0, &data, 0, error), r.rc) << r.given;
    if (r.rc == 0)
      EXPECT_STREQ(data.name, r.kept);
    else
      EXPECT_STREQ(error, "getoutput name cannot be blank");
  }
  // A null name is refused with the same code 4 as a blank one.
  getoutput_request_data none{nullptr, 0, nullptr};
  char error[512] = "";
  EXPECT_EQ(getoutput_name_checker("output/get", nullptr, 0, &none, 0, error), 4);
}

TEST(RequestHelpers, DescriptionAnswerCarriesTheEnvelope) {
  json_allocator allocator{};
  json_allocator_init(&allocator);
  init_json_allocators(&allocator);
  // Without an appref the answer has no appref member. With one, the member comes between status
  // and description, and its quotes are escaped in the JSON.
  for (const char* appref : {static_cast<const char*>(nullptr), "ref \"1\""}) {
    request_context context{};
    api_response response{};
    ASSERT_EQ(init_request_response_context(&context, &response), 0);
    request_status status{METHOD_OUTPUT_GET, REQUEST_FAILURE, appref};
    write_description_response(&response, &status, "output name is not valid");
    std::string expected = R"({"method":"output/get","status":"failure",)";
    if (appref != nullptr) expected += R"("appref":"ref \"1\"",)";
    expected += R"("description":"output name is not valid"})";
    EXPECT_EQ(response_json_text(&response), expected);
    free_request_context(&context);
    free_response_jsonstream(&response);
  }
}

}  // namespace
