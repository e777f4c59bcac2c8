#include "documents/rasterel_glue.h"

#include "service/request_dispatch.h"

namespace {

constexpr int k_largest_dpi = 400;

}  // namespace

int pdfraster_dpi_valid(int dpi) {
  return libraries_loaded()->rasterel && dpi >= 1 && dpi <= k_largest_dpi ? 1 : 0;
}
