// The file and base64 sources over outputs registered with the store, and the imported-file
// source, driven as the HTTP server drives them: prepare, then read until a read gives nothing.
#include "documents/output_data_sources.h"

#include "documents/document_store.h"
#include "documents/document_store_test_hooks.h"
#include "documents/file_digest.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "service/base64.h"
#include "service/error_text.h"
#include "service/mem_cache.h"
#include "tests/documents/rewrite_in_place.h"
#include "tests/documents/store_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string bytes_of(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 17 + 5) & 0xFF);
  return bytes;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
}

std::string decode_base64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) break;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// What a drained source delivered.
struct drained {
  int prepare = -1;
  int read = 0;  // the failing read's result, 0 when every read succeeded
  uint32_t content_length = 0;
  std::vector<uint32_t> chunks;
  std::string body;
  std::string error;
};

class OutputSources : public open_store_test {
 protected:
  // Registers an output of the given bytes; keep_fd, when given, receives a descriptor of the
  // same file opened before the store took it over.
  void register_output(const char* name, const std::string& bytes, int* keep_fd = nullptr) {
    std::string path = tmp_ / (std::string(name) + ".out");
    write_file(path, bytes);
    if (keep_fd != nullptr) *keep_fd = open(path.c_str(), O_RDWR);
    ASSERT_EQ(add_output(name, path.c_str(), OUTPUT_FORMAT_TIFF, error_), 0) << error_;
  }

  // Installs a source and drains it; between_prepare_and_read runs once prepare succeeded,
  // after_first_chunk once the first chunk came (as the server sends it on).
  drained drain(const std::function<int(request_context*, api_response*)>& install,
                const std::function<void()>& between_prepare_and_read = {},
                const std::function<void()>& after_first_chunk = {}) {
    drained result;
    request_context context{};
    api_response response{};
    context.other_mem = mem_cache_create(4096, 1024, 8);
    context.string_mem = mem_cache_create(4096, 1024, 0);
    int rc = install(&context, &response);
    if (rc == 0) {
      result.prepare = response.source.prepare(&context, &response, nullptr);
      result.content_length = response.content_length;
      if (result.prepare == 0) {
        if (between_prepare_and_read) between_prepare_and_read();
        for (int guard = 0; guard < 100000; ++guard) {
          const char* data = nullptr;
          uint32_t length = 0;
          result.read = response.source.read(&context, &response, &data, &length);
          if (result.read != 0 || length == 0) break;
          result.chunks.push_back(length);
          result.body.append(data, length);
          if (result.chunks.size() == 1 && after_first_chunk) after_first_chunk();
        }
      }
      if (response.source.close != nullptr) response.source.close(&context, &response);
    } else {
      result.prepare = rc;
    }
    result.error = context.error;
    mem_cache_free(context.other_mem);
    mem_cache_free(context.string_mem);
    return result;
  }

  drained drain_output(const char* name, bool base64, const std::function<void()>& between = {}) {
    return drain(
        [name, base64](request_context* context, api_response* response) {
          return base64 ? prepare_output_base64_data_source(context, response, name)
                        : prepare_output_data_source(context, response, name);
        },
        between);
  }

  drained drain_import(int index, const std::function<void()>& after_first_chunk = {}) {
    return drain(
        [this, index](request_context* context, api_response* response) {
          int rc = prepare_imported_image_data_source(context, response, index);
          if (rc == 0) last_content_type_ = response->content_type;
          return rc;
        },
        {}, after_first_chunk);
  }

  std::string last_content_type_;
};

TEST_F(OutputSources, FileSourceStreamsTheOutputInChunksOf4096) {
  const std::string bytes = bytes_of(10000, 1);
  register_output("out1", bytes);
  drained d = drain_output("out1", false);
  EXPECT_EQ(d.prepare, 0) << d.error;
  EXPECT_EQ(d.read, 0) << d.error;
  EXPECT_EQ(d.content_length, 10000u);
  EXPECT_EQ(d.chunks, (std::vector<uint32_t>{4096, 4096, 1808}));
  EXPECT_EQ(d.body, bytes);
  // Each fetch starts from the file's beginning.
  drained again = drain_output("out1", false);
  EXPECT_EQ(again.body, bytes);

  register_output("small", "abc");
  drained small = drain_output("small", false);
  EXPECT_EQ(small.chunks, (std::vector<uint32_t>{3}));
  EXPECT_EQ(small.body, "abc");
}

