// End-to-end fixture of the output tests: a reserved child with the PDF writer in its kit folder
// (unless a test says otherwise), dialogs answered from a script, page files made by the test and
// imported through acquire/file, and the outputs fetched back through output/get.
#pragma once

#include "tests/e2e/reservation_fixture.h"

#include <cstdint>
#include <string>
#include <vector>

using byte_string = std::string;

// Page files, written into folder; each returns the file's path.
namespace output_pages {
// A 1-bit page as a single-strip G4 TIFF: a frame, bars and a diagonal, at dpi; a document name
// when one is given.
std::string g4_tiff(const std::string& path, uint32_t width, uint32_t height, int dpi,
                    const std::string& document_name = {});
// An 8-bit gray page as an LZW TIFF.
std::string lzw_gray_tiff(const std::string& path, uint32_t width, uint32_t height, int dpi);
// A colour JPEG page (baseline, JFIF density dpi).
std::string colour_jpeg(const std::string& path, uint32_t width, uint32_t height, int dpi);
}  // namespace output_pages

class output_fixture : public reservation_fixture {
 protected:
  std::string script_path() const { return sandbox.root() + "/dialog_script"; }
  std::string transcript_path() const { return sandbox.root() + "/dialog_transcript"; }
  std::string pages_folder() const { return sandbox.root() + "/pages"; }

  // Starts the child (with the writer unless told) and reserves it.
  void start_reserved(bool with_writer = true, env_list extra = {});
  // The dialog's answers, one JSON line each, replacing what the script held.
  void script(const std::vector<std::string>& lines);
  // The transcript's lines so far.
  std::vector<std::string> transcript();
  // Imports the files through acquire/file and waits for the task's completed event.
  void import_files(const std::vector<std::string>& paths);

  // POST output/create: the answer's body.
  std::string create(const std::string& body);
  // GET output/get.
  raw_http_answer get_output(const std::string& name, bool base64);
  byte_string output_bytes(const std::string& name);
  // Writes bytes into the sandbox; the path.
  std::string save(const byte_string& data, const std::string& name);
};

// A command's standard output and exit status.
std::string run_command(const std::string& command, int* status = nullptr);
