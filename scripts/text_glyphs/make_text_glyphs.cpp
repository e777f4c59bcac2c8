// Makes the glyph set of the text images: the 95 printable ASCII characters of DejaVu Sans Mono
// Bold (Debian's fonts-dejavu-core), rendered with FreeType, thresholded to one bit and written as
// a 95-page little-endian CCITT G4 TIFF, page k the character 32 + k. Each page is 25 pixels
// wide (the character's advance centred in it) and 34 rows high, the baseline under row 25. The
// pixel size is the one whose rendered capitals fill exactly rows 1 to 25; descenders then reach
// row 32 and the underscore row 33. The dots of i and j and the grave accent rise above the
// cell's top row and lose their top rows.
//
// Not part of the build: the product carries its output, documents/text_glyph_set.cpp. Rerun it
// with scripts/make_text_glyphs (needs libfreetype-dev, libtiff-dev and fonts-dejavu-core, which
// scripts/setup installs), then commit the regenerated file.
//
// Usage: make_text_glyphs <font file> <output .cpp> [<output .tif>]

#include <ft2build.h>
#include FT_FREETYPE_H
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int k_first_char = 32;
constexpr int k_last_char = 126;
constexpr int k_cell_width = 25;
constexpr int k_cell_height = 38;
constexpr int k_min_height = 34;
constexpr int k_baseline_row = 26;  // the first row under the baseline
constexpr int k_cap_rows = 25;
constexpr int k_descender_rows = 8;  // rows 26 to 33
constexpr int k_threshold = 128;
constexpr int k_dpi = 300;

struct glyph {
  int height = 0;
  std::vector<uint8_t> ink;  // k_cell_width x k_cell_height, 1 = black
  int clipped = 0;           // ink pixels that fell outside the cell
};

// Ink rows of a thresholded rendering relative to the baseline: top (rows above, positive) and
// bottom (rows below, positive), or false for a blank glyph.
bool ink_extent(FT_Face face, int code, int* above, int* below) {
  if (FT_Load_Char(face, static_cast<FT_ULong>(code), FT_LOAD_RENDER) != 0) return false;
  const FT_Bitmap& bitmap = face->glyph->bitmap;
  int first = -1;
  int last = -1;
  for (unsigned row = 0; row < bitmap.rows; ++row)
    for (unsigned col = 0; col < bitmap.width; ++col)
      if (bitmap.buffer[row * bitmap.pitch + col] >= k_threshold) {
        if (first < 0) first = static_cast<int>(row);
        last = static_cast<int>(row);
      }
  if (first < 0) return false;
  *above = face->glyph->bitmap_top - first;
  *below = last - face->glyph->bitmap_top + 1;
  return true;
}

// The 26.6 character size whose capitals render exactly k_cap_rows high; among those the one
// whose deepest descender comes nearest k_descender_rows without passing it.
FT_F26Dot6 choose_size(FT_Face face) {
  FT_F26Dot6 best = 0;
  int best_descender = -1;
  for (FT_F26Dot6 size = 24 * 64; size <= 44 * 64; size += 4) {
    if (FT_Set_Char_Size(face, 0, size, 72, 72) != 0) continue;
    int above = 0;
    int below = 0;
    if (!ink_extent(face, 'H', &above, &below) || above != k_cap_rows || below != 0) continue;
    int deepest = 0;
    for (int code : {'g', 'j', 'p', 'q', 'y'}) {
      if (!ink_extent(face, code, &above, &below)) continue;
      deepest = std::max(deepest, below);
    }
    if (deepest <= k_descender_rows && deepest > best_descender) {
      best = size;
      best_descender = deepest;
    }
  }
  return best;
}

glyph render(FT_Face face, int code) {
  glyph g;
  g.ink.assign(k_cell_width * k_cell_height, 0);
  g.height = k_min_height;
  if (FT_Load_Char(face, static_cast<FT_ULong>(code), FT_LOAD_RENDER) != 0) return g;
  const FT_GlyphSlot slot = face->glyph;
  const FT_Bitmap& bitmap = slot->bitmap;
  // Centre the character's advance in the cell.
  double advance = slot->advance.x / 64.0;
  int origin = static_cast<int>((k_cell_width - advance) / 2.0 + 0.5);
  int left = origin + slot->bitmap_left;
  int top = k_baseline_row - slot->bitmap_top;
  for (unsigned row = 0; row < bitmap.rows; ++row)
    for (unsigned col = 0; col < bitmap.width; ++col) {
      if (bitmap.buffer[row * bitmap.pitch + col] < k_threshold) continue;
      int x = left + static_cast<int>(col);
      int y = top + static_cast<int>(row);
      if (x < 0 || x >= k_cell_width || y < 0 || y >= k_cell_height) {
        ++g.clipped;
        continue;
      }
      g.ink[y * k_cell_width + x] = 1;
      g.height = std::max(g.height, y + 1);
    }
  return g;
}

