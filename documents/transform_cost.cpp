#include "documents/transform_cost.h"

#include "documents/image_header.h"
#include "documents/text_images.h"
#include "documents/vistransform_glue.h"
#include "service/error_text.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace {

// A row pointer of an image Leptonica samples, or a count per row it keeps.
constexpr uint64_t k_row_word = 8;
// Leptonica's rotation: below the first angle (radians) a copy; a 1-bit page is sheared up to the
// second and sampled beyond it, a deeper one sheared up to the third.
constexpr float k_min_rotation = 0.001f;
constexpr float k_bitonal_shear_limit = 0.06f;
constexpr float k_shear_limit = 0.35f;
// What pixErodeGray and pixDilateGray add to the width and the height of an 8-bit page for a
// 3 x 3 brick (2 pixels before, 5 after).
constexpr uint64_t k_gray_morph_border = 7;
// The border pixCloseSafeBrick adds on each side, in whole 32-pixel words.
constexpr uint64_t k_safe_border_unit = 32;

uint64_t max_of(std::initializer_list<uint64_t> values) { return std::max(values); }
uint64_t sum_of(std::initializer_list<uint64_t> values) {
  uint64_t sum = 0;
  for (uint64_t v : values) sum = cost_add(sum, v);
  return sum;
}

struct transform_case {
  const stored_page_form& page;
  const transform_request_data& request;
  int32_t xres;
  int32_t yres;
};

// What an operation makes: the most it holds at once beside the page's image, its result
// included, and the result's form (width 0: it makes none, and answers why).
struct operation_cost {
  uint64_t working = 0;
  stored_page_form result{};
};

uint64_t bytes_of(const stored_page_form& form) { return form_image_bytes(form, form.depth); }

// An image of the page's kind at another size or depth.
stored_page_form image_form(const stored_page_form& page, uint64_t width, uint64_t height,
                            int depth, bool colormap) {
  stored_page_form form;
  form.encoding = page.encoding;
  form.width = static_cast<uint32_t>(std::min<uint64_t>(width, UINT32_MAX));
  form.height = static_cast<uint32_t>(std::min<uint64_t>(height, UINT32_MAX));
  form.depth = depth;
  form.colormap = colormap;
  form.colour = depth == 32 || (colormap && page.colour);
  return form;
}

uint64_t sized(uint64_t width, uint64_t height, int depth) {
  return image_bytes(width, height, static_cast<uint64_t>(depth));
}

// ---- Leptonica's operations, on P.

operation_cost rotate_cost(const transform_case& c) {
  const stored_page_form& p = c.page;
  const uint64_t image = bytes_of(p);
  switch (c.request.angle) {
    case 90:
    case 270:
      return {cost_add(image, CODEC_BYTES), image_form(p, p.height, p.width, p.depth, p.colormap)};
    case 180:
      return {cost_add(image, CODEC_BYTES), p};
    default:
      break;
  }
  const float radians = std::fabs(static_cast<float>(c.request.angle) * 22.0f / 1260.0f);
  if (radians < k_min_rotation) return {0, p};
  // Sampling reads the page through a pointer a row; a shear holds an intermediate image besides.
  const bool sampled = radians > (p.depth == 1 ? k_bitonal_shear_limit : k_shear_limit);
  const uint64_t working =
      sampled ? cost_add(image, cost_times(p.height, k_row_word)) : cost_times(image, 2);
  return {cost_add(working, CODEC_BYTES), p};
}

operation_cost extract_cost(const transform_case& c) {
  const stored_page_form& p = c.page;
  const transform_request_data& r = c.request;
  // The area as Leptonica clips it to the page.
  if (r.left < 0 || r.top < 0 || r.right < r.left || r.bottom < r.top) return {};
  const auto left = static_cast<uint64_t>(r.left), top = static_cast<uint64_t>(r.top);
  if (left >= p.width || top >= p.height) return {};
  const uint64_t right = std::min<uint64_t>(static_cast<uint64_t>(r.right), p.width - 1u);
  const uint64_t bottom = std::min<uint64_t>(static_cast<uint64_t>(r.bottom), p.height - 1u);
  stored_page_form area = image_form(p, right - left + 1, bottom - top + 1, p.depth, p.colormap);
  return {bytes_of(area), area};
}

operation_cost invert_cost(const transform_case& c) { return {bytes_of(c.page), c.page}; }

