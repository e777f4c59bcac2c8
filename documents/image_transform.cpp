/*
 * Runs the image/transform request on one stored page and stores the result as a new page. The
 * member table and transform_operation fill a transform_request_data, and transform_request checks
 * it and fills in defaults. quillscan_transform then loads the stored bytes and checks that
 * serving and the transform fit the budget. Operations on the kit road go to transform_kit_page,
 * which hands the stored bytes to vistransform functions and decodes their PNG. Other operations
 * decode the page and call Leptonica through transform_page. Helpers report a failure of the
 * operation by writing message and returning 0; a non-zero code with text in error fails the
 * request itself.
 */
#include "documents/image_transform.h"

#include "documents/file_import.h"
#include "documents/image_requests.h"
#include "documents/page_serving.h"
#include "documents/text_images.h"
#include "documents/tiff_page_decode.h"
#include "documents/transform_cost.h"
#include "documents/vistransform_glue.h"
#include "service/api_response.h"
#include "service/error_text.h"
#include "service/json/json_value.h"
#include "service/request_context.h"
#include "service/response_envelope.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The request name given to check_image_number, so its errors name this request.
constexpr const char* k_request_name = "image/transform";

// Pairs the string a client sends with the code stored in the request, so one table serves parsing
// and message text.
struct operation_name {
  const char* name;
  transform_operation_code code;
};

// transform_operation and operation_text both scan this table from the top. An entry added here is
// accepted in requests and named in messages.
constexpr operation_name k_operations[] = {
    {"rotate", TRANSFORM_ROTATE},
    {"deskew", TRANSFORM_DESKEW},
    {"despeckle", TRANSFORM_DESPECKLE},
    {"extract", TRANSFORM_EXTRACT},
    {"invert", TRANSFORM_INVERT},
    {"remove_lines", TRANSFORM_REMOVE_LINES},
    {"bpp", TRANSFORM_BPP},
    {"brightness", TRANSFORM_BRIGHTNESS},
    {"contrast", TRANSFORM_CONTRAST},
    {"dilate", TRANSFORM_DILATE},
    {"erode", TRANSFORM_ERODE},
    {"smooth", TRANSFORM_SMOOTH},
    {"sharp", TRANSFORM_SHARP},
    {"remove_border", TRANSFORM_REMOVE_BORDER},
    {"fillcolor", TRANSFORM_FILLCOLOR},
    {"fillcolor_outside", TRANSFORM_FILLCOLOR_OUTSIDE},
    {"text_annotation", TRANSFORM_TEXT_ANNOTATION},
};

// Gives the empty string for a code not in the table, so its result can always go straight into a
// format argument.
const char* operation_text(int32_t code) {
  for (const operation_name& op : k_operations)
    if (op.code == code) return op.name;
  return "";
}

// Builds an entry named after the field itself, stored as an int at that field's offset. Its fifth
// field is 0, where number and operation set it to 1.
#define TRANSFORM_INT(member_name)                                                                \
  {                                                                                               \
#member_name, offsetof(transform_request_data, member_name), 0, STORE_INT, 0, MEMBER_INTEGER, \
        0, 0, nullptr, nullptr                                                                    \
  }
// Like TRANSFORM_INT, but for a JSON boolean stored as an int. transform_request only tests these
// against 0.
#define TRANSFORM_FLAG(member_name)                                                               \
  {                                                                                               \
#member_name, offsetof(transform_request_data, member_name), 0, STORE_INT, 0, MEMBER_BOOL, 0, \
        0, nullptr, nullptr                                                                       \
  }

}  // namespace

// The operation entry stores nothing itself (STORE_NONE); its converter transform_operation writes
// the code. The text members are stored as text pointers. If there are fewer entries than
// TRANSFORM_REQUEST_MEMBER_COUNT, the rest are zero-filled.
const request_member TRANSFORM_REQUEST_MEMBERS[TRANSFORM_REQUEST_MEMBER_COUNT] = {
    {"number", offsetof(transform_request_data, number), 0, STORE_INT, 1, MEMBER_INTEGER, 0, 0,
     nullptr, nullptr},
    {"operation", offsetof(transform_request_data, operation), 0, STORE_NONE, 1, MEMBER_STRING, 0,
     0, nullptr, transform_operation},
    TRANSFORM_INT(angle),
    TRANSFORM_INT(left),
    TRANSFORM_INT(top),
    TRANSFORM_INT(right),
    TRANSFORM_INT(bottom),
    TRANSFORM_FLAG(horz_lines),
    TRANSFORM_FLAG(vert_lines),
    TRANSFORM_INT(bpp),
    TRANSFORM_INT(despeckle_quality),
    TRANSFORM_INT(despeckle_mode),
    TRANSFORM_INT(remove_lines_minlength),
    TRANSFORM_INT(remove_lines_maxthickness),
    TRANSFORM_FLAG(remove_line_reattach_symbols),
    TRANSFORM_INT(deskew_max_angle),
    TRANSFORM_INT(dither_arg),
    TRANSFORM_INT(brightness),
    TRANSFORM_INT(contrast),
    TRANSFORM_INT(smoothness),
    TRANSFORM_INT(min_width),
    TRANSFORM_INT(min_height),
    TRANSFORM_INT(colour),
    {"text_annotation", offsetof(transform_request_data, text_annotation), 0, STORE_TEXT, 0,
     MEMBER_STRING, 0, 0, nullptr, nullptr},
    {"appref", offsetof(transform_request_data, appref), 0, STORE_TEXT, 0, MEMBER_STRING, 0, 0,
     nullptr, nullptr},
};

