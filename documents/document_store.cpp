#include "documents/document_store.h"

#include "documents/document_store_test_hooks.h"
#include "documents/folmera_glue.h"
#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "service/error_text.h"
#include "service/test_settings.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t k_lock_wait_ms = 1000;
constexpr const char* k_temp_prefix = "qsd";

constexpr int32_t k_extents_at_start = 1000;
constexpr int32_t k_extents_step = 500;
constexpr int32_t k_outputs_at_start = 5;
constexpr int32_t k_outputs_step = 5;
constexpr int32_t k_imports_at_start = 50;
constexpr int32_t k_imports_step = 10;

// Record offsets are 32-bit: no byte of the store file may lie beyond this size.
constexpr uint64_t k_largest_store_size = 0xFFFFFFFFull;
// A page streamed in small pieces is read from the file this much at a time.
constexpr uint32_t k_read_ahead = 256 * 1024;

// The counts and the file handle are read without the lock; everything else is touched only
// under it, so that a table that moves when it grows is never read through its old address.
struct document_store {
  plat_handle lock = nullptr;
  std::atomic<int32_t> session_start{-1};
  std::atomic<int32_t> page_count{0};
  int32_t extent_capacity = 0;
  image_extent* image_extents = nullptr;
  std::atomic<int32_t> output_count{0};
  int32_t output_capacity = 0;
  output_record* outputs = nullptr;
  std::atomic<plat_handle> file{nullptr};
  int32_t import_capacity = 0;
  std::atomic<int32_t> import_count{0};
  import_info* imports = nullptr;
  // The bytes of the file last read ahead for read_document_bytes: file[ahead_start, + size).
  // Records are only ever appended, so they stay true until the file closes.
  std::vector<char> ahead;
  uint64_t ahead_start = 0;
  // The bytes of the file in use: its records, and the places set aside for records to come.
  uint64_t end = 0;
  // Counts the opens: which reservation's store was opened last.
  uint64_t generation = 0;
  // The generation of the store open now, 0 while none is. Written under the lock, read also
  // without it (binding, work_store_open), so that a reader outside the lock sees a close at once.
  std::atomic<uint64_t> open_generation{0};
};

document_store store;

// The store that the calling thread's work stores into (see bind_thread_to_store); 0: unbound.
constexpr uint64_t k_no_store = UINT64_MAX;
thread_local uint64_t bound_generation = 0;

// The open store is not the one the calling thread's work began with (or none is open for work
// that began with one). Exact under the lock; without it, a close is seen at once.
bool store_of_another_reservation() {
  return bound_generation != 0 && bound_generation != store.open_generation.load();
}

// The store lock for the life of a scope. A failed wait writes
// "<function> error acquiring mutex ret %d error (%ld) %s".
class store_lock {
 public:
  store_lock() = default;
  store_lock(const store_lock&) = delete;
  store_lock& operator=(const store_lock&) = delete;
  ~store_lock() {
    if (held_) plat_mutex_release(store.lock);
  }

  bool take(const char* function, char* error) {
    uint32_t ret = plat_wait_one(store.lock, k_lock_wait_ms);
    if (ret != PLAT_WAIT_OBJECT_0) {
      report(function, ret, error);
      return false;
    }
    held_ = true;
    return true;
  }

  void release() {
    if (held_) plat_mutex_release(store.lock);
    held_ = false;
  }

  bool held() const { return held_; }

  // Waits in steps of the usual wait until the lock comes; only a wait that fails outright (no
  // lock to wait on) gives up.
  bool take_patiently(const char* function, char* error) {
    for (;;) {
      uint32_t ret = plat_wait_one(store.lock, k_lock_wait_ms);
      if (ret == PLAT_WAIT_OBJECT_0) {
        held_ = true;
        return true;
      }
      if (ret != PLAT_WAIT_TIMEOUT) {
        report(function, ret, error);
        return false;
      }
    }
  }

 private:
  static void report(const char* function, uint32_t ret, char* error) {
    uint32_t code = plat_last_error();
    error_text_set(error, "%s error acquiring mutex ret %d error (%ld) %s", function,
                   static_cast<int>(ret), static_cast<long>(code), system_error_text(code));
  }

  bool held_ = false;
};

bool valid_index(int index) {
  return index >= 0 && index < store.page_count.load(std::memory_order_acquire);
}

void invalid_index(const char* function, int index, char* error) {
  error_text_set(error, "%s invalid index %d actual count %d", function, index,
                 store.page_count.load(std::memory_order_acquire));
}

