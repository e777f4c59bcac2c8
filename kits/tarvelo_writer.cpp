// The image-to-PDF writer. Pages keep their coded bytes: a G4 strip becomes a CCITTFaxDecode
// image, a JPEG file a DCTDecode image, each drawn over its whole page. The pages are held in
// memory until tvw_make_file writes catalog, page tree, pages and cross-reference table in one
// pass.
#include "kits/tarvelo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
// After <cstdio>: the JPEG header needs FILE.
#include <jpeglib.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// Falls back here when a resolution is missing, unitless, zero, negative or not finite; at 72 dpi
// one pixel is one PDF point.
constexpr double k_default_dpi = 72.0;
// Turns per-centimetre resolutions into dots per inch, e.g. 118.11 dots per cm gives about 300
// dpi.
constexpr double k_cm_per_inch = 2.54;
// Cross-reference entries hold ten-digit offsets.
constexpr uint64_t k_max_offset = 9999999999ULL;
// Size of the output buffer; put hands the buffer to flush each time it is exactly full, so the
// file is written in blocks of this size plus a final shorter one.
constexpr size_t k_write_chunk = 65536;

// Chooses the PDF filter and colour space in image_dictionary.
enum class page_kind { ccitt, jpeg };

// One page as it will be embedded: data holds the exact bytes of its image stream, and the other
// fields describe them for the image dictionary and the page size.
struct page_image {
  page_kind kind;
  uint32_t width;
  uint32_t height;
  // Always finite and positive once set, since both readers pass resolutions through usable_dpi;
  // points_text divides by it.
  double xdpi;
  double ydpi;
  bool black_is_1;     // G4 pages coded with 0 for black (photometric min-is-black)
  int components;      // JPEG pages: 1, 3 or 4
  bool inverted_cmyk;  // JPEG pages: Adobe CMYK, stored inverted
  std::vector<uint8_t> data;
};

}  // namespace

// The path is copied by tvw_new_file and used both to create the file and to remove it after a
// failed write; made turns true only after a complete write and then blocks further adds and
// makes.
struct tvw_document {
  std::string path;
  std::vector<page_image> pages;
  bool made = false;
};

namespace {

// Guards open_document, the single document currently open; a second tvw_new_file is refused until
// tvw_end_file clears it.
std::mutex open_lock;
tvw_document* open_document = nullptr;

// The add and make functions check their handle here, so NULL or any pointer other than the open
// document gives TVW_ERR_ARGUMENT.
bool is_open(const tvw_document* document) {
  std::lock_guard lock(open_lock);
  return document != nullptr && document == open_document;
}

// NaN, infinities, zero and negative values all become 72 dpi, so later divisions by the
// resolution stay finite.
double usable_dpi(double dpi) { return std::isfinite(dpi) && dpi > 0.0 ? dpi : k_default_dpi; }

// --- TIFF pages, read through libtiff from memory without decoding ---

struct memory_file {
  // The caller's TIFF bytes, read in place; a seek may leave position past size, after which reads
  // return nothing.
  const uint8_t* data;
  toff_t size;
  toff_t position;
};

// Copies no more than remains: with size 100, position 90 and a request of 16, it copies 10 bytes
// and leaves position at 100.
tmsize_t memory_read(thandle_t handle, void* buffer, tmsize_t size) {
  auto* file = static_cast<memory_file*>(handle);
  if (size <= 0 || file->position >= file->size) return 0;
  toff_t left = file->size - file->position;
  auto count = static_cast<toff_t>(size) < left ? static_cast<toff_t>(size) : left;
  std::memcpy(buffer, file->data + file->position, static_cast<size_t>(count));
  file->position += count;
  return static_cast<tmsize_t>(count);
}

// The TIFF is opened for reading only, so any write is refused with -1.
tmsize_t memory_write(thandle_t, void*, tmsize_t) { return -1; }

// SEEK_CUR counts from the position, SEEK_END from the size, and SEEK_SET or any other whence from
// 0.
toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<memory_file*>(handle);
  toff_t base = whence == SEEK_CUR ? file->position : whence == SEEK_END ? file->size : 0;
  // Offsets are unsigned: a seek back arrives as a wrapped sum, which is what the reader means.
  file->position = base + offset;
  return file->position;
}