#undef TRANSFORM_INT
#undef TRANSFORM_FLAG

namespace {

// Writes the text and returns 4, the code the request checkers use for a refused request.
int refuse(char* error, const char* text) {
  error_text_set(error, "%s", text);
  return 4;
}

// left, top, right and bottom all given (0 counts as not given) and in order.
int area_check(const transform_request_data* r, char* error) {
  if (r->left <= 0 || r->top <= 0 || r->right <= 0 || r->bottom <= 0)
    return refuse(error, "transform_request : negative values not allowed for area");
  // Equal edges are refused too, so an extract box (right - left + 1 wide) is at least two pixels
  // across. For example, left 10 and right 11 make a box 2 wide.
  if (r->right <= r->left)
    return refuse(error, "transform_request : right must be greater than left");
  if (r->bottom <= r->top)
    return refuse(error, "transform_request : bottom must be greater than top");
  return 0;
}

// Lets unique_ptr own a PIX. pixDestroy drops one reference, so a clone held elsewhere survives.
struct pix_deleter {
  void operator()(PIX* pix) const {
    if (pix != nullptr) pixDestroy(&pix);
  }
};
using pix_ptr = std::unique_ptr<PIX, pix_deleter>;

// The format attribute lets the compiler check the arguments against the format. Output is cut at
// TRANSFORM_MESSAGE_SIZE, so every buffer passed here must be at least that large; the handler's
// message buffer is.
void set_message(char* message, const char* format, ...) __attribute__((format(printf, 2, 3)));
void set_message(char* message, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, TRANSFORM_MESSAGE_SIZE, format, args);
  va_end(args);
}

// For a page that is not 1-bit, writes the reason and returns false. Callers then return 0 with no
// result, which the handler answers as a failure.
bool bitonal_only(int depth, int32_t operation, char* message) {
  if (depth == 1) return true;
  set_message(message, "operation %s is only applicable to bitonal images",
              operation_text(operation));
  return false;
}

// 90, 180 and 270 use Leptonica's exact turns (pixRotate90 with 1 turns clockwise, with -1
// counter-clockwise). Any other angle, including -90 or 360, goes through the shear rotation.
PIX* rotate_page(PIX* page, int32_t angle) {
  switch (angle) {
    case 90:
      return pixRotate90(page, 1);
    case 180:
      return pixRotate180(nullptr, page);
    case 270:
      return pixRotate90(page, -1);
    default:
      // The service has always turned degrees into radians with 22 / 1260; pages rotated by it
      // must keep coming out the same.
      return pixRotate(page, static_cast<float>(angle) * 22.0f / 1260.0f, L_ROTATE_SHEAR,
                       L_BRING_IN_WHITE, 0, 0);
  }
}

// Depth 1 and 4 go through 8-bit gray first. Both 24 and 32 reach the default and give 32-bit RGB,
// Leptonica's only full-colour depth.
PIX* change_depth(PIX* page, int32_t target) {
  // Passed on so an 8-bit result keeps a colour table, and a 4-bit result gets one, only when the
  // source had one.
  int colormap = pixGetColormap(page) != nullptr ? 1 : 0;
  switch (target) {
    case 1:
    case 4: {
      pix_ptr gray(pixConvertTo8(page, colormap));
      if (!gray) return nullptr;
      return target == 1 ? pixThreshold8(gray.get(), 1, 0, 0)
                         : pixThreshold8(gray.get(), 4, 2, colormap);
    }
    case 8:
      return pixConvertTo8(page, colormap);
    default:
      return pixConvertTo32(page);
  }
}

// The tone map that pulls every value toward the middle of the range by the fraction.
NUMA* narrowing_map(float fraction) {
  // For example, at fraction 0.5, 0 maps to 64 and 255 to round(191.5) = 192. At fraction 1 every
  // value maps to 128.
  NUMA* map = numaCreate(256);
  if (map == nullptr) return nullptr;
  for (int v = 0; v < 256; ++v)
    numaAddNumber(map, std::round(128.0f + (static_cast<float>(v) - 128.0f) * (1.0f - fraction)));
  return map;
}