// The page exists in an open store: 3 "<function> invalid index ...", 1 "<function> hFile == NULL".
// Checked once more under the lock, as a close may come between the first look and the lock.
int check_page(const char* function, int index, char* error) {
  if (!valid_index(index)) {
    invalid_index(function, index, error);
    return 3;
  }
  if (store.file.load() == nullptr || store_of_another_reservation()) {
    error_text_set(error, "%s hFile == NULL", function);
    return 1;
  }
  return 0;
}

// Reads exactly size bytes at position. "<function> error reading %ld bytes of <what> %d" when the
// read fails, "<function> error read %ld bytes wanted %ld bytes" when it comes up short.
int read_at(const char* function, const char* what, int index, uint64_t position, void* buffer,
            uint32_t size, uint32_t* done, char* error) {
  *done = 0;
  // One positioned read: pages are streamed in small pieces, each its own read.
  if (!plat_file_read_at(store.file.load(), position, buffer, size, done)) {
    error_text_set(error, "%s error reading %ld bytes of %s %d", function, static_cast<long>(size),
                   what, index);
    return 1;
  }
  if (*done != size) {
    error_text_set(error, "%s error read %ld bytes wanted %ld bytes", function,
                   static_cast<long>(*done), static_cast<long>(size));
    return 1;
  }
  return 0;
}

// One write of a record part, at its place in the file.
int write_document_bytes(plat_handle file, uint64_t at, const void* bytes, uint32_t size,
                         char* error) {
  uint32_t written = 0;
  if (!plat_file_write_at(file, at, bytes, size, &written)) {
    uint32_t code = plat_last_error();
    error_text_set(error, "add_new_image WriteFile bytes %ld error (%ld) %s",
                   static_cast<long>(size), static_cast<long>(code), system_error_text(code));
    return 1;
  }
  if (written != size) {
    error_text_set(error, "add_new_image WriteFile bytes %ld written %ld", static_cast<long>(size),
                   static_cast<long>(written));
    return 1;
  }
  return 0;
}

// Index of a name among the outputs in use, first match; -1 when none, and for work of another
// reservation, which never reaches this one's outputs. Under the lock.
int find_output(const char* name) {
  if (store_of_another_reservation()) return -1;
  int count = store.output_count.load();
  for (int i = 0; i < count; i++) {
    if (store.outputs[i].name != nullptr && std::strcmp(store.outputs[i].name, name) == 0) return i;
  }
  return -1;
}

// Closes every output's file (deleting it) and empties the whole table. Under the lock, or at
// the end of the store's life.
void clear_outputs() {
  if (store.outputs == nullptr) return;
  int count = store.output_count.load();
  for (int i = 0; i < count; i++) {
    if (store.outputs[i].file != nullptr) plat_close_handle(store.outputs[i].file);
    std::free(store.outputs[i].name);
  }
  std::memset(store.outputs, 0, sizeof(output_record) * static_cast<size_t>(store.output_capacity));
  store.output_count = 0;
}

// Makes room for one more entry: a full table grows by step entries, keeping them (new entries
// zero-filled). False when memory runs out, with the table as it was and *bytes the size asked.
template <class T>
bool room_for_one(T*& table, int32_t& capacity, int32_t count, int32_t step, size_t* bytes) {
  *bytes = 0;
  if (count < capacity) return true;
  *bytes = sizeof(T) * (static_cast<size_t>(capacity) + static_cast<size_t>(step));
  if (capacity > INT32_MAX - step) return false;
  T* grown = static_cast<T*>(std::realloc(table, *bytes));
  if (grown == nullptr) return false;
  std::memset(grown + capacity, 0, sizeof(T) * static_cast<size_t>(step));
  table = grown;
  capacity += step;
  return true;
}

// A new empty file in the temporary folder for the store or an output, claimed by *claim; a
// failure writes "<function> error from GetTempFileName (%ld) %s".
bool make_temp_file(const char* function, std::string* path, plat_handle* claim, char* error) {
  if (plat_temp_file_claimed(k_temp_prefix, path, claim)) return true;
  uint32_t code = plat_last_error();
  error_text_set(error, "%s error from GetTempFileName (%ld) %s", function, static_cast<long>(code),
                 system_error_text(code));
  return false;
}

}  // namespace

