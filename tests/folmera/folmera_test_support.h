// Shared helpers of the folmera tests: temporary folders, files, outside tools, last error.
#pragma once

#include <string>
#include <vector>

namespace folmera_test {

// A fresh folder under $TMPDIR (else /tmp), removed with everything in it.
class temp_folder {
 public:
  temp_folder();
  ~temp_folder();
  temp_folder(const temp_folder&) = delete;
  temp_folder& operator=(const temp_folder&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries in the folder.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

// Points $TMPDIR somewhere else for the life of the object.
class scoped_tmpdir {
 public:
  explicit scoped_tmpdir(const std::string& path);
  ~scoped_tmpdir();
  scoped_tmpdir(const scoped_tmpdir&) = delete;
  scoped_tmpdir& operator=(const scoped_tmpdir&) = delete;

 private:
  bool had_value_;
  std::string old_value_;
};

// A small RGB PNG image (a gradient), for the image-to-PDF tool.
std::string make_png(int width, int height);
// A PNG of gray samples (1, 2, 4, 8 or 16 bits) or of palette indices (1 to 8 bits, a palette of
// every index), in a pattern that uses many values.
std::string make_packed_png(int width, int height, int bits, bool palette);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

// Runs a program (no shell) and returns its exit status; stdout goes to *output when given.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

// The last-error record as one text: "function : message".
std::string last_error_text();

}  // namespace folmera_test
