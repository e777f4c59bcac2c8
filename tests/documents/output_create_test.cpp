// output/create in process: the request's binding and checks, the stamp's position and the
// page variables, the answer, and the TIFF and PDF roads over a store of real pages.
#include "documents/output_create.h"

#include "documents/document_store.h"
#include "documents/file_import.h"
#include "documents/output_stamping.h"
#include "documents/pdfoutput_glue.h"
#include "platform/files.h"
#include "service/error_text.h"
#include "service/json/json_parser.h"
#include "service/request_binder.h"
#include "service/request_context.h"
#include "service/response_envelope.h"
#include "service/routes.h"
#include "tests/platform/temp_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// A page with a pattern, at the given depth and resolution.
PIX* pattern_page(int width, int height, int depth, int resolution) {
  // The page is built pixel by pixel so that each encoder gets a known, nonblank pattern; depths
  // other than 1, 8 and 32 leave every pixel 0.
  PIX* pix = pixCreate(width, height, depth);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint32_t value = 0;
      // On 1-bit pages a pixel is set where x/7 + y/5 is a multiple of 3, which makes diagonal
      // bands; at x=0..6, y=0..4 the sum is 0, so that block is set.
      if (depth == 1) value = ((x / 7 + y / 5) % 3 == 0) ? 1 : 0;
      // Gray values wrap at 256, so a row climbs by 3 per pixel and starts again at 0 (x=86 gives
      // 258 % 256 = 2).
      if (depth == 8) value = static_cast<uint32_t>((x * 3 + y * 5) % 256);
      // Colour pages pack three independent ramps into one RGB word.
      if (depth == 32) {
        l_int32 r = (x * 4) % 256;
        l_int32 g = (y * 6) % 256;
        l_int32 b = (x + y) % 256;
        composeRGBPixel(r, g, b, &value);
      }
      pixSetPixel(pix, x, y, value);
    }
  }
  // The same resolution is set on both axes; store_page copies it into the page's record, and 0
  // means the page carries no resolution.
  pixSetResolution(pix, resolution, resolution);
  return pix;
}

// Maps a Leptonica format to its encoder: JPEG at quality 90, PNG, and any other value is passed
// to the TIFF writer as its compression (G4, LZW).
bytes encoded(PIX* pix, int format) {
  l_uint8* data = nullptr;
  size_t size = 0;
  if (format == IFF_JFIF_JPEG)
    pixWriteMemJpeg(&data, &size, pix, 90, 0);
  else if (format == IFF_PNG)
    pixWriteMemPng(&data, &size, pix, 0.0f);
  else
    pixWriteMemTiff(&data, &size, pix, format);
  // The bytes are copied into a vector so the Leptonica buffer can be freed at once.
  bytes out(data, data + size);
  lept_free(data);
  return out;
}

std::string run_text(const std::string& command, int* status = nullptr) {
  // stderr is merged into the captured text so a failing tool's message reaches the assertion.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  std::string text;
  // If popen fails, the text is empty and *status is left as it was.
  if (pipe == nullptr) return text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
  int rc = pclose(pipe);
  // *status is -1 unless the command exited normally, so a killed tool never passes as a success.
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return text;
}

// The read calls this thread has made before this look, and the bytes they gave (its own, not
// the process's); *length receives the bytes of the look itself, which change with the digits.
struct thread_reads {
  // From the thread's syscr count.
  uint64_t calls = 0;
  // From the thread's rchar count.
  uint64_t bytes = 0;
};

thread_reads reads_before_this(size_t* length) {
  thread_reads reads;
  char text[1024];
  int fd = open("/proc/thread-self/io", O_RDONLY);
  // Reads at most 1023 bytes so that the text can always be ended with a terminator; if the open
  // or the read fails, length is 0, the text is empty and both counts stay 0.
  ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) close(fd);
  *length = n > 0 ? static_cast<size_t>(n) : 0;
  text[*length] = '\0';
  // rchar is the bytes this thread's reads returned and syscr the number of its read calls; the
  // fields are filled from them.
  unsigned long long value = 0;
  if (const char* at = std::strstr(text, "rchar: "); at && std::sscanf(at, "rchar: %llu", &value))
    reads.bytes = value;
  if (const char* at = std::strstr(text, "syscr: "); at && std::sscanf(at, "syscr: %llu", &value))
    reads.calls = value;
  return reads;
}

// What the calling thread reads while `work` runs.
thread_reads reads_made_by(const std::function<void()>& work) {
  // Each look's own read is counted only by the next look, so the second look sees the first
  // look's call and bytes; the return subtracts them once (one call, `length` bytes).
  size_t length = 0;
  thread_reads before = reads_before_this(&length);
  work();
  size_t ignored = 0;
  // This look's own read is not yet counted in the numbers it returns, so nothing is subtracted
  // for it.
  thread_reads after = reads_before_this(&ignored);
  // The first look is one call and its bytes.
  return {after.calls - before.calls - 1, after.bytes - before.bytes - length};
}

class OutputCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp.path().empty());
    // The caller's TMPDIR is kept so TearDown can restore it.
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr) saved_tmpdir = tmpdir;
    // The outputs' temporary files land in the test's own folder.
    setenv("TMPDIR", temp.path().c_str(), 1);
    // The allocator is set up and installed before any JSON is parsed.
    json_allocator_init(&allocator);
    init_json_allocators(&allocator);
    char error[ERROR_TEXT_SIZE] = "";
    // The store is started and then opened; path receives the opened store's location, up to 260
    // bytes.
    ASSERT_EQ(init_document_store("test", error), 0) << error;
    char path[260];
    ASSERT_EQ(open_document_store(error, path, sizeof path), 0) << error;
    // The context and the response carry error text and answers between bind and create.
    ASSERT_EQ(init_request_response_context(&context, &response), 0);
  }
  void TearDown() override {
    // Tears down in the reverse order of SetUp.
    free_request_context(&context);
    free_response_jsonstream(&response);
    close_document_store(nullptr);
    free_document_store();
    // An empty saved value is treated as "was not set", so a TMPDIR that was set but empty ends up
    // unset.
    if (saved_tmpdir.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  }

  // Stores a page as the imports do: its description, then its bytes. Takes the image.
  void store_page(PIX* pix, int32_t encoding, int format, int32_t compression) {
    // The record follows the pixels: a 32-bit RGB pix is stored as 8 bits by 3 samples, any other
    // depth as that depth by 1 sample; the compression argument is the TIFF code (4 for G4, 5 for
    // LZW, 0 for JPEG).
    bytes data = encoded(pix, format);
    document_info info{pixGetWidth(pix),
                       pixGetHeight(pix),
                       pixGetDepth(pix) == 32 ? 8 : pixGetDepth(pix),
                       pixGetDepth(pix) == 32 ? 3 : 1,
                       pixGetXRes(pix),
                       pixGetYRes(pix),
                       encoding,
                       compression};
    // The image is destroyed here, once its sizes are read, so callers hand over the pix and must
    // not use it afterwards.
    pixDestroy(&pix);
    char error[ERROR_TEXT_SIZE] = "";
    ASSERT_EQ(add_new_document(encoding, data.data(), static_cast<uint32_t>(data.size()), &info,
                               sizeof info, nullptr, 0, error),
              0)
        << error;
  }
  // Page 1 a G4 TIFF page, 2 a colour JPEG, 3 an 8-bit LZW TIFF page.
  void store_three_pages() {
    // The three pages differ in size, depth, resolution and encoding, so each output road meets
    // each kind; page 2's record says 8 bits by 3 samples.
    store_page(pattern_page(96, 64, 1, 200), DOCUMENT_ENCODING_TIFF, IFF_TIFF_G4, 4);
    store_page(pattern_page(80, 60, 32, 150), DOCUMENT_ENCODING_JPEG, IFF_JFIF_JPEG, 0);
    store_page(pattern_page(70, 50, 8, 100), DOCUMENT_ENCODING_TIFF, IFF_TIFF_LZW, 5);
  }

  // Binds a body through the output/create descriptor; the request, or none.
  int bind(const std::string& body, saveoutput_request** request) {
    // The error is cleared first so a message from an earlier bind cannot be read as this one's.
    context.error[0] = '\0';
    int row = 0;
    int column = 0;
    // row and column receive where parsing stopped if the text is not JSON.
    json_value* root = json_parse(&allocator, body.c_str(), &row, &column);
    EXPECT_NE(root, nullptr) << body;
    if (root == nullptr) return -1;
    void* out = nullptr;
    // Binding goes through the registered output/create descriptor, so converters, checkers and
    // defaults all run; the tests below expect 4 when binding refuses a request.
    int rc = bind_json_request(root, &out, find_request_descriptor("output/create"), context.error,
                               context.string_mem, context.other_mem);
    // The parsed tree is freed as soon as binding is done; the request is read only after that.
    json_value_free(&allocator, root);
    *request = static_cast<saveoutput_request*>(out);
    return rc;
  }

  // Binds and runs the handler; the answer's JSON, or the error text after a failure.
  std::string create(const std::string& body, int* rc_out = nullptr) {
    saveoutput_request* request = nullptr;
    int rc = bind(body, &request);
    if (rc == 0) {
      // The response stream is rebuilt before each run so that a previous answer is not carried
      // into this one.
      free_response_jsonstream(&response);
      init_response_jsonstream(&context, &response, 0);
      request_status status{METHOD_OUTPUT_CREATE, 0, nullptr};
      rc = quillscan_saveoutput(&context, request, &status, &response);
    }
    if (rc_out != nullptr) *rc_out = rc;
    // A return of 0 yields the answer even when its status is failure (an existing name, a
    // mislabelled page); only a nonzero return yields context.error.
    return rc == 0 ? std::string(response_json_text(&response)) : std::string(context.error);
  }

  // The output's bytes, read through its handle.
  bytes output_bytes(const char* name) {
    // A null handle after the lookup means no output by that name, and the vector stays empty.
    plat_handle file = nullptr;
    char error[ERROR_TEXT_SIZE];
    EXPECT_EQ(get_output_handle_format(name, &file, nullptr, error), 0);
    bytes data;
    if (file == nullptr) return data;
    uint64_t size = 0;
    plat_file_size(file, &size);
    data.resize(size);
    uint32_t done = 0;
    // Reads from the start of the file wherever the handle was left.
    plat_file_seek(file, 0, plat_seek_origin::begin, nullptr);
    plat_file_read(file, data.data(), static_cast<uint32_t>(size), &done);
    return data;
  }
  // Writes the bytes into the test folder so that libtiff, tiffinfo and pdfimages can open them as
  // a file.
  std::string save(const bytes& data, const std::string& name) {
    std::string path = temp / name;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    return path;
  }

  temp_folder temp;
  // Empty when TMPDIR was unset before the test.
  std::string saved_tmpdir;
  json_allocator allocator{};
  request_context context{};
  api_response response{};
};