operation_cost bpp_cost(const transform_case& c) {
  const stored_page_form& p = c.page;
  const int target = c.request.bpp;
  if (target == p.depth) return {};
  const uint64_t gray = form_image_bytes(p, 8);
  switch (target) {
    case 1:
    case 4: {
      // The 8-bit page (with the page's colour table), the same without it as the threshold reads
      // it, and the result.
      stored_page_form result = image_form(p, p.width, p.height, target, target == 4 && p.colormap);
      return {sum_of({cost_times(gray, 2), bytes_of(result), CODEC_BYTES}), result};
    }
    case 8:
      return {cost_add(gray, CODEC_BYTES), image_form(p, p.width, p.height, 8, p.colormap)};
    default: {
      // 2, 4 and 16 bits become 8-bit gray on their way.
      stored_page_form result = image_form(p, p.width, p.height, 32, false);
      const bool through_gray = p.depth != 1 && p.depth != 8 && p.depth != 32;
      return {sum_of({bytes_of(result), through_gray ? gray : 0, CODEC_BYTES}), result};
    }
  }
}

operation_cost brightness_cost(const transform_case& c) {
  if (c.page.depth != 32) return {};
  return {bytes_of(c.page), c.page};
}

operation_cost contrast_cost(const transform_case& c) {
  const stored_page_form& p = c.page;
  const bool taken =
      p.depth == 8 || p.depth == 32 || (p.colormap && (p.depth == 2 || p.depth == 4));
  if (!taken) return {};
  return {cost_add(bytes_of(p), CODEC_BYTES), p};
}

// The unsharp mask of each channel: its blur, a 32-bit accumulator and its result; a colour page
// also holds the channel it works on and the results of the channels before.
operation_cost sharp_cost(const transform_case& c) {
  const stored_page_form& p = c.page;
  if (p.depth == 1) return {};
  const bool converted = p.colormap || (p.depth != 8 && p.depth != 32);
  const int depth = p.colormap ? (p.colour ? 32 : 8) : p.depth == 32 ? 32 : 8;
  const uint64_t channel = form_image_bytes(p, 8);
  const uint64_t sharpening = cost_times(channel, depth == 32 ? 9 : 6);
  return {sum_of({converted ? form_image_bytes(p, depth) : 0, sharpening, CODEC_BYTES}),
          image_form(p, p.width, p.height, depth, false)};
}

operation_cost remove_border_cost(const transform_case& c) {
  const stored_page_form& p = c.page;
  const int64_t pixels = std::min(c.request.min_width, c.request.min_height);
  if (pixels == 0) return {0, p};
  if (pixels < 0 || 2 * pixels >= int64_t{p.width} || 2 * pixels >= int64_t{p.height}) return {};
  const auto border = static_cast<uint64_t>(2 * pixels);
  stored_page_form result = image_form(p, p.width - border, p.height - border, p.depth, p.colormap);
  return {bytes_of(result), result};
}

// The text's 1-bit image, the same at the page's depth and scaled to its resolution (with what
// scaling and its sharpening hold); pasted on P itself, which is the result.
operation_cost text_annotation_cost(const transform_case& c) {
  const stored_page_form& p = c.page;
  const transform_request_data& r = c.request;
  if (r.left < 0 || int64_t{r.right} >= int64_t{p.width} || r.left > r.right) return {};
  if (r.top < 0 || int64_t{r.bottom} >= int64_t{p.height} || r.top > r.bottom) return {};
  if (p.depth != 1 && p.depth != 8 && p.depth != 16 && p.depth != 32) return {};
  int width = 0, height = 0;
  measure_text_image(r.text_annotation, &width, &height);
  if (width == 0 || height == 0) return {};
  height += TEXT_IMAGE_TOP_MARGIN;
  auto scaled_side = [](int side, int32_t resolution) {
    return static_cast<uint64_t>(
               std::ceil(static_cast<double>(side) * page_text_resolution(resolution) /
                         TEXT_IMAGE_RESOLUTION)) +
           1;
  };
  const uint64_t scaled_width = scaled_side(width, c.xres);
  const uint64_t scaled_height = scaled_side(height, c.yres);
  const uint64_t text = sized(static_cast<uint64_t>(width), static_cast<uint64_t>(height), 1);
  const uint64_t working =
      p.depth == 1
          ? cost_add(text, cost_times(sized(scaled_width, scaled_height, 1), 2))
          : sum_of({text, sized(static_cast<uint64_t>(width), static_cast<uint64_t>(height), 32),
                    cost_times(sized(scaled_width, scaled_height, 32), 4)});
  return {cost_add(working, CODEC_BYTES), p};
}

