/*
 * Lays a request record out as one block: plat_http_request first, then the array of unknown
 * headers, then every text with a NUL after it. The same walk measures (with a null buffer) and
 * writes, so the size a measuring call returns is exactly what a writing call for the same entry
 * uses.
 */
#include "platform/http_request_record.h"

#include <cstring>

namespace plat_http_server {

class record_writer {
 public:
  // With a null base the writer only advances its position and hands out null pointers.
  record_writer(char* base, size_t first_free) : base_(base), pos_(first_free) {}
  const char* text(std::string_view s) {
    const char* at = nullptr;
    if (base_ != nullptr) {
      std::memcpy(base_ + pos_, s.data(), s.size());
      base_[pos_ + s.size()] = '\0';
      at = base_ + pos_;
    }
    // Each text takes its length plus one for the NUL; a path of "/a" takes 3 bytes.
    pos_ += s.size() + 1;
    return at;
  }
  size_t size() const { return pos_; }

 private:
  char* base_;
  size_t pos_;
};

size_t write_record(const request_entry& e, void* buffer) {
  // With two unknown headers, the texts begin at sizeof(plat_http_request) plus two header slots.
  size_t head = sizeof(plat_http_request) + e.unknown.size() * sizeof(plat_http_unknown_header);
  char* base = static_cast<char*>(buffer);
  record_writer w(base, head);
  plat_http_request scratch{};
  // When only measuring, the fields go into a local scratch record, so the walk is the same in
  // both modes.
  plat_http_request& r = base != nullptr ? *reinterpret_cast<plat_http_request*>(base) : scratch;
  auto* unknown =
      base != nullptr
          ? reinterpret_cast<plat_http_unknown_header*>(base + sizeof(plat_http_request))
          : nullptr;
  r = plat_http_request{};
  r.request_id = e.id;
  r.verb = e.verb;
  r.verb_text = w.text(e.verb_text);
  r.version_major = e.major;
  r.version_minor = e.minor;
  r.path = w.text(e.path);
  r.path_length = static_cast<uint32_t>(e.path.size());
  r.query = w.text(e.query);
  r.query_length = static_cast<uint32_t>(e.query.size());
  r.raw_url = w.text(e.raw_url);
  r.raw_url_length = static_cast<uint32_t>(e.raw_url.size());
  for (size_t k = 0; k < std::size(e.known); k++) {
    if (!e.known[k]) continue;
    r.known[k].value = w.text(*e.known[k]);
    r.known[k].length = static_cast<uint32_t>(e.known[k]->size());
  }
  for (size_t i = 0; i < e.unknown.size(); i++) {
    plat_http_unknown_header h{};
    h.name = w.text(e.unknown[i].first);
    h.name_length = static_cast<uint32_t>(e.unknown[i].first.size());
    h.value = w.text(e.unknown[i].second);
    h.value_length = static_cast<uint32_t>(e.unknown[i].second.size());
    // Header slots are stored only when writing; measuring just counts their texts.
    if (unknown != nullptr) unknown[i] = h;
  }
  r.unknown = unknown;
  r.unknown_count = static_cast<uint32_t>(e.unknown.size());
  r.prefix = w.text(e.prefix);
  r.remote_address = e.conn->remote;
  r.local_address = e.conn->local;
  return w.size();
}

}  // namespace plat_http_server
