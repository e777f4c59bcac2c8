// Fixtures for the TIFF and JPEG utility tests, made at run time: files written by libtiff, a
// small writer of our own for what libtiff will not write, JPEG streams from libjpeg, temp
// folders and the outside judges (tiffsplit, tiffcmp, tiffinfo, djpeg).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fixtures {

using bytes = std::vector<uint8_t>;

// One entry of a hand-made directory. `values` holds one number per element (two, high then
// low, for RATIONAL, SRATIONAL and DOUBLE). A raw entry (raw_field set) is written as given:
// count and value field literally, no value data.
struct tag {
  uint16_t number;
  uint16_t type;
  std::vector<uint32_t> values;
  std::optional<uint32_t> raw_count = std::nullopt;
  std::optional<uint32_t> raw_field = std::nullopt;
};

enum class jpeg_data { none, separate, single_strip };

struct page {
  std::vector<tag> tags;  // strip tables and the JPEG interchange tags are added by the writer
  std::vector<bytes> strips;
  uint16_t strip_table_type = 4;  // 3 writes SHORT strip tables
  bool strip_tables = true;
  jpeg_data jpeg = jpeg_data::none;
  bytes interchange;  // for jpeg_data::separate, placed right before the first strip
};

struct built {
  bytes data;
  std::vector<uint32_t> ifd_offsets;
  std::vector<uint32_t> next_pointer_at;  // where each directory's next pointer lies
};

// Lays out header, then per page: interchange data, strips, directory, values.
built build_tiff(bool big_endian, const std::vector<page>& pages);

// The ten-entry 1-bit page that the tests take as their plain page: width x height, one strip.
page plain_page(uint32_t width, uint32_t height, const bytes& strip);

// A page of width x height 8-bit gray in strips of rows_per_strip rows that all read `count`
// bytes at `at` (one strip table entry each, as LONG arrays); `data` is laid out as the page's
// own (at 8 when it is the file's first page), so that the strips can name it.
page gray_strips_at(uint32_t width, uint32_t height, uint32_t rows_per_strip, uint16_t compression,
                    uint32_t at, uint32_t count, const bytes& data = {});

// `pages` pages whose StripOffsets and StripByteCounts both name one table of `entries` SHORT
// values, every one 8, at offset 8 (followed by as many bytes again, so that the two entries
// claim no more than the file holds): each page is 8 x entries gray, a row a strip, and every
// strip reads the table's first 8 bytes.
bytes pages_naming_one_table(int pages, uint32_t entries);

// side x side 8-bit gray, smooth (a JPEG of quality 100 keeps each sample within a step or two).
bytes smooth_gray(uint32_t side);
// A side x side 8-bit page of noise, the same at every call: what a JPEG keeps nearly whole.
bytes noise_gray(uint32_t side);
// `pages` pages of side x side gray whose one uncompressed strip is the same side x side bytes of
// the file (smooth_gray), laid out once, at 8.
bytes pages_naming_one_strip(int pages, uint32_t side);

// `pages` pages of side x side gray in two strips of side / 2 rows that both read the same bytes
// of the file: side x side / 2 bytes of noise (noise_gray), laid out once, at 8.
bytes pages_naming_one_strip_twice(int pages, uint32_t side);

// Writes a page's number into a buffer in the file's order.
void put32(bytes& data, size_t at, uint32_t value, bool big_endian);
uint32_t get32(const bytes& data, size_t at, bool big_endian);
uint16_t get16(const bytes& data, size_t at, bool big_endian);

// libtiff-written files.
enum class codec { none, lzw, g4, jpeg_ycbcr, deflate };
struct image_plan {
  uint32_t width = 64;
  uint32_t height = 48;
  codec compression = codec::none;
  uint32_t rows_per_strip = 0;  // 0: one strip
  bool separate_planes = false;
  uint16_t samples = 1;  // 1 gray (or bilevel for g4), 3 RGB
  uint32_t seed = 1;     // pixel pattern
  bytes icc{};           // an ICC profile (tag 34675) when not empty
  bool palette = false;  // 8-bit indices into a colour map of 256 colours (gray plans only)
};
bytes libtiff_file(bool big_endian, const std::vector<image_plan>& pages);
// Pixels as the plan writes them (one plane after another for separate planes).
bytes plan_pixels(const image_plan& plan);