int init_document_store(const char* caller, char* error) {
  if (store.lock != nullptr) return 0;
  if (caller == nullptr) caller = "";
  store.lock = plat_mutex_create(false);
  if (store.lock == nullptr) {
    uint32_t code = plat_last_error();
    error_text_set(error, "%s init_document_store error creating mutex (%ld) %s", caller,
                   static_cast<long>(code), system_error_text(code));
    return 1;
  }
  store.extent_capacity = k_extents_at_start;
  store.page_count = 0;
  store.session_start = -1;
  store.image_extents =
      static_cast<image_extent*>(std::calloc(k_extents_at_start, sizeof(image_extent)));
  if (store.image_extents == nullptr) {
    free_document_store();
    error_text_set(error, "%s init_document_store error allocating extents %d bytes", caller,
                   static_cast<int>(k_extents_at_start * sizeof(image_extent)));
    return 2;
  }
  store.output_capacity = k_outputs_at_start;
  store.outputs =
      static_cast<output_record*>(std::calloc(k_outputs_at_start, sizeof(output_record)));
  if (store.outputs == nullptr) {
    free_document_store();
    error_text_set(error, "%s init_document_store error allocating output %d bytes", caller,
                   static_cast<int>(k_outputs_at_start * sizeof(output_record)));
    return 2;
  }
  store.import_capacity = k_imports_at_start;
  store.import_count = 0;
  store.imports = static_cast<import_info*>(std::calloc(k_imports_at_start, sizeof(import_info)));
  if (store.imports == nullptr) {
    free_document_store();
    error_text_set(error, "%s init_document_store error allocating import_info %d bytes", caller,
                   static_cast<int>(k_imports_at_start * sizeof(import_info)));
    return 2;
  }
  // A process killed while it made an output or received a download left that file behind;
  // nothing else would ever remove it.
  plat_remove_unclaimed_temp_files(plat_temp_folder().c_str(), k_temp_prefix);
  return 0;
}

void free_document_store() {
  if (store.lock != nullptr) {
    plat_close_handle(store.lock);
    store.lock = nullptr;
  }
  std::free(store.image_extents);
  store.image_extents = nullptr;
  store.extent_capacity = 0;
  store.page_count = 0;
  store.session_start = -1;
  store.open_generation = 0;
  if (plat_handle file = store.file.exchange(nullptr)) plat_close_handle(file);
  clear_outputs();
  std::free(store.outputs);
  store.outputs = nullptr;
  store.output_capacity = 0;
  std::free(store.imports);
  store.imports = nullptr;
  store.import_capacity = 0;
  store.import_count = 0;
}

int open_document_store(char* error, char* path, size_t path_size) {
  if (path != nullptr && path_size > 0) path[0] = '\0';
  if (store.file.load() != nullptr) {
    error_text_set(error, "open_document_store file is already open");
    return 1;
  }
  if (store.image_extents == nullptr) {
    error_text_set(error, "open_document_store extents is NULL");
    return 1;
  }
  std::string name;
  plat_handle claimed = nullptr;
  if (!make_temp_file("open_document_store", &name, &claimed, error)) return 1;
  plat_unique_handle claim(claimed);
  // Every way out deletes the name (or opens it delete-on-close) before the claim goes.
  store_lock lock;
  if (!lock.take("open_document_store", error)) {
    plat_delete_file(name.c_str());
    return 1;
  }
  // Two reservations cannot open at once, but the look above was made without the lock.
  if (store.file.load() != nullptr) {
    plat_delete_file(name.c_str());
    error_text_set(error, "open_document_store file is already open");
    return 1;
  }
  plat_handle file =
      plat_file_open(name.c_str(), plat_file_access::read_write,
                     plat_file_disposition::create_always, PLAT_FILE_DELETE_ON_CLOSE);
  if (file == nullptr) {
    uint32_t code = plat_last_error();
    plat_delete_file(name.c_str());
    error_text_set(error, "open_document_store CreateFile error file %s error (%ld) %s",
                   name.c_str(), static_cast<long>(code), system_error_text(code));
    return 1;
  }
  // A new reservation starts with nothing of the last one, whatever work of it outlived it.
  store.page_count = 0;
  store.import_count = 0;
  store.session_start = -1;
  clear_outputs();
  std::vector<char>().swap(store.ahead);
  store.ahead_start = 0;
  store.end = 0;
  store.generation += 1;
  store.open_generation = store.generation;
  store.file = file;
  if (path != nullptr && path_size >= name.size() + 1)
    std::memcpy(path, name.c_str(), name.size() + 1);
  return 0;
}

uint64_t bind_thread_to_store() {
  // No lock: a busy store must not leave a request bound to none.
  uint64_t open = store.open_generation.load();
  return std::exchange(bound_generation, open != 0 ? open : k_no_store);
}

bool work_store_open() { return !store_of_another_reservation(); }

void restore_thread_store_binding(uint64_t binding) { bound_generation = binding; }

int close_document_store(char* error) {
  if (store.file.load() == nullptr) return 0;
  store_lock lock;
  if (!lock.take_patiently("close_document_store", error)) return 1;
  // Marked closed first: the PDF reader's glue looks at this, without the lock, before it opens a
  // document for work, so a document opened after this is closed below.
  store.open_generation = 0;
  if (plat_handle file = store.file.exchange(nullptr)) plat_close_handle(file);
  std::vector<char>().swap(store.ahead);
  store.ahead_start = 0;
  folmera_close_document();
  store.page_count = 0;
  store.import_count = 0;
  store.session_start = -1;
  clear_outputs();
  lock.release();
  test_hold("store_closed");
  return 0;
}

