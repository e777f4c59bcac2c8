/*
 * Process and file helpers for the tests: a temporary folder removed with its contents on
 * destruction, and a guard that sets TMPDIR and restores its earlier state. It also builds minimal
 * PNGs by hand with zlib and reads and writes whole files. run_program captures a child's standard
 * output and checks its standard error for sanitizer reports, and last_error_text formats the last
 * recorded error.
 */
#include "folmera_test_support.h"

#include "tests/program_checks.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <zlib.h>

#include "folmera/pdf_error.h"

namespace folmera_test {

temp_folder::temp_folder() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/folmera_test_XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkdtemp rewrites the XXXXXX in place, hence the writable copy; failure aborts the process.
  if (!mkdtemp(name.data())) abort();
  path_ = name.data();
}

temp_folder::~temp_folder() {
  std::error_code ignored;
  // Removal errors are ignored.
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> temp_folder::entries() const {
  std::vector<std::string> names;
  // Names only, in directory order; a missing folder throws from directory_iterator.
  for (const auto& entry : std::filesystem::directory_iterator(path_))
    names.push_back(entry.path().filename());
  return names;
}

// Whether TMPDIR was set is kept apart from its value, so the destructor can unset a variable that
// was absent. The change holds for the whole process, and for children started while it lasts.
scoped_tmpdir::scoped_tmpdir(const std::string& path) {
  const char* old = getenv("TMPDIR");
  had_value_ = old != nullptr;
  if (old) old_value_ = old;
  setenv("TMPDIR", path.c_str(), 1);
}

scoped_tmpdir::~scoped_tmpdir() {
  if (had_value_)
    setenv("TMPDIR", old_value_.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

namespace {

void put_be32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

// Big-endian data length, then type and data, then the CRC-32 of type and data only.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                            static_cast<uInt>(body.size()))));
}

}  // namespace

namespace {

// A PNG of one image: IHDR fields after the size, an optional palette, rows without filter.
std::string png_file(int width, int height, const std::string& depth_and_type,
                     const std::string& palette, const std::string& raw) {
  // compress yields the zlib stream IDAT holds; each raw row must already begin with its filter
  // byte. IHDR ends with zero compression, filter and interlace methods.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size,
           reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
  packed.resize(size);
  std::string header;
  put_be32(header, static_cast<uint32_t>(width));
  put_be32(header, static_cast<uint32_t>(height));
  header += depth_and_type + std::string("\x00\x00\x00", 3);
  std::string png = "\x89PNG\r\n\x1a\n";
  put_chunk(png, "IHDR", header);
  if (!palette.empty()) put_chunk(png, "PLTE", palette);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

}  // namespace

std::string make_png(int width, int height) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    // Red is 8x and green 8y cut to a byte; x 33 gives red 8 because 264 wraps.
    for (int x = 0; x < width; ++x) raw += std::string{char(x * 8), char(y * 8), char(128)};
  }
  return png_file(width, height, std::string("\x08\x02", 2), "", raw);  // 8 bits, RGB
}

// Values are (2731x + 977y + xy) masked to the depth, packed high bit first, with rows padded to
// whole bytes. Example: bits 2, width 5 gives rows of 2 bytes; pixel x 1, y 0 has value 2731 & 3 =
// 3 and sets 0x20 and 0x10 of byte 0. With palette, 2^bits entries are written and the colour type
// is 3; without, it is gray, type 0.
std::string make_packed_png(int width, int height, int bits, bool palette) {
  const uint32_t top = (1u << bits) - 1;
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    std::string row(static_cast<size_t>((width * bits + 7) / 8), '\0');
    for (int x = 0; x < width; ++x) {
      uint32_t value = static_cast<uint32_t>(x * 2731 + y * 977 + x * y) & top;
      for (int b = 0; b < bits; ++b) {
        if (!(value >> (bits - 1 - b) & 1)) continue;
        const size_t bit = static_cast<size_t>(x * bits + b);
        row[bit / 8] = static_cast<char>(row[bit / 8] | 0x80 >> (bit % 8));
      }
    }
    raw += row;
  }
  std::string colours;
  if (palette)
    for (uint32_t i = 0; i <= top; ++i)
      colours += std::string{char(i * 37), char(255 - i * 11), char(i * i)};
  const char depth_and_type[2] = {static_cast<char>(bits), static_cast<char>(palette ? 3 : 0)};
  return png_file(width, height, std::string(depth_and_type, 2), colours, raw);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The child execs argv[0], looked up on PATH, and exits 127 if that fails. output is set even on a
// non-zero status. Returns the exit status, or -1 when setup fails or the program did not exit
// normally, as when killed by a signal.
int run_program(const std::vector<std::string>& argv, std::string* output) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  // Standard error goes through a file, read once the program ended; a pipe of its own could fill
  // while this side waits on the other.
  FILE* errors = std::tmpfile();
  if (errors == nullptr) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    std::fclose(errors);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(fileno(errors), STDERR_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent's write end must be closed, or read would never see end of file.
  close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  // The wait comes only after the pipe is drained, so a child writing more than the pipe holds
  // cannot block forever.
  waitpid(pid, &status, 0);
  if (output) *output = text;
  // What the program said on its standard error still reaches the test's, and it may hold no
  // sanitizer report (the programs built here run under the sanitizers).
  std::string said;
  std::rewind(errors);
  while ((n = static_cast<ssize_t>(std::fread(buffer, 1, sizeof buffer, errors))) > 0)
    said.append(buffer, static_cast<size_t>(n));
  std::fclose(errors);
  std::fwrite(said.data(), 1, said.size(), stderr);
  std::string report = sanitizer_report(said);
  // A report fails the test, but the status is still returned.
  EXPECT_TRUE(report.empty()) << argv[0] << ":\n" << report;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string last_error_text() {
  pdf_error_record record{};
  // Empty when pdf_get_error returns 0; otherwise "function : message".
  if (pdf_get_error(&record) == 0) return "";
  return std::string(record.function) + " : " + record.message;
}

}  // namespace folmera_test