TEST_F(OutputCreate, RequestsTheCheckersRefuse) {
  store_page(pattern_page(16, 16, 1, 200), DOCUMENT_ENCODING_TIFF, IFF_TIFF_G4, 4);
  store_page(pattern_page(16, 16, 1, 200), DOCUMENT_ENCODING_TIFF, IFF_TIFF_G4, 4);
  struct row {
    const char* body;
    const char* error;
  };
  // The store holds two pages, so image numbers must be 1 or 2, and the message counts the bad
  // ones: [3,-1,2] has two (3 and -1). Only lowercase "pdf" passes the format converter, and it
  // then fails because this test never calls pdfoutput_init.
  const row rows[] = {
      {R"({"images":[1],"name":"a","format":"PDF"})",
       "saveoutput_format_option member format : not a valid value PDF"},
      {R"({"images":[1],"name":"a","format":"TIFF"})",
       "saveoutput_format_option member format : not a valid value TIFF"},
      {R"({"images":[1],"name":"a","format":"pdf"})", "saveoutput pdf support is not available"},
      {R"({"images":[0],"name":"a"})", "saveoutput 1 image numbers are <= 0 or > image_count 2"},
      {R"({"images":[3,-1,2],"name":"a"})",
       "saveoutput 2 image numbers are <= 0 or > image_count 2"},
      {R"({"images":[1],"name":"a","jpeg_quality":0})",
       "jpeg_quality_checker request output/create number must be between 1 and 100"},
      {R"({"images":[1],"name":"a","jpeg_quality":101})",
       "jpeg_quality_checker request output/create number must be between 1 and 100"},
      {R"({"images":[1,2],"name":"a","stamping":{"xpos":0,"ypos":0,"pages":["x"]}})",
       "saveoutput pages count 1 but image count is 2"},
      {R"({"images":[1],"name":"a","stamping":{"xpos":0,"ypos":0,"text":""}})",
       "saveoutput no text provided and no pages text either"},
      {R"({"images":[1],"name":"a","stamping":{"xpos":0,"ypos":0,"text":"t","xmargin":-1}})",
       "saveoutput xmargin must be >= 0"},
      {R"({"images":[1],"name":"a","stamping":{"xpos":0,"ypos":0,"text":"t","ymargin":-1}})",
       "saveoutput ymargin must be >= 0"},
      {R"({"images":[1],"name":""})", "saveoutput name cannot be blank"},
      {R"({"images":[1],"name":"a","stamping":{"xpos":"left","ypos":0}})",
       "convert_stamping_xpos request stamping value left not allowed"},
      {R"({"images":[1],"name":"a","stamping":{"xpos":0,"ypos":0,"width_option":"wider"}})",
       "convert_stamping_width_option request stamping value wider not allowed - must be "
       "left/right/center/resize/none"},
      {R"({"images":[1],"name":"a","stamping":{"xpos":0,"ypos":0,"height_option":"Extend_Below"}})",
       "convert_stamping_height_option request stamping value Extend_Below not allowed - must be "
       "above/below/none"},
      {R"({"images":[1],"name":"a","stamping":{"ypos":0}})",
       "parse_json_request request stamping missing element(s) : xpos"},
      // Only xpos takes null among the required members.
      {R"({"images":[1],"name":"a","stamping":{"xpos":0,"ypos":null}})",
       "request stamping member ypos json type null not allowed"},
      {R"({"images":[1],"name":null})",
       "request output/create member name json type null not allowed"},
      {R"({"images":null,"name":"a"})",
       "request output/create member images json type null not allowed"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.body);
    saveoutput_request* request = nullptr;
    // Every row is refused by binding with code 4 and exactly its text, so no request reaches the
    // handler.
    EXPECT_EQ(bind(r.body, &request), 4);
    EXPECT_STREQ(context.error, r.error);
  }
}