// Contrast c from -50 to 50: above 0 widens the spread of values (Leptonica's contrast curve with
// factor c / 50), below 0 narrows it toward the middle gray, by -c / 50 (at -50 a flat gray).
PIX* change_contrast(PIX* page, int32_t contrast, char* message) {
  // Pixel values of a page with a colour table are indices, so 2-, 4- and 8-bit pages are taken
  // only with a table. 1- and 16-bit pages are refused with a message.
  int depth = pixGetDepth(page);
  PIXCMAP* colormap = pixGetColormap(page);
  bool taken = depth == 8 || depth == 32 || (colormap != nullptr && (depth == 2 || depth == 4));
  if (!taken) {
    set_message(message, "8 or 32 bpp; or 2, 4 or 8 bpp with colormap");
    return nullptr;
  }
  // For example, contrast 25 gives Leptonica the factor 0.5.
  if (contrast >= 0) return pixContrastTRC(nullptr, page, static_cast<float>(contrast) / 50.0f);
  // For example, contrast -25 gives a fraction of 0.5; see narrowing_map for its values.
  std::unique_ptr<NUMA, void (*)(NUMA*)> map(narrowing_map(static_cast<float>(-contrast) / 50.0f),
                                             [](NUMA* n) { numaDestroy(&n); });
  pix_ptr result(pixCopy(nullptr, page));
  if (!map || !result) return nullptr;
  // With a colour table, each table entry is remapped channel by channel and the pixel indices
  // stay as they are.
  if (PIXCMAP* table = pixGetColormap(result.get())) {
    for (l_int32 i = 0; i < pixcmapGetCount(table); ++i) {
      l_int32 r = 0, g = 0, b = 0, value = 0;
      pixcmapGetColor(table, i, &r, &g, &b);
      auto mapped = [&](l_int32 v) {
        numaGetIValue(map.get(), v, &value);
        return value;
      };
      pixcmapResetColor(table, i, mapped(r), mapped(g), mapped(b));
    }
  } else if (pixTRCMap(result.get(), nullptr, map.get()) != 0) {
    return nullptr;
  }
  return result.release();
}

// Calls paint(page row, page column, text row, text column) for every pixel of the text image
// that lands on the page when its top-left corner is put at (x, y).
template <typename Paint>
void for_each_overlap(PIX* page, int32_t x, int32_t y, PIX* text, Paint paint) {
  // The text image is read directly as raw words. Each pixel's reading is left to paint, which
  // knows the depths.
  l_int32 page_w = pixGetWidth(page), page_h = pixGetHeight(page);
  l_int32 text_w = pixGetWidth(text), text_h = pixGetHeight(text);
  l_int32 page_wpl = pixGetWpl(page), text_wpl = pixGetWpl(text);
  for (l_int32 ty = 0; ty < text_h; ++ty) {
    // The sum is taken in 64 bits so a position near the int32 limit cannot wrap around into the
    // page.
    int64_t py = static_cast<int64_t>(y) + ty;
    if (py < 0 || py >= page_h) continue;
    l_uint32* page_line = pixGetData(page) + py * page_wpl;
    const l_uint32* text_line = pixGetData(text) + ty * text_wpl;
    for (l_int32 tx = 0; tx < text_w; ++tx) {
      int64_t px = static_cast<int64_t>(x) + tx;
      if (px >= 0 && px < page_w) paint(page_line, px, text_line, tx);
    }
  }
}

// The text image pasted onto P itself, which is then the result: another reference to P, which
// its owner destroys like any other result.
int paste_annotation(PIX* page, const transform_request_data* r, PIX** result, char* message) {
  // If the text image cannot be made, this is reported through message and 0 is returned with no
  // result, not as an error.
  PIX* text = create_page_text_image(page, r->text_annotation);
  if (text == nullptr) {
    set_message(message, "unable to create stamp text");
    return 0;
  }
  // Only left and top place the text. right and bottom were checked by the caller, but the text is
  // clipped by the page edge, not by them.
  paste_text_image(page, r->left, r->top, text);
  pixDestroy(&text);
  *result = pixClone(page);
  return 0;
}

// Picks the inside or outside fill by operation. Any other code gets the outside fill, so only the
// two fill codes are passed here.
int fill_operation(const void* bytes, uint32_t size, const transform_request_data* r, uint8_t** out,
                   uint32_t* out_size, char* error) {
  vistransform_rect rect{r->left, r->top, r->right, r->bottom};
  if (r->operation == TRANSFORM_FILLCOLOR)
    return vistransform_fill_colour(bytes, size, out, out_size, &rect, 1, r->colour, error);
  return vistransform_fill_colour_outside(bytes, size, out, out_size, &rect, r->colour, error);
}

}  // namespace

// The operation member's converter. It accepts only a JSON string and matches the table names
// exactly, case included.
int transform_operation(const char* /*request*/, const char* /*member*/, const void* value,
                        int is_json, void* destination, mem_cache* /*string_mem*/,
                        mem_cache* /*other_mem*/, char* error) {
  if (!is_json) return refuse(error, "transform_operation : expect only json values");
  const auto* json = static_cast<const json_value*>(value);
  if (json == nullptr || json->kind != json_kind::string || json->u.string == nullptr)
    return refuse(error, "transform_operation : value is not of type string");
  // A string with no text is compared as empty, matches no name, and is refused below.
  const char* text = json->u.string->text != nullptr ? json->u.string->text : "";
  for (const operation_name& op : k_operations) {
    if (std::strcmp(op.name, text) == 0) {
      int32_t code = op.code;
      // memcpy writes the int32 code without assuming anything about the destination's alignment.
      std::memcpy(destination, &code, sizeof code);
      return 0;
    }
  }
  error_text_set(error, "transform_operation : %s is not a valid operation", text);
  return 4;
}