namespace {

// The file's bytes from `at` on go (a record that failed, a place set aside and given up at the
// file's end): on a full disk they would take the room that the logs and the next page need.
void cut_file_at(uint64_t at) {
  plat_handle file = store.file.load();
  if (plat_file_seek(file, static_cast<int64_t>(at), plat_seek_origin::begin, nullptr))
    plat_file_set_end(file);
  store.end = at;
}

// Where the next record goes: past the file's records and the places set aside, and past the
// file's end (whatever else wrote there). 1 with a text when the end cannot be found.
int find_end(char* error) {
  uint64_t size = 0;
  if (!plat_file_seek(store.file.load(), 0, plat_seek_origin::end, &size)) {
    uint32_t code = plat_last_error();
    error_text_set(error, "add_new_document error moving to end of file (%ld) %s",
                   static_cast<long>(code), system_error_text(code));
    return 1;
  }
  store.end = std::max(store.end, size);
  return 0;
}

// Whether a record of record_size bytes still fits the file's 32-bit positions; else 1 with a text.
int check_room(uint64_t record_size, char* error) {
  if (store.end > k_largest_store_size || record_size > k_largest_store_size - store.end) {
    error_text_set(error,
                   "add_new_document store file would pass %llu bytes: it holds %llu bytes, the "
                   "page needs %llu",
                   static_cast<unsigned long long>(k_largest_store_size),
                   static_cast<unsigned long long>(store.end),
                   static_cast<unsigned long long>(record_size));
    return 1;
  }
  return 0;
}

// The new page's extent, once its record is whole in the file. Under the lock.
int add_extent(const image_extent& extent, char* error, int32_t* new_index) {
  int32_t count = store.page_count.load();
  size_t bytes = 0;
  if (!room_for_one(store.image_extents, store.extent_capacity, count, k_extents_step, &bytes)) {
    error_text_set(error, "add_new_document error realloc image_extents size %zu", bytes);
    return 2;
  }
  store.image_extents[count] = extent;
  // Raised only once the record is complete: readers check indexes against it without the lock.
  store.page_count.store(count + 1, std::memory_order_release);
  if (new_index != nullptr) *new_index = count;
  return 0;
}

}  // namespace

int add_new_document(int32_t format, const void* doc_data, uint32_t num_doc_bytes, const void* info,
                     int32_t info_size, const void* data, int32_t num_data_bytes, char* error,
                     int32_t* new_index) {
  if (store.file.load() == nullptr) {
    error_text_set(error, "add_new_document hFile == NULL");
    return 1;
  }
  if (format <= 0 || doc_data == nullptr || num_doc_bytes == 0 || info == nullptr ||
      info_size <= 0) {
    error_text_set(
        error,
        "add_new_document format <= 0 || doc_data == NULL || num_doc_bytes == 0 || info == NULL || "
        "info_size == 0");
    return 3;
  }
  if (data != nullptr && num_data_bytes == 0) {
    error_text_set(error, "add_new_document num_data_bytes == 0, data not NULL");
    return 3;
  }
  if (data == nullptr && num_data_bytes != 0) {
    error_text_set(error, "add_new_document num_data_bytes != 0, data == NULL");
    return 3;
  }
  if (num_data_bytes < 0) {
    error_text_set(error, "add_new_document num_data_bytes %d is negative", num_data_bytes);
    return 3;
  }
  test_hold("page_storing");
  store_lock lock;
  if (!lock.take("add_new_document", error)) return 1;
  if (store.file.load() == nullptr || store_of_another_reservation()) {
    error_text_set(error, "add_new_document hFile == NULL");
    return 1;
  }
  uint64_t record_size =
      static_cast<uint64_t>(info_size) + num_doc_bytes + static_cast<uint64_t>(num_data_bytes);
  if (int rc = find_end(error); rc != 0) return rc;
  if (int rc = check_room(record_size, error); rc != 0) return rc;
  const uint64_t end = store.end;
  plat_handle file = store.file.load();
  int ret = write_document_bytes(file, end, info, static_cast<uint32_t>(info_size), error);
  if (ret == 0) ret = write_document_bytes(file, end + info_size, doc_data, num_doc_bytes, error);
  if (ret == 0 && num_data_bytes != 0)
    ret = write_document_bytes(file, end + info_size + num_doc_bytes, data,
                               static_cast<uint32_t>(num_data_bytes), error);
  if (ret == 0) {
    store.end = end + record_size;
    ret = add_extent(
        image_extent{static_cast<uint32_t>(end), format, info_size, num_data_bytes, num_doc_bytes},
        error, new_index);
  }
  // The part of a record that did reach the file is cut off again. The text says what failed.
  if (ret != 0) cut_file_at(end);
  return ret;
}