TEST_F(OutputCreate, ConvertersAndDefaults) {
  store_page(pattern_page(16, 16, 1, 200), DOCUMENT_ENCODING_TIFF, IFF_TIFF_G4, 4);
  saveoutput_request* request = nullptr;
  // An empty format falls back to TIFF, and a page may be named more than once.
  ASSERT_EQ(bind(R"({"images":[1,1],"name":"a","format":""})", &request), 0) << context.error;
  EXPECT_EQ(request->format, OUTPUT_FORMAT_TIFF);
  EXPECT_EQ(request->jpeg_quality, OUTPUT_DEFAULT_JPEG_QUALITY);
  EXPECT_EQ(request->stamping, nullptr);
  ASSERT_EQ(bind(R"({"images":[1],"name":"a","format":"tif","jpeg_quality":100})", &request), 0)
      << context.error;
  EXPECT_EQ(request->format, OUTPUT_FORMAT_TIFF);
  EXPECT_EQ(request->jpeg_quality, 100);
  // A null jpeg_quality binds as the default, as an absent one does.
  ASSERT_EQ(bind(R"({"images":[1],"name":"a","jpeg_quality":null,"format":"tiff"})", &request), 0);
  EXPECT_EQ(request->jpeg_quality, OUTPUT_DEFAULT_JPEG_QUALITY);

  // "center" sets the centred flag and leaves xpos at 0; the map's pairs are bound in order.
  ASSERT_EQ(bind(R"({"images":[1],"name":"a","stamping":{"xpos":"center","ypos":-1.5,
      "width_option":"extend_centered","height_option":"extend_above","map":{"k":"v"}}})",
                 &request),
            0)
      << context.error;
  ASSERT_NE(request->stamping, nullptr);
  EXPECT_EQ(request->stamping->centred, 1);
  EXPECT_EQ(request->stamping->xpos, 0.0f);
  EXPECT_EQ(request->stamping->ypos, -1.5f);
  EXPECT_EQ(request->stamping->width_option, STAMP_WIDTH_EXTEND_CENTRED);
  EXPECT_EQ(request->stamping->height_option, STAMP_HEIGHT_EXTEND_ABOVE);
  ASSERT_EQ(request->stamping->map.count, 1);
  EXPECT_STREQ(request->stamping->map.pairs[0].value, "v");

  // 1e30 still fits in a float, so binding takes it; whether it is on the page is left to
  // get_stamp_position.
  ASSERT_EQ(bind(R"({"images":[1],"name":"a","stamping":{"xpos":1.0e30,"ypos":2,
      "width_option":"resize_text","height_option":"none"}})",
                 &request),
            0);
  EXPECT_EQ(request->stamping->xpos, 1e30f);
  EXPECT_EQ(request->stamping->centred, 0);
  EXPECT_EQ(request->stamping->width_option, STAMP_WIDTH_RESIZE_TEXT);
  // Past what a float holds, a position is refused as every number too large for its member is.
  ASSERT_EQ(bind(R"({"images":[1],"name":"a","stamping":{"xpos":-1.0e300,"ypos":2}})", &request),
            4);
  EXPECT_STREQ(context.error, "request stamping member xpos value too large");

  // A null xpos is the left edge.
  ASSERT_EQ(
      bind(R"({"images":[1],"name":"a","stamping":{"xpos":null,"ypos":-1,"text":"t"}})", &request),
      0)
      << context.error;
  ASSERT_NE(request->stamping, nullptr);
  EXPECT_EQ(request->stamping->xpos, 0.0f);
  EXPECT_EQ(request->stamping->centred, 0);
  EXPECT_EQ(request->stamping->ypos, -1.0f);
}

TEST_F(OutputCreate, StampPositionsAsThePartGivesThem) {
  PIX* page = pattern_page(1700, 2200, 1, 200);
  // With resolution 0, the rows below show 96 pixels per inch being used (1.0 inch gives 96).
  PIX* no_resolution = pattern_page(960, 960, 1, 0);
  struct row {
    PIX* page;
    float xpos;
    float ypos;
    int result;
    int x;
    int y;
  };
  // Positions are in inches times the page resolution; a negative value counts from the right or
  // bottom edge as edge + trunc(v*res + 0.5). Example: -0.5 at 200 dpi gives -100 + 0.5 = -99.5,
  // truncated to -99, so 1700 - 99. For -8.6, -1719.5 truncates to -1719 and gives -19, which is
  // off the page. A positive value must stay below the edge: 8.5 gives 1700, which is off the
  // page.
  const row rows[] = {
      {page, 0.0f, 0.0f, 0, 0, 0},
      {page, -0.5f, -0.5f, 0, 1700 - 99, 2200 - 99},
      {page, 1.0f, 2.0f, 0, 200, 400},
      {page, 0.0049f, 0.0f, 0, 1, 0},  // 0.98 + 0.5 truncated
      {page, -8.5f, 0.0f, 0, 1, 0},    // -1699.5 truncated
      {page, -8.6f, 0.0f, STAMP_X_OFF_PAGE, 0, 0},
      {page, 8.5f, 0.0f, STAMP_X_OFF_PAGE, 0, 0},
      {page, 0.0f, 11.0f, STAMP_Y_OFF_PAGE, 0, 0},
      {page, 1e30f, -1e30f, STAMP_X_OFF_PAGE | STAMP_Y_OFF_PAGE, 0, 0},
      {page, std::numeric_limits<float>::infinity(), 0.0f, STAMP_X_OFF_PAGE, 0, 0},
      {no_resolution, 1.0f, -1.0f, 0, 96, 960 - 95},
      // Anchors that round to the right or bottom edge itself are on the page: the text ends
      // flush with it.
      {page, -0.002f, -0.0024f, 0, 1700, 2200},
      {no_resolution, 0.0f, -0.01f, 0, 0, 960},
      {no_resolution, -0.005f, -0.0052f, 0, 960, 960},
      {no_resolution, -0.016f, 0.0f, 0, 959, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.xpos << " " << r.ypos);
    int x = -1;
    int y = -1;
    // The result is a bit mask, so both axes can be off at once.
    int result = get_stamp_position(r.page, r.xpos, r.ypos, &x, &y);
    EXPECT_EQ(result, r.result);
    // A coordinate is compared only when its axis is on the page.
    if ((result & STAMP_X_OFF_PAGE) == 0) {
      EXPECT_EQ(x, r.x);
    }
    if ((result & STAMP_Y_OFF_PAGE) == 0) {
      EXPECT_EQ(y, r.y);
    }
  }
  pixDestroy(&page);
  pixDestroy(&no_resolution);
}