// ---- The imaging kit's operations, on its own image K of the page (1-bit without a colour
// table).

stored_page_form kit_image_form(const stored_page_form& page) {
  stored_page_form form = page;
  if (form.depth == 1) form.colormap = form.colour = false;
  return form;
}

// What gray and colour operations work on: 8-bit gray or 32-bit colour.
int kit_working_depth(const stored_page_form& p) {
  if (p.colormap) return p.colour ? 32 : 8;
  return p.depth == 32 ? 32 : 8;
}
uint64_t kit_conversion(const stored_page_form& p) {
  const bool converted = p.colormap || (p.depth != 8 && p.depth != 32);
  return converted ? form_image_bytes(p, kit_working_depth(p)) : 0;
}

operation_cost despeckle_cost(const transform_case& c) {
  if (c.page.depth != 1) return {};
  // The result and the marks of the pixels visited.
  return {cost_add(cost_times(form_image_bytes(c.page, 1), 2), CODEC_BYTES),
          kit_image_form(c.page)};
}

operation_cost deskew_cost(const transform_case& c) {
  const stored_page_form& p = c.page;
  if (p.depth != 1) return {};
  const uint64_t image = form_image_bytes(p, 1);
  // The skew is measured on the page reduced twice and four times (with their sheared copies),
  // then the page is rotated (sheared through an intermediate image at the most).
  const uint64_t skew = cost_add(image, cost_times(p.height, 2 * k_row_word));
  const uint64_t rotation = cost_add(cost_times(image, 2), cost_times(p.height, k_row_word));
  return {cost_add(std::max(skew, rotation), CODEC_BYTES), kit_image_form(p)};
}

// The kit removes lines in the page's own image (kits/bitonal_morph.h): beside it the lines of each
// direction asked, then a working image (the lines' thick parts, or the closing that reattaches
// strokes) and the suffix rows of its column windows, and a few rows. None of it grows with the
// length or the thickness asked.
operation_cost remove_lines_cost(const transform_case& c) {
  const stored_page_form& p = c.page;
  const transform_request_data& r = c.request;
  if (p.depth != 1) return {};
  const uint64_t directions = (r.horz_lines != 0 ? 1 : 0) + (r.vert_lines != 0 ? 1 : 0);
  return {cost_add(cost_times(form_image_bytes(p, 1), directions + 2), CODEC_BYTES),
          kit_image_form(p)};
}

// A 3 x 3 brick: on a 1-bit page through an intermediate image; on gray or colour, each channel in
// turn through Leptonica's bordered gray morphology.
operation_cost morphology_cost(const transform_case& c) {
  const stored_page_form& p = c.page;
  if (p.depth == 1) {
    return {cost_add(cost_times(form_image_bytes(p, 1), 2), CODEC_BYTES), kit_image_form(p)};
  }
  const int depth = kit_working_depth(p);
  const uint64_t channel = form_image_bytes(p, 8);
  const uint64_t bordered =
      sized(uint64_t{p.width} + k_gray_morph_border, uint64_t{p.height} + k_gray_morph_border, 8);
  const uint64_t morph = sum_of({cost_times(bordered, 2), channel, depth == 32 ? channel : 0});
  return {sum_of({kit_conversion(p), morph, CODEC_BYTES}),
          image_form(p, p.width, p.height, depth, false)};
}

// A 1-bit page is closed and opened by a brick of up to 7 pixels, on a copy bordered by a word; a
// gray or colour one is blurred a channel at a time through a 32-bit accumulator.
operation_cost smooth_cost(const transform_case& c) {
  const stored_page_form& p = c.page;
  if (p.depth == 1) {
    const uint64_t bordered = sized(uint64_t{p.width} + 2 * k_safe_border_unit,
                                    uint64_t{p.height} + 2 * k_safe_border_unit, 1);
    return {cost_add(cost_times(bordered, 3), CODEC_BYTES), kit_image_form(p)};
  }
  const int depth = kit_working_depth(p);
  const uint64_t channel = form_image_bytes(p, 8);
  const uint64_t blur = cost_times(channel, depth == 32 ? 6 : 5);
  return {sum_of({kit_conversion(p), blur, CODEC_BYTES}),
          image_form(p, p.width, p.height, depth, false)};
}

// Rows of the page are read and written in place.
operation_cost fill_cost(const transform_case& c) {
  if (c.page.depth != 1) return {};
  return {CODEC_BYTES, kit_image_form(c.page)};
}