TEST_F(OutputSources, Base64SourceChunksAreTheTextOfTheWholeFile) {
  struct row {
    size_t size;
    uint32_t content_length;
    std::vector<uint32_t> chunks;
  };
  const row rows[] = {
      {4, 8, {4, 4}},
      {1, 4, {4}},
      {3, 4, {4}},
      {3072, 4096, {4096}},
      {3073, 4100, {4096, 4}},
      {10000, 13336, {4096, 4096, 4096, 1048}},
  };
  int n = 0;
  for (const row& r : rows) {
    std::string name = "b" + std::to_string(n++);
    const std::string bytes = bytes_of(r.size, static_cast<unsigned>(n));
    register_output(name.c_str(), bytes);
    drained d = drain_output(name.c_str(), true);
    EXPECT_EQ(d.prepare, 0) << d.error;
    EXPECT_EQ(d.read, 0) << d.error;
    EXPECT_EQ(d.content_length, r.content_length) << r.size;
    EXPECT_EQ(d.body.size(), r.content_length) << r.size;
    EXPECT_EQ(d.chunks, r.chunks) << r.size;
    EXPECT_EQ(decode_base64(d.body), bytes) << r.size;
    EXPECT_TRUE(is_valid_base64(d.body.c_str())) << r.size;
    size_t padding = (3 - r.size % 3) % 3;
    EXPECT_EQ(d.body.substr(d.body.size() - padding), std::string(padding, '=')) << r.size;
    drained again = drain_output(name.c_str(), true);
    EXPECT_EQ(again.body, d.body) << r.size;
  }
}

TEST_F(OutputSources, AFileCutBetweenPrepareAndReadFailsTheRead) {
  for (bool base64 : {false, true}) {
    std::string name = base64 ? "cut64" : "cut";
    int fd = -1;
    register_output(name.c_str(), bytes_of(10000, 3), &fd);
    ASSERT_GE(fd, 0);
    drained d = drain_output(name.c_str(), base64, [fd] { ASSERT_EQ(ftruncate(fd, 5000), 0); });
    close(fd);
    EXPECT_EQ(d.prepare, 0);
    EXPECT_EQ(d.read, 1);
    EXPECT_LT(d.body.size(), d.content_length);
    // Only whole chunks came before the failure: nothing stale under the announced length.
    EXPECT_EQ(d.chunks.size(), 1u);
    std::string expected =
        std::string(base64 ? "output_base64_data_reader" : "output_data_reader") + " error (38) ";
    EXPECT_EQ(d.error.substr(0, expected.size()), expected) << d.error;
    EXPECT_NE(d.error.find(". total " + std::to_string(d.content_length) + " left_to_read "),
              std::string::npos)
        << d.error;
  }
}

TEST_F(OutputSources, UnknownAndClosedOutputsHaveNoSource) {
  register_output("gone", "0123");
  ASSERT_EQ(close_output_handle("gone", error_), 0);
  for (const char* name : {"nosuch", "gone"}) {
    drained plain = drain_output(name, false);
    EXPECT_EQ(plain.prepare, 1) << name;
    EXPECT_EQ(plain.error,
              std::string("prepare_output_data_source output ") + name + " has no open file");
    drained base64 = drain_output(name, true);
    EXPECT_EQ(base64.prepare, 1) << name;
  }
}

