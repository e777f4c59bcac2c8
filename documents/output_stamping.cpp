/*
 * Stamps a line of text onto a decoded page. update_key_value_map builds the variable list for the
 * text once per request: the caller's pairs followed by SRCPAGE, PAGE and PAGECOUNT, where the
 * first two get buffers that set_page_variables rewrites for each page. stamp_text_on_page turns a
 * colormapped page into a plain one and renders the text with create_page_text_image. It then
 * finds the anchor with get_stamp_position, shrinks the text or grows the page with white borders
 * as the width and height options say, and copies the text in. Failures return 1, or 2 for memory,
 * with their text in the error buffer.
 */
#include "documents/output_stamping.h"

#include "documents/text_images.h"
#include "service/error_text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

constexpr int k_default_resolution = 96;
constexpr int64_t k_int_max = std::numeric_limits<int32_t>::max();
// A position whose pixel number does not fit 64 bits is off any page.
constexpr double k_position_limit = 9.0e18;

// One axis of get_stamp_position: true when the position is off the page. A positive position is
// the text's first pixel, off at the extent; a negative one is where the text ends (its last
// pixel just before it), so the extent itself is the far edge, and only below 0 is off.
bool position_on_axis(float position, int resolution, int extent, int* out) {
  *out = 0;
  // Zero is the first pixel on either reading, so it is never off the page.
  if (position == 0.0f) return false;
  // The product in single precision, as the stamp's float members are given.
  double scaled = static_cast<double>(position * static_cast<float>(resolution)) + 0.5;
  // Infinite, NaN or huge products count as off the page, which also keeps the int64 conversion
  // below in range. For example, 1.5 inches at 200 dpi gives 300.5, so column 300.
  if (!std::isfinite(scaled) || std::fabs(scaled) >= k_position_limit) return true;
  auto offset = static_cast<int64_t>(scaled);  // toward zero
  // A negative position counts back from the far edge: -1.0 inch at 200 dpi gives -199.5,
  // truncated to -199, so on a width of 1700 the text ends just before column 1501.
  int64_t at = position < 0.0f ? extent + offset : offset;
  // A positive 9 inches at 200 dpi gives 1800, which is off a width of 1700. A negative position
  // is off only when it reaches back past the first pixel.
  if (at < 0 || (position > 0.0f && at >= extent)) return true;
  *out = static_cast<int>(at);
  return false;
}

int fail(char* error, const char* text) {
  error_text_set(error, "%s", text);
  return 1;
}

// Replaces *image by replacement (the old one is destroyed); the page keeps the format it was
// decoded from, which decides how it is written.
void replace_page(PIX** image, PIX* replacement) {
  // The input format is copied before the old page is destroyed, since that page is its only
  // source.
  pixCopyInputFormat(replacement, *image);
  pixDestroy(image);
  *image = replacement;
}

// Owns the rendered text so that every return of stamp_text_on_page destroys it; replace frees the
// previous image before taking the scaled one.
struct text_image {
  PIX* pix = nullptr;
  ~text_image() { pixDestroy(&pix); }
  void replace(PIX* scaled) {
    pixDestroy(&pix);
    pix = scaled;
  }
};

// Negative sizes fail as well as those above the 32-bit maximum.
bool fits_int(int64_t value) { return value >= 0 && value <= k_int_max; }

}  // namespace

int update_key_value_map(const key_value_map* map, request_context* context, key_value_pair** pairs,
                         int page_count) {
  // A map without a pairs array counts as empty, so the list then holds only the page variables.
  int caller_count = map != nullptr && map->pairs != nullptr ? map->count : 0;
  size_t bytes =
      sizeof(key_value_pair) * static_cast<size_t>(caller_count + STAMP_PAGE_VARIABLE_COUNT);
  // The pairs need pointer alignment, which only other_mem gives; their texts go to string_mem.
  auto* list = static_cast<key_value_pair*>(mem_cache_alloc(context->other_mem, bytes));
  if (list == nullptr) {
    error_text_set(context->error, "update_key_value_map : error allocating %d bytes",
                   static_cast<int>(bytes));
    return 2;
  }
  // The caller's pairs come first, so set_page_variables must be given the same caller count to
  // find the page variables after them.
  for (int i = 0; i < caller_count; ++i) list[i] = map->pairs[i];
  key_value_pair* page = list + caller_count;
  char count_text[16];
  std::snprintf(count_text, sizeof count_text, "%d", page_count);
  page[0].key = mem_cache_strdup(context->string_mem, "SRCPAGE");
  // SRCPAGE and PAGE get unwritten buffers of STAMP_PAGE_VALUE_SIZE, filled per page by
  // set_page_variables. PAGECOUNT is fixed now, for example "5" for five pages.
  page[0].value = static_cast<char*>(mem_cache_alloc(context->string_mem, STAMP_PAGE_VALUE_SIZE));
  page[1].key = mem_cache_strdup(context->string_mem, "PAGE");
  page[1].value = static_cast<char*>(mem_cache_alloc(context->string_mem, STAMP_PAGE_VALUE_SIZE));
  page[2].key = mem_cache_strdup(context->string_mem, "PAGECOUNT");
  page[2].value = mem_cache_strdup(context->string_mem, count_text);
  // A failed allocation returns 2 without setting *pairs.
  for (int i = 0; i < STAMP_PAGE_VARIABLE_COUNT; ++i) {
    if (page[i].key == nullptr || page[i].value == nullptr) {
      error_text_set(context->error, "update_key_value_map : error allocating memory");
      return 2;
    }
  }
  *pairs = list;
  return 0;
}

