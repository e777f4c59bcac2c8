// A text pair bound from a JSON object (template variables, HTTP headers of transfers).
#pragma once

struct key_value_pair {
  char* key;
  char* value;
};
