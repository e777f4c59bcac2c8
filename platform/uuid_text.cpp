/*
 * Writes a fresh random UUID as lower-case text into text, or sets the last error and returns
 * false for a null or too-small buffer.
 */
#include "platform/uuid_text.h"

#include "platform/error_text.h"
#include "platform/types.h"

#include <uuid/uuid.h>

bool plat_uuid_text(char* text, size_t size) {
  if (text == nullptr || size < PLAT_UUID_TEXT_SIZE) {
    plat_set_last_error(text == nullptr ? PLAT_ERR_INVALID_PARAMETER
                                        : PLAT_ERR_INSUFFICIENT_BUFFER);
    return false;
  }
  uuid_t id;
  uuid_generate_random(id);
  uuid_unparse_lower(id, text);
  return true;
}
