// folmera_probe: asks the PDF reader library one question about a file, loading the library
// by name through the platform loader as the service does. Prints the answer, or "error: "
// and the library's last-error text.
//
//   folmera_probe open|pages FILE
//   folmera_probe size|analyse|images FILE PAGE
//   folmera_probe info|meta|dict FILE PAGE IMAGE
//   folmera_probe buffer FILE PAGE IMAGE KIND [OUTPUT]   (without OUTPUT: the length)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "folmera/folmera.h"
#include "platform/error_text.h"
#include "platform/library.h"
#include "platform/types.h"

namespace {

// One pointer per bound export, each typed from the header's declaration so its signature matches.
struct probe_api {
  decltype(&folmera_open_pdf) open_pdf;
  decltype(&folmera_close_pdf) close_pdf;
  decltype(&folmera_page_count) page_count;
  decltype(&folmera_page_size) page_size;
  decltype(&folmera_page_analyse_contents) analyse;
  decltype(&folmera_page_image_count) image_count;
  decltype(&folmera_page_image_info) image_info;
  decltype(&folmera_page_image_buffer) image_buffer;
  decltype(&folmera_page_image_metadata) image_metadata;
  decltype(&folmera_page_image_dict) image_dict;
  decltype(&folmera_free_pdf_memory) free_memory;
  decltype(&folmera_last_error) last_error;
};

// What a command needs: the bound exports, the open handle, the three numbers parsed in order, and
// the optional output path.
struct probe_call {
  probe_api* api;
  folmera_pdf* pdf;
  int32_t page;
  int32_t image;
  int32_t kind;
  const char* output;
};

// Without a handle, prints "error: " with an empty text; the library's text is given back through
// the library, and the result is always 1.
int report_error(const probe_call& c) {
  char* text = c.pdf ? c.api->last_error(c.pdf) : nullptr;
  printf("error: %s\n", text ? text : "");
  if (text) c.api->free_memory(c.pdf, text);
  return 1;
}

// Runs only after the open has succeeded, so it has nothing left to check.
int probe_open(probe_call&) {
  printf("ok\n");
  return 0;
}

int probe_pages(probe_call& c) {
  int32_t count = 0;
  if (c.api->page_count(c.pdf, &count)) return report_error(c);
  printf("%d\n", count);
  return 0;
}

int probe_size(probe_call& c) {
  folmera_page_area area{};
  if (c.api->page_size(c.pdf, c.page, &area)) return report_error(c);
  // The floats are promoted to double, which %g prints in inches.
  printf("%g %g %g %g\n", area.x0, area.y0, area.x1, area.y1);
  return 0;
}

int probe_analyse(probe_call& c) {
  int32_t text = 0, paths = 0, xobjects = 0;
  if (c.api->analyse(c.pdf, c.page, &text, &paths, &xobjects)) return report_error(c);
  printf("has_text %d has_paths %d has_xobjects %d\n", text, paths, xobjects);
  return 0;
}

int probe_images(probe_call& c) {
  int32_t count = 0;
  if (c.api->image_count(c.pdf, c.page, &count)) return report_error(c);
  printf("%d\n", count);
  return 0;
}

int probe_info(probe_call& c) {
  folmera_image_info info{};
  if (c.api->image_info(c.pdf, c.page, c.image, &info)) return report_error(c);
  printf("width %d height %d bits %d kind %d\n", info.width, info.height, info.bits_per_component,
         info.kind);
  return 0;
}

// The length is printed only when the file was written and closed without error; an fclose failure
// counts as a failed write, and the buffer is given back on every path.
int probe_buffer(probe_call& c) {
  int32_t length = 0;
  uint8_t* bytes = c.api->image_buffer(c.pdf, c.page, c.image, c.kind, &length);
  if (!bytes) return report_error(c);
  int status = 0;
  if (c.output) {
    FILE* file = fopen(c.output, "wb");
    if (!file ||
        fwrite(bytes, 1, static_cast<size_t>(length), file) != static_cast<size_t>(length)) {
      printf("error: cannot write %s\n", c.output);
      status = 1;
    }
    // Reports the close failure only if the write had not already failed, so one error line is
    // printed.
    if (file && fclose(file) != 0 && status == 0) {
      printf("error: cannot write %s\n", c.output);
      status = 1;
    }
  }
  if (status == 0) printf("%d\n", length);
  c.api->free_memory(c.pdf, bytes);
  return status;
}

// Prints up to the first NUL and then len on its own line; for metadata len counts the terminator,
// so ten characters print 11.
int print_text(probe_call& c, char* text, int32_t length) {
  if (!text) return report_error(c);
  fwrite(text, 1, strlen(text), stdout);
  printf("\n%d\n", length);
  c.api->free_memory(c.pdf, text);
  return 0;
}

int probe_meta(probe_call& c) {
  int32_t length = 0;
  char* text = c.api->image_metadata(c.pdf, c.page, c.image, &length);
  return print_text(c, text, length);
}

int probe_dict(probe_call& c) {
  int32_t length = 0;
  char* text = c.api->image_dict(c.pdf, c.page, c.image, &length);
  return print_text(c, text, length);
}

struct probe_command {
  const char* name;
  // The optional OUTPUT of buffer is not counted here; main allows for it.
  int arguments;  // after the file
  int (*run)(probe_call&);
};

// The names are distinct, so main's scan finds at most one match.
constexpr probe_command k_commands[] = {
    {"open", 0, probe_open},       {"pages", 0, probe_pages},   {"size", 1, probe_size},
    {"analyse", 1, probe_analyse}, {"images", 1, probe_images}, {"info", 2, probe_info},
    {"buffer", 3, probe_buffer},   {"meta", 2, probe_meta},     {"dict", 2, probe_dict},
};

// Fills each slot through a table of export name and pointer address, stopping at the first
// missing export and printing its name.
bool bind(plat_module module, probe_api* api) {
  struct row {
    const char* name;
    void** slot;
  } rows[] = {
      {"folmera_open_pdf", reinterpret_cast<void**>(&api->open_pdf)},
      {"folmera_close_pdf", reinterpret_cast<void**>(&api->close_pdf)},
      {"folmera_page_count", reinterpret_cast<void**>(&api->page_count)},
      {"folmera_page_size", reinterpret_cast<void**>(&api->page_size)},
      {"folmera_page_analyse_contents", reinterpret_cast<void**>(&api->analyse)},
      {"folmera_page_image_count", reinterpret_cast<void**>(&api->image_count)},
      {"folmera_page_image_info", reinterpret_cast<void**>(&api->image_info)},
      {"folmera_page_image_buffer", reinterpret_cast<void**>(&api->image_buffer)},
      {"folmera_page_image_metadata", reinterpret_cast<void**>(&api->image_metadata)},
      {"folmera_page_image_dict", reinterpret_cast<void**>(&api->image_dict)},
      {"folmera_free_pdf_memory", reinterpret_cast<void**>(&api->free_memory)},
      {"folmera_last_error", reinterpret_cast<void**>(&api->last_error)},
  };
  for (const row& r : rows) {
    *r.slot = plat_library_symbol(module, r.name);
    if (!*r.slot) {
      printf("error: the library has no export %s\n", r.name);
      return false;
    }
  }
  return true;
}

int usage() {
  fprintf(stderr,
          "usage: folmera_probe open|pages FILE\n"
          "       folmera_probe size|analyse|images FILE PAGE\n"
          "       folmera_probe info|meta|dict FILE PAGE IMAGE\n"
          "       folmera_probe buffer FILE PAGE IMAGE KIND [OUTPUT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const probe_command* command = nullptr;
  for (const probe_command& c : k_commands)
    if (strcmp(argv[1], c.name) == 0) command = &c;
  // Needs the command, FILE and its numbers: buffer needs 6 arguments, counting the program name.
  if (!command || argc < 3 + command->arguments) return usage();
  // Only buffer may take one more, OUTPUT, so its greatest count is 7.
  if (argc > 3 + command->arguments + (command->run == probe_buffer ? 1 : 0)) return usage();
  int32_t numbers[3] = {0, 0, 0};
  for (int i = 0; i < command->arguments; ++i)
    numbers[i] = static_cast<int32_t>(strtol(argv[3 + i], nullptr, 10));
  // Loaded by name only after the arguments pass, so a usage error never loads it.
  plat_module module = plat_load_kit_library("folmera");
  if (!module) {
    uint32_t error = plat_last_error();
    printf("error: cannot load the library: (%u) %s\n", error, system_error_text(error));
    return 1;
  }
  probe_api api{};
  if (!bind(module, &api)) {
    plat_free_library(module);
    return 1;
  }
  // argv[6] can exist only for buffer, whose OUTPUT it is; every other command is capped below 7
  // arguments.
  probe_call call{&api, nullptr, numbers[0], numbers[1], numbers[2], argc > 6 ? argv[6] : nullptr};
  // No password: the library tries the empty one.
  call.pdf = api.open_pdf(argv[2], nullptr);
  int status = 1;
  if (!call.pdf) {
    // A failed open leaves no handle to read the library's text through.
    printf("error: %s cannot be opened\n", argv[2]);
  } else {
    status = command->run(call);
    // The handle is closed before the library is unloaded.
    api.close_pdf(call.pdf);
  }
  plat_free_library(module);
  return status;
}
