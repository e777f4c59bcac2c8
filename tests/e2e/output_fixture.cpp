/*
 * Writes page images for the output tests and drives a reserved child through the HTTP endpoints.
 * Each writer in output_pages builds one file from a pattern computed per pixel and returns its
 * path. The child is started with the dialog script and transcript paths in its environment.
 * import_files fills the script with the file list before it calls acquire/file, so the child's
 * dialog can answer from it. Outputs come back through output/get with the session token and can
 * be saved into the sandbox.
 */
#include "tests/e2e/output_fixture.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <leptonica/allheaders.h>
#include <tiffio.h>

namespace {

// Escapes only double quotes and backslashes, so a"b becomes "a\"b"; control characters pass
// through unescaped.
std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A pixel is black on a 4-pixel frame, in every fifth 16-pixel column band (x 0–15, 80–95, …) and
// on the diagonal x = y·width/height; for example, width 200 and height 100 put row 50's diagonal
// at x 100.
bool page_bit(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  return x < 4 || y < 4 || x + 4 >= width || y + 4 >= height || (x / 16) % 5 == 0 ||
         (y * width / height == x);
}

}  // namespace

namespace output_pages {

// Returns an empty string if the file cannot be opened.
std::string g4_tiff(const std::string& path, uint32_t width, uint32_t height, int dpi,
                    const std::string& document_name) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return {};
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  // With MINISWHITE a set bit is black, and one strip holds the whole image because rows per strip
  // equals the height.
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(dpi));
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(dpi));
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  if (!document_name.empty()) TIFFSetField(tif, TIFFTAG_DOCUMENTNAME, document_name.c_str());
  // Bits are packed most significant first, so width 10 takes 2 bytes and x 9 sets 0x40 in the
  // second byte.
  std::vector<uint8_t> row((width + 7) / 8);
  for (uint32_t y = 0; y < height; ++y) {
    std::fill(row.begin(), row.end(), 0);
    for (uint32_t x = 0; x < width; ++x)
      if (page_bit(x, y, width, height)) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    TIFFWriteScanline(tif, row.data(), y, 0);
  }
  TIFFClose(tif);
  return path;
}

std::string lzw_gray_tiff(const std::string& path, uint32_t width, uint32_t height, int dpi) {
  PIX* pix = pixCreate(static_cast<int>(width), static_cast<int>(height), 8);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      pixSetPixel(pix, static_cast<int>(x), static_cast<int>(y), (x * 5 + y * 3) % 256);
  pixSetResolution(pix, dpi, dpi);
  pixWriteTiff(path.c_str(), pix, IFF_TIFF_LZW, "w");
  pixDestroy(&pix);
  return path;
}

std::string colour_jpeg(const std::string& path, uint32_t width, uint32_t height, int dpi) {
  PIX* pix = pixCreate(static_cast<int>(width), static_cast<int>(height), 32);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      l_uint32 value = 0;
      // Red is 2x, green 3y and blue x+y, each mod 256; the page is written at JPEG quality 90.
      composeRGBPixel(static_cast<l_int32>((x * 2) % 256), static_cast<l_int32>((y * 3) % 256),
                      static_cast<l_int32>((x + y) % 256), &value);
      pixSetPixel(pix, static_cast<int>(x), static_cast<int>(y), value);
    }
  }
  pixSetResolution(pix, dpi, dpi);
  pixWriteJpeg(path.c_str(), pix, 90, 0);
  pixDestroy(&pix);
  return path;
}

}  // namespace output_pages

std::string run_command(const std::string& command, int* status) {
  FILE* pipe = popen(command.c_str(), "r");
  std::string text;
  if (pipe == nullptr) return text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
  int rc = pclose(pipe);
  // A child that did not exit normally reports -1; if popen fails, the empty text is returned and
  // status is left unset.
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return text;
}

void output_fixture::start_reserved(bool with_writer, env_list extra) {
  // create_directory does not fail when the folder already exists.
  std::filesystem::create_directory(pages_folder());
  if (with_writer) {
    // A failed assertion returns from this method, and callers observe it through
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(sandbox.link_kits({"libtarvelo.so"}));
  }
  extra.emplace_back("QUILL_SCAN_DIALOG_SCRIPT", script_path());
  extra.emplace_back("QUILL_SCAN_DIALOG_TRANSCRIPT", transcript_path());
  ASSERT_NO_FATAL_FAILURE(start(extra));
  ASSERT_NO_FATAL_FAILURE(reserve());
}

void output_fixture::script(const std::vector<std::string>& lines) {
  std::ofstream out(script_path(), std::ios::trunc);
  for (const std::string& line : lines) out << line << "\n";
}

std::vector<std::string> output_fixture::transcript() {
  std::vector<std::string> lines;
  std::ifstream in(transcript_path());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void output_fixture::import_files(const std::vector<std::string>& paths) {
  std::string files;
  // The paths are joined by commas, so a and b give "a","b".
  for (const std::string& path : paths) files += (files.empty() ? "" : ",") + json_text(path);
  script({R"({"files":[)" + files + "]}"});
  raw_http_answer answer = with_token("acquire/file", R"({"multi_select":true})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Event lines are skipped until one carries the completed status; each wait is bounded by 20000,
  // and a timeout fails the test.
  for (;;) {
    auto line = next_event_line(20000);
    ASSERT_TRUE(line.has_value()) << "no completed event";
    if (line->find(R"("status":"completed")") != std::string::npos) break;
  }
}

std::string output_fixture::create(const std::string& body) {
  return with_token("output/create", body).body;
}

raw_http_answer output_fixture::get_output(const std::string& name, bool base64) {
  // The name goes into the query as given, without encoding.
  return exchange(request("GET",
                          "output/get?name=" + name + "&base64=" + (base64 ? "true" : "false"),
                          {E2E_ORIGIN, "x-quillscan-token: " + token}));
}

byte_string output_fixture::output_bytes(const std::string& name) {
  raw_http_answer answer = get_output(name, false);
  EXPECT_EQ(answer.status, 200) << answer.body;
  return answer.body;
}

std::string output_fixture::save(const byte_string& data, const std::string& name) {
  std::string path = sandbox.root() + "/" + name;
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete when the path is returned.
  std::ofstream(path, std::ios::binary) << data;
  return path;
}