// Encodes each glyph as a G4 strip (libtiff's encoder, fill order 2) and hands back the strips
// exactly as stored.
bool encode_strips(const char* scratch_path, const std::vector<glyph>& glyphs,
                   std::vector<std::vector<uint8_t>>* strips) {
  TIFF* tiff = TIFFOpen(scratch_path, "wl");
  if (tiff == nullptr) return false;
  bool ok = true;
  for (size_t k = 0; ok && k < glyphs.size(); ++k) {
    const glyph& g = glyphs[k];
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, k_cell_width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, g.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, g.height);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    for (int y = 0; ok && y < g.height; ++y) {
      uint8_t row[(k_cell_width + 7) / 8] = {};
      for (int x = 0; x < k_cell_width; ++x)
        if (g.ink[y * k_cell_width + x] != 0) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      ok = TIFFWriteScanline(tiff, row, static_cast<uint32_t>(y), 0) == 1;
    }
    ok = ok && TIFFWriteDirectory(tiff) == 1;
  }
  TIFFClose(tiff);
  if (!ok) return false;
  tiff = TIFFOpen(scratch_path, "r");
  if (tiff == nullptr) return false;
  for (size_t k = 0; ok && k < glyphs.size(); ++k) {
    ok = TIFFSetDirectory(tiff, static_cast<tdir_t>(k)) == 1;
    tmsize_t size = ok ? static_cast<tmsize_t>(TIFFRawStripSize(tiff, 0)) : -1;
    ok = ok && size > 0;
    if (!ok) break;
    std::vector<uint8_t> strip(static_cast<size_t>(size));
    ok = TIFFReadRawStrip(tiff, 0, strip.data(), size) == size;
    strips->push_back(std::move(strip));
  }
  TIFFClose(tiff);
  return ok;
}

void put16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

void set32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The container is written here rather than by libtiff, which does not write the old
// SubfileType tag (255) that every page carries.
std::vector<uint8_t> build_container(const std::vector<glyph>& glyphs,
                                     const std::vector<std::vector<uint8_t>>& strips) {
  enum : uint16_t { k_ascii = 2, k_short = 3, k_long = 4, k_rational = 5 };
  static const char k_document_name[] = "quill_scan text glyphs";
  static const char k_artist[] = "make_text_glyphs, DejaVu Sans Mono Bold";
  std::vector<uint8_t> out = {'I', 'I', 42, 0};
  size_t first_ifd_at = out.size();
  put32(out, 0);
  uint32_t resolution_at = static_cast<uint32_t>(out.size());
  put32(out, k_dpi);
  put32(out, 1);
  uint32_t name_at = static_cast<uint32_t>(out.size());
  out.insert(out.end(), k_document_name, k_document_name + sizeof k_document_name);
  uint32_t artist_at = static_cast<uint32_t>(out.size());
  out.insert(out.end(), k_artist, k_artist + sizeof k_artist);
  size_t link_at = first_ifd_at;
  for (size_t k = 0; k < glyphs.size(); ++k) {
    if (out.size() % 2 != 0) out.push_back(0);
    uint32_t strip_at = static_cast<uint32_t>(out.size());
    out.insert(out.end(), strips[k].begin(), strips[k].end());
    if (out.size() % 2 != 0) out.push_back(0);
    set32(out, link_at, static_cast<uint32_t>(out.size()));
    uint32_t height = static_cast<uint32_t>(glyphs[k].height);
    struct entry {
      uint16_t tag;
      uint16_t type;
      uint32_t count;
      uint32_t value;
    };
    const entry entries[] = {
        {254, k_long, 1, 0},
        {255, k_short, 1, 1},
        {256, k_short, 1, k_cell_width},
        {257, k_short, 1, height},
        {258, k_short, 1, 1},
        {259, k_short, 1, 4},
        {262, k_short, 1, 0},
        {266, k_short, 1, 2},
        {269, k_ascii, sizeof k_document_name, name_at},
        {273, k_long, 1, strip_at},
        {274, k_short, 1, 1},
        {277, k_short, 1, 1},
        {278, k_short, 1, height},
        {279, k_long, 1, static_cast<uint32_t>(strips[k].size())},
        {282, k_rational, 1, resolution_at},
        {283, k_rational, 1, resolution_at},
        {284, k_short, 1, 1},
        {296, k_short, 1, 2},
        {315, k_ascii, sizeof k_artist, artist_at},
    };
    put16(out, sizeof entries / sizeof entries[0]);
    for (const entry& e : entries) {
      put16(out, e.tag);
      put16(out, e.type);
      put32(out, e.count);
      if (e.type == k_short) {
        put16(out, e.value);
        put16(out, 0);
      } else {
        put32(out, e.value);
      }
    }
    link_at = out.size();
    put32(out, 0);
  }
  return out;
}