// Nothing to release: the bytes belong to the caller and must stay valid while libtiff reads them.
int memory_close(thandle_t) { return 0; }
toff_t memory_size(thandle_t handle) { return static_cast<memory_file*>(handle)->size; }
// Mapping is declined with 0, matching the "m" in the open mode, so every read goes through
// memory_read.
int memory_map(thandle_t, void**, toff_t*) { return 0; }
void memory_unmap(thandle_t, void*, toff_t) {}

// libtiff's messages stay inside the writer: the numbers it returns say what went wrong.
int quiet_handler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Lets unique_ptr call TIFFClose on every return path of read_tiff_pages.
struct tiff_closer {
  void operator()(TIFF* tif) const {
    if (tif != nullptr) TIFFClose(tif);
  }
};

// Maps each byte to the same bits in reverse order, e.g. 0x01 to 0x80 and 0x0B (00001011) to 0xD0
// (11010000); the table is built once, on first use.
const std::array<uint8_t, 256>& bit_reversal() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
      int r = 0;
      for (int b = 0; b < 8; ++b)
        if ((i & (1 << b)) != 0) r |= 0x80 >> b;
      t[static_cast<size_t>(i)] = static_cast<uint8_t>(r);
    }
    return t;
  }();
  return table;
}

// Returns the tag's value in dots per inch: a missing tag or a unit of none gives 72, an absent
// unit counts as inch, and centimetre values are multiplied by 2.54.
double tiff_dpi(TIFF* tif, ttag_t tag) {
  float value = 0.0f;
  if (TIFFGetField(tif, tag, &value) != 1) return k_default_dpi;
  uint16_t unit = RESUNIT_INCH;
  TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  if (unit == RESUNIT_NONE) return k_default_dpi;
  double dpi = unit == RESUNIT_CENTIMETER ? value * k_cm_per_inch : value;
  return usable_dpi(dpi);
}

// Accepts a page only when it is CCITT G4 with one 1-bit sample, min-is-white or min-is-black,
// sized within int32 and stored in a single strip, then copies that strip's coded bytes without
// decoding them.
int32_t read_g4_page(TIFF* tif, const memory_file& file, page_image* page) {
  uint16_t compression = 0;
  uint16_t bits = 1;
  uint16_t samples = 1;
  uint16_t photometric = PHOTOMETRIC_MINISWHITE;
  uint16_t fill_order = FILLORDER_MSB2LSB;
  uint32_t width = 0;
  uint32_t height = 0;
  // Compression is read without a default, so a page lacking the tag keeps 0 and fails the check
  // below; an absent photometric tag leaves min-is-white.
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill_order);
  if (compression != COMPRESSION_CCITTFAX4 || bits != 1 || samples != 1 ||
      (photometric != PHOTOMETRIC_MINISWHITE && photometric != PHOTOMETRIC_MINISBLACK))
    return TVW_ERR_NOT_G4;
  if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) != 1 ||
      TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) != 1 || width == 0 || height == 0 ||
      width > INT32_MAX || height > INT32_MAX)
    return TVW_ERR_NOT_G4;
  // The page becomes one CCITTFaxDecode stream, so its image must lie in exactly one strip.
  if (TIFFNumberOfStrips(tif) != 1) return TVW_ERR_STRIPS;
  uint64_t* counts = nullptr;
  if (TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts) != 1 || counts == nullptr)
    return TVW_ERR_STRIPS;
  // The strip cannot hold more bytes than the data it lies in.
  if (counts[0] == 0 || counts[0] > file.size) return TVW_ERR_STRIPS;
  page->data.resize(static_cast<size_t>(counts[0]));
  // TIFFReadRawStrip returns the strip as stored, still G4-coded; a short read means the strip
  // runs past the data.
  tmsize_t got = TIFFReadRawStrip(tif, 0, page->data.data(), static_cast<tmsize_t>(counts[0]));
  if (got != static_cast<tmsize_t>(counts[0])) return TVW_ERR_NOT_TIFF;
  // The PDF filter reads bits most significant first, so strips stored least significant first are
  // reversed byte by byte through the table.
  if (fill_order == FILLORDER_LSB2MSB) {
    const auto& table = bit_reversal();
    for (uint8_t& byte : page->data) byte = table[byte];
  }
  page->kind = page_kind::ccitt;
  page->width = width;
  page->height = height;
  page->xdpi = tiff_dpi(tif, TIFFTAG_XRESOLUTION);
  page->ydpi = tiff_dpi(tif, TIFFTAG_YRESOLUTION);
  // Only min-is-black pages get BlackIs1 in the image dictionary.
  page->black_is_1 = photometric == PHOTOMETRIC_MINISBLACK;
  return TVW_OK;
}