// Runs on the stored members. A member left out reads as 0, so 0 here means "not given" and is
// replaced by a default. A client cannot ask for a deskew_max_angle of 0, for instance; it becomes
// 10.
int transform_request(const char* /*request*/, const void* /*source*/, int /*is_json*/,
                      void* structure, int /*unused*/, char* error) {
  auto* r = static_cast<transform_request_data*>(structure);
  if (r->number <= 0) return refuse(error, "transform_request : number cannot be <= 0");
  // The page number is first checked as positive here, then against the stored pages.
  if (int rc = check_image_number(k_request_name, r->number, error); rc != 0) return rc;
  switch (r->operation) {
    case TRANSFORM_ROTATE:
      if (r->angle == 0)
        return refuse(error, "transform_request : angle not provided for rotate operation");
      break;
    case TRANSFORM_DESKEW:
      if (r->deskew_max_angle == 0) r->deskew_max_angle = 10;
      break;
    case TRANSFORM_DESPECKLE:
      if (r->despeckle_mode == 0) r->despeckle_mode = 1;
      if (r->despeckle_mode != 1 && r->despeckle_mode != 2)
        return refuse(error, "transform_request despeckle mode can be 1 or 2");
      // A quality of 0 becomes 10, so the accepted range is really 1 to 100.
      if (r->despeckle_quality == 0) r->despeckle_quality = 10;
      if (r->despeckle_quality < 0 || r->despeckle_quality > 100)
        return refuse(error, "transform_request despeckle quality range is 0 to 100");
      break;
    case TRANSFORM_REMOVE_LINES:
      // At least one direction must be given; the flags go on to line_removal_direction.
      if (r->horz_lines == 0 && r->vert_lines == 0)
        return refuse(error,
                      "transform_request : horz_lines or vert_lines at least one must be provided "
                      "for remove_lines");
      if (r->remove_lines_maxthickness == 0) r->remove_lines_maxthickness = 10;
      if (r->remove_lines_minlength == 0) r->remove_lines_minlength = 50;
      break;
    case TRANSFORM_BPP:
      if (r->bpp != 1 && r->bpp != 4 && r->bpp != 8 && r->bpp != 24 && r->bpp != 32)
        return refuse(error, "transform_request : bpp must be a value of 1, 4, 8,  24 or 32");
      break;
    case TRANSFORM_BRIGHTNESS:
      if (r->brightness < -50 || r->brightness > 50)
        return refuse(error,
                      "transform_request : brightness value must be a value between -50 and 50");
      break;
    case TRANSFORM_CONTRAST:
      if (r->contrast < -50 || r->contrast > 50)
        return refuse(error,
                      "transform_request : contrast value must be a value between -50 and 50");
      break;
    case TRANSFORM_SMOOTH:
      if (r->smoothness < 0 || r->smoothness > 100)
        return refuse(error,
                      "transform_request : smoothness value must be a value between 0 and 100");
      break;
    case TRANSFORM_EXTRACT:
    case TRANSFORM_FILLCOLOR:
    case TRANSFORM_FILLCOLOR_OUTSIDE:
      return area_check(r, error);
    case TRANSFORM_TEXT_ANNOTATION:
      if (r->text_annotation == nullptr || r->text_annotation[0] == '\0')
        return refuse(error, "transform_request : annotation text is null or empty");
      return area_check(r, error);
    // Invert, sharp, dilate, erode and remove_border are passed with no checks. So is any code
    // this switch does not list.
    default:
      break;
  }
  return 0;
}