struct transform_cost_row {
  int32_t operation;
  transform_road road;
  operation_cost (*price)(const transform_case& c);
};

constexpr transform_cost_row k_rows[] = {
    {TRANSFORM_ROTATE, transform_road::leptonica, rotate_cost},
    {TRANSFORM_DESKEW, transform_road::kit, deskew_cost},
    {TRANSFORM_DESPECKLE, transform_road::kit, despeckle_cost},
    {TRANSFORM_EXTRACT, transform_road::leptonica, extract_cost},
    {TRANSFORM_INVERT, transform_road::leptonica, invert_cost},
    {TRANSFORM_REMOVE_LINES, transform_road::kit, remove_lines_cost},
    {TRANSFORM_BPP, transform_road::leptonica, bpp_cost},
    {TRANSFORM_BRIGHTNESS, transform_road::leptonica, brightness_cost},
    {TRANSFORM_CONTRAST, transform_road::leptonica, contrast_cost},
    {TRANSFORM_DILATE, transform_road::kit, morphology_cost},
    {TRANSFORM_ERODE, transform_road::kit, morphology_cost},
    {TRANSFORM_SMOOTH, transform_road::kit, smooth_cost},
    {TRANSFORM_SHARP, transform_road::leptonica, sharp_cost},
    {TRANSFORM_REMOVE_BORDER, transform_road::leptonica, remove_border_cost},
    {TRANSFORM_FILLCOLOR, transform_road::kit, fill_cost},
    {TRANSFORM_FILLCOLOR_OUTSIDE, transform_road::kit, fill_cost},
    {TRANSFORM_TEXT_ANNOTATION, transform_road::leptonica, text_annotation_cost},
};

const transform_cost_row* row_of(int32_t operation) {
  for (const transform_cost_row& row : k_rows)
    if (row.operation == operation) return &row;
  return nullptr;
}

// What storing a result holds with it; nothing without one.
uint64_t storing(const stored_page_form& result) {
  if (result.width == 0) return 0;
  return cost_add(bytes_of(result), page_storing_bytes(result));
}

// The kit's result saved as PNG into the glue's buffer (Leptonica's writer copies an image of
// less than 32 bits first, and writes colour a row at a time), and that PNG decoded again.
uint64_t kit_png_bytes(const stored_page_form& result, uint64_t held) {
  const uint64_t image = bytes_of(result);
  const bool colour = result.depth == 32;
  const uint64_t buffer = vistransform_png_buffer_bytes(result.width, result.height, result.depth);
  const uint64_t writer = colour ? cost_times(result.width, 4) : image;
  const uint64_t rows =
      png_decoder_bytes(result.width, result.height, colour ? 8 : result.depth, colour ? 3 : 1);
  return max_of({
      sum_of({held, image, buffer, writer, CODEC_BYTES}),
      sum_of({held, buffer, rows, image, CODEC_BYTES}),
  });
}

}  // namespace

transform_road transform_road_of(int32_t operation) {
  const transform_cost_row* row = row_of(operation);
  return row != nullptr ? row->road : transform_road::leptonica;
}

uint64_t transform_bytes(const stored_page_form& form, uint64_t held,
                         const transform_request_data& request, int32_t xres, int32_t yres) {
  const transform_cost_row* row = row_of(request.operation);
  const transform_case c{form, request, xres, yres};
  const operation_cost made = row != nullptr ? row->price(c) : operation_cost{};
  const uint64_t page = bytes_of(form);
  if (row == nullptr || row->road == transform_road::leptonica) {
    return max_of({
        cost_add(held, form.decoding),
        cost_add(page, made.working),
        storing(made.result),
    });
  }
  // An operation the kit does not apply to the page decodes nothing.
  if (made.result.width == 0) return held;
  // The kit takes the colour table off a 1-bit page while holding it.
  const uint64_t table = form.depth == 1 && form.colormap ? page : 0;
  return max_of({
      sum_of({held, form.decoding, table}),
      sum_of({held, page, made.working}),
      kit_png_bytes(made.result, held),
      cost_add(held, storing(made.result)),
  });
}

int check_transform(const stored_page_form& form, uint64_t held,
                    const transform_request_data& request, int32_t xres, int32_t yres,
                    char* error) {
  const uint64_t cost = transform_bytes(form, held, request, xres, yres);
  if (cost <= PAGE_DECODED_MAX_BYTES) return 0;
  page_too_large_text("transform", form, cost, error);
  return 1;
}