void set_page_variables(key_value_pair* pairs, int caller_count, int page_number, int position) {
  key_value_pair* page = pairs + caller_count;
  // SRCPAGE takes page_number and PAGE takes position; snprintf cuts a number too long for the
  // buffer rather than overrunning it.
  std::snprintf(page[0].value, STAMP_PAGE_VALUE_SIZE, "%d", page_number);
  std::snprintf(page[1].value, STAMP_PAGE_VALUE_SIZE, "%d", position);
}

int get_stamp_position(PIX* page, float xpos, float ypos, int* x, int* y) {
  int width = 0;
  int height = 0;
  pixGetDimensions(page, &width, &height, nullptr);
  int xres = pixGetXRes(page);
  int yres = pixGetYRes(page);
  // A page without a resolution is measured at 96 pixels per inch, so 1.5 inches there is column
  // 144.
  if (xres == 0) xres = k_default_resolution;
  if (yres == 0) yres = k_default_resolution;
  int result = 0;
  // Both flags can be set together, and an axis that is off the page leaves its coordinate at 0.
  if (position_on_axis(xpos, xres, width, x)) result |= STAMP_X_OFF_PAGE;
  if (position_on_axis(ypos, yres, height, y)) result |= STAMP_Y_OFF_PAGE;
  return result;
}

PIX* scale_text_image(PIX* text, int target_width) {
  if (text == nullptr || target_width <= 0) return nullptr;
  int width = pixGetWidth(text);
  if (width <= 0) return nullptr;
  // One factor for both axes keeps the text's proportions: 800 pixels wide scaled to 600 gives
  // 0.75, and the height shrinks by the same factor.
  float factor = static_cast<float>(target_width) / static_cast<float>(width);
  return pixScale(text, factor, factor);
}

void keep_gray_colormap(PIX* page) {
  PIXCMAP* colormap = pixGetColormap(page);
  if (colormap == nullptr || pixGetDepth(page) != 8) return;
  NUMA* uses = pixGetCmapHistogram(page, 1);
  if (uses == nullptr) return;
  PIXCMAP* copy = pixcmapCopy(colormap);
  if (copy == nullptr) {
    numaDestroy(&uses);
    return;
  }
  int count = pixcmapGetCount(colormap);
  bool all_gray = true;
  for (int i = 0; i < count && all_gray; ++i) {
    // Each entry of the copy starts black and takes back its real colour only when some pixel uses
    // it, so unused entries become gray whatever their colour.
    pixcmapResetColor(copy, i, 0, 0, 0);
    l_float32 used = 0.0f;
    numaGetFValue(uses, i, &used);
    if (used <= 0.0f) continue;
    int red = 0;
    int green = 0;
    int blue = 0;
    pixcmapGetColor(colormap, i, &red, &green, &blue);
    pixcmapResetColor(copy, i, red, green, blue);
    // The first used entry with colour ends the loop, and the page keeps its original map.
    if (red != green || green != blue) all_gray = false;
  }
  numaDestroy(&uses);
  // With every used entry gray, the copy replaces the map, so colours that no pixel shows do not
  // count as colour when the map is removed.
  if (all_gray)
    pixSetColormap(page, copy);  // the page owns it from here
  else
    pixcmapDestroy(&copy);
}

