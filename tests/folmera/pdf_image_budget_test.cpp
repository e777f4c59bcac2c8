// What one image costs the reader. A DCT frame is sized from its header before libjpeg spends
// anything on it (a progressive image's coefficients counted), a stream is decoded no further
// than its image needs, the decoding stages' own buffers count against the cap, and an image
// the reader takes is decoded straight into its TIFF: the one image-sized buffer it holds. Each
// image is taken out in a child process, which reports the most the library held at once (its
// allocations, zlib's among them) and how far its resident memory rose (libjpeg's too; asserted
// in the Release build: tests/documents/resident_peak.h).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "folmera/folmera.h"
#include "folmera/pdf_alloc.h"
#include "folmera_test_document.h"
#include "folmera_test_images.h"
#include "tests/documents/resident_peak.h"

using namespace folmera_test;

namespace {

constexpr unsigned long long k_cap = FOLMERA_IMAGE_MAX_BYTES;
constexpr unsigned long long k_mib = 1ull << 20;

struct measured {
  std::string outcome;  // the TIFF described, or "error: " and the library's text
  long long rss_rise = -1;
  unsigned long long held = 0;
};

uint32_t little32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The checksum of bytes as zlib's crc32 gives it, taken in pieces.
unsigned long checksum(const uint8_t* data, uint64_t size) {
  uLong crc = crc32(0, nullptr, 0);
  for (uint64_t at = 0; at < size; at += 1u << 30) {
    const uint64_t n = size - at < (1u << 30) ? size - at : (1u << 30);
    crc = crc32(crc, data + at, static_cast<uInt>(n));
  }
  return crc;
}

unsigned long zeros_checksum(uint64_t size) {
  const std::string zeros(1 << 20, '\0');
  uLong crc = crc32(0, nullptr, 0);
  for (uint64_t at = 0; at < size; at += zeros.size()) {
    const uint64_t n = size - at < zeros.size() ? size - at : zeros.size();
    crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(n));
  }
  return crc;
}

std::string tiff_text(uint32_t width, uint32_t height, int samples, uint64_t bytes,
                      unsigned long crc) {
  return "tiff " + std::to_string(width) + " x " + std::to_string(height) + ", " +
         std::to_string(samples) + " samples, " + std::to_string(bytes) + " bytes, crc " +
         std::to_string(crc);
}

// Size, samples and the checksum of the data of a TIFF the reader made.
std::string describe_tiff(const uint8_t* tiff, int32_t len) {
  uint32_t width = 0, height = 0, samples = 0, offset = 0, count = 0;
  const uint8_t* entry = tiff + 10;
  for (int i = 0; i < 16; ++i, entry += 12) {
    const uint32_t tag = entry[0] | entry[1] << 8;
    const uint32_t value = tag == 277 ? (entry[8] | entry[9] << 8) : little32(entry + 8);
    if (tag == 256) width = value;
    if (tag == 257) height = value;
    if (tag == 277) samples = value;
    if (tag == 273) offset = value;
    if (tag == 279) count = value;
  }
  if (static_cast<uint64_t>(offset) + count != static_cast<uint64_t>(len))
    return "tiff of " + std::to_string(len) + " bytes whose data is not its end";
  return tiff_text(width, height, static_cast<int>(samples), static_cast<uint64_t>(len),
                   checksum(tiff + offset, count));
}