int begin_document_append(int32_t info_size, uint32_t num_doc_bytes, document_append* append,
                          char* error) {
  *append = document_append{};
  if (num_doc_bytes == 0 || info_size <= 0) {
    error_text_set(error, "add_new_document num_doc_bytes == 0 || info_size == 0");
    return 3;
  }
  store_lock lock;
  if (!lock.take("add_new_document", error)) return 1;
  if (store.file.load() == nullptr || store_of_another_reservation()) {
    error_text_set(error, "add_new_document hFile == NULL");
    return 1;
  }
  uint64_t record_size = static_cast<uint64_t>(info_size) + num_doc_bytes;
  if (int rc = find_end(error); rc != 0) return rc;
  if (int rc = check_room(record_size, error); rc != 0) return rc;
  // The place's own handle keeps the file while its bytes are written without the lock, also
  // should the store close meanwhile.
  plat_handle file = nullptr;
  if (!plat_duplicate_handle(store.file.load(), &file)) {
    uint32_t code = plat_last_error();
    error_text_set(error, "add_new_document error holding the file (%ld) %s",
                   static_cast<long>(code), system_error_text(code));
    return 1;
  }
  *append =
      document_append{store.open_generation.load(), store.end, info_size, num_doc_bytes, file};
  store.end += record_size;
  return 0;
}

int write_document_append(const document_append& append, uint32_t at, const void* bytes,
                          uint32_t size, char* error) {
  if (append.file == nullptr || at > append.page_size || size > append.page_size - at) {
    error_text_set(error, "add_new_document bytes outside the page's place");
    return 3;
  }
  return write_document_bytes(append.file, append.offset + append.info_size + at, bytes, size,
                              error);
}

namespace {

// The place ends, with or without its page: its handle goes, and a place left empty at the file's
// end is cut off. Under the lock.
void close_place(document_append* append, bool kept) {
  if (!kept && append->generation == store.open_generation.load() &&
      store.end == append->offset + static_cast<uint64_t>(append->info_size) + append->page_size)
    cut_file_at(append->offset);
  if (append->file != nullptr) plat_close_handle(append->file);
  *append = document_append{};
}

}  // namespace

int end_document_append(document_append* append, int32_t format, const void* info, char* error,
                        int32_t* new_index) {
  test_hold("page_storing");
  if (append->file == nullptr || format <= 0 || info == nullptr) {
    error_text_set(error, "add_new_document no place set aside for the page");
    return 3;
  }
  int ret = write_document_bytes(append->file, append->offset, info,
                                 static_cast<uint32_t>(append->info_size), error);
  store_lock lock;
  if (!lock.take("add_new_document", error)) ret = 1;
  // A store closed meanwhile (the reservation ended) takes no page of its work.
  if (ret == 0 &&
      (append->generation != store.open_generation.load() || store_of_another_reservation())) {
    error_text_set(error, "add_new_document hFile == NULL");
    ret = 1;
  }
  if (ret == 0)
    ret = add_extent(image_extent{static_cast<uint32_t>(append->offset), format, append->info_size,
                                  0, append->page_size},
                     error, new_index);
  if (lock.held()) {
    close_place(append, ret == 0);
  } else {
    plat_close_handle(append->file);
    *append = document_append{};
  }
  return ret;
}

void abandon_document_append(document_append* append) {
  if (append->file == nullptr) return;
  store_lock lock;
  char ignored[ERROR_TEXT_SIZE];
  if (lock.take("add_new_document", ignored)) {
    close_place(append, false);
    return;
  }
  plat_close_handle(append->file);
  *append = document_append{};
}

int get_document_count() { return store.page_count.load(std::memory_order_acquire); }

int get_document_size(int index, int32_t* format, uint32_t* page_byte_size, int32_t* info_size,
                      int32_t* extra_data_size, char* error) {
  if (page_byte_size == nullptr) {
    error_text_set(error, "size == NULL");
    return 3;
  }
  *page_byte_size = 0;
  if (!valid_index(index)) {
    invalid_index("get_document_size", index, error);
    return 3;
  }
  store_lock lock;
  if (!lock.take("get_document_size", error)) return 1;
  if (!valid_index(index)) {
    invalid_index("get_document_size", index, error);
    return 3;
  }
  const image_extent& entry = store.image_extents[index];
  if (format != nullptr) *format = entry.format;
  *page_byte_size = entry.page_byte_size;
  if (info_size != nullptr) *info_size = entry.info_size;
  if (extra_data_size != nullptr) *extra_data_size = entry.extra_data_size;
  return 0;
}

