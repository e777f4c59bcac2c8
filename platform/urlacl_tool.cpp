// quill_scan_urlacl add|delete|show URL: edits and shows the URL reservations of the HTTP server
// (the store that QUILL_SCAN_URLACL names, or the per-user default).
#include "platform/error_text.h"
#include "platform/url_reservations.h"

#include <strings.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Status 2 marks a usage error, apart from 1 for a failed read or edit.
int usage() {
  std::fprintf(stderr,
               "usage: quill_scan_urlacl add URL | delete URL | show [URL]\n"
               "  URL is an http or https prefix ending in \"/\", e.g. "
               "http://127.0.0.1:47615/marlune/\n");
  return 2;
}

// Prints every stored prefix, or with a URL only the entries equal to it ignoring ASCII case,
// returning 1 when that URL is not in the store.
int show(const char* only) {
  std::vector<std::string> prefixes;
  if (uint32_t rc = plat_urlacl_read(prefixes); rc != 0) {
    std::fprintf(stderr, "quill_scan_urlacl: cannot read %s: (%lu) %s\n",
                 plat_urlacl_store_path().c_str(), static_cast<unsigned long>(rc),
                 system_error_text(rc));
    return 1;
  }
  bool found = false;
  for (const auto& p : prefixes) {
    if (only != nullptr && strcasecmp(p.c_str(), only) != 0) continue;
    std::printf("%s\n", p.c_str());
    found = true;
  }
  if (only != nullptr && !found) {
    std::fprintf(stderr, "quill_scan_urlacl: %s is not reserved\n", only);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  if (command == "show") {
    if (argc > 3) return usage();
    return show(argc == 3 ? argv[2] : nullptr);
  }
  // add and delete take exactly one URL; validity is left to the library, which fills error with
  // the message printed on failure.
  if ((command != "add" && command != "delete") || argc != 3) return usage();
  char error[512];
  uint32_t rc = command == "add" ? plat_urlacl_add(argv[2], error, sizeof(error))
                                 : plat_urlacl_delete(argv[2], error, sizeof(error));
  if (rc != 0) {
    std::fprintf(stderr, "quill_scan_urlacl: %s\n", error);
    return 1;
  }
  return 0;
}