// How relayout_tiff writes a file's pages again.
struct layout {
  // An out-of-line value that several pages hold alike (a resolution, BitsPerSample, a Software
  // string, an ICC profile, a colour map, JPEG tables, strip byte counts) is written once and every
  // page names it, as some writers do.
  bool share_values = false;
  // Only the values of these tags are shared (none listed: every tag's).
  std::vector<uint16_t> shared_tags;
  // Every directory right after the header, then each page's strips and values.
  bool directories_first = false;
};
// A little-endian classic TIFF written anew with every page's entries, values and strips as they
// are (strip offsets as LONG), laid out as `how` says (by default: each page's strips, then its
// directory, then its values, as libtiff writes them), with no byte between them but what keeps a
// directory or a value on a word boundary.
bytes relayout_tiff(const bytes& tiff, const layout& how);

// Three pages of 64 x 48 gray, LZW in strips of 16 rows (seeds 1 to 3), and the little-endian
// file libtiff writes of them: each page's strips, then its directory, then the directory's values.
std::vector<image_plan> three_lzw_plans();
bytes three_lzw_pages();

// Where a page of a little-endian file lies: its directory, the end of the directory's entries
// and next pointer, its first strip, and where each of its StripOffsets values (LONG) lies.
struct page_place {
  uint32_t directory;
  uint32_t directory_end;
  uint32_t data;
  std::vector<uint32_t> strip_offsets_at;
};
std::vector<page_place> page_places(const bytes& tiff);
// The little-endian file with the strips of a page (from 0) moved past its end: every one of
// them, or the last only, which then starts inside the file and runs past its end.
bytes strips_outside(const bytes& tiff, size_t page, bool last_only);

// Every page decoded by libtiff, strip by strip, into one buffer each; empty on failure.
std::vector<bytes> decode_pages(const bytes& tiff);
int page_count(const bytes& tiff);

// A baseline JFIF JPEG of a smooth RGB image, from libjpeg (luma sampled 2 x 2, chroma 1 x 1);
// progressive: the same image in libjpeg's progressive scans; restart_rows: a restart marker
// after every so many rows of MCUs (0: none).
bytes make_jpeg(uint32_t width, uint32_t height, bool progressive = false, int restart_rows = 0);
// The JPEG with its first restart marker (RST0) renumbered as RST3, its only flaw.
bytes with_first_restart_renumbered(const bytes& jpeg);
// Offset just past the start-of-scan segment: where the entropy-coded data begins.
size_t scan_data_offset(const bytes& jpeg);
// Offset of the first marker `marker` (0xFF then marker), or npos.
size_t find_marker(const bytes& jpeg, uint8_t marker);
// The JPEG with count zero bytes before its end-of-image marker: libjpeg warns of them as corrupt
// data at every decode ("Corrupt JPEG data: ... extraneous bytes before marker 0xd9"), once it
// has decoded the image whole.
bytes with_bytes_before_end(const bytes& jpeg, size_t count);
// An old-style JPEG page whose tags say width x height: the JPEG up to its scan data as the
// interchange data, the scan data as the one strip.
page ojpeg_page(const bytes& jpeg, uint32_t width, uint32_t height);

// A folder of its own, removed with everything in it.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const bytes& data);
bytes read_file(const std::filesystem::path& path);
// What this process has read from files so far (read and pread alike: /proc/self/io's rchar).
uint64_t process_bytes_read();
// Runs a command line (paths of our own temp folders only); its exit status, output in `output`.
int run(const std::string& command, std::string* output = nullptr);

}  // namespace fixtures