// Reads pages first_page to first_page + page_count - 1 into pages, stopping at the first page
// that fails and returning its error; the caller keeps nothing from a failed call.
int32_t read_tiff_pages(const void* data, int32_t size, int32_t first_page, int32_t page_count,
                        std::vector<page_image>* pages) {
  memory_file file{static_cast<const uint8_t*>(data), static_cast<toff_t>(size), 0};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return TVW_ERR_MEMORY;
  TIFFOpenOptionsSetErrorHandlerExtR(options, quiet_handler, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, quiet_handler, nullptr);
  // Declared after file, so TIFFClose runs before file goes out of scope; the "m" in the mode
  // keeps libtiff from mapping the data.
  std::unique_ptr<TIFF, tiff_closer> tif(
      TIFFClientOpenExt("tarvelo page", "rm", &file, memory_read, memory_write, memory_seek,
                        memory_close, memory_size, memory_map, memory_unmap, options));
  // The options are needed only during the open, so they are freed right after it, whether it
  // succeeded or not.
  TIFFOpenOptionsFree(options);
  if (!tif) return TVW_ERR_NOT_TIFF;
  for (int32_t i = 0; i < page_count; ++i) {
    // Directories count from 0: first_page 2 with page_count 3 reads directories 1, 2 and 3.
    auto directory = static_cast<tdir_t>(first_page - 1 + i);
    if (TIFFSetDirectory(tif.get(), directory) != 1) return TVW_ERR_NO_PAGE;
    page_image page{};
    if (int32_t rc = read_g4_page(tif.get(), file, &page); rc != TVW_OK) return rc;
    pages->push_back(std::move(page));
  }
  return TVW_OK;
}

// --- JPEG pages: libjpeg reads the header only ---

struct jpeg_failure {
  // manager is the first member, so the err pointer libjpeg hands back can be cast to the whole
  // struct to reach jump.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg's error_exit must not return; this jumps back into read_jpeg_header, which destroys the
// decompressor and reports failure.
[[noreturn]] void jpeg_fail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<jpeg_failure*>(info->err)->jump, 1);
}

// Warnings and trace messages are dropped rather than printed.
void jpeg_quiet(j_common_ptr, int) {}

struct jpeg_header {
  uint32_t width;
  uint32_t height;
  int components;
  bool inverted_cmyk;
  bool baseline;
  double xdpi;
  double ydpi;
};

// Plain C data only between setjmp and longjmp.
bool read_jpeg_header(const uint8_t* data, int32_t size, jpeg_header* header) {
  jpeg_decompress_struct info;
  jpeg_failure failure;
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_fail;
  failure.manager.emit_message = jpeg_quiet;
  // A libjpeg error anywhere below lands here with a nonzero value.
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  // The decompressor reads the caller's bytes in place; only the header is parsed, no image data
  // is decoded.
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  // With TRUE, a stream holding only tables is treated as an error rather than as a header.
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  header->width = info.image_width;
  header->height = info.image_height;
  header->components = info.num_components;
  // Four components with an Adobe marker are taken as inverted CMYK, which image_dictionary undoes
  // with a Decode array.
  header->inverted_cmyk = info.num_components == 4 && info.saw_Adobe_marker;
  // Progressive, arithmetic-coded and 12-bit streams are refused later as TVW_ERR_JPEG_KIND.
  header->baseline = !info.progressive_mode && !info.arith_code && info.data_precision == 8;
  double xdpi = 0.0;
  double ydpi = 0.0;
  // Density counts only with a JFIF marker and unit 1 (per inch) or 2 (per cm); unit 0 gives just
  // an aspect ratio, so the page falls back to 72 dpi. A density of 118 per cm gives 299.72 dpi.
  if (info.saw_JFIF_marker && (info.density_unit == 1 || info.density_unit == 2)) {
    double scale = info.density_unit == 2 ? k_cm_per_inch : 1.0;
    xdpi = info.X_density * scale;
    ydpi = info.Y_density * scale;
  }
  header->xdpi = usable_dpi(xdpi);
  header->ydpi = usable_dpi(ydpi);
  jpeg_destroy_decompress(&info);
  return true;
}

