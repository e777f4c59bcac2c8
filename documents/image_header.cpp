#include "documents/image_header.h"

#include "service/error_text.h"
#include "twain/request_helpers.h"

#include <leptonica/allheaders.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

constexpr uint64_t k_largest = UINT64_MAX;

struct file_close {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_close>;

struct tiff_close {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > k_largest - b ? k_largest : a + b; }

uint32_t little16(const uint8_t* at) { return static_cast<uint32_t>(at[0] | at[1] << 8); }
uint32_t little32(const uint8_t* at) {
  return little16(at) | static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Leptonica's BMP "header" reader decodes the whole image, so the header is read here: the file
// header, then the core (12 bytes) or info header that gives size and bits per pixel. A negative
// height means rows from the top.
int read_bmp_header(std::FILE* file, image_header* header) {
  uint8_t head[30];
  if (std::fread(head, 1, sizeof head, file) != sizeof head) return 1;
  uint32_t width = 0, height = 0, bits = 0;
  if (little32(head + 14) == 12) {
    width = little16(head + 18);
    height = little16(head + 20);
    bits = little16(head + 24);
  } else {
    auto magnitude = [](uint32_t value) { return (value & 0x80000000u) != 0 ? ~value + 1 : value; };
    width = magnitude(little32(head + 18));
    height = magnitude(little32(head + 22));
    bits = little16(head + 28);
  }
  *header = describe_image(IFF_BMP, width, height, static_cast<int>(bits), 1);
  return 0;
}

// Skips a chain of GIF data sub-blocks up to its terminator; false when the file ends first.
bool skip_sub_blocks(std::FILE* file) {
  for (;;) {
    int size = std::getc(file);
    if (size == EOF) return false;
    if (size == 0) return true;
    if (std::fseek(file, size, SEEK_CUR) != 0) return false;
  }
}

// Leptonica's depth for a GIF colour table of that many entries (0: none).
int gif_depth(int colours) { return colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8; }

// Leptonica's GIF "header" reader decodes the whole file too. The decoder reads every frame, a byte
// per pixel each, before Leptonica makes the image of the first: each frame's descriptor counts.
// The walk stops where the decoder would stop (a record it does not know, the file's end) and as
// soon as the frames pass the cap.
int read_gif_header(std::FILE* file, image_header* header) {
  uint8_t screen[13];
  if (std::fread(screen, 1, sizeof screen, file) != sizeof screen) return 1;
  auto colours = [](uint8_t flags) { return (flags & 0x80) != 0 ? 2 << (flags & 7) : 0; };
  int global_colours = colours(screen[10]);
  if (std::fseek(file, 3L * global_colours, SEEK_CUR) != 0) return 1;
  bool first = true;
  uint64_t frames = 0;
  for (;;) {
    int record = std::getc(file);
    if (record == 0x21) {  // an extension: its label, then its data
      if (std::getc(file) == EOF || !skip_sub_blocks(file)) break;
      continue;
    }
    if (record != 0x2C) break;  // the trailer, the file's end or damage
    uint8_t descriptor[9];
    if (std::fread(descriptor, 1, sizeof descriptor, file) != sizeof descriptor) break;
    uint32_t width = little16(descriptor + 4);
    uint32_t height = little16(descriptor + 6);
    int local_colours = colours(descriptor[8]);
    frames = saturating_add(frames, uint64_t{width} * height);
    if (first) {
      *header = describe_image(IFF_GIF, width, height,
                               gif_depth(local_colours != 0 ? local_colours : global_colours), 1);
      first = false;
    }
    if (frames > PAGE_DECODED_MAX_BYTES) break;
    if (std::fseek(file, 3L * local_colours, SEEK_CUR) != 0 || std::getc(file) == EOF ||
        !skip_sub_blocks(file))
      break;
  }
  if (first) return 1;
  header->decoded_bytes = saturating_add(
      image_bytes(header->width, header->height, static_cast<uint64_t>(header->depth)), frames);
  return 0;
}

uint64_t file_number(const uint8_t* at, int size, bool big_endian) {
  uint64_t value = 0;
  for (int i = 0; i < size; ++i) value |= uint64_t{at[big_endian ? size - 1 - i : i]} << (8 * i);
  return value;
}

// The directory at offset (0: the first) as the file holds it, classic or BigTIFF: its own offset
// and the pointer to the next one. libtiff is not asked: once a directory's next one fails to
// read it reports the current directory again, and a walk by its answers never ends.
bool read_directory_link(std::FILE* file, uint64_t offset, uint64_t* directory, uint64_t* next) {
  uint8_t head[16];
  if (std::fread(head, 1, 8, file) != 8) return false;
  if (!(head[0] == 'I' && head[1] == 'I') && !(head[0] == 'M' && head[1] == 'M')) return false;
  bool big_endian = head[0] == 'M';
  uint64_t magic = file_number(head + 2, 2, big_endian);
  bool bigtiff = magic == 43;
  if (magic != 42 && !bigtiff) return false;
  if (bigtiff && std::fread(head + 8, 1, 8, file) != 8) return false;
  int count_size = bigtiff ? 8 : 2, entry_size = bigtiff ? 20 : 12, pointer_size = bigtiff ? 8 : 4;
  *directory =
      offset != 0 ? offset : file_number(head + (bigtiff ? 8 : 4), pointer_size, big_endian);
  uint8_t count[8];
  if (*directory > static_cast<uint64_t>(INT64_MAX) ||
      fseeko(file, static_cast<off_t>(*directory), SEEK_SET) != 0 ||
      std::fread(count, 1, static_cast<size_t>(count_size), file) !=
          static_cast<size_t>(count_size))
    return false;
  uint64_t entries = file_number(count, count_size, big_endian);
  uint8_t pointer[8];
  if (entries > 65535 ||
      fseeko(file, static_cast<off_t>(*directory + count_size + entries * entry_size), SEEK_SET) !=
          0 ||
      std::fread(pointer, 1, static_cast<size_t>(pointer_size), file) !=
          static_cast<size_t>(pointer_size))
    return false;
  *next = file_number(pointer, pointer_size, big_endian);
  return true;
}

}  // namespace

int stored_depth(int bits_per_sample, int samples_per_pixel) {
  if (samples_per_pixel > 1 || bits_per_sample > 16) return 32;
  for (int depth : {1, 2, 4, 8}) {
    if (bits_per_sample <= depth) return depth;
  }
  return 16;
}

uint64_t image_bytes(uint64_t width, uint64_t height, uint64_t bits_per_pixel) {
  if (width == 0 || height == 0 || bits_per_pixel == 0) return 0;
  if (width > k_largest / bits_per_pixel) return k_largest;
  uint64_t row_bits = width * bits_per_pixel;
  uint64_t row_bytes = (row_bits / 32 + (row_bits % 32 != 0 ? 1 : 0)) * 4;
  if (row_bytes > k_largest / height) return k_largest;
  return row_bytes * height;
}

image_header describe_image(int format, uint32_t width, uint32_t height, int bits_per_sample,
                            int samples_per_pixel) {
  image_header header{};
  header.format = format;
  header.width = width;
  header.height = height;
  int bits = std::max(bits_per_sample, 1);
  int samples = std::max(samples_per_pixel, 1);
  header.depth = stored_depth(bits, samples);
  uint64_t packed = static_cast<uint64_t>(bits) * static_cast<uint64_t>(samples);
  header.decoded_bytes = std::max(image_bytes(width, height, static_cast<uint64_t>(header.depth)),
                                  image_bytes(width, height, packed));
  return header;
}

int read_tiff_directory_header(const char* path, uint64_t offset, image_header* header) {
  if (path == nullptr || header == nullptr) return 1;
  *header = image_header{};
  uint64_t directory = 0, next = 0;
  {
    file_ptr file(std::fopen(path, "rb"));
    if (file == nullptr || !read_directory_link(file.get(), offset, &directory, &next)) return 1;
  }
  std::unique_ptr<TIFF, tiff_close> tif(TIFFOpen(path, "r"));
  if (tif == nullptr) return 1;
  // The same steps as pixReadFromMultipageTiff, so that the directory is the one it reads.
  int set = offset == 0 ? TIFFSetDirectory(tif.get(), 0) : TIFFSetSubDirectory(tif.get(), offset);
  if (set == 0) return 1;
  uint32_t width = 0, height = 0;
  uint16_t bits = 1, samples = 1;
  if (TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) == 0 ||
      TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height) == 0)
    return 1;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  *header = describe_image(IFF_TIFF, width, height, bits, samples);
  header->directory = directory;
  header->next_directory = next;
  return 0;
}

