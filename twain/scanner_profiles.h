// Scanner profiles: the source's own settings block (custom data) kept by name in the
// reservation's profiles store.
#pragma once

#include "service/request_context.h"

// Loads the stored profile of that name into the first open source. 0 when the source was asked
// (its refusal comes back in the out codes, 0 and 0 when it took the block); 1 no store or no
// such profile, 2 out of memory (text in the context's error).
int set_scanner_profile(request_context* context, const char* name, int* return_code,
                        int* condition_code);
