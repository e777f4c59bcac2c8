// Text templates: escapes (\% \\ \n \r) and %name% variables replaced by the caller's pairs or
// by system values, in two passes: first the length, then the text.
#pragma once

#include <cstddef>

#include "service/key_value_pair.h"

// Where system values come from. option_from_name gives an option, or -1 for a name that is no
// system value. value follows the size protocol: with no buffer it stores the size needed
// (length + 1) and returns 0; with a buffer of at least that size it writes the terminated value;
// otherwise it returns non-zero with its text in error (512 characters).
struct template_system_values {
  int (*option_from_name)(const char* name);
  int (*value)(int option, char* buffer, int* size, char* error);
};

// The template is written to (each name is terminated in place while it is looked up) and
// restored. system may be NULL. Both return 0, or the failure code with its text in error.
int template_expanded_length(char* text, const key_value_pair* variables, int count, size_t* length,
                             int* scratch_size, char* error, const template_system_values* system);
int expand_template(char* text, const key_value_pair* variables, int count, char* output,
                    size_t output_size, char* scratch, int scratch_size, char* error,
                    const template_system_values* system);