bool write_source(const char* path, const std::vector<uint8_t>& bytes) {
  std::FILE* file = std::fopen(path, "w");
  if (file == nullptr) return false;
  std::fprintf(file,
               "// Generated by scripts/make_text_glyphs from DejaVu Sans Mono Bold: do not edit.\n"
               "// The text images' glyph set, a 95-page CCITT G4 TIFF (characters 32 to 126).\n"
               "#include \"documents/text_glyph_set.h\"\n\n"
               "// clang-format off\n"
               "const unsigned char TEXT_GLYPH_SET[] = {\n");
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::fprintf(file, "%s0x%02x,", i % 16 == 0 ? "  " : " ", bytes[i]);
    if (i % 16 == 15 || i + 1 == bytes.size()) std::fprintf(file, "\n");
  }
  std::fprintf(file,
               "};\n"
               "// clang-format on\n\n"
               "const size_t TEXT_GLYPH_SET_SIZE = sizeof TEXT_GLYPH_SET;\n");
  return std::fclose(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <font file> <output .cpp> [<output .tif>]\n", argv[0]);
    return 2;
  }
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  if (FT_Init_FreeType(&library) != 0 || FT_New_Face(library, argv[1], 0, &face) != 0) {
    std::fprintf(stderr, "make_text_glyphs: cannot open the font %s\n", argv[1]);
    return 1;
  }
  FT_F26Dot6 size = choose_size(face);
  if (size == 0 || FT_Set_Char_Size(face, 0, size, 72, 72) != 0) {
    std::fprintf(stderr, "make_text_glyphs: no size gives capitals of %d rows\n", k_cap_rows);
    return 1;
  }
  std::vector<glyph> glyphs;
  int clipped = 0;
  for (int code = k_first_char; code <= k_last_char; ++code) {
    glyphs.push_back(render(face, code));
    if (glyphs.back().clipped != 0)
      std::fprintf(stderr, "make_text_glyphs: '%c' lost %d pixels outside its cell\n", code,
                   glyphs.back().clipped);
    clipped += glyphs.back().clipped;
  }
  FT_Done_Face(face);
  FT_Done_FreeType(library);

  std::string scratch = std::string(argv[2]) + ".scratch.tif";
  std::vector<std::vector<uint8_t>> strips;
  bool encoded = encode_strips(scratch.c_str(), glyphs, &strips);
  std::remove(scratch.c_str());
  if (!encoded) {
    std::fprintf(stderr, "make_text_glyphs: cannot encode the glyphs\n");
    return 1;
  }
  std::vector<uint8_t> bytes = build_container(glyphs, strips);
  if (argc > 3) {
    std::FILE* copy = std::fopen(argv[3], "wb");
    if (copy == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), copy) != bytes.size() ||
        std::fclose(copy) != 0) {
      std::fprintf(stderr, "make_text_glyphs: cannot write %s\n", argv[3]);
      return 1;
    }
  }
  if (!write_source(argv[2], bytes)) {
    std::fprintf(stderr, "make_text_glyphs: cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("make_text_glyphs: %.3f px, %zu bytes, %d pixels clipped\n", size / 64.0,
              bytes.size(), clipped);
  return 0;
}
