/*
 * Packs message bodies as raw 32-bit numbers and length-prefixed texts in the machine's own byte
 * order, and reads them back from the front. An order is encoded field by field and decoded in
 * exactly the same order. The reader latches a failure flag, so decoding checks once at the end,
 * and a short, overlong or garbled body leaves the target order untouched. reading_step_forward
 * keeps a file's page and a bitmask of the step kinds begun for that page.
 */
#include "documents/reading_conversation.h"

#include "documents/import_sink.h"

#include <cstring>

void reading_message_writer::put_int(int32_t value) { put_bytes(&value, sizeof value); }

void reading_message_writer::put_text(std::string_view text) {
  // The 32-bit length goes first so that take_text knows how many bytes follow.
  auto length = static_cast<uint32_t>(text.size());
  put_bytes(&length, sizeof length);
  bytes_.append(text);
}

void reading_message_writer::put_bytes(const void* bytes, size_t size) {
  bytes_.append(static_cast<const char*>(bytes), size);
}

// Once a field is missing every later one fails too.
int32_t reading_message_reader::take_int() {
  int32_t value = 0;
  if (!ok_ || rest_.size() < sizeof value) {
    ok_ = false;
    return 0;
  }
  std::memcpy(&value, rest_.data(), sizeof value);
  rest_.remove_prefix(sizeof value);
  return value;
}

std::string reading_message_reader::take_text() {
  uint32_t length = 0;
  if (!ok_ || rest_.size() < sizeof length) {
    ok_ = false;
    return {};
  }
  std::memcpy(&length, rest_.data(), sizeof length);
  rest_.remove_prefix(sizeof length);
  // A declared length beyond what remains fails here rather than reading past the end.
  if (rest_.size() < length) {
    ok_ = false;
    return {};
  }
  std::string text(rest_.substr(0, length));
  rest_.remove_prefix(length);
  return text;
}

std::string reading_order_encode(const reading_order& order) {
  reading_message_writer out;
  out.put_int(order.method);
  out.put_int(order.has_appref ? 1 : 0);
  out.put_text(order.appref);
  out.put_text(order.path);
  out.put_int(order.max_pages);
  out.put_int(order.first_page);
  out.put_int(order.stored_before);
  // The 64-bit count goes as its high half, then its low half. For example, 5 GiB (0x140000000) is
  // sent as 1, then 0x40000000.
  out.put_int(static_cast<int32_t>(order.stored_bytes_before >> 32));
  out.put_int(static_cast<int32_t>(order.stored_bytes_before & 0xFFFFFFFFu));
  out.put_int(order.dpi);
  out.put_int(order.bpp);
  out.put_int(order.images);
  out.put_int(order.step_cpu_seconds);
  out.put_int(order.take_digest ? 1 : 0);
  out.put_text(order.rasteriser_kit);
  out.put_text(order.pdf_reader);
  return out.bytes();
}

bool reading_order_decode(std::string_view bytes, reading_order* order) {
  reading_message_reader in(bytes);
  reading_order decoded;
  decoded.method = in.take_int();
  decoded.has_appref = in.take_int() != 0;
  decoded.appref = in.take_text();
  decoded.path = in.take_text();
  decoded.max_pages = in.take_int();
  decoded.first_page = in.take_int();
  decoded.stored_before = in.take_int();
  const auto high = static_cast<uint32_t>(in.take_int());
  const auto low = static_cast<uint32_t>(in.take_int());
  decoded.stored_bytes_before = (uint64_t{high} << 32) | low;
  decoded.dpi = in.take_int();
  decoded.bpp = in.take_int();
  decoded.images = in.take_int();
  decoded.step_cpu_seconds = in.take_int();
  decoded.take_digest = in.take_int() != 0;
  decoded.rasteriser_kit = in.take_text();
  decoded.pdf_reader = in.take_text();
  // whole() catches a failure at any field and any trailing bytes.
  if (!in.whole()) return false;
  *order = std::move(decoded);
  return true;
}

bool reading_step_forward(reading_position* at, int32_t page, int32_t kind) {
  // A kind outside 0..31 has no bit in the 32-bit mask, so it never moves the work.
  if (kind < 0 || kind >= 32) return false;
  uint32_t bit = 1u << kind;
  // A later page starts afresh with only this kind's bit set.
  if (page > at->page) {
    *at = reading_position{page, bit};
    return true;
  }
  if (page < at->page || (at->kinds & bit) != 0) return false;
  // A read resets the kinds to read alone. For example, with kinds {render}, a read gives {read},
  // so a later render moves the work forward again.
  at->kinds = kind == static_cast<int32_t>(import_step_kind::read) ? bit : at->kinds | bit;
  return true;
}