TEST_F(OutputSources, ImportedFilesStreamAsRecordedAndRefuseChanges) {
  const std::string bytes = bytes_of(9000, 7);
  std::string path = tmp_ / "page.tif";
  write_file(path, bytes);
  ASSERT_EQ(add_import_record(30, path, 1, 1, "image/tiff", error_), 0) << error_;
  drained d = drain_import(0);
  EXPECT_EQ(d.prepare, 0) << d.error;
  EXPECT_EQ(d.read, 0) << d.error;
  EXPECT_EQ(last_content_type_, "image/tiff");
  EXPECT_EQ(d.chunks, (std::vector<uint32_t>{4096, 4096, 808}));
  EXPECT_EQ(d.body, bytes);

  drained bad_index = drain_import(1);
  EXPECT_EQ(bad_index.prepare, 1);

  // Cut to half its size: not the imported file any more.
  ASSERT_EQ(truncate(path.c_str(), 4500), 0);
  drained cut = drain_import(0);
  EXPECT_EQ(cut.prepare, IMPORTED_FILE_REFUSED);
  EXPECT_EQ(cut.error, "the imported file " + path + " has changed since its import");

  ASSERT_EQ(unlink(path.c_str()), 0);
  drained gone = drain_import(0);
  EXPECT_EQ(gone.prepare, IMPORTED_FILE_REFUSED);
  EXPECT_EQ(gone.error, "the imported file " + path +
                            " cannot be opened: (2) The system cannot find the file specified.");
}

// The imported file is sent only while its name leads to the very file imported, with the bytes
// imported. Whatever else is there now is refused at once with the reason, and nothing is waited
// on; a change of its description alone (its permissions, another name, its times) is not a
// change of its bytes, and it is sent; bytes changed under the same size are found as they are
// sent, and the last piece never goes.
TEST_F(OutputSources, AnImportedFileIsSentOnlyWhileItIsTheFileImported) {
  const std::string bytes = bytes_of(5000, 4);
  // Gives the file at `to` the last write of the file at `from`.
  auto same_time = [](const std::string& from, const std::string& to) {
    struct stat st {};
    ASSERT_EQ(stat(from.c_str(), &st), 0);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
  };
  // The same bytes, of the same size and last write, in a file of its own (another number).
  auto twin = [&](const std::string& path) {
    std::string other = path + ".twin";
    write_file(other, bytes);
    same_time(path, other);
    return other;
  };
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  enum class outcome { sent, refused, cut };
  struct row {
    const char* name;
    std::function<void(const std::string&)> change;  // after the import
    outcome then;
    std::string reason;  // after "the imported file <path>"
  };
  const std::string differ =
      " has changed since its import: the bytes read to send it differ from those imported, and "
      "its last piece is not sent";
  const row rows[] = {
      {"unchanged", [](const std::string&) {}, outcome::sent, ""},
      {"its permissions changed",
       [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0400), 0); }, outcome::sent, ""},
      {"given a second name",
       [](const std::string& path) { ASSERT_EQ(link(path.c_str(), (path + ".2").c_str()), 0); },
       outcome::sent, ""},
      {"written again with its own bytes",
       [&](const std::string& path) { write_file(path, bytes); }, outcome::sent, ""},
      {"a pipe in its place",
       [](const std::string& path) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
       },
       outcome::refused, " is no longer a regular file"},
      {"a link to a device",
       [](const std::string& path) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
       },
       outcome::refused, " is no longer a regular file"},
      {"a socket in its place",
       [&](const std::string& path) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
       },
       outcome::refused, " cannot be opened: (5) Access is denied."},
      {"a link to another file of its bytes and time",
       [&](const std::string& path) {
         std::string other = twin(path);
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
       },
       outcome::refused, " has changed since its import"},
      {"another file of its bytes and time in its place",
       [&](const std::string& path) { ASSERT_EQ(rename(twin(path).c_str(), path.c_str()), 0); },
       outcome::refused, " has changed since its import"},
      {"written in place to another size",
       [&](const std::string& path) {
         struct stat before {};
         ASSERT_EQ(stat(path.c_str(), &before), 0);
         write_file(path, bytes + "x");
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       outcome::refused, " has changed since its import"},
      {"written in place at another time",
       [&](const std::string& path) {
         write_file(path, bytes_of(5000, 5));
         struct stat st {};
         ASSERT_EQ(stat(path.c_str(), &st), 0);
         const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec - 100, st.st_mtim.tv_nsec}};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       outcome::cut, differ},
      {"written in place to the same size, its last write set back",
       [&](const std::string& path) { rewrite_in_place(path, bytes_of(5000, 5)); }, outcome::cut,
       differ},
      {"one byte of its last piece changed, its last write set back",
       [&](const std::string& path) {
         std::string other = bytes;
         other[4999] = static_cast<char>(other[4999] ^ 1);
         rewrite_in_place(path, other);
       },
       outcome::cut, differ},
  };
  int index = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string path = tmp_ / ("import" + std::to_string(index) + ".png");
    write_file(path, bytes);
    ASSERT_EQ(add_import_record(30, path, 1, 1, "image/png", error_), 0) << error_;
    r.change(path);
    drained d = drain_import(index++);
    switch (r.then) {
      case outcome::sent:
        EXPECT_EQ(d.prepare, 0) << d.error;
        EXPECT_EQ(d.read, 0) << d.error;
        EXPECT_TRUE(d.body == bytes) << d.body.size() << " bytes";
        break;
      case outcome::refused:
        EXPECT_EQ(d.prepare, IMPORTED_FILE_REFUSED);
        EXPECT_EQ(d.error, "the imported file " + path + r.reason);
        EXPECT_TRUE(d.body.empty());
        break;
      case outcome::cut:
        // The first piece went; the read of the last found the digest not the import's.
        EXPECT_EQ(d.prepare, 0) << d.error;
        EXPECT_EQ(d.read, 1);
        EXPECT_EQ(d.content_length, bytes.size());
        EXPECT_EQ(d.chunks, (std::vector<uint32_t>{4096}));
        EXPECT_EQ(d.error, "the imported file " + path + r.reason);
        break;
    }
  }
  close(listener);
}