// Image 1 of page 1 as TIFF, taken out in a child process.
measured extract_in_child(const std::string& path) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {"no pipe"};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_ends[0]);
    measure_resident_as_held();
    std::string report = "-1 0\nopen failed";
    if (folmera_pdf* pdf = folmera_open_pdf(path.c_str(), nullptr)) {
      resident_peak peak;
      pdf_alloc_track(true);
      int32_t len = 0;
      uint8_t* tiff = folmera_page_image_buffer(pdf, 1, 1, PDFIMAGE_BUFFER_TIFF, &len);
      const unsigned long long held = pdf_alloc_peak();
      pdf_alloc_track(false);
      const long long rise = peak.rise();
      std::string outcome;
      if (tiff) {
        outcome = describe_tiff(tiff, len);
      } else {
        char* text = folmera_last_error(pdf);
        outcome = std::string("error: ") + (text ? text : "");
        folmera_free_pdf_memory(pdf, text);
      }
      folmera_free_pdf_memory(pdf, tiff);
      folmera_close_pdf(pdf);
      report = std::to_string(rise) + " " + std::to_string(held) + "\n" + outcome;
    }
    for (size_t at = 0; at < report.size();) {
      ssize_t n = write(pipe_ends[1], report.data() + at, report.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(pipe_ends[1]);
  std::string report;
  char piece[4096];
  for (ssize_t n; (n = read(pipe_ends[0], piece, sizeof piece)) > 0;)
    report.append(piece, static_cast<size_t>(n));
  close(pipe_ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  measured result;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result.outcome = "the child ended with status " + std::to_string(status);
    return result;
  }
  const size_t line = report.find('\n');
  if (line == std::string::npos) return {"no report"};
  sscanf(report.c_str(), "%lld %llu", &result.rss_rise, &result.held);
  result.outcome = report.substr(line + 1);
  return result;
}

class image_budget_test : public ::testing::Test {
 protected:
  std::string write_pdf(const std::string& name, const std::string& image,
                        int width = A4_WIDTH_POINTS, int height = A4_HEIGHT_POINTS) {
    const std::string path = folder.file(name + ".pdf");
    write_file(path, one_image_pdf(image, width, height));
    return path;
  }

  measured extract(const std::string& name, const std::string& path) {
    measured m = extract_in_child(path);
    RecordProperty(name + "_held", std::to_string(m.held));
    RecordProperty(name + "_rss_rise", std::to_string(m.rss_rise));
    printf("%s: held %.1f MiB, resident rise %.1f MiB, cap %.0f MiB: %s\n", name.c_str(),
           static_cast<double>(m.held) / k_mib, static_cast<double>(m.rss_rise) / k_mib,
           static_cast<double>(k_cap) / k_mib, m.outcome.c_str());
    return m;
  }

  temp_folder folder;
};

bool starts_ends(const std::string& text, const std::string& head, const std::string& tail) {
  return text.size() >= head.size() + tail.size() && text.rfind(head, 0) == 0 &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Frames that declare more than their scans hold, in files of a few hundred bytes: each is
// refused from its header, and neither the library nor libjpeg spends anything on it.
TEST_F(image_budget_test, DctFramesAreSizedBeforeLibjpegSpends) {
  struct row {
    const char* name;
    bool colour, progressive;
    int frame_width, frame_height;  // what the frame header says
    int width, height;              // what the dictionary says
    const char* head;
    const char* tail;
  } rows[] = {
      // Its coefficients alone would take 3.2 GB, zeroed as the scans are read.
      {"progressive gray frame of 40000 x 40000", false, true, 40000, 40000, 40000, 40000,
       "error: pdf_decompress_jpeg : JPEG image of 40000 x 40000 takes ",
       " bytes to decode, more than 1073741824"},
      // Its pixels fit the cap, not with its coefficients.
      {"progressive colour frame of 14000 x 14000", true, true, 14000, 14000, 14000, 14000,
       "error: pdf_decompress_jpeg : JPEG image of 14000 x 14000 takes ",
       " bytes to decode, more than 1073741824"},
      // The dictionary allows 10000 pixels: the frame may not make the decoder spend more.
      {"baseline colour frame of 12000 x 12000 for 100 x 100", true, false, 12000, 12000, 100, 100,
       "error: pdf_decompress_jpeg : JPEG frame of 12000 x 12000 is larger than the image's 100 "
       "x 100",
       ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string jpeg = with_frame_size(
        make_jpeg(pattern_pixels(16, 16, r.colour), 16, 16, r.colour, r.progressive), r.frame_width,
        r.frame_height);
    const std::string pdf =
        one_image_pdf(image_object(r.width, r.height, r.colour ? "/DeviceRGB" : "/DeviceGray", 8,
                                   "/DCTDecode", jpeg),
                      A4_WIDTH_POINTS, A4_HEIGHT_POINTS);
    EXPECT_LT(pdf.size(), 2000u);
    const std::string path = folder.file("frame.pdf");
    write_file(path, pdf);
    measured m = extract(r.name, path);
    EXPECT_TRUE(starts_ends(m.outcome, r.head, r.tail)) << m.outcome;
    EXPECT_LT(m.held, 4 * k_mib);
    EXPECT_RESIDENT_GE(m.rss_rise, 0);
    EXPECT_RESIDENT_LT(m.rss_rise, 64ll * static_cast<long long>(k_mib));
  }
}

// An image of 100 x 100 RGB needs 30000 bytes; its stream decodes to far more. The reader takes
// what the image needs and stops there, whatever the filters.
TEST_F(image_budget_test, StreamsAreDecodedNoFurtherThanTheImageNeeds) {
  const std::string flate = deflate_zeros(1ull << 30);
  const std::string expected = tiff_text(100, 100, 3, 30228, zeros_checksum(30000));
  struct row {
    const char* name;
    std::string filter;
    std::string data;
    std::string parms;
  } rows[] = {
      {"Flate inflating to 1 GiB", "/FlateDecode", flate, ""},
      {"LZW decoding to 64 MiB", "/LZWDecode", lzw(std::string(64 << 20, '\0')), ""},
      {"LZW over Flate", "[/LZWDecode /FlateDecode]", lzw(flate), ""},
      {"Flate with PNG rows", "/FlateDecode", flate,
       "/DecodeParms << /Predictor 15 /Colors 3 /Columns 100 >>"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path =
        write_pdf("bomb", image_object(100, 100, "/DeviceRGB", 8, r.filter, r.data, r.parms));
    measured m = extract(r.name, path);
    EXPECT_EQ(m.outcome, expected);
    EXPECT_LT(m.held, 4 * k_mib);
  }
}

// What the reader reads for an image beside its samples is bounded too: a palette, whose size
// its colour space gives, and the XMP packet read for the resolution, which falls back to the
// page's when the packet is larger than any packet is.
TEST_F(image_budget_test, PalettesAndMetadataAreReadNoFurtherThanTheyCanBe) {
  const std::string gigabyte = deflate_zeros(1ull << 30);
  const std::string indices = deflate(std::string(100 * 100, '\0'));
  {
    // The page's objects are numbered from 1 to 5; the palette is object 100.
    const std::string path = folder.file("palette.pdf");
    write_file(path, image_pages_pdf({{A4_WIDTH_POINTS, A4_HEIGHT_POINTS,
                                       image_object(100, 100, "[/Indexed /DeviceRGB 255 100 0 R]",
                                                    8, "/FlateDecode", indices)}},
                                     {{100, stream_object("/Filter /FlateDecode", gigabyte)}}));
    measured m = extract("palette inflating to 1 GiB", path);
    EXPECT_EQ(m.outcome,
              "error: run_filters : source 11 code -2147483648 error decoded data beyond 768 "
              "bytes");
    EXPECT_LT(m.held, 4 * k_mib);
  }
  {
    const std::string path = folder.file("metadata.pdf");
    write_file(path, image_pages_pdf(
                         {{72, 72,
                           image_object(100, 100, "/DeviceRGB", 8, "/FlateDecode",
                                        deflate(std::string(30000, '\0')), "/Metadata 100 0 R")}},
                         {{100, stream_object("/Type /Metadata /Subtype /XML "
                                              "/Filter /FlateDecode",
                                              gigabyte)}}));
    measured m = extract("metadata inflating to 1 GiB", path);
    EXPECT_EQ(m.outcome, tiff_text(100, 100, 3, 30228, zeros_checksum(30000)));
    EXPECT_LT(m.held, 12 * k_mib);
  }
}

// The stages' own buffers count: a predictor whose rows would take gigabytes is refused before
// they are made. At the cap, an image is the one buffer the reader holds: the largest gray image
// it takes holds no more than the cap at its peak, the next larger one is refused.
TEST_F(image_budget_test, TheDecodingCountsAgainstTheCap) {
  {
    const std::string path =
        write_pdf("rows", image_object(100, 100, "/DeviceGray", 8, "/FlateDecode",
                                       deflate(std::string(1000, '\0')),
                                       "/DecodeParms << /Predictor 12 /Columns 16777216 /Colors "
                                       "32 /BitsPerComponent 16 >>"));
    measured m = extract("predictor rows of 1 GiB", path);
    EXPECT_TRUE(starts_ends(m.outcome,
                            "error: folmera_page_image_buffer : image of 100 x 100 takes ",
                            " bytes with its decoding, more than 1073741824"))
        << m.outcome;
    EXPECT_LT(m.held, 4 * k_mib);
  }
  const int width = 32768;
  for (int height : {32760, 32767}) {
    SCOPED_TRACE(height);
    const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    const std::string path = write_pdf(
        "cap", image_object(width, height, "/DeviceGray", 8, "/FlateDecode", deflate_zeros(pixels)),
        width * 72 / 600, height * 72 / 600);
    measured m = extract("gray Flate of 32768 x " + std::to_string(height), path);
    if (height == 32760) {
      EXPECT_EQ(m.outcome, tiff_text(width, height, 1, pixels + 222, zeros_checksum(pixels)));
      EXPECT_GE(m.held, pixels + 222);
      EXPECT_LE(m.held, k_cap);
    } else {
      EXPECT_TRUE(starts_ends(m.outcome,
                              "error: folmera_page_image_buffer : image of 32768 x 32767 takes ",
                              " bytes with its decoding, more than 1073741824"))
          << m.outcome;
      EXPECT_LT(m.held, 4 * k_mib);
    }
  }
}

// An A4 colour page at 600 dpi, as scanners file it: baseline or progressive JPEG, or Flate. The
// reader holds its TIFF and the data it was coded in, and no second copy of the pixels.
TEST_F(image_budget_test, AnA4PageAt600DpiIsDecodedStraightIntoItsTiff) {
  const std::string pixels = pattern_pixels(A4_600_WIDTH, A4_600_HEIGHT, true);
  const uint64_t tiff_bytes = pixels.size() + 228;
  struct row {
    const char* name;
    std::string filter;
    std::string data;
    std::string decoded;
  } rows[] = {
      {"A4 600 dpi baseline JPEG", "/DCTDecode", "", ""},
      {"A4 600 dpi progressive JPEG", "/DCTDecode", "", ""},
      {"A4 600 dpi Flate", "/FlateDecode", deflate(pixels), pixels},
  };
  rows[0].data = make_jpeg(pixels, A4_600_WIDTH, A4_600_HEIGHT, true, false);
  rows[0].decoded = decoded_jpeg(rows[0].data);
  rows[1].data = make_jpeg(pixels, A4_600_WIDTH, A4_600_HEIGHT, true, true);
  rows[1].decoded = decoded_jpeg(rows[1].data);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = write_pdf(
        "a4", image_object(A4_600_WIDTH, A4_600_HEIGHT, "/DeviceRGB", 8, r.filter, r.data));
    measured m = extract(r.name, path);
    EXPECT_EQ(m.outcome, tiff_text(A4_600_WIDTH, A4_600_HEIGHT, 3, tiff_bytes,
                                   checksum(reinterpret_cast<const uint8_t*>(r.decoded.data()),
                                            r.decoded.size())));
    // The TIFF, the data it was coded in (for JPEG) and the decoding's small buffers.
    const uint64_t coded = r.filter == "/DCTDecode" ? r.data.size() : 0;
    EXPECT_LT(m.held, tiff_bytes + coded + 2 * k_mib);
    EXPECT_RESIDENT_LT(m.rss_rise, static_cast<long long>(k_cap));
  }
}

}  // namespace