// Checks run in order: an unreadable header gives TVW_ERR_NOT_JPEG, an unsupported kind
// TVW_ERR_JPEG_KIND, a zero width or height TVW_ERR_NOT_JPEG; only then is the whole file copied,
// since DCTDecode takes it unchanged.
int32_t read_jpeg_page(const void* data, int32_t size, page_image* page) {
  jpeg_header header{};
  if (!read_jpeg_header(static_cast<const uint8_t*>(data), size, &header)) return TVW_ERR_NOT_JPEG;
  bool kind_ok = header.components == 1 || header.components == 3 || header.components == 4;
  if (!header.baseline || !kind_ok) return TVW_ERR_JPEG_KIND;
  if (header.width == 0 || header.height == 0) return TVW_ERR_NOT_JPEG;
  page->kind = page_kind::jpeg;
  page->width = header.width;
  page->height = header.height;
  page->xdpi = header.xdpi;
  page->ydpi = header.ydpi;
  page->components = header.components;
  page->inverted_cmyk = header.inverted_cmyk;
  const auto* bytes = static_cast<const uint8_t*>(data);
  page->data.assign(bytes, bytes + size);
  return TVW_OK;
}

// --- The PDF ---

// Points to four decimals, trailing zeros dropped, whatever the C locale says about commas.
std::string points_text(uint32_t pixels, double dpi) {
  // Rounds to whole ten-thousandths of a point: 2480 pixels at 300 dpi give 595.2 points, 5952000
  // here, then "595" and fraction 2000, trimmed to "595.2"; 2550 pixels at 300 dpi give just
  // "612".
  auto ten_thousandths = static_cast<long long>(std::llround(pixels * 72.0 * 10000.0 / dpi));
  std::string text = std::to_string(ten_thousandths / 10000);
  long long fraction = ten_thousandths % 10000;
  if (fraction != 0) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04lld", fraction);
    std::string part(digits);
    while (!part.empty() && part.back() == '0') part.pop_back();
    text += "." + part;
  }
  return text;
}

// Buffers PDF bytes for one file descriptor and counts every byte handed to put, so write_pdf
// knows each object's offset before anything reaches the file.
class pdf_file_writer {
 public:
  explicit pdf_file_writer(int fd) : fd_(fd) { buffer_.reserve(k_write_chunk); }

  // Counts bytes given to put, whether buffered or written, including any put after a failure.
  uint64_t offset() const { return offset_; }
  bool failed() const { return failed_; }

  void put(const std::string& text) { put(text.data(), text.size()); }
  // After a failed write the remaining bytes are dropped, but offset_ still grows, so offsets keep
  // matching the bytes intended; the failure shows in the result of flush.
  void put(const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    offset_ += size;
    while (size > 0 && !failed_) {
      size_t room = k_write_chunk - buffer_.size();
      size_t take = std::min(room, size);
      buffer_.append(bytes, take);
      bytes += take;
      size -= take;
      if (buffer_.size() == k_write_chunk) flush();
    }
  }
  // Writes the buffer out, continuing after partial writes and retrying on EINTR; a return of 0 or
  // another error sets failed_ so the loop cannot spin, and the buffer is emptied either way. The
  // caller must make the last call, since put flushes only full buffers.
  bool flush() {
    size_t done = 0;
    while (done < buffer_.size() && !failed_) {
      ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) failed_ = true;
      if (n > 0) done += static_cast<size_t>(n);
    }
    buffer_.clear();
    return !failed_;
  }

 private:
  int fd_;
  std::string buffer_;
  uint64_t offset_ = 0;
  bool failed_ = false;
};

// Builds the image XObject dictionary; Length is the size of data, which write_pdf writes
// unchanged as the stream.
std::string image_dictionary(const page_image& page) {
  std::string w = std::to_string(page.width);
  std::string h = std::to_string(page.height);
  std::string text = "<< /Type /XObject /Subtype /Image /Width " + w + " /Height " + h;
  if (page.kind == page_kind::ccitt) {
    text += " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode";
    // K -1 selects pure two-dimensional (Group 4) decoding; Columns and Rows repeat the TIFF's
    // width and height.
    text += " /DecodeParms << /K -1 /Columns " + w + " /Rows " + h;
    if (page.black_is_1) text += " /BlackIs1 true";
    text += " >>";
  } else {
    // Only 1, 3 and 4 components reach here, so everything that is not 1 or 3 is CMYK.
    const char* space = page.components == 1   ? "/DeviceGray"
                        : page.components == 3 ? "/DeviceRGB"
                                               : "/DeviceCMYK";
    text += std::string(" /ColorSpace ") + space + " /BitsPerComponent 8 /Filter /DCTDecode";
    // Maps each CMYK component from 1 down to 0, flipping the inverted values back.
    if (page.inverted_cmyk) text += " /Decode [1 0 1 0 1 0 1 0]";
  }
  text += " /Length " + std::to_string(page.data.size()) + " >>";
  return text;
}