int get_document(int index, void* buffer, uint32_t buffer_size, char* error) {
  if (int ret = check_page("get_document", index, error); ret != 0) return ret;
  if (buffer == nullptr || buffer_size == 0) {
    error_text_set(error, "get_document buffer is NULL or buffer_size == 0");
    return 1;
  }
  store_lock lock;
  if (!lock.take("get_document", error)) return 1;
  if (int ret = check_page("get_document", index, error); ret != 0) return ret;
  const image_extent entry = store.image_extents[index];
  uint32_t wanted = std::min(buffer_size, entry.page_byte_size);
  uint32_t done = 0;
  return read_at("get_document", "image", index,
                 uint64_t{entry.record_offset} + static_cast<uint32_t>(entry.info_size), buffer,
                 wanted, &done, error);
}

int get_document_info(int index, void* buffer, uint32_t buffer_size, char* error) {
  if (int ret = check_page("get_document_info", index, error); ret != 0) return ret;
  if (buffer == nullptr) {
    error_text_set(error, "get_document_info info == NULL");
    return 3;
  }
  std::memset(buffer, 0, buffer_size);
  store_lock lock;
  if (!lock.take("get_document_info", error)) return 1;
  if (int ret = check_page("get_document_info", index, error); ret != 0) return ret;
  const image_extent entry = store.image_extents[index];
  if (buffer_size < static_cast<uint32_t>(entry.info_size)) {
    error_text_set(error, "get_document_info info_size is %ld buffer size is %ld",
                   static_cast<long>(entry.info_size), static_cast<long>(buffer_size));
    return 1;
  }
  uint32_t done = 0;
  return read_at("get_document_info", "document", index, entry.record_offset, buffer,
                 static_cast<uint32_t>(entry.info_size), &done, error);
}

int read_document_bytes(int index, void* buffer, uint32_t* length, uint32_t offset, char* error) {
  if (error == nullptr) return 3;
  if (offset > 0) test_hold("page_piece_reading");
  if (int ret = check_page("read_document_bytes", index, error); ret != 0) return ret;
  if (buffer == nullptr || length == nullptr || *length == 0) {
    error_text_set(error, "read_document_bytes buffer is NULL or buffer_size == 0");
    return 3;
  }
  store_lock lock;
  if (!lock.take("read_document_bytes", error)) return 1;
  if (int ret = check_page("read_document_bytes", index, error); ret != 0) return ret;
  const image_extent entry = store.image_extents[index];
  if (offset > entry.page_byte_size) {
    error_text_set(error, "read_document_bytes offset %ld is more than size %ld",
                   static_cast<long>(offset), static_cast<long>(entry.page_byte_size));
    return 3;
  }
  uint32_t wanted = std::min(*length, entry.page_byte_size - offset);
  if (wanted == 0) {
    *length = 0;
    return 0;
  }
  const uint64_t page_start =
      uint64_t{entry.record_offset} + static_cast<uint32_t>(entry.info_size);
  const uint64_t position = page_start + offset;
  if (position < store.ahead_start || position + wanted > store.ahead_start + store.ahead.size()) {
    // The page is streamed in small pieces: the file is read a larger block at a time, each
    // piece then copied from it.
    uint32_t block = std::min(k_read_ahead, entry.page_byte_size - offset);
    store.ahead.clear();
    if (block > wanted) {
      store.ahead.resize(block);
      uint32_t done = 0;
      // A failed block leaves the piece to be read alone, with its own text on failure.
      char block_error[ERROR_TEXT_SIZE];
      if (read_at("read_document_bytes", "image", index, position, store.ahead.data(), block, &done,
                  block_error) != 0)
        store.ahead.clear();
      store.ahead_start = position;
    }
  }
  if (!store.ahead.empty() && position >= store.ahead_start &&
      position + wanted <= store.ahead_start + store.ahead.size()) {
    std::memcpy(buffer, store.ahead.data() + (position - store.ahead_start), wanted);
    *length = wanted;
    return 0;
  }
  uint32_t done = 0;
  int ret = read_at("read_document_bytes", "image", index, position, buffer, wanted, &done, error);
  if (ret == 0) *length = done;
  return ret;
}

int check_image_number(const char* name, int number, char* error) {
  if (number <= 0) {
    error_text_set(error, "%s : number cannot be <= 0", name != nullptr ? name : "");
    return 4;
  }
  if (number > get_document_count()) {
    error_text_set(error, "%s invalid number", name != nullptr ? name : "");
    return 4;
  }
  return 0;
}

void start_acquire_session() {
  store_lock lock;
  char ignored[ERROR_TEXT_SIZE];
  if (!lock.take_patiently("start_acquire_session", ignored) || store_of_another_reservation())
    return;
  store.session_start = store.file.load() != nullptr ? store.page_count.load() : -1;
}

