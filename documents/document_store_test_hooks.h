// What tests reach inside the document store: its lock, to hold it from another thread, and its
// file, to bring it near the size limit without writing gigabytes.
#pragma once

#include "platform/types.h"

plat_handle document_store_lock_for_tests();
plat_handle document_store_file_for_tests();
// The number of output records in use, closed outputs included.
int document_store_output_count_for_tests();
