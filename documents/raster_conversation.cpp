/*
 * Turns a raster_order into the bytes of an RASTER_ORDER message and back, and gives the byte
 * length of one page row. Encoding writes the five ints first, each as 4 bytes in the machine's
 * order, then the four texts, each as a 32-bit length followed by its bytes. Decoding reads the
 * same fields in the same order through order_reader.
 */
#include "documents/raster_conversation.h"

#include <cstring>

namespace {

void put_int(std::string& out, int32_t value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void put_text(std::string& out, const std::string& text) {
  auto length = static_cast<uint32_t>(text.size());
  out.append(reinterpret_cast<const char*>(&length), sizeof length);
  out += text;
}

// Reads the fields in order; once one is missing every later one fails too.
struct order_reader {
  std::string_view rest;
  bool ok = true;

  int32_t take_int() {
    int32_t value = 0;
    // Once ok is false, every later read returns 0 without touching rest.
    if (!ok || rest.size() < sizeof value) {
      ok = false;
      return 0;
    }
    std::memcpy(&value, rest.data(), sizeof value);
    rest.remove_prefix(sizeof value);
    return value;
  }

  std::string take_text() {
    uint32_t length = 0;
    if (!ok || rest.size() < sizeof length) {
      ok = false;
      return {};
    }
    std::memcpy(&length, rest.data(), sizeof length);
    rest.remove_prefix(sizeof length);
    // A length that claims more bytes than remain fails the read instead of reading past the end.
    if (rest.size() < length) {
      ok = false;
      return {};
    }
    std::string text(rest.substr(0, length));
    rest.remove_prefix(length);
    return text;
  }
};

}  // namespace

std::string raster_order_encode(const raster_order& order) {
  std::string out;
  put_int(out, order.mode);
  put_int(out, order.dpi);
  put_int(out, order.first_page);
  put_int(out, order.last_page);
  put_int(out, order.page_cpu_seconds);
  put_text(out, order.kit_path);
  put_text(out, order.pdf_path);
  put_text(out, order.user_password);
  put_text(out, order.owner_password);
  return out;
}

bool raster_order_decode(std::string_view bytes, raster_order* order) {
  order_reader in{bytes};
  raster_order decoded;
  decoded.mode = in.take_int();
  decoded.dpi = in.take_int();
  decoded.first_page = in.take_int();
  decoded.last_page = in.take_int();
  decoded.page_cpu_seconds = in.take_int();
  decoded.kit_path = in.take_text();
  decoded.pdf_path = in.take_text();
  decoded.user_password = in.take_text();
  decoded.owner_password = in.take_text();
  // Leftover bytes also make it no order, and *order is written only on success.
  if (!in.ok || !in.rest.empty()) return false;
  *order = std::move(decoded);
  return true;
}

uint64_t raster_row_bytes(int32_t width, int32_t bytes_per_pixel) {
  // A width of 0 or less gives 0, which the process treats as a page with no rows.
  if (width <= 0) return 0;
  auto w = static_cast<uint64_t>(width);
  // 1-bit rows round up to whole bytes: for example, width 10 gives (10 + 7) / 8 = 2 bytes, while
  // 3 bytes per pixel gives 30.
  if (bytes_per_pixel == 0 || bytes_per_pixel == 1) return (w + 7) / 8;
  if (bytes_per_pixel == 3 || bytes_per_pixel == 4)
    return w * static_cast<uint64_t>(bytes_per_pixel);
  return 0;
}