void end_acquire_session() {
  store_lock lock;
  char ignored[ERROR_TEXT_SIZE];
  if (!lock.take_patiently("end_acquire_session", ignored) || store_of_another_reservation())
    return;
  store.session_start = -1;
}

acquire_session_mark mark_acquire_session() {
  store_lock lock;
  char ignored[ERROR_TEXT_SIZE];
  if (!lock.take_patiently("mark_acquire_session", ignored)) return {};
  return {store.open_generation.load(), store.session_start.load(), store.page_count.load()};
}

void resume_acquire_session(const acquire_session_mark& mark) {
  store_lock lock;
  char ignored[ERROR_TEXT_SIZE];
  if (!lock.take_patiently("resume_acquire_session", ignored) || store_of_another_reservation())
    return;
  int32_t start = -1;
  // The pages stored meanwhile are not the session's: its count goes on from where it stood.
  if (mark.generation != 0 && mark.generation == store.open_generation.load() &&
      mark.session_start >= 0)
    start = mark.session_start + store.page_count.load() - mark.page_count;
  store.session_start = start;
}

int get_session_image_count() {
  int start = store.session_start.load();
  return start < 0 ? 0 : get_document_count() - start;
}

int get_session_image_count_or_none() {
  int start = store.session_start.load();
  return start < 0 ? -1 : get_document_count() - start;
}

int get_new_output_filename(char** path, plat_handle* claim, char* error) {
  if (error == nullptr) return 1;
  if (path == nullptr) {
    error_text_set(error, "get_new_output_filename path == NULL");
    return 1;
  }
  *path = nullptr;
  if (claim == nullptr) {
    error_text_set(error, "get_new_output_filename claim == NULL");
    return 1;
  }
  *claim = nullptr;
  std::string name;
  plat_handle claimed = nullptr;
  if (!make_temp_file("get_new_output_filename", &name, &claimed, error)) return 1;
  plat_unique_handle file_claim(claimed);
  *path = strdup(name.c_str());
  if (*path == nullptr) {
    // Nobody else learns the name, so nobody else could remove the file.
    plat_delete_file(name.c_str());
    error_text_set(error, "get_new_output_filename making copy of name %s", name.c_str());
    return 2;
  }
  *claim = file_claim.release();
  return 0;
}

int add_output(const char* name, const char* path, int32_t format, char* error) {
  if (error == nullptr) return 1;
  error[0] = '\0';
  if (name == nullptr || path == nullptr) {
    error_text_set(error, "add_output error name == NULL || filename == NULL");
    return 3;
  }
  plat_unique_handle file(plat_file_open(path, plat_file_access::read_write,
                                         plat_file_disposition::open_existing,
                                         PLAT_FILE_DELETE_ON_CLOSE));
  if (!file) {
    uint32_t code = plat_last_error();
    error_text_set(error, "add_output error opening file %s error (%ld) %s", path,
                   static_cast<long>(code), system_error_text(code));
    return 1;
  }
  // From here every failure closes the new file, which deletes it.
  char* copy = strdup(name);
  if (copy == nullptr) {
    error_text_set(error, "error making copy of name %s", name);
    return 2;
  }
  store_lock lock;
  if (!lock.take("add_output", error)) {
    std::free(copy);
    return 1;
  }
  // An output finished after its reservation ended belongs to nobody: the next reservation's
  // store never lists it, and its file goes with the handle.
  if (store.file.load() == nullptr || store_of_another_reservation()) {
    std::free(copy);
    error_text_set(error, "add_output hFile == NULL");
    return 1;
  }
  int slot = find_output(name);
  if (slot >= 0 && store.outputs[slot].file != nullptr) {
    std::free(copy);
    error_text_set(error, "add_output : name already exists with an open handle");
    return 1;
  }
  if (slot < 0) {
    int32_t count = store.output_count.load();
    size_t bytes = 0;
    if (!room_for_one(store.outputs, store.output_capacity, count, k_outputs_step, &bytes)) {
      std::free(copy);
      error_text_set(error, "add_output error realloc output size %zu", bytes);
      return 2;
    }
    slot = count;
    store.output_count = count + 1;
  }
  output_record& record = store.outputs[slot];
  std::free(record.name);
  record = output_record{copy, format, file.release()};
  return 0;
}

int get_output_handle_format(const char* name, plat_handle* file, int32_t* format, char* error) {
  if (error == nullptr) return 1;
  error[0] = '\0';
  if (file == nullptr && format == nullptr) {
    error_text_set(error, "get_output_handle_format h == NULL && format == NULL");
    return 3;
  }
  if (file != nullptr) *file = nullptr;
  if (format != nullptr) *format = 0;
  if (name == nullptr) return 0;
  store_lock lock;
  if (!lock.take("get_output_handle_format", error)) return 1;
  int slot = find_output(name);
  if (slot >= 0) {
    if (file != nullptr) *file = store.outputs[slot].file;
    if (format != nullptr) *format = store.outputs[slot].format;
  }
  return 0;
}

