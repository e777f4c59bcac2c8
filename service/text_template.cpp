/*
 * Expands templates by running one scanner, template_walk, twice. template_expanded_length runs it
 * with a null output to count bytes and the largest system value. expand_template then runs it
 * over the caller's buffer and a scratch buffer sized from that count. put either counts or
 * copies, depending on whether output is null. Each variable name is looked up by briefly
 * terminating the text at its closing '%' and restoring it afterwards.
 */
#include "service/text_template.h"

#include <cstring>

#include "service/error_text.h"

namespace {

// One pass over a template: measuring (no output) or writing.
struct template_pass {
  char* output;  // NULL while measuring
  size_t output_size;
  size_t used;
  int largest_system_size;
  char* scratch;
  int scratch_size;
  char* error;
};

bool put(template_pass& pass, const char* bytes, size_t n) {
  if (pass.output == nullptr) {
    pass.used += n;
    return true;
  }
  // Room is kept for the terminator that expand_template writes. With output_size 10, used 8 and n
  // 2, the check gives 11 > 10 and the pass fails.
  if (pass.used + n + 1 > pass.output_size) {
    error_text_set(pass.error, "expand_template output size %zu too small", pass.output_size);
    return false;
  }
  std::memcpy(pass.output + pass.used, bytes, n);
  pass.used += n;
  return true;
}

bool put_char(template_pass& pass, char c) { return put(pass, &c, 1); }

const key_value_pair* template_pair(const key_value_pair* variables, int count, const char* name) {
  for (int i = 0; variables != nullptr && i < count; ++i) {
    if (variables[i].key != nullptr && std::strcmp(variables[i].key, name) == 0)
      return &variables[i];
  }
  return nullptr;
}

size_t template_pair_length(const key_value_pair* pair) {
  return pair->value != nullptr ? std::strlen(pair->value) : 0;
}

const char* template_pair_value(const key_value_pair* pair) {
  return pair->value != nullptr ? pair->value : "";
}

// The value of a closed name (terminated at text + end): 0, or the failure code.
int put_variable(template_pass& pass, char* text, size_t start, size_t end,
                 const key_value_pair* variables, int count, const template_system_values* system) {
  const char* name = text + start + 1;
  // Caller pairs win over system values, and the first pair with a matching key is used.
  if (const key_value_pair* pair = template_pair(variables, count, name))
    return put(pass, template_pair_value(pair), template_pair_length(pair)) ? 0 : 1;
  int option = system != nullptr && system->option_from_name != nullptr
                   ? system->option_from_name(name)
                   : -1;
  // For an unknown name the closing '%' is put back so the whole "%name%" is copied. For "%foo%"
  // at positions 0 to 4 that is 5 bytes.
  if (option < 0 || system->value == nullptr) {
    // Unknown names stay as written.
    text[end] = '%';
    bool ok = put(pass, text + start, end - start + 1);
    text[end] = '\0';
    return ok ? 0 : 1;
  }
  if (pass.output == nullptr) {
    int size = 0;
    // The measured size includes the terminator, so the length is an upper bound, one byte high
    // for each system value. The largest size becomes the caller's scratch_size.
    int result = system->value(option, nullptr, &size, pass.error);
    if (result != 0) return result;
    if (size < 0) size = 0;
    pass.used += static_cast<size_t>(size);
    if (size > pass.largest_system_size) pass.largest_system_size = size;
    return 0;
  }
  if (pass.scratch == nullptr || pass.scratch_size <= 0) {
    error_text_set(pass.error, "expand_template no scratch buffer for the value of %s", name);
    return 1;
  }
  int size = pass.scratch_size;
  pass.scratch[0] = '\0';
  int result = system->value(option, pass.scratch, &size, pass.error);
  if (result != 0) return result;
  // Termination is forced at the scratch end even when value filled the whole buffer.
  pass.scratch[pass.scratch_size - 1] = '\0';
  return put(pass, pass.scratch, std::strlen(pass.scratch)) ? 0 : 1;
}

int template_walk(template_pass& pass, char* text, const key_value_pair* variables, int count,
                  const template_system_values* system) {
  size_t i = 0;
  while (text[i] != '\0') {
    char c = text[i];
    if (c == '\\') {
      char next = text[i + 1];
      bool ok;
      if (next == '%' || next == '\\')
        ok = put_char(pass, next);
      else if (next == 'n')
        ok = put_char(pass, '\n');
      else if (next == 'r')
        ok = put_char(pass, '\r');
      else if (next == '\0')
        ok = put_char(pass, '\\');  // a backslash at the very end stays
      else
        ok = put(pass, text + i, 2);
      if (!ok) return 1;
      // The index advances by only one when the backslash is the last character, so the loop stops
      // at the terminator instead of reading past it.
      i += next == '\0' ? 1 : 2;
      continue;
    }
    if (c != '%') {
      if (!put_char(pass, c)) return 1;
      ++i;
      continue;
    }
    size_t end = i + 1;
    // "%%" is refused as an empty name; a literal '%' is written as "\%".
    if (text[end] == '%') {
      error_text_set(pass.error, "empty variable name at position %d", static_cast<int>(end));
      return 1;
    }
    while (text[end] != '\0' && text[end] != '%') {
      if (text[end] == '\\') {
        error_text_set(pass.error,
                       "escape character not allowed within variable name at position %d",
                       static_cast<int>(end));
        return 1;
      }
      ++end;
    }
    // For example "50%" is copied as "50%" and the walk ends there.
    if (text[end] == '\0') {
      // An unclosed name stays as written, its '%' included.
      if (!put(pass, text + i, end - i)) return 1;
      i = end;
      continue;
    }
    text[end] = '\0';
    int result = put_variable(pass, text, i, end, variables, count, system);
    // The '%' is restored before the result is checked, so the template comes back intact even on
    // failure.
    text[end] = '%';
    if (result != 0) return result;
    i = end + 1;
  }
  return 0;
}

}  // namespace

int template_expanded_length(char* text, const key_value_pair* variables, int count, size_t* length,
                             int* scratch_size, char* error, const template_system_values* system) {
  // Without an error buffer the function returns 1 and writes nothing.
  if (error == nullptr) return 1;
  error[0] = '\0';
  if (text == nullptr || length == nullptr) {
    error_text_set(error, "template_expanded_length template == NULL || length == NULL");
    return 1;
  }
  template_pass pass{nullptr, 0, 0, 0, nullptr, 0, error};
  int result = template_walk(pass, text, variables, count, system);
  if (result != 0) return result;
  *length = pass.used + 1;
  if (scratch_size != nullptr) *scratch_size = pass.largest_system_size;
  return 0;
}

int expand_template(char* text, const key_value_pair* variables, int count, char* output,
                    size_t output_size, char* scratch, int scratch_size, char* error,
                    const template_system_values* system) {
  if (error == nullptr) return 1;
  error[0] = '\0';
  if (text == nullptr || output == nullptr || output_size == 0) {
    error_text_set(error, "expand_template template == NULL || output == NULL || size == 0");
    return 1;
  }
  template_pass pass{output, output_size, 0, 0, scratch, scratch_size, error};
  int result = template_walk(pass, text, variables, count, system);
  // On failure the output is left empty. On success put has already ensured that used is below
  // output_size.
  output[result == 0 ? pass.used : 0] = '\0';
  return result;
}