// Each kit function returns a PNG in memory, which is decoded into the result and then freed. A
// deskew whose detected skew exceeds the maximum returns 0 with no image and a message.
int vistransform_apply(const void* bytes, uint32_t size, const transform_request_data* r,
                       PIX** image, char* message, char* error) {
  *image = nullptr;
  uint8_t* png = nullptr;
  uint32_t png_size = 0;
  int rc = 0;
  switch (r->operation) {
    case TRANSFORM_DESKEW: {
      double skew = 0.0;
      if ((rc = vistranform_skewdetect(bytes, size, &skew, error)) != 0) return rc;
      auto angle = static_cast<float>(skew);
      // Either way round: a page skewed the other way is as far from straight.
      if (std::fabs(angle) > static_cast<float>(std::abs(r->deskew_max_angle))) {
        set_message(message, "detected skew %f is more than max angle %d", angle,
                    r->deskew_max_angle);
        return 0;
      }
      rc = vistransform_deskew(bytes, size, &png, &png_size, error);
      break;
    }
    case TRANSFORM_DESPECKLE:
      rc = vistransform_despeckle(bytes, size, &png, &png_size, r->despeckle_quality,
                                  r->despeckle_mode, error);
      break;
    case TRANSFORM_REMOVE_LINES:
      rc = vistransform_lineremoval(bytes, size, &png, &png_size, r->remove_lines_minlength,
                                    r->remove_lines_maxthickness,
                                    line_removal_direction(r->horz_lines, r->vert_lines),
                                    r->remove_line_reattach_symbols, error);
      break;
    case TRANSFORM_DILATE:
      rc = vistransform_dilate(bytes, size, &png, &png_size, error);
      break;
    case TRANSFORM_ERODE:
      rc = vistransform_erode(bytes, size, &png, &png_size, error);
      break;
    case TRANSFORM_SMOOTH:
      rc = vistransform_smooth(bytes, size, &png, &png_size, r->smoothness, error);
      break;
    case TRANSFORM_FILLCOLOR:
    case TRANSFORM_FILLCOLOR_OUTSIDE:
      rc = fill_operation(bytes, size, r, &png, &png_size, error);
      break;
    default:
      error_text_set(error, "vistransform_apply : operation %d is not a kit operation",
                     r->operation);
      return 1;
  }
  if (rc != 0) return rc;
  *image = pixReadMemPng(png, png_size);
  std::free(png);
  if (*image == nullptr) {
    error_text_set(error, "vistransform_apply : the result of %s cannot be loaded",
                   operation_text(r->operation));
    return 1;
  }
  return 0;
}

namespace {

constexpr l_int32 k_white = 255;

// The gray (0 black to 255 white) that each text pixel shows, whatever form the text image took on
// its way to the page's depth: 1-bit, 8-bit with a colour table or without one (scaling drops the
// table), 16-bit, or 32-bit colour (its red, as the colour paste reads it).
class text_grays {
 public:
  // The identity table lets an 8-bit text image without colours read its values directly. A
  // coloured entry reads as the mean of its channels: (255, 0, 0) gives 85.
  explicit text_grays(PIX* text) : depth_(pixGetDepth(text)) {
    for (l_int32 v = 0; v < 256; ++v) table_[v] = v;
    if (PIXCMAP* colours = pixGetColormap(text)) {
      for (l_int32 i = 0; i < pixcmapGetCount(colours) && i < 256; ++i) {
        l_int32 r = 0, g = 0, b = 0;
        pixcmapGetColor(colours, i, &r, &g, &b);
        table_[i] = (r + g + b) / 3;
      }
    }
  }
  l_int32 at(const l_uint32* line, l_int32 x) const {
    switch (depth_) {
      case 1:
        // A set bit is black, as Leptonica's 1-bit images have it.
        return GET_DATA_BIT(line, x) != 0 ? 0 : k_white;
      case 8:
        return table_[GET_DATA_BYTE(line, x)];
      case 16:
        // The high byte of a 16-bit value gives the 0 to 255 gray: 65535 gives 255.
        return static_cast<l_int32>(GET_DATA_TWO_BYTES(line, x) >> 8);
      case 32:
        return static_cast<l_int32>(GET_DATA_BYTE(line + x, COLOR_RED));
      default:
        return k_white;
    }
  }

 private:
  l_int32 depth_;
  std::array<l_int32, 256> table_{};
};

// The page value that shows a gray: itself on an 8-bit gray page, the gray's entry of the page's
// colour table (added while the table has room, else the nearest colour), or 16-bit gray.
class page_grays {
 public:
  explicit page_grays(PIX* page) : depth_(pixGetDepth(page)), colours_(pixGetColormap(page)) {
    // -1 marks a gray not yet looked up. Each gray is resolved once, so a colour table gains at
    // most one entry per distinct text gray.
    values_.fill(-1);
  }
  l_int32 value(l_int32 gray) {
    l_int32& value = values_[gray];
    if (value >= 0) return value;
    // Multiplying by 257 spreads 0 to 255 over the full 16-bit range: 255 gives 65535.
    if (colours_ == nullptr) return value = depth_ == 16 ? gray * 257 : gray;
    l_int32 index = 0;
    // If no entry can be added or found, index 0 is used.
    if (pixcmapAddNearestColor(colours_, gray, gray, gray, &index) != 0) index = 0;
    return value = index;
  }

 private:
  l_int32 depth_;
  PIXCMAP* colours_;
  std::array<l_int32, 256> values_{};
};

}  // namespace

// Text pixels take page values through page_grays; white text pixels leave the page as it was.
void paste_text_pixels_gray(PIX* page, int32_t x, int32_t y, PIX* text) {
  text_grays grays(text);
  page_grays values(page);
  bool wide = pixGetDepth(page) == 16;
  for_each_overlap(page, x, y, text,
                   [&](l_uint32* page_line, int64_t px, const l_uint32* text_line, l_int32 tx) {
                     l_int32 gray = grays.at(text_line, tx);
                     if (gray == k_white) return;  // the page shows through the text's white
                     if (wide)
                       SET_DATA_TWO_BYTES(page_line, px, values.value(gray));
                     else
                       SET_DATA_BYTE(page_line, px, values.value(gray));
                   });
}