TEST_F(OutputCreate, GrayColormapsLoseTheColoursOfUnusedEntries) {
  auto colormapped = [](bool coloured_in_use) {
    PIX* pix = pixCreate(4, 1, 8);
    PIXCMAP* cmap = pixcmapCreate(8);
    pixcmapAddColor(cmap, 10, 10, 10);
    pixcmapAddColor(cmap, 200, 30, 30);  // red, unused unless asked
    pixcmapAddColor(cmap, 250, 250, 250);
    pixcmapAddColor(cmap, 5, 90, 5);  // green, never used
    pixSetColormap(pix, cmap);
    pixSetPixel(pix, 0, 0, 0);
    pixSetPixel(pix, 1, 0, 2);
    pixSetPixel(pix, 2, 0, coloured_in_use ? 1 : 2);
    pixSetPixel(pix, 3, 0, 0);
    return pix;
  };
  auto colour = [](PIX* pix, int index) {
    int r, g, b;
    pixcmapGetColor(pixGetColormap(pix), index, &r, &g, &b);
    return std::vector<int>{r, g, b};
  };
  PIX* gray = colormapped(false);
  // Used entries 0 and 2 are gray, so the unused coloured entries 1 and 3 are set to black, and
  // the map then counts as gray.
  keep_gray_colormap(gray);
  EXPECT_EQ(colour(gray, 0), (std::vector<int>{10, 10, 10}));
  EXPECT_EQ(colour(gray, 1), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(colour(gray, 2), (std::vector<int>{250, 250, 250}));
  EXPECT_EQ(colour(gray, 3), (std::vector<int>{0, 0, 0}));
  // Because the map now reads as gray, removing it based on the source gives an 8-bit gray pix.
  PIX* removed = pixRemoveColormap(gray, REMOVE_CMAP_BASED_ON_SRC);
  EXPECT_EQ(pixGetDepth(removed), 8);

  PIX* red = colormapped(true);
  // With the red entry in use, the map is left as it was, and the unused green entry keeps its
  // colour too.
  keep_gray_colormap(red);
  EXPECT_EQ(colour(red, 1), (std::vector<int>{200, 30, 30}));
  EXPECT_EQ(colour(red, 3), (std::vector<int>{5, 90, 5}));
  pixDestroy(&gray);
  pixDestroy(&removed);
  pixDestroy(&red);
}

TEST_F(OutputCreate, PageVariablesFollowTheCallersPairs) {
  key_value_pair caller[] = {{const_cast<char*>("PAGE"), const_cast<char*>("mine")},
                             {const_cast<char*>("who"), const_cast<char*>("me")}};
  key_value_map map{2, caller};
  key_value_pair* pairs = nullptr;
  // The caller's pairs are copied first, in their order, and SRCPAGE, PAGE and PAGECOUNT are added
  // after them; 7 becomes the PAGECOUNT value.
  ASSERT_EQ(update_key_value_map(&map, &context, &pairs, 7), 0);
  // 2 is where the added pairs start (the caller's count), 5 the source page and 1 the output
  // page; the caller's own PAGE stays ahead of the added one.
  set_page_variables(pairs, 2, 5, 1);
  const char* expected[][2] = {
      {"PAGE", "mine"}, {"who", "me"}, {"SRCPAGE", "5"}, {"PAGE", "1"}, {"PAGECOUNT", "7"}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_STREQ(pairs[i].key, expected[i][0]);
    EXPECT_STREQ(pairs[i].value, expected[i][1]);
  }
  // Nine-digit and five-digit numbers are written whole.
  set_page_variables(pairs, 2, 123456789, 10000);
  EXPECT_STREQ(pairs[2].value, "123456789");
  EXPECT_STREQ(pairs[3].value, "10000");

  key_value_map none{0, nullptr};
  // With no caller pairs, the added pairs start at index 0, so PAGECOUNT sits at index 2.
  ASSERT_EQ(update_key_value_map(&none, &context, &pairs, 2), 0);
  EXPECT_STREQ(pairs[0].key, "SRCPAGE");
  EXPECT_STREQ(pairs[2].value, "2");
}

TEST_F(OutputCreate, TheSizeOfAFileOfThreeBillionBytesIsWrittenWhole) {
  std::string path = temp / "big";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // truncate gives the file its size without writing its bytes; 3,000,000,000 is above
  // 2,147,483,647, so a signed 32-bit size would not print it correctly.
  ASSERT_EQ(truncate(path.c_str(), 3000000000LL), 0);
  plat_file_info info;
  ASSERT_TRUE(plat_path_info(path.c_str(), &info));
  request_status status{METHOD_OUTPUT_CREATE, REQUEST_SUCCESS, nullptr};
  saveoutput_response(&status, "big", 3, info.size, nullptr, &response);
  EXPECT_STREQ(response_json_text(&response),
               R"({"method":"output/create","status":"success","name":"big","num_pages":3,)"
               R"("size":3000000000})");
}

TEST_F(OutputCreate, ATiffOutputOfMixedPages) {
  store_three_pages();
  // Pages 2,3,1,2: the JPEG page is written twice, the LZW page once, the G4 page once.
  std::string answer = create(R"({"images":[2,3,1,2],"name":"mixed","jpeg_quality":80})");
  bytes data = output_bytes("mixed");
  ASSERT_FALSE(data.empty()) << answer;
  // The size in the answer is exactly the byte length of the output that was stored.
  EXPECT_EQ(answer, R"({"method":"output/create","status":"success","name":"mixed","num_pages":4,)"
                    R"("size":)" +
                        std::to_string(data.size()) + "}");
  std::string path = save(data, "mixed.tif");
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  EXPECT_EQ(TIFFNumberOfDirectories(tif), 4);
  // A JPEG page stays JPEG in YCbCr, the 8-bit LZW page is written behind a palette, and the G4
  // page keeps CCITT G4 with min-is-white.
  const uint16_t compressions[] = {COMPRESSION_JPEG, COMPRESSION_LZW, COMPRESSION_CCITTFAX4,
                                   COMPRESSION_JPEG};
  const uint16_t photometrics[] = {PHOTOMETRIC_YCBCR, PHOTOMETRIC_PALETTE, PHOTOMETRIC_MINISWHITE,
                                   PHOTOMETRIC_YCBCR};
  for (int d = 0; d < 4; ++d) {
    SCOPED_TRACE(d);
    ASSERT_TRUE(TIFFSetDirectory(tif, static_cast<tdir_t>(d)));
    uint16_t compression = 0;
    uint16_t photometric = 0;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    EXPECT_EQ(compression, compressions[d]);
    EXPECT_EQ(photometric, photometrics[d]);
  }
  TIFFClose(tif);
  // The LZW page keeps its pixels; the G4 page too.
  PIX* gray = pattern_page(70, 50, 8, 100);
  // Directory 1 is the second output page (store page 3); its palette is turned back to gray to
  // compare pixels.
  PIX* lzw = pixReadTiff(path.c_str(), 1);
  PIX* lzw_gray = pixRemoveColormap(lzw, REMOVE_CMAP_TO_GRAYSCALE);
  l_int32 same = 0;
  pixEqual(gray, lzw_gray, &same);
  EXPECT_TRUE(same);
  PIX* g4 = pattern_page(96, 64, 1, 200);
  // Directory 2 is store page 1, which must read back equal to its G4 source.
  PIX* back = pixReadTiff(path.c_str(), 2);
  pixEqual(g4, back, &same);
  EXPECT_TRUE(same);
  for (PIX* p : {gray, lzw, lzw_gray, g4, back}) pixDestroy(&p);
}

// LZW gray pages are written 8-bit behind a gray colour map however few grays they use (two, ten,
// or all of them), and keep their pixels.
TEST_F(OutputCreate, LzwGrayPagesAreEightBitWhateverTheirGrays) {
  // Two, ten and 256 gray levels; a value is ((x + 3y) % count) * 255 / (count - 1), so with ten
  // levels x=4, y=0 gives 4*255/9 = 113.
  const int levels[] = {2, 10, 256};
  for (int count : levels) {
    PIX* pix = pixCreate(64, 40, 8);
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 64; ++x)
        pixSetPixel(pix, x, y, static_cast<l_uint32>(((x + 3 * y) % count) * 255 / (count - 1)));
    pixSetResolution(pix, 100, 100);
    store_page(pix, DOCUMENT_ENCODING_TIFF, IFF_TIFF_LZW, 5);
  }
  ASSERT_NE(create(R"({"images":[1,2,3],"name":"grays"})").find(R"("status":"success")"),
            std::string::npos)
      << context.error;
  std::string path = save(output_bytes("grays"), "grays.tif");
  int status = -1;
  std::string info = run_text("tiffinfo '" + path + "'", &status);
  ASSERT_EQ(status, 0) << info;
  std::vector<std::string> pages;
  // tiffinfo's text is split at each "TIFF Directory" header; the last piece runs to the end
  // because npos is passed as the length.
  for (size_t at = info.find("TIFF Directory"); at != std::string::npos;) {
    size_t next = info.find("TIFF Directory", at + 1);
    pages.push_back(info.substr(at, next == std::string::npos ? next : next - at));
    at = next;
  }
  ASSERT_EQ(pages.size(), 3u) << info;
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(levels[i]);
    EXPECT_NE(pages[i].find("Bits/Sample: 8\n"), std::string::npos) << pages[i];
    EXPECT_NE(pages[i].find("Compression Scheme: LZW"), std::string::npos) << pages[i];
    EXPECT_NE(pages[i].find("Photometric Interpretation: palette color"), std::string::npos)
        << pages[i];
    // Directory i holds store page i+1, so levels[i] gives its expected values.
    PIX* page = pixReadTiff(path.c_str(), static_cast<int>(i));
    PIX* gray = pixRemoveColormap(page, REMOVE_CMAP_TO_GRAYSCALE);
    EXPECT_EQ(pixGetDepth(gray), 8);
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 64; ++x) {
        l_uint32 v = 0;
        pixGetPixel(gray, x, y, &v);
        ASSERT_EQ(v, static_cast<l_uint32>(((x + 3 * y) % levels[i]) * 255 / (levels[i] - 1)));
      }
    pixDestroy(&page);
    pixDestroy(&gray);
  }
}