int stamp_text_on_page(PIX** page, const char* text, const stamp_placement* placement,
                       char* error) {
  // Stamping works on a plain page, so a colormapped one is replaced first; 8-bit maps are pruned
  // to gray before removal.
  if (pixGetColormap(*page) != nullptr) {
    if (pixGetDepth(*page) == 8) keep_gray_colormap(*page);
    PIX* plain = pixRemoveColormap(*page, REMOVE_CMAP_BASED_ON_SRC);
    if (plain == nullptr) return fail(error, "quillscan_saveoutput error removing color map");
    replace_page(page, plain);
  }
  int page_width = 0;
  int page_height = 0;
  pixGetDimensions(*page, &page_width, &page_height, nullptr);
  const int64_t W = page_width;
  const int64_t H = page_height;

  text_image stamp;
  stamp.pix = create_page_text_image(*page, text);
  if (stamp.pix == nullptr) return fail(error, "quillscan_saveoutput error creating text image");

  int x = 0;
  int y = 0;
  int off = get_stamp_position(*page, placement->xpos, placement->ypos, &x, &y);
  if (off != 0) {
    // The buffer is emptied first so that both messages can be appended when both axes are off.
    error[0] = '\0';
    if ((off & STAMP_X_OFF_PAGE) != 0)
      std::strncat(error, "quillscan_saveoutput xpos not valid ", ERROR_TEXT_SIZE - 1);
    if ((off & STAMP_Y_OFF_PAGE) != 0)
      std::strncat(error, "quillscan_saveoutput ypos not valid",
                   ERROR_TEXT_SIZE - 1 - std::strlen(error));
    return 1;
  }

  int text_width = 0;
  int text_height = 0;
  pixGetDimensions(stamp.pix, &text_width, &text_height, nullptr);
  int64_t tw = text_width;
  int64_t th = text_height;
  int64_t left = x;
  int64_t top = y;
  int64_t left_add = 0;
  int64_t right_add = 0;
  int64_t top_add = 0;
  int64_t bottom_add = 0;
  const int64_t xmargin = placement->xmargin;
  const int64_t ymargin = placement->ymargin;
  const float xpos = placement->xpos;

  // A centred text starts from the page's middle, not from x: W 1700 and a text 600 wide give left
  // 550. Only a text wider than the page needs a width option.
  if (placement->centred) {
    left = W / 2 - tw / 2;
    if (left < 0) {
      switch (placement->width_option) {
        case STAMP_WIDTH_RESIZE_TEXT: {
          // Once scaled down to the page's width, the text starts at column 0.
          PIX* scaled = scale_text_image(stamp.pix, page_width);
          if (scaled == nullptr) {
            error_text_set(error, "quillscan_saveoutput text could not be reduced from %d to %d",
                           text_width, page_width);
            return 1;
          }
          stamp.replace(scaled);
          pixGetDimensions(stamp.pix, &text_width, &text_height, nullptr);
          tw = text_width;
          th = text_height;
          left = 0;
          break;
        }
        case STAMP_WIDTH_EXTEND_CENTRED:
          // Example: W 1700, a text 2000 wide and xmargin 10 give borders of 160 left and 150
          // right, and the text is copied from column 10 of the 2010-wide page.
          left_add = (tw - W) / 2 + xmargin;
          right_add = (tw - W) - (tw - W) / 2;
          left = xmargin;
          break;
        case STAMP_WIDTH_EXTEND_LEFT:
        case STAMP_WIDTH_EXTEND_RIGHT:
          return fail(error,
                      "quillscan_saveoutput centered text can be used with "
                      "width_extend_centered only");
        default:
          return fail(error,
                      "quillscan_saveoutput text cannot be centered - use resize or extend width");
      }
    }
  }
  // A negative position marks where the text ends, so its start moves back by the text's size: x
  // 1501 with a text 600 wide starts at 901.
  if (xpos < 0.0f) left -= tw;
  if (placement->ypos < 0.0f) top -= th;
  // A text reaching past the bottom is refused only when no height option is set; the extend
  // options add rows instead.
  if (top + th - 1 >= H && placement->height_option == STAMP_HEIGHT_NONE)
    return fail(error, "quillscan_saveoutput text will not fit height");
  // Either extension adds the text's height plus two margins: a text 40 high with ymargin 5 adds
  // 50 rows, and the text later goes 5 rows into them.
  if (placement->height_option == STAMP_HEIGHT_EXTEND_ABOVE) top_add = th + 2 * ymargin;
  if (placement->height_option == STAMP_HEIGHT_EXTEND_BELOW) bottom_add = th + 2 * ymargin;

  // A right-anchored text overflows when it starts before column 0, a left-anchored one when its
  // last column passes the right edge.
  bool overflow = (xpos < 0.0f && left < 0) || (xpos >= 0.0f && left + tw - 1 >= W);
  if (!placement->centred && overflow) {
    switch (placement->width_option) {
      case STAMP_WIDTH_NONE:
        return fail(error, "quillscan_saveoutput text will not fit width");
      case STAMP_WIDTH_RESIZE_TEXT: {
        // Left of a right-edge anchor the room is the x columns before it; right of a left
        // anchor, what the page has left.
        int64_t room = xpos < 0.0f ? x : W - left;
        // Example: a text 600 wide ending before x 400 is scaled to 400 wide and copied from
        // column 0.
        PIX* scaled = scale_text_image(stamp.pix, static_cast<int>(room));
        if (scaled == nullptr) {
          error_text_set(error, "quillscan_saveoutput error resizing text image from %d to %d",
                         text_width, static_cast<int>(room));
          return 1;
        }
        stamp.replace(scaled);
        if (xpos < 0.0f) left = 0;
        break;
      }
      case STAMP_WIDTH_EXTEND_LEFT:
        if (xpos > 0.0f) {
          // Example: W 1700, left 1500 and a text 600 wide add 400 columns on the left. The text
          // stays at column 1500 of the 2100-wide page and ends at its right edge.
          left_add = tw + left - W;
        } else if (xpos == 0.0f) {
          left_add = tw - W;
        } else {
          // Example: left -200 with xmargin 10 adds 210 columns on the left and puts the text at
          // column 10.
          left_add = xmargin - left;
          left = xmargin;
        }
        break;
      case STAMP_WIDTH_EXTEND_RIGHT:
        if (xpos > 0.0f) {
          // The page grows right by the overflow plus xmargin, which leaves that margin after the
          // text.
          right_add = left + tw - W + xmargin;
        } else if (xpos == 0.0f) {
          right_add = tw - W + xmargin;
        } else {
          // The overflow -left is added on the right, and the text moves to column 0.
          right_add = -left;
          left = 0;
        }
        break;
      case STAMP_WIDTH_EXTEND_CENTRED:
        // The overflow plus both margins is split, with the odd pixel going right: W 1700, a text
        // 1801 wide and xmargin 0 give 50 left and 51 right.
        left_add = (tw + 2 * xmargin - W) / 2;
        right_add = tw + 2 * xmargin - W - left_add;
        left = xmargin;
        break;
      default:
        break;
    }
  }

  if (top_add != 0 || left_add != 0 || bottom_add != 0 || right_add != 0) {
    // Borders that the image library cannot take (its sizes are 32-bit) fail here.
    bool fits = fits_int(left_add) && fits_int(right_add) && fits_int(top_add) &&
                fits_int(bottom_add) && fits_int(W + left_add + right_add) &&
                fits_int(H + top_add + bottom_add);
    PIX* grown = nullptr;
    if (fits) {
      l_uint32 white = 0;
      // The library's white for this page fills the borders; if it cannot give one, 0 is used.
      if (pixGetBlackOrWhiteVal(*page, L_GET_WHITE_VAL, &white) != 0) white = 0;
      grown = pixAddBorderGeneral(*page, static_cast<int>(left_add), static_cast<int>(right_add),
                                  static_cast<int>(top_add), static_cast<int>(bottom_add), white);
    }
    if (grown == nullptr) {
      error_text_set(error,
                     "quillscan_saveoutput error adding border left %lld top %lld right %lld "
                     "bottom %lld",
                     static_cast<long long>(left_add), static_cast<long long>(top_add),
                     static_cast<long long>(right_add), static_cast<long long>(bottom_add));
      return 1;
    }
    replace_page(page, grown);
    // Only a height extension moves the text's row: ymargin into the new top rows, or ymargin
    // below the old bottom edge. A width-only extension keeps top.
    if (top_add != 0)
      top = ymargin;
    else if (bottom_add != 0)
      top = H + ymargin;
  }
  // Source replaces destination: the text's white background covers what lies under it. The
  // copy is clipped to both images.
  int64_t max_page = k_int_max;
  // Positions beyond the 32-bit range fail here instead of wrapping in the casts.
  if (left > max_page || top > max_page ||
      pixRasterop(*page, static_cast<int>(left), static_cast<int>(top), static_cast<int>(tw),
                  static_cast<int>(th), PIX_SRC, stamp.pix, 0, 0) != 0)
    return fail(error, "quillscan_saveoutput error copying text image onto page");
  return 0;
}