// Only fully black text pixels are painted. Gray text pixels, such as smoothed edges, leave the
// page untouched.
void paste_text_pixels_rgb(PIX* page, int32_t x, int32_t y, PIX* text) {
  text_grays grays(text);
  bool packed = pixGetDepth(page) == 24;
  for_each_overlap(page, x, y, text,
                   [&](l_uint32* page_line, int64_t px, const l_uint32* text_line, l_int32 tx) {
                     // On a 32-bit page the whole pixel word is cleared. On a packed 24-bit page
                     // the three bytes at 3 * px are cleared.
                     if (grays.at(text_line, tx) != 0) return;
                     if (!packed) {
                       page_line[px] = 0;
                       return;
                     }
                     for (int c = 0; c < 3; ++c) SET_DATA_BYTE(page_line, 3 * px + c, 0);
                   });
}

// A null page or text, or a page of any other depth (2 or 4 bits), is left unchanged.
void paste_text_image(PIX* page, int32_t x, int32_t y, PIX* text) {
  if (page == nullptr || text == nullptr) return;
  switch (pixGetDepth(page)) {
    case 1:
      // The text's black bits are set, its white ones leave the page; the raster operation
      // clips to the page itself.
      pixRasterop(page, x, y, pixGetWidth(text), pixGetHeight(text), PIX_PAINT, text, 0, 0);
      break;
    case 8:
    case 16:
      paste_text_pixels_gray(page, x, y, text);
      break;
    case 24:
    case 32:
      paste_text_pixels_rgb(page, x, y, text);
      break;
    default:
      break;
  }
}

// Depth is the page's depth as decoded, passed in because the kit decodes the stored bytes itself.
// Deskew, despeckle, line removal and the fills take only 1-bit pages.
int transform_kit_page(int depth, const transform_request_data* r, const void* bytes, uint32_t size,
                       const document_info* info, PIX** result, char* message, char* error) {
  *result = nullptr;
  switch (r->operation) {
    case TRANSFORM_DESKEW:
    case TRANSFORM_DESPECKLE:
    case TRANSFORM_REMOVE_LINES: {
      if (!bitonal_only(depth, r->operation, message)) return 0;
      if (int rc = vistransform_apply(bytes, size, r, result, message, error); rc != 0) return rc;
      // The kit's PNG may carry no resolution where the stored page knew one.
      if (*result != nullptr && info != nullptr) {
        if (pixGetXRes(*result) == 0 && info->xresolution != 0)
          pixSetXRes(*result, info->xresolution);
        if (pixGetYRes(*result) == 0 && info->yresolution != 0)
          pixSetYRes(*result, info->yresolution);
      }
      return 0;
    }
    case TRANSFORM_FILLCOLOR:
    case TRANSFORM_FILLCOLOR_OUTSIDE:
      // Unlike the branch above, the result keeps whatever resolution the kit's PNG carries.
      if (!bitonal_only(depth, r->operation, message)) return 0;
      return vistransform_apply(bytes, size, r, result, message, error);
    case TRANSFORM_DILATE:
    case TRANSFORM_ERODE:
    case TRANSFORM_SMOOTH:
      return vistransform_apply(bytes, size, r, result, message, error);
    default:
      error_text_set(error, "quillscan_transform operation %d is not a kit operation",
                     r->operation);
      return 1;
  }
}

