#include "documents/vistransform_glue.h"

#include "service/error_text.h"

// The imaging kit is not loaded yet, so every operation finds the engine missing.
int vistransform_countBlackPixels(const void* /*bytes*/, uint32_t /*size*/, int64_t* count,
                                  char* error) {
  if (count != nullptr) *count = 0;
  error_text_set(error, "vistransform_countBlackPixels : engine not initialised");
  return 1;
}
