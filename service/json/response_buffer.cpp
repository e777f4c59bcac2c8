/*
 * Collects response bytes in an allocator-backed memory buffer. Without a spill file name the
 * buffer grows by reallocation; with one, it empties itself into that file each time a write does
 * not fit. response_buffer_write is the single path for data, and the string and char writers
 * adapt it to the callback shape the JSON stream writer uses. total counts every byte, in memory
 * and on file, and last_byte lets terminate avoid writing a second zero byte. Freeing moves any
 * still-buffered bytes to the spill file before closing it.
 */
#include "service/json/response_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// A zero initial size takes this one; requests above 32768 are clamped, which bounds the memory
// kept while spilling.
constexpr uint32_t k_default_size = 8192;
constexpr uint32_t k_largest_initial_size = 32768;

// Writes everything or reports a short write.
bool write_all(int file, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    ssize_t written = ::write(file, bytes, count);
    // Interrupted writes are retried; a write of zero bytes counts as failure so the loop cannot
    // spin.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

bool open_spill_file(response_buffer* rb) {
  if (rb->spill_file >= 0) return true;
  // Any existing file is truncated and opened read-write for the owner only; once open, it is
  // reused.
  rb->spill_file = ::open(rb->spill_name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (rb->spill_file < 0) return false;
  rb->flags |= RESPONSE_BUFFER_SPILLING;
  return true;
}

// Moves the buffered bytes to the file and empties the buffer.
bool flush_to_spill_file(response_buffer* rb) {
  size_t buffered = static_cast<size_t>(rb->position - rb->buffer);
  if (!write_all(rb->spill_file, rb->buffer, buffered)) return false;
  rb->position = rb->buffer;
  rb->free_bytes = rb->capacity;
  return true;
}

bool grow(response_buffer* rb, size_t count) {
  // Called only when count exceeds free_bytes. A small shortfall doubles the capacity, a large one
  // adds twice the shortfall: capacity 8192 with 100 free and count 500 gives 16384; count 20000
  // with 0 free gives 8192 + 40000 = 48192.
  uint64_t shortfall = count - rb->free_bytes;
  uint64_t capacity =
      shortfall < rb->capacity ? uint64_t{rb->capacity} * 2 : rb->capacity + 2 * shortfall;
  // capacity is stored as uint32_t, so a larger size fails instead of wrapping.
  if (capacity > UINT32_MAX) return false;
  size_t buffered = static_cast<size_t>(rb->position - rb->buffer);
  auto* grown =
      static_cast<uint8_t*>(rb->allocator->reallocate(rb->allocator, rb->buffer, capacity));
  if (grown == nullptr) return false;
  rb->buffer = grown;
  rb->position = grown + buffered;
  rb->capacity = static_cast<uint32_t>(capacity);
  rb->free_bytes = static_cast<uint32_t>(capacity - buffered);
  return true;
}

}  // namespace

response_buffer* response_buffer_init(buffer_allocator* allocator, uint32_t initial_size,
                                      const char* spill_name) {
  // An empty spill name is rejected. A given name is copied into the same allocation right after
  // the record, so freeing the record frees the name too.
  if (allocator == nullptr || (spill_name != nullptr && spill_name[0] == '\0')) return nullptr;
  if (initial_size == 0) initial_size = k_default_size;
  if (initial_size > k_largest_initial_size) initial_size = k_largest_initial_size;
  size_t name_size = spill_name != nullptr ? std::strlen(spill_name) + 1 : 0;
  auto* rb = static_cast<response_buffer*>(
      allocator->allocate(allocator, sizeof(response_buffer) + name_size));
  if (rb == nullptr) return nullptr;
  std::memset(rb, 0, sizeof(response_buffer));
  rb->allocator = allocator;
  if (spill_name != nullptr) {
    rb->spill_name = reinterpret_cast<char*>(rb + 1);
    std::memcpy(rb->spill_name, spill_name, name_size);
  }
  rb->buffer = static_cast<uint8_t*>(allocator->allocate(allocator, initial_size));
  if (rb->buffer == nullptr) {
    allocator->free(allocator, rb);
    return nullptr;
  }
  std::memset(rb->buffer, 0, initial_size);
  rb->position = rb->buffer;
  rb->capacity = initial_size;
  rb->free_bytes = initial_size;
  rb->spill_file = -1;
  rb->last_byte = -1;
  return rb;
}

int response_buffer_write(response_buffer* rb, size_t count, const void* bytes) {
  if (rb == nullptr || (rb->flags & RESPONSE_BUFFER_FAILED) != 0 || (count > 0 && bytes == nullptr))
    return -1;
  // The count must fit the int result and total must stay within UINT32_MAX.
  if (count > INT_MAX || count > UINT32_MAX - rb->total) return -1;
  if (count == 0) return 0;
  const auto* data = static_cast<const uint8_t*>(bytes);
  if (count > rb->free_bytes) {
    if (rb->spill_name == nullptr) {
      if (!grow(rb, count)) return -1;
    } else {
      // The buffered bytes reach the file first, so the file keeps the order of writes. A failure
      // here marks the buffer failed for every later write.
      if (!open_spill_file(rb) || !flush_to_spill_file(rb)) {
        rb->flags |= RESPONSE_BUFFER_FAILED;
        return -1;
      }
      // Data larger than the whole buffer goes straight to the file; smaller data is copied into
      // the now empty buffer.
      if (count > rb->capacity) {
        if (!write_all(rb->spill_file, data, count)) return -1;
        rb->total += static_cast<uint32_t>(count);
        rb->last_byte = data[count - 1];
        return static_cast<int>(count);
      }
    }
  }
  std::memcpy(rb->position, data, count);
  rb->position += count;
  rb->free_bytes -= static_cast<uint32_t>(count);
  rb->total += static_cast<uint32_t>(count);
  // Kept for response_buffer_terminate.
  rb->last_byte = data[count - 1];
  return static_cast<int>(count);
}

int response_buffer_write_string(const char* text, void* buffer) {
  if (text == nullptr || buffer == nullptr) return -1;
  return response_buffer_write(static_cast<response_buffer*>(buffer), std::strlen(text), text);
}

int response_buffer_write_char(int byte, void* buffer) {
  uint8_t value = static_cast<uint8_t>(byte);
  // Any result other than one byte written is reported as -1.
  return response_buffer_write(static_cast<response_buffer*>(buffer), 1, &value) == 1 ? 1 : -1;
}

response_buffer_text_writer response_buffer_string_writer() { return response_buffer_write_string; }

response_buffer_byte_writer response_buffer_char_writer() { return response_buffer_write_char; }

uint32_t response_buffer_total(const response_buffer* rb) { return rb != nullptr ? rb->total : 0; }

const uint8_t* response_buffer_data(const response_buffer* rb) {
  // Once a spill file is open, memory holds only the tail of the text, so no pointer is returned.
  if (rb == nullptr || rb->spill_file >= 0) return nullptr;
  return rb->buffer;
}

int response_buffer_terminate(response_buffer* rb, bool skip_when_spilled) {
  if (rb == nullptr || (rb->flags & RESPONSE_BUFFER_FAILED) != 0) return 22;
  if (rb->spill_file >= 0 && skip_when_spilled) return 0;
  // A text that already ends in a zero byte is not terminated again.
  if (rb->last_byte == 0) return 0;
  return response_buffer_write_char(0, rb) == 1 ? 0 : 5;
}

void response_buffer_free(response_buffer* rb) {
  if (rb == nullptr) return;
  // A spill file always receives the complete text.
  if (rb->total > 0 && rb->spill_name != nullptr && open_spill_file(rb)) flush_to_spill_file(rb);
  if (rb->spill_file >= 0) ::close(rb->spill_file);
  // The buffer is freed before the record, because its pointer lives in the record.
  rb->allocator->free(rb->allocator, rb->buffer);
  rb->allocator->free(rb->allocator, rb);
}
