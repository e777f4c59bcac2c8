// Fixture texts and custom-data blocks: whatever the bytes, the simulated scanners refuse or
// accept them without reading past what they were given.
#include "kits/twain_fixture.h"
#include "kits/twain_sim_driver.h"
#include "platform/global_memory.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  sim_config config;
  std::string why;
  sim_parse_config(text, &config, &why);

  static twain_source_driver* driver = sim_driver_create(sim_builtin_config().sources[0], 0);
  plat_hglobal block = plat_global_alloc(size);
  if (block == nullptr) return 0;
  if (size > 0) std::memcpy(plat_global_lock(block), data, size);
  plat_global_unlock(block);
  TW_CUSTOMDSDATA custom{static_cast<TW_UINT32>(size), block};
  driver->ops->custom_data(driver, MSG_SET, &custom);
  plat_global_free(block);
  return 0;
}