// A file of one piece (up to the chunk of 4096 bytes) has no piece to send before its last: it is
// read and held to its digest before anything is sent, and a file whose bytes changed in place is
// refused as a file changed otherwise is; the file is then closed. A larger file keeps sending its
// pieces and is cut before its last.
TEST_F(OutputSources, AnImportedFileOfOnePieceIsHeldToItsDigestBeforeAnythingIsSent) {
  enum class outcome { sent, refused, cut };
  struct row {
    size_t size;
    bool rewritten;  // in place, to its size, its last write set back
    outcome then;
    std::vector<uint32_t> chunks;  // what came
  };
  const row rows[] = {
      {1, false, outcome::sent, {1}},          {1, true, outcome::refused, {}},
      {4095, false, outcome::sent, {4095}},    {4095, true, outcome::refused, {}},
      {4096, false, outcome::sent, {4096}},    {4096, true, outcome::refused, {}},
      {4097, false, outcome::sent, {4096, 1}}, {4097, true, outcome::cut, {4096}},
  };
  auto open_files = [] {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      ++count;
    return count;
  };
  int index = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.size) + (r.rewritten ? " bytes rewritten" : " bytes"));
    const std::string bytes = bytes_of(r.size, 8);
    std::string path = tmp_ / ("piece" + std::to_string(index) + ".png");
    write_file(path, bytes);
    ASSERT_EQ(add_import_record(30, path, 1, 1, "image/png", error_), 0) << error_;
    if (r.rewritten) {
      // Its last byte changed: the one byte of a file of one, the last piece of a larger one.
      std::string other = bytes;
      other.back() = static_cast<char>(other.back() ^ 1);
      ASSERT_NO_FATAL_FAILURE(rewrite_in_place(path, other));
    }
    size_t files_before = open_files();
    drained d = drain_import(index++);
    EXPECT_EQ(open_files(), files_before);
    EXPECT_EQ(d.chunks, r.chunks);
    switch (r.then) {
      case outcome::sent:
        EXPECT_EQ(d.prepare, 0) << d.error;
        EXPECT_EQ(d.read, 0) << d.error;
        EXPECT_EQ(d.content_length, r.size);
        EXPECT_TRUE(d.body == bytes) << d.body.size() << " bytes";
        break;
      case outcome::refused:
        EXPECT_EQ(d.prepare, IMPORTED_FILE_REFUSED);
        EXPECT_EQ(d.error, "the imported file " + path + " has changed since its import");
        break;
      case outcome::cut:
        EXPECT_EQ(d.prepare, 0) << d.error;
        EXPECT_EQ(d.read, 1);
        EXPECT_EQ(d.content_length, r.size);
        EXPECT_EQ(d.error, "the imported file " + path +
                               " has changed since its import: the bytes read to send it differ "
                               "from those imported, and its last piece is not sent");
        break;
    }
  }
}