namespace {

// A quarter turn: the page's rows become its columns.
bool quarter_turn(const transform_request_data* r) {
  // 180 is left out, because a half turn keeps width and height where they were.
  return r->operation == TRANSFORM_ROTATE && (r->angle == 90 || r->angle == 270);
}

// The result of a Leptonica operation on P. The page's resolution goes with it whatever the
// operation made (unsharp masking makes its result anew, without one): a page that lost it would
// be printed at the size of its pixels in points.
int leptonica_page(PIX* page, const transform_request_data* r, PIX** result, char* message,
                   char* error) {
  // width and height are checked only by the text annotation. depth is used by the bit-depth and
  // brightness branches.
  l_int32 width = pixGetWidth(page), height = pixGetHeight(page), depth = pixGetDepth(page);
  switch (r->operation) {
    case TRANSFORM_ROTATE:
      *result = rotate_page(page, r->angle);
      if (*result == nullptr) set_message(message, "error rotating image");
      return 0;
    case TRANSFORM_EXTRACT: {
      // The edges are inclusive. For example, left 10, top 20, right 109 and bottom 69 give a box
      // 100 wide and 50 high.
      BOX* box = boxCreate(r->left, r->top, r->right - r->left + 1, r->bottom - r->top + 1);
      if (box == nullptr) {
        error_text_set(error, "quillscan_transform error creating box : memory problem");
        return 1;
      }
      *result = pixClipRectangle(page, box, nullptr);
      boxDestroy(&box);
      if (*result == nullptr) {
        error_text_set(error, "quillscan_transform error from clipRectangle");
        return 1;
      }
      return 0;
    }
    case TRANSFORM_INVERT:
      *result = pixInvert(nullptr, page);
      if (*result == nullptr) set_message(message, "error inverting image");
      return 0;
    case TRANSFORM_BPP:
      // The comparison is with the stored depth. A 32-bit page asked for 24 is converted anyway
      // and comes out 32-bit again.
      if (r->bpp == depth) {
        set_message(message, "bpp requested is same as that of the image");
        return 0;
      }
      *result = change_depth(page, r->bpp);
      if (*result == nullptr) set_message(message, "error changing bit depth");
      return 0;
    case TRANSFORM_BRIGHTNESS:
      if (depth != 32) {
        set_message(message, "only 32 bpp image supported");
        return 0;
      }
      *result = pixModifyBrightness(nullptr, page, static_cast<float>(r->brightness) / 100.0f);
      if (*result == nullptr) set_message(message, "unable to change brightness");
      return 0;
    case TRANSFORM_CONTRAST:
      *result = change_contrast(page, r->contrast, message);
      // A message already written by change_contrast, about the page's depth, is kept.
      if (*result == nullptr && message[0] == '\0')
        set_message(message, "unable to change contrast");
      return 0;
    case TRANSFORM_SHARP:
      *result = pixUnsharpMasking(page, 10, 0.5f);
      if (*result == nullptr) set_message(message, "unable to sharpen image");
      return 0;
    case TRANSFORM_REMOVE_BORDER:
      *result = pixRemoveBorder(page, std::min(r->min_width, r->min_height));
      if (*result == nullptr) set_message(message, "unable to remove border");
      return 0;
    case TRANSFORM_TEXT_ANNOTATION:
      // The area is checked against the page as decoded. right must lie inside it: on a page 1000
      // wide, a right of 999 is accepted and 1000 is refused.
      if (r->left < 0 || r->right >= width || r->left > r->right) {
        set_message(message, "error invalid left, right coordinates");
        return 0;
      }
      if (r->top < 0 || r->bottom >= height || r->top > r->bottom) {
        set_message(message, "error invalid top, bottom coordinates");
        return 0;
      }
      return paste_annotation(page, r, result, message);
    default:
      error_text_set(error, "quillscan_transform unknown operation %d", r->operation);
      return 1;
  }
}

}  // namespace

// The kit road takes the stored bytes; the Leptonica road works on the decoded page, and the
// handler passes it no bytes.
int transform_page(PIX* page, const transform_request_data* r, const void* bytes, uint32_t size,
                   const document_info* info, PIX** result, char* message, char* error) {
  *result = nullptr;
  if (transform_road_of(r->operation) == transform_road::kit)
    return transform_kit_page(pixGetDepth(page), r, bytes, size, info, result, message, error);
  int rc = leptonica_page(page, r, result, message, error);
  // A result that is the page itself, such as a text annotation, already has the page's
  // resolution.
  if (rc == 0 && *result != nullptr && *result != page) {
    // Turned a quarter, the page's width is measured where its height was.
    if (quarter_turn(r))
      pixSetResolution(*result, pixGetYRes(page), pixGetXRes(page));
    else
      pixCopyResolution(*result, page);
  }
  return rc;
}

// A failure answer carries the message as its description. A success carries the new page's
// description and its 1-based image_index.
void transform_response(const transform_answer* answer, api_response* response,
                        const request_status* status, const char* message) {
  c_to_json_context* json = &response->json;
  c_to_json_output* out = &response->json_output;
  c_to_json_begin_object(json, out);
  write_response_status(response, status);
  if (status->status == REQUEST_FAILURE) {
    c_to_json_member(json, out, "description");
    c_to_json_string(json, out, message != nullptr ? message : "");
  } else {
    write_page_description(json, out, answer->info);
    c_to_json_member(json, out, "image_index");
    c_to_json_long(json, out, answer->image_index);
  }
  c_to_json_end_object(json, out);
}

namespace {

// Page P of the stored bytes, decoded by the page's encoding; none when it does not decode.
PIX* decode_page(const uint8_t* bytes, uint32_t size, int32_t encoding) {
  // Any encoding other than PNG or TIFF is read as JPEG. The handler refuses other encodings
  // before decoding.
  switch (encoding) {
    case DOCUMENT_ENCODING_PNG:
      return pixReadMemPng(bytes, size);
    case DOCUMENT_ENCODING_TIFF:
      return decode_tiff_page_mem(bytes, size);
    default:
      return pixReadMemJpeg(bytes, size, 0, 1, nullptr, 0);
  }
}

// A transform that is not made: a failure with its reason; nothing is stored.
int transform_refused(request_context* context, request_status* status, api_response* response,
                      const transform_answer* answer, const char* message) {
  // Returns 0: the request was handled, and the refusal is reported in its status and description.
  status->status = REQUEST_FAILURE;
  transform_response(answer, response, status, message);
  prepare_jsonresponse_data_source(context, response);
  return 0;
}

}  // namespace

