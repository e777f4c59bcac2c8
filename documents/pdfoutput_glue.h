// The PDF writer glue: the tarvelo image-to-PDF writer, loaded at start-up and never unloaded,
// with its one open PDF. Only the request processor calls it.
//
// Every operation takes a 512-character error buffer (emptied first) and returns 0 done,
// 1 failure or 3 bad argument (also for no buffer).
#pragma once

#include <cstddef>

// Loads "tarvelo.dll": only from folder when one is given, else by the kit search. A writer
// that is not there leaves *available 0 and returns 0; one that cannot be loaded or lacks an
// export is a failure.
int pdfoutput_init(const char* folder, int* available, char* error);
// Whether the writer was loaded.
bool pdfoutput_loaded();

// A new PDF for path (ending an open one first); the file is written by pdfoutput_create.
int pdfoutput_new_file(const char* path, char* error);
// One single-page G4 TIFF page (start_page 1, count 1), or one baseline JPEG file.
int pdfoutput_add_tiff_buffer(const void* buffer, size_t buffer_size, int start_page,
                              int page_count, char* error);
int pdfoutput_add_jpeg_buffer(const void* buffer, size_t buffer_size, char* error);
// Writes the PDF and ends it.
int pdfoutput_create(char* error);
// Ends the open PDF, if any (the file, made or not, stays the caller's).
int pdfoutput_end_file(char* error);