// Each page of a TIFF output reads as much as the page before it did, however many pages the
// output holds already: the way to its last page is kept from page to page rather than walked
// again (a walk read each page's directory again for every page, and 4000 pages took minutes). And
// the output is the one the walk made, byte for byte.
TEST_F(OutputCreate, ATiffPageReadsTheSameWhateverThePagesBeforeIt) {
  store_page(pattern_page(200, 260, 1, 200), DOCUMENT_ENCODING_TIFF, IFF_TIFF_G4, 4);
  store_page(pattern_page(96, 64, 1, 300), DOCUMENT_ENCODING_TIFF, IFF_TIFF_G4, 4);
  store_page(pattern_page(64, 40, 8, 100), DOCUMENT_ENCODING_TIFF, IFF_TIFF_LZW, 5);
  struct road {
    const char* name;
    int pages[2];  // taken in turn
  };
  // Pages 1 and 2 are both G4 and are copied; pairing page 3 (LZW) with page 1 sends pages through
  // decoding and writing.
  const road roads[] = {{"G4 pages, copied", {1, 2}}, {"decoded and written anew", {3, 1}}};
  // Three lengths, each 100 pages longer than the last, let the reads of one block of 100 be
  // compared with the next.
  const int counts[] = {100, 200, 300};
  for (const road& r : roads) {
    SCOPED_TRACE(r.name);
    std::vector<thread_reads> reads;
    for (int count : counts) {
      std::string images;
      for (int k = 0; k < count; ++k)
        images += (k == 0 ? "" : ",") + std::to_string(r.pages[k % 2]);
      std::string answer;
      reads.push_back(reads_made_by([&] {
        // Each run replaces the same output, so runs do not add names to the store.
        answer = create(R"({"images":[)" + images + R"(],"name":"out","overwrite":true})");
      }));
      ASSERT_NE(answer.find(R"("num_pages":)" + std::to_string(count)), std::string::npos)
          << answer;
    }
    // Pages 201 to 300 read what pages 101 to 200 read.
    EXPECT_EQ(reads[2].calls - reads[1].calls, reads[1].calls - reads[0].calls);
    // The read bytes must grow by the same amount too, so the cost per page does not depend on how
    // many pages came before.
    EXPECT_EQ(reads[2].bytes - reads[1].bytes, reads[1].bytes - reads[0].bytes);
  }

  // The copied pages' output beside the one the walk from the header makes of the same pages.
  ASSERT_NE(create(R"({"images":[1,2,2,1,2],"name":"copied"})").find("success"), std::string::npos)
      << context.error;
  std::string walked = temp / "walked.tif";
  // Store indices are zero-based, hence pages[j] - 1 below.
  const int pages[] = {1, 2, 2, 1, 2};
  for (int j = 0; j < 5; ++j) {
    char error[ERROR_TEXT_SIZE] = "";
    uint32_t size = 0;
    ASSERT_EQ(get_document_size(pages[j] - 1, nullptr, &size, nullptr, nullptr, error), 0);
    bytes page(size);
    ASSERT_EQ(get_document(pages[j] - 1, page.data(), size, error), 0) << error;
    // The first append starts a new file (flag 1), and each later one adds a page to it.
    ASSERT_EQ(append_buffer_to_tiff(page.data(), size, walked.c_str(), j == 0 ? 1 : 0, error), 0)
        << error;
  }
  std::ifstream file(walked, std::ios::binary);
  bytes expected((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The handler's output must equal, byte for byte, the file built by appending pages one at a
  // time.
  EXPECT_EQ(output_bytes("copied"), expected);
}

TEST_F(OutputCreate, AnExistingNameIsAFailureUnlessOverwriteIsSet) {
  store_three_pages();
  ASSERT_NE(create(R"({"images":[1],"name":"out1"})").find(R"("status":"success")"),
            std::string::npos);
  bytes first = output_bytes("out1");
  // A taken name gives return code 0 with a failure answer that echoes appref; the existing output
  // is left untouched.
  EXPECT_EQ(create(R"({"images":[2,3],"name":"out1","appref":"r1"})"),
            R"({"method":"output/create","status":"failure","appref":"r1",)"
            R"("description":"Output with name already exists"})");
  EXPECT_EQ(output_bytes("out1"), first);
  // With overwrite set, the same name takes the new two-page output.
  std::string answer = create(R"({"images":[2,3],"name":"out1","overwrite":true})");
  EXPECT_NE(answer.find(R"("num_pages":2)"), std::string::npos) << answer;
  EXPECT_NE(output_bytes("out1"), first);
}

TEST_F(OutputCreate, AFailedBuildLeavesNoFileAndAClosedName) {
  store_three_pages();
  // A page of an encoding no road knows.
  bytes junk(100, 7);
  // Encoding 9 is one no road handles; the record is 10x10 at 8 bits by 1 sample.
  document_info info{10, 10, 8, 1, 100, 100, 9, 0};
  char error[ERROR_TEXT_SIZE];
  ASSERT_EQ(add_new_document(9, junk.data(), 100, &info, sizeof info, nullptr, 0, error), 0);
  // A good output named keep exists before the failing overwrite.
  ASSERT_NE(create(R"({"images":[1],"name":"keep"})").find("success"), std::string::npos);
  std::vector<std::string> before;
  for (const auto& e : std::filesystem::directory_iterator(temp.path()))
    before.push_back(e.path().filename());

  int rc = 0;
  // Page 4 fails during the build, so create returns 1 and the text is context.error.
  EXPECT_EQ(create(R"({"images":[1,4],"name":"keep","overwrite":true})", &rc),
            "quillscan_saveoutput page 4 unknown format 9");
  EXPECT_EQ(rc, 1);
  std::vector<std::string> after;
  for (const auto& e : std::filesystem::directory_iterator(temp.path()))
    after.push_back(e.path().filename());
  // The folder listing is unchanged, so no temporary file outlives the failed build.
  EXPECT_EQ(after, before);
  // Overwritten, then failed: the name is left without a document.
  plat_handle file = reinterpret_cast<plat_handle>(1);
  ASSERT_EQ(get_output_handle_format("keep", &file, nullptr, error), 0);
  EXPECT_EQ(file, nullptr);
}

// A page whose bytes are not what its record says is refused before anything decodes it, with
// the reason, as a page too large to serve is: the answer is a failure and no output is made.
TEST_F(OutputCreate, APageWhoseBytesAreNotWhatItsRecordSaysIsRefusedWithTheReason) {
  store_three_pages();
  PIX* pix = pattern_page(40, 30, 32, 100);
  bytes png = encoded(pix, IFF_PNG);
  pixDestroy(&pix);
  // PNG bytes are stored under a JPEG record of the matching size and depth.
  document_info info{40, 30, 8, 3, 100, 100, DOCUMENT_ENCODING_JPEG, 0};
  char error[ERROR_TEXT_SIZE] = "";
  ASSERT_EQ(add_new_document(DOCUMENT_ENCODING_JPEG, png.data(), static_cast<uint32_t>(png.size()),
                             &info, sizeof info, nullptr, 0, error),
            0)
      << error;
  // rc starts at 1, so the 0 below shows create set it.
  int rc = 1;
  EXPECT_EQ(create(R"({"images":[2,4],"name":"mislabelled","appref":"r1"})", &rc),
            R"({"method":"output/create","status":"failure","appref":"r1",)"
            R"("description":"page 4: the stored page is not the JPEG its record says"})");
  // The refusal is an answer (return 0), not a handler error, and no output is stored under the
  // name.
  EXPECT_EQ(rc, 0);
  plat_handle file = reinterpret_cast<plat_handle>(1);
  ASSERT_EQ(get_output_handle_format("mislabelled", &file, nullptr, error), 0);
  EXPECT_EQ(file, nullptr);
}

TEST_F(OutputCreate, APdfOutputOfAG4AndAJpegPage) {
  const char* bin = std::getenv("QUILL_TEST_BIN");
  int available = 0;
  char error[ERROR_TEXT_SIZE];
  // The directory given by QUILL_TEST_BIN is passed to the PDF writer's setup, which must report
  // that it is available.
  ASSERT_EQ(pdfoutput_init(bin, &available, error), 0) << error;
  ASSERT_EQ(available, 1);
  store_three_pages();
  std::string answer = create(R"({"images":[1,2],"name":"p","format":"pdf"})");
  ASSERT_NE(answer.find("success"), std::string::npos) << answer;
  std::string path = save(output_bytes("p"), "p.pdf");
  int status = -1;
  std::string list = run_text("pdfimages -list '" + path + "'", &status);
  ASSERT_EQ(status, 0) << list;
  EXPECT_NE(list.find("ccitt"), std::string::npos) << list;
  // Page 1's G4 data appears as a ccitt image and page 2's as jpeg, in page order.
  EXPECT_LT(list.find("ccitt"), list.find("jpeg")) << list;
  // The same request under another name gives the same bytes.
  ASSERT_NE(create(R"({"images":[1,2],"name":"q","format":"pdf"})").find("success"),
            std::string::npos);
  // Two runs of the same request give identical bytes, so the PDF output does not change from run
  // to run.
  EXPECT_EQ(output_bytes("p"), output_bytes("q"));
  // The outputs' files have left the folder with the store's: only the test's copy is there.
  std::vector<std::string> names;
  // Only the copy this test saved is left in TMPDIR; neither output left a temporary file.
  for (const auto& e : std::filesystem::directory_iterator(temp.path()))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"p.pdf"});
}

}  // namespace