// A file changed while it is sent never reaches the client whole: bytes changed ahead of what
// went fail the last read, and a file cut short fails the next one; the bytes already sent are
// the import's whatever happens to them afterwards.
TEST_F(OutputSources, AnImportedFileChangedWhileItIsSentNeverComesWhole) {
  const std::string bytes = bytes_of(9000, 6);
  // Writes the bytes at the offset, through a handle of its own: the file's size stays.
  auto write_at = [](const std::string& path, off_t at, const std::string& other) {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, other.data(), other.size(), at), static_cast<ssize_t>(other.size()));
    close(fd);
  };
  struct row {
    const char* name;
    std::function<void(const std::string&)> change;  // once the first piece came
    std::vector<uint32_t> chunks;                    // what came
    std::string reason;  // after "the imported file <path>"; empty: it came whole
  };
  const std::string differ =
      " has changed since its import: the bytes read to send it differ from those imported, and "
      "its last piece is not sent";
  const row rows[] = {
      {"its second piece rewritten",
       [&](const std::string& path) { write_at(path, 5000, "changed"); },
       {4096, 4096},
       differ},
      {"its last piece rewritten",
       [&](const std::string& path) { write_at(path, 8999, "!"); },
       {4096, 4096},
       differ},
      {"cut short",
       [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 6000), 0); },
       {4096},
       ""},
      {"rewritten where it was sent already",
       [&](const std::string& path) { write_at(path, 10, "changed"); },
       {4096, 4096, 808},
       ""},
      {"rewritten and put back",
       [&](const std::string& path) {
         write_at(path, 5000, "changed");
         write_at(path, 5000, bytes.substr(5000, 7));
       },
       {4096, 4096, 808},
       ""},
  };
  int index = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string path = tmp_ / ("sent" + std::to_string(index) + ".tif");
    write_file(path, bytes);
    ASSERT_EQ(add_import_record(30, path, 1, 1, "image/tiff", error_), 0) << error_;
    drained d = drain_import(index++, [&] { r.change(path); });
    EXPECT_EQ(d.prepare, 0) << d.error;
    EXPECT_EQ(d.content_length, bytes.size());
    EXPECT_EQ(d.chunks, r.chunks);
    if (d.body.size() == bytes.size()) {
      EXPECT_EQ(d.read, 0) << d.error;
      EXPECT_TRUE(d.body == bytes) << d.body.size() << " bytes";
      continue;
    }
    EXPECT_EQ(d.read, 1);
    EXPECT_TRUE(d.body.substr(0, 4096) == bytes.substr(0, 4096));
    if (!r.reason.empty()) {
      EXPECT_EQ(d.error, "the imported file " + path + r.reason);
    }
  }
}

// A record whose import could not read its file whole has nothing to hold the bytes to: it is
// never sent.
TEST_F(OutputSources, AnImportedFileWithoutItsDigestIsRefused) {
  std::string path = tmp_ / "page.png";
  write_file(path, bytes_of(100, 2));
  ASSERT_EQ(add_import_info(30, path.c_str(), 1, 1, "image/png", error_), 0) << error_;
  file_digest other{};
  ASSERT_TRUE(take_file_digest(path.c_str(), &other));
  other.size = 99;
  ASSERT_EQ(add_import_info(30, path.c_str(), 2, 1, "image/png", error_, &other), 0) << error_;
  drained none = drain_import(0);
  EXPECT_EQ(none.prepare, IMPORTED_FILE_REFUSED);
  EXPECT_EQ(none.error,
            "the imported file " + path + " cannot be sent: its import could not read it whole");
  // A digest of another size than the file's: the file changed while it was imported.
  drained other_size = drain_import(1);
  EXPECT_EQ(other_size.prepare, IMPORTED_FILE_REFUSED);
  EXPECT_EQ(other_size.error, "the imported file " + path + " has changed since its import");
}

// A file of 4 GiB or more cannot be sent under the answer's 32-bit length: it is refused, not
// taken for a changed one.
TEST_F(OutputSources, AnImportedFileTooLargeToSendIsRefusedAsSuch) {
  std::string path = tmp_ / "large.tif";
  write_file(path, "II*");
  ASSERT_EQ(truncate(path.c_str(), 5LL << 30), 0);
  ASSERT_EQ(add_import_info(30, path.c_str(), 1, 1, "image/tiff", error_), 0) << error_;
  drained d = drain_import(0);
  EXPECT_EQ(d.prepare, IMPORTED_FILE_REFUSED);
  EXPECT_EQ(d.error, "the imported file " + path + " is too large to send (5368709120 bytes)");
}

