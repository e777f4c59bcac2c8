// Page content analysis and the page image list: both join a page's content streams and run
// the content parser over them, one operation at a time.
#pragma once

#include <cstdint>

struct folmera_pdf;
struct pdfFile;
struct pdfPage;
struct pdfValue;
struct pdfOperation;

inline constexpr int32_t PDF_OPERATOR_CATEGORIES = 16;
// Categories the analysis reports on.
inline constexpr int32_t PDFCAT_TEXT_SHOWING = 6;
inline constexpr int32_t PDFCAT_PATH_PAINTING = 7;
inline constexpr int32_t PDFCAT_XOBJECT = 10;

// Saved graphics states the image list build keeps; deeper saves are dropped.
inline constexpr int32_t PDF_CTM_STACK_SIZE = 128;

int32_t read_content_stream(const pdfValue* contents, pdfFile* document, uint8_t** buffer,
                            uint32_t* size);
// All content streams of a page, one blank between parts, a terminating zero counted in *size.
int32_t read_page_content_streams(const pdfPage* page, pdfFile* document, uint8_t** buffer,
                                  uint32_t* size);
// page is 1-based; *flag is set when a Do names no image XObject of the page.
int32_t analyse_page_operations(folmera_pdf* pdf, int32_t page, int32_t* counters,
                                int32_t counter_count, int32_t* flag);
int32_t build_page_images(folmera_pdf* pdf, int32_t page);
int32_t read_page_image(int32_t image, folmera_pdf* pdf);
// The next whole q...Q group, or run without q and Q, of the content the parser reads.
int32_t run_cs_gather_set(pdfFile* document, pdfOperation*** operations, int32_t* count);
void free_operation_set(pdfFile* document, pdfOperation** operations, int32_t count);