int read_image_header(const char* path, image_header* header) {
  if (path == nullptr || header == nullptr) return 1;
  *header = image_header{};
  l_int32 format = IFF_UNKNOWN;
  if (findFileFormat(path, &format) != 0) return 1;
  int rc = 1;
  if (format == IFF_BMP || format == IFF_GIF) {
    file_ptr file(std::fopen(path, "rb"));
    if (file == nullptr) return 1;
    rc = format == IFF_BMP ? read_bmp_header(file.get(), header)
                           : read_gif_header(file.get(), header);
  } else if (is_tiff_format(format)) {
    rc = read_tiff_directory_header(path, 0, header);
  } else {
    l_int32 width = 0, height = 0, bits = 0, samples = 0, colour_map = 0;
    if (pixReadHeader(path, nullptr, &width, &height, &bits, &samples, &colour_map) == 0 &&
        width > 0 && height > 0) {
      *header = describe_image(format, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                               bits, samples);
      rc = 0;
    }
  }
  if (rc == 0) header->format = format;
  return rc;
}

int read_image_header_mem(const uint8_t* data, size_t size, image_header* header) {
  if (data == nullptr || header == nullptr) return 1;
  *header = image_header{};
  l_int32 format = IFF_UNKNOWN, width = 0, height = 0, bits = 0, samples = 0, colour_map = 0;
  if (size < 12 || findFileFormatBuffer(data, &format) != 0 || format == IFF_BMP ||
      format == IFF_GIF)
    return 1;
  if (pixReadHeaderMem(data, size, &format, &width, &height, &bits, &samples, &colour_map) != 0 ||
      width <= 0 || height <= 0)
    return 1;
  *header = describe_image(format, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                           bits, samples);
  return 0;
}

int image_too_large(const image_header& header, char* error) {
  if (header.decoded_bytes <= PAGE_DECODED_MAX_BYTES) return 0;
  error_text_set(error,
                 "image too large to decode: %u x %u pixels at depth %d take %llu bytes, more "
                 "than the %llu allowed",
                 header.width, header.height, header.depth,
                 static_cast<unsigned long long>(header.decoded_bytes),
                 static_cast<unsigned long long>(PAGE_DECODED_MAX_BYTES));
  return 1;
}