// An import record that cannot be read fails with the store's own reason: a busy store is not a
// bad number.
TEST_F(OutputSources, AnImportRecordThatCannotBeReadFailsWithTheStoresReason) {
  std::string path = tmp_ / "page.tif";
  write_file(path, bytes_of(100, 3));
  ASSERT_EQ(add_import_record(30, path, 1, 1, "image/tiff", error_), 0) << error_;
  struct row {
    const char* name;
    int index;
    bool lock_held;
    std::string reason;  // how the text begins
  } rows[] = {
      {"lock held elsewhere", 0, true, "get_import_info error acquiring mutex ret 258 error "},
      {"no such record", 1, false, "get_import_info invalid index 1 actual count 1"},
      {"negative index", -1, false, "get_import_info invalid index -1 actual count 1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    drained d;
    if (r.lock_held) {
      store_lock_holder holder;
      ASSERT_TRUE(holder.held());
      d = drain_import(r.index);
    } else {
      d = drain_import(r.index);
    }
    EXPECT_EQ(d.prepare, 1);
    EXPECT_EQ(d.error.rfind(r.reason, 0), 0u) << d.error;
  }
  // With the lock free again the file streams.
  drained again = drain_import(0);
  EXPECT_EQ(again.prepare, 0) << again.error;
  EXPECT_EQ(again.body, bytes_of(100, 3));
}

TEST_F(OutputSources, PrepareRefusesAMissingBuffer) {
  request_context context{};
  api_response response{};
  EXPECT_EQ(output_data_prepare(&context, &response, nullptr), 1);
  EXPECT_STREQ(context.error, "output_data_prepare buffer_size 0 buffer (nil)");
  EXPECT_EQ(output_base64_data_prepare(&context, &response, nullptr), 1);
  EXPECT_STREQ(context.error, "output_base64_data_prepare buffer_size 0 buffer (nil)");
  imported_image_data_close(&context, &response);  // nothing to close
}

// The digest of a file is SHA-256 of its whole bytes, as sha256sum gives it, over files that end
// within, at and past the pieces it is read in; what cannot be read whole without waiting gets
// none.
TEST(FileDigest, IsTheSha256OfTheWholeFileAsSha256sumGivesIt) {
  temp_folder tmp;
  auto hex = [](const file_digest& digest) {
    std::string text;
    char two[3];
    for (uint8_t byte : digest.sha256) {
      std::snprintf(two, sizeof two, "%02x", byte);
      text += two;
    }
    return text;
  };
  auto sha256sum = [](const std::string& path) {
    std::string text;
    std::FILE* pipe = popen(("sha256sum '" + path + "'").c_str(), "r");
    if (pipe == nullptr) return text;
    char line[256] = {};
    if (std::fgets(line, sizeof line, pipe) != nullptr) text.assign(line, 64);
    pclose(pipe);
    return text;
  };
  for (size_t size : {size_t{0}, size_t{3}, size_t{262144}, size_t{600001}}) {
    SCOPED_TRACE(size);
    std::string path = tmp / ("file" + std::to_string(size));
    write_file(path, size == 3 ? std::string("abc") : bytes_of(size, 9));
    file_digest digest{};
    ASSERT_TRUE(take_file_digest(path.c_str(), &digest));
    EXPECT_TRUE(digest.taken);
    EXPECT_EQ(digest.size, size);
    std::string expected = sha256sum(path);
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(hex(digest), expected);
  }

  std::string pipe = tmp / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::string large = tmp / "large";
  write_file(large, "II*");
  ASSERT_EQ(truncate(large.c_str(), 5LL << 30), 0);
  for (const std::string& path : {pipe, large, tmp / "missing", tmp.path()}) {
    SCOPED_TRACE(path);
    file_digest digest{};
    EXPECT_FALSE(take_file_digest(path.c_str(), &digest));
    EXPECT_FALSE(digest.taken);
  }
}

}  // namespace
