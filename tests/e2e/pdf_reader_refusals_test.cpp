// PDF documents that the PDF reader cannot take whole, imported by the running child through
// acquire/file on every road: a page it cannot analyse costs that page only (rendered on the
// default road, posted with the reader's text on the reader roads, and the next page follows), a
// page whose content passes the reading process's memory limit is posted for its page and the
// next page comes from a new process, and an encryption that the reader does not open is rendered
// where the kit opens it and named where only the reader reads. What the limits guarantee by
// build, and what the debug log tells of each reading process: tests/e2e/reading_fixture.h.
#include "tests/documents/pdf_fixtures.h"
#include "tests/e2e/reading_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

const char* const k_any = R"(,"pdf_options":{"image_options":"any"})";
const char* const k_fullpage = R"(,"pdf_options":{"image_options":"fullpage"})";
const char* const k_rasterise = R"(,"pdf_options":{"image_options":"rasterise"})";

// One file on one road, and what importing it gives.
struct refusal_case {
  const char* name;
  // Writes the file at the path: "" or what failed.
  std::function<std::string(const std::string&)> make;
  const char* members;  // the road
  // The events of the import before its completed event, for the file at this path.
  std::function<std::vector<std::string>(const std::string&)> events;
  std::vector<int> widths;  // of the pages stored, in order
  bool ended_for_memory;    // one reading process passed its memory limit
};

void PrintTo(const refusal_case& c, std::ostream* out) { *out << c.name; }

class PdfReaderRefusals : public reading_fixture,
                          public ::testing::WithParamInterface<refusal_case> {};

TEST_P(PdfReaderRefusals, OnlyWhatCannotBeTakenIsLost) {
  const refusal_case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_reserved());
  std::string path = files_ + "/" + c.name + ".pdf";
  ASSERT_EQ(c.make(path), "");
  std::vector<std::string> expected = c.events(path);
  expected.push_back(completed(static_cast<int>(c.widths.size())));
  EXPECT_EQ(import({path}, c.members), expected);
  for (size_t i = 0; i < c.widths.size(); ++i) {
    std::string info = image_info(static_cast<int>(i) + 1);
    EXPECT_NE(info.find(R"("width":)" + std::to_string(c.widths[i]) + ","), std::string::npos)
        << info;
  }
  if (c.ended_for_memory)
    expect_one_ended_for_its_memory(c.name);
  else
    expect_processes_finished(c.name);
  expect_service_peak_low(c.name);
  EXPECT_EQ(reading_process(), 0) << "a reading process is left";
}

std::function<std::string(const std::string&)> unanalysable(pdf_fixtures::unanalysable_page kind) {
  return [kind](const std::string& path) {
    pdf_fixtures::write_file(path, pdf_fixtures::unanalysable_page_pdf(kind));
    return std::string();
  };
}

// Pages 1 and 3 are the reader's images; page 2 is rendered (two inches at 200 dpi).
std::vector<std::string> all_three(const std::string& file) {
  return {import_page_event(file, 1, 1), import_page_event(file, 2, 2),
          import_page_event(file, 3, 3)};
}

// Page 2 is posted with the text; page 3 follows.
std::function<std::vector<std::string>(const std::string&)> page_two_lost(std::string text) {
  return [text](const std::string& file) {
    return std::vector<std::string>{import_page_event(file, 1, 1),
                                    import_error_event(file, 2, text),
                                    import_page_event(file, 3, 2)};
  };
}

const std::string k_compatibility_text =
    "pdf_analyse_page : pdfparser run_csparser : Got Error Token. Context is Expected Type 5 "
    "Num_Tokens 3 Last Token Offset 38";
const std::string k_nested_text = "pdf_analyse_page : parser : parser stack overflow";
// The reader holds a page's content whole: content that inflates to 1.2 GB in two streams passes
// the limit while the reader analyses the page, on every road. (In one stream the reader gives up
// at 1 GiB, at the limit itself: which comes first would be a matter of timing under the
// sanitizers.)
const std::string k_memory_text =
    "page 2 not read: it needs more memory than the 1073741824 bytes a page may take";

INSTANTIATE_TEST_SUITE_P(
    PagesTheReaderCannotAnalyse, PdfReaderRefusals,
    ::testing::Values(
        refusal_case{"CompatibilitySectionDefaultRoad",
                     unanalysable(pdf_fixtures::unanalysable_page::compatibility_section),
                     "",
                     all_three,
                     {40, 400, 40},
                     false},
        refusal_case{"CompatibilitySectionAny",
                     unanalysable(pdf_fixtures::unanalysable_page::compatibility_section),
                     k_any,
                     page_two_lost(k_compatibility_text),
                     {40, 40},
                     false},
        refusal_case{"CompatibilitySectionFullpage",
                     unanalysable(pdf_fixtures::unanalysable_page::compatibility_section),
                     k_fullpage,
                     page_two_lost(k_compatibility_text),
                     {40, 40},
                     false},
        refusal_case{"NestedArraysDefaultRoad",
                     unanalysable(pdf_fixtures::unanalysable_page::nested_arrays),
                     "",
                     all_three,
                     {40, 400, 40},
                     false},
        refusal_case{"NestedArraysAny",
                     unanalysable(pdf_fixtures::unanalysable_page::nested_arrays),
                     k_any,
                     page_two_lost(k_nested_text),
                     {40, 40},
                     false},
        refusal_case{"InflatingContentDefaultRoad",
                     unanalysable(pdf_fixtures::unanalysable_page::inflating_parts),
                     "",
                     page_two_lost(k_memory_text),
                     {40, 40},
                     true},
        refusal_case{"InflatingContentAny",
                     unanalysable(pdf_fixtures::unanalysable_page::inflating_parts),
                     k_any,
                     page_two_lost(k_memory_text),
                     {40, 40},
                     true}),
    [](const ::testing::TestParamInfo<refusal_case>& info) {
      return std::string(info.param.name);
    });

// Two Letter pages of text, encrypted with AES-256 (revision 6) that anyone opens.
std::string aes256(const std::string& path) {
  std::string open = path + ".open.pdf";
  std::string failure;
  if (!pdf_fixtures::ghostscript_pdf(pdf_fixtures::text_pages(2), open, &failure) ||
      !pdf_fixtures::aes256_pdf(open, path, &failure))
    return failure;
  return "";
}

std::vector<std::string> two_rendered(const std::string& file) {
  return {import_page_event(file, 1, 1), import_page_event(file, 2, 2)};
}

std::vector<std::string> encryption_named(const std::string& file) {
  return {import_error_event(
      file, 0,
      "pdf file is encrypted in a way the pdf reader does not open: "
      "folmera_get_page_count:open_pdf : init_pdffile : Encrypt V 5 R 6 (AES-256) is not "
      "supported")};
}

INSTANTIATE_TEST_SUITE_P(
    AnEncryptionTheReaderDoesNotOpen, PdfReaderRefusals,
    ::testing::Values(
        refusal_case{"Aes256Rasterised", aes256, k_rasterise, two_rendered, {1700, 1700}, false},
        refusal_case{"Aes256DefaultRoad", aes256, "", two_rendered, {1700, 1700}, false},
        refusal_case{"Aes256Any", aes256, k_any, encryption_named, {}, false}),
    [](const ::testing::TestParamInfo<refusal_case>& info) {
      return std::string(info.param.name);
    });

}  // namespace