// Writes the whole PDF through out and returns false only when the cross-reference offset would
// need more than ten digits; write errors are left for the caller's flush.
bool write_pdf(pdf_file_writer& out, const std::vector<page_image>& pages) {
  // Objects: 1 catalog, 2 page tree, then per page its page, contents and image.
  size_t object_count = 2 + 3 * pages.size();
  // Indexed by object number, with entry 0 left for the free entry. Two pages use objects 1 to 8:
  // page i takes 3 + 3i for its page, 4 + 3i for its contents and 5 + 3i for its image.
  std::vector<uint64_t> offsets(object_count + 1, 0);
  auto begin_object = [&](size_t number) {
    offsets[number] = out.offset();
    out.put(std::to_string(number) + " 0 obj\n");
  };
  // The comment line of four bytes above 127 marks the file as binary for programs that judge a
  // file by its start.
  static const char k_header[] = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  out.put(k_header, sizeof k_header - 1);
  begin_object(1);
  out.put("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
  begin_object(2);
  std::string kids;
  for (size_t i = 0; i < pages.size(); ++i) {
    if (i != 0) kids += ' ';
    // Kids lists the page objects 3, 6, 9 and so on, in the order the pages were added.
    kids += std::to_string(3 + 3 * i) + " 0 R";
  }
  out.put("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) +
          " >>\nendobj\n");
  for (size_t i = 0; i < pages.size(); ++i) {
    const page_image& page = pages[i];
    size_t number = 3 + 3 * i;
    std::string w = points_text(page.width, page.xdpi);
    std::string h = points_text(page.height, page.ydpi);
    begin_object(number);
    out.put("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + w + " " + h +
            "] /Resources << /XObject << /Im1 " + std::to_string(number + 2) +
            " 0 R >> >> /Contents " + std::to_string(number + 1) + " 0 R >>\nendobj\n");
    // The cm operator scales the image's unit square to the full MediaBox, so the image fills the
    // page.
    std::string content = "q " + w + " 0 0 " + h + " 0 0 cm /Im1 Do Q\n";
    begin_object(number + 1);
    out.put("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
            "endstream\nendobj\n");
    begin_object(number + 2);
    out.put(image_dictionary(page) + "\nstream\n");
    out.put(page.data.data(), page.data.size());
    out.put("\nendstream\nendobj\n");
  }
  uint64_t xref = out.offset();
  // Every object begins before xref, so checking xref alone keeps all entries within ten digits.
  if (xref > k_max_offset) return false;
  // Entry 0 is the head of the free list; each entry is exactly 20 bytes, which the snprintf
  // format below keeps.
  out.put("xref\n0 " + std::to_string(object_count + 1) + "\n0000000000 65535 f \n");
  for (size_t n = 1; n <= object_count; ++n) {
    char entry[24];
    std::snprintf(entry, sizeof entry, "%010llu 00000 n \n",
                  static_cast<unsigned long long>(offsets[n]));
    out.put(entry);
  }
  // startxref gives the xref keyword's offset, counted in the same bytes as the object offsets.
  out.put("trailer\n<< /Size " + std::to_string(object_count + 1) + " /Root 1 0 R >>\nstartxref\n" +
          std::to_string(xref) + "\n%%EOF\n");
  return true;
}

}  // namespace