int quillscan_transform(request_context* context, void* parsed, request_status* status,
                        api_response* response) {
  // Without a context there is no error buffer, so 3 is returned with no text.
  if (context == nullptr) return 3;
  char* error = context->error;
  auto* r = static_cast<const transform_request_data*>(parsed);
  if (r == nullptr || status == nullptr || response == nullptr) {
    error_text_set(error, "quillscan_transform request, status or response is NULL");
    return 3;
  }
  // The appref is echoed in the status of every answer below.
  status->appref = r->appref;
  transform_answer answer{};
  char message[TRANSFORM_MESSAGE_SIZE] = "";
  // Pages are numbered from 1 in requests and from 0 in storage.
  const int index = r->number - 1;

  document_info info{};
  uint32_t size = 0;
  // The record, the size and the bytes are read in turn with the same 0-based index.
  if (int rc = get_document_info(index, &info, sizeof info, error); rc != 0) return rc;
  if (int rc = get_document_size(index, nullptr, &size, nullptr, nullptr, error); rc != 0)
    return rc;
  std::unique_ptr<uint8_t, decltype(&std::free)> bytes(static_cast<uint8_t*>(std::malloc(size)),
                                                       &std::free);
  if (!bytes) {
    error_text_set(error, "quillscan_transform error allocating image buffer %d bytes",
                   static_cast<int>(size));
    return 2;
  }
  if (int rc = get_document(index, bytes.get(), size, error); rc != 0) return rc;
  // The encoding is checked only after the bytes are read, but before anything decodes them.
  if (info.encoding != DOCUMENT_ENCODING_PNG && info.encoding != DOCUMENT_ENCODING_TIFF &&
      info.encoding != DOCUMENT_ENCODING_JPEG) {
    error_text_set(error, "quillscan_transform unknown format %d", info.encoding);
    return 1;
  }
  // A page that serving could not hold within the budget is not decoded, nor one whose transform
  // would hold more than the budget: the answer says why.
  char refusal[ERROR_TEXT_SIZE] = "";
  stored_page_form form;
  // The kit decodes the stored bytes itself, a TIFF page with Leptonica's reader.
  const int serving = check_page_serving(info, bytes.get(), size, size, refusal, &form,
                                         transform_road_of(r->operation) == transform_road::kit
                                             ? page_decoder::imaging_kit
                                             : page_decoder::service);
  if (serving == 1) return transform_refused(context, status, response, &answer, refusal);
  if (serving != 0) {
    error_text_set(error, "quillscan_transform error loading page %d", index);
    return 1;
  }
  // Checks the transform against the budget using the form found above and the record's
  // resolution.
  if (check_transform(form, size, *r, info.xresolution, info.yresolution, refusal) != 0)
    return transform_refused(context, status, response, &answer, refusal);

  PIX* made = nullptr;
  if (transform_road_of(r->operation) == transform_road::kit) {
    // The kit decodes the stored bytes itself; the page is judged by the depth it decodes to.
    if (int rc = transform_kit_page(form.depth, r, bytes.get(), size, &info, &made, message, error);
        rc != 0)
      return rc;
  } else {
    pix_ptr page(decode_page(bytes.get(), size, info.encoding));
    // P holds what the operation needs.
    bytes.reset();
    if (!page) {
      error_text_set(error, "quillscan_transform error loading page %d", index);
      return 1;
    }
    // The text image is made at the page's resolution as decoded, which the record may not know.
    if (r->operation == TRANSFORM_TEXT_ANNOTATION &&
        (pixGetXRes(page.get()) != info.xresolution ||
         pixGetYRes(page.get()) != info.yresolution) &&
        check_transform(form, size, *r, pixGetXRes(page.get()), pixGetYRes(page.get()), refusal) !=
            0)
      return transform_refused(context, status, response, &answer, refusal);
    // No bytes are passed: they were released above, and this road does not use them.
    if (int rc = transform_page(page.get(), r, nullptr, 0, &info, &made, message, error); rc != 0)
      return rc;
    // Every result holds a reference of its own, also when it is P (the text annotation, a
    // border removal of nothing): P is released before the result is stored.
  }
  pix_ptr result(made);
  if (result) {
    int32_t new_index = -1;
    // Stores the result as a new page. PAGE_NOT_SERVED is answered as a refusal; any other failure
    // becomes an error carrying the text it wrote.
    int rc = have_acquired_file_image(result.get(), &answer.info, refusal, &new_index);
    if (rc == PAGE_NOT_SERVED)
      return transform_refused(context, status, response, &answer, refusal);
    if (rc != 0) {
      error_text_set(error, "%s", refusal);
      return rc;
    }
    // The stored 0-based index is answered as a 1-based page number.
    answer.image_index = new_index + 1;
  } else if (message[0] == '\0') {
    // If no result was made and there is no reason given, a generic one is written so the answer
    // is still a failure with a description.
    set_message(message, "operation %s made no image", operation_text(r->operation));
  }
  // Success only when no message was written; a stored result with a message is still answered as
  // a failure.
  status->status = message[0] != '\0' ? REQUEST_FAILURE : REQUEST_SUCCESS;
  transform_response(&answer, response, status, message);
  prepare_jsonresponse_data_source(context, response);
  return 0;
}