int close_output_handle(const char* name, char* error) {
  if (error == nullptr) return 1;
  error[0] = '\0';
  if (name == nullptr) return 0;
  store_lock lock;
  if (!lock.take("close_output_handle", error)) return 1;
  int slot = find_output(name);
  if (slot >= 0 && store.outputs[slot].file != nullptr) {
    plat_close_handle(store.outputs[slot].file);
    store.outputs[slot].file = nullptr;
  }
  return 0;
}

int add_import_info(int32_t method_id, const char* file_name, int32_t start_image,
                    int32_t num_images, const char* content_type, char* error,
                    const file_digest* digest) {
  if (error == nullptr) return 1;
  error[0] = '\0';
  if (method_id == 0 || file_name == nullptr || start_image <= 0 || num_images <= 0 ||
      content_type == nullptr || content_type[0] == '\0') {
    error_text_set(error,
                   "add_import_info error name == NULL || start_image <= 0 || num_images <= 0 || "
                   "content_type == NULL "
                   "|| content_type[0] == '");
    return 3;
  }
  // A cut name could name another file: a record names its file whole or not at all.
  if (std::strlen(file_name) >= sizeof import_info{}.file_name) {
    error_text_set(error, "add_import_info file name too long (%zu bytes, at most %zu)",
                   std::strlen(file_name), sizeof import_info{}.file_name - 1);
    return 1;
  }
  plat_file_info found;
  if (!plat_path_info(file_name, &found)) {
    uint32_t code = plat_last_error();
    error_text_set(error, "add_import_info error find file error (%ld) %s", static_cast<long>(code),
                   system_error_text(code));
    return 1;
  }
  test_hold("import_recording");
  store_lock lock;
  if (!lock.take("add_import_info", error)) return 1;
  // An import that outlived its reservation (a release closed the store under it) leaves no
  // record for the next reservation's store.
  if (store.file.load() == nullptr || store_of_another_reservation()) {
    error_text_set(error, "add_import_info hFile == NULL");
    return 1;
  }
  if (store.imports == nullptr) {
    error_text_set(error, "add_import_info import_info is NULL");
    return 1;
  }
  int32_t count = store.import_count.load();
  size_t bytes = 0;
  if (!room_for_one(store.imports, store.import_capacity, count, k_imports_step, &bytes)) {
    error_text_set(error, "add_import_info error realloc import_info size %zu", bytes);
    return 2;
  }
  import_info& record = store.imports[count];
  record = import_info{};
  record.method_id = method_id;
  std::snprintf(record.file_name, sizeof record.file_name, "%s", file_name);
  record.start_image = start_image;
  record.num_images = num_images;
  std::snprintf(record.content_type, sizeof record.content_type, "%s", content_type);
  record.last_write_low = static_cast<uint32_t>(found.last_write_time);
  record.last_write_high = static_cast<uint32_t>(found.last_write_time >> 32);
  record.file_size_high = static_cast<uint32_t>(found.size >> 32);
  record.file_size_low = static_cast<uint32_t>(found.size);
  record.volume = found.volume;
  record.file_index = found.index;
  if (digest != nullptr) record.digest = *digest;
  store.import_count.store(count + 1, std::memory_order_release);
  return 0;
}

int get_import_count() { return store.import_count.load(std::memory_order_acquire); }

int get_import_info(int index, import_info* record, char* error) {
  if (record == nullptr) {
    error_text_set(error, "get_import_info record == NULL");
    return 1;
  }
  auto outside = [&] {
    if (index >= 0 && index < get_import_count()) return false;
    error_text_set(error, "get_import_info invalid index %d actual count %d", index,
                   get_import_count());
    return true;
  };
  if (outside()) return 1;
  store_lock lock;
  if (!lock.take("get_import_info", error)) return 1;
  // The store may have been closed while this waited for its lock.
  if (outside()) return 1;
  *record = store.imports[index];
  return 0;
}

int check_import_number(const char* name, int index, char* error) {
  if (index < 0) {
    error_text_set(error, "%s : number cannot be <= 0", name != nullptr ? name : "");
    return 1;
  }
  if (index >= get_import_count()) {
    error_text_set(error, "%s : invalid number", name != nullptr ? name : "");
    return 1;
  }
  return 0;
}

plat_handle document_store_lock_for_tests() { return store.lock; }

plat_handle document_store_file_for_tests() { return store.file.load(); }

int document_store_output_count_for_tests() { return store.output_count.load(); }