extern "C" {

// error_number may be NULL, so results then go to a local. The mode is checked before the path,
// and the lock is held from the busy check until open_document is set, so two concurrent calls
// cannot both open a document.
TARVELO_API tvw_document* tvw_new_file(int32_t mode, const char* path, int32_t* error_number) {
  int32_t unused = 0;
  int32_t* error = error_number != nullptr ? error_number : &unused;
  *error = TVW_OK;
  if (mode != TVW_MODE_IMAGE_PAGES) {
    *error = TVW_ERR_MODE;
    return nullptr;
  }
  if (path == nullptr || path[0] == '\0') {
    *error = TVW_ERR_ARGUMENT;
    return nullptr;
  }
  std::lock_guard lock(open_lock);
  if (open_document != nullptr) {
    *error = TVW_ERR_BUSY;
    return nullptr;
  }
  // nothrow new and the catch below keep allocation failures from crossing the C boundary as
  // exceptions; they become TVW_ERR_MEMORY.
  auto* document = new (std::nothrow) tvw_document;
  if (document == nullptr) {
    *error = TVW_ERR_MEMORY;
    return nullptr;
  }
  try {
    document->path = path;
  } catch (const std::bad_alloc&) {
    delete document;
    *error = TVW_ERR_MEMORY;
    return nullptr;
  }
  open_document = document;
  return document;
}

TARVELO_API int32_t tvw_add_tiff_pages(tvw_document* document, const void* data, int32_t size,
                                       int32_t first_page, int32_t page_count) {
  // page_count > INT32_MAX - first_page is refused so that first_page - 1 + i stays within int32
  // for every page read.
  if (!is_open(document) || data == nullptr || size <= 0 || first_page < 1 || page_count < 1 ||
      page_count > INT32_MAX - first_page)
    return TVW_ERR_ARGUMENT;
  if (document->made) return TVW_ERR_MADE;
  // Pages go into a local vector and join the document only when all have been read, so a call
  // that fails at its third page adds none.
  try {
    std::vector<page_image> pages;
    if (int32_t rc = read_tiff_pages(data, size, first_page, page_count, &pages); rc != TVW_OK)
      return rc;
    for (page_image& page : pages) document->pages.push_back(std::move(page));
  } catch (const std::bad_alloc&) {
    return TVW_ERR_MEMORY;
  }
  return TVW_OK;
}

TARVELO_API int32_t tvw_add_jpeg(tvw_document* document, const void* data, int32_t size) {
  if (!is_open(document) || data == nullptr || size <= 0) return TVW_ERR_ARGUMENT;
  if (document->made) return TVW_ERR_MADE;
  try {
    // The page is appended only when read_jpeg_page accepts it.
    page_image page{};
    if (int32_t rc = read_jpeg_page(data, size, &page); rc != TVW_OK) return rc;
    document->pages.push_back(std::move(page));
  } catch (const std::bad_alloc&) {
    return TVW_ERR_MEMORY;
  }
  return TVW_OK;
}

// Handle, made and page checks run in that order before anything touches the file system.
TARVELO_API int32_t tvw_make_file(tvw_document* document) {
  if (!is_open(document)) return TVW_ERR_ARGUMENT;
  if (document->made) return TVW_ERR_MADE;
  if (document->pages.empty()) return TVW_ERR_NO_PAGES;
  // Never over an existing name nor through a link planted there: the folder may be shared.
  int fd =
      ::open(document->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? TVW_ERR_EXISTS : TVW_ERR_CREATE;
  int32_t rc = TVW_OK;
  try {
    // out only buffers; the descriptor stays open until the explicit close below.
    pdf_file_writer out(fd);
    // A TOO_LARGE result skips the final flush, and the partly written file is removed below.
    if (!write_pdf(out, document->pages))
      rc = TVW_ERR_TOO_LARGE;
    else if (!out.flush())
      rc = TVW_ERR_WRITE;
  } catch (const std::bad_alloc&) {
    rc = TVW_ERR_MEMORY;
  }
  // A close error also counts as a write failure, since some write errors are reported only at
  // close; an earlier error keeps its own number.
  if (::close(fd) != 0 && rc == TVW_OK) rc = TVW_ERR_WRITE;
  if (rc != TVW_OK) {
    // The file is ours (created exclusively above): no half PDF is left behind.
    ::unlink(document->path.c_str());
    return rc;
  }
  // Set only on success; after a failure made stays false and the file is gone, so tvw_make_file
  // can be called again.
  document->made = true;
  return TVW_OK;
}

// Only the open document is deleted and its handle cleared; a handle that is not the open document
// is left as it is. open_document is cleared under the lock and the document deleted after it, so
// a new document can open at once.
TARVELO_API void tvw_end_file(tvw_document** document) {
  if (document == nullptr || *document == nullptr) return;
  {
    std::lock_guard lock(open_lock);
    if (*document != open_document) return;
    open_document = nullptr;
  }
  delete *document;
  *document = nullptr;
}

}  // extern "C"
