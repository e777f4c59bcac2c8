// libFuzzer target over the lexer, the object and content grammars and the parser driver:
// the input is parsed as a file (objects, tables, trailers, an object-stream member) and as
// a content stream.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "folmera/pdf_document.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_parser.h"
#include "folmera/pdf_value.h"

namespace {

// Runs the object parser on context 0 up to 32 times, each run taking the next thing from reader
// A. A parse suspended for an indirect Length is resumed with the guessed length. The loop stops
// on an error or a run with no result.
void parse_objects(pdfFile* doc, int32_t length_guess) {
  pdfCtx& ctx = doc->context0;
  for (int i = 0; i < 32; ++i) {
    pdf_clear_error();
    int32_t status = run_parser(doc, nullptr, 0);
    if (ctx.suspended) {
      pdfValue* length = new_pdf_integer(0, 0, length_guess);
      status = resume_parser(doc, 0, length);
      free_pdf_value(length);
      // Clearing both flags keeps the next run_parser from being refused with "parser at index 0
      // is in use".
      ctx.suspended = 0;
      ctx.in_use = 0;
    }
    bool nothing = ctx.result_kind == PDFRESULT_NONE;
    // Each result is freed before the next parse, so values never pile up over the 32 rounds.
    free_parse_result(&ctx);
    if (status || nothing) break;
  }
}

void close_document(pdfFile* doc) {
  free_document_parsers(doc);
  free_xref_sections(doc);
  free_xref_tables(doc);
  close_pdf_streams(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is written to an anonymous memory file so the path-based stream opening can read it
  // through /proc/self/fd.
  int fd = memfd_create("folmera_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  // write may take fewer bytes than asked, so it is repeated until the whole input is written. An
  // error ends this input without parsing.
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      close(fd);
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  pdfFile doc{};
  // The chain stops at the first failing step. close_document still runs so that whatever was set
  // up is released.
  if (prepare_pdfstream_read(&doc.pdf_stream, path) == 0 &&
      prepare_pdfinputstream(&doc.pdf_stream, &doc.reader_a, 0) == 0 &&
      prepare_pdfinputstream(&doc.pdf_stream, &doc.reader_b, 4096) == 0 &&
      prepare_document_parsers(&doc) == 0 && set_pdf_num_objects(&doc, 64) == 0 &&
      init_xref(&doc) == 0) {
    int32_t major = 0, minor = 0;
    // Without a valid header, reader A is rewound to offset 0 so the objects are still parsed.
    if (parse_pdf_header(&doc.reader_a, &major, &minor) != 0) {
      reset_input_stream(&doc.reader_a);
      fill_input_stream(&doc.reader_a, PDF_SEEK_BEGIN, 0);
    }
    parse_objects(&doc, static_cast<int32_t>(size % 13));
    int32_t offset = 0;
    // A found startxref returns 1 and its offset. From there the table is parsed scan-only, so
    // nothing is stored into the 64-object table.
    if (read_file_tail(&doc.reader_a, &offset) == 1) {
      reset_input_stream(&doc.reader_a);
      fill_input_stream(&doc.reader_a, PDF_SEEK_BEGIN, offset);
      doc.context0.scan_only = 1;
      parse_objects(&doc, 0);
    }
    // The input's first half as an object-stream member read through reader B.
    reset_input_stream(&doc.reader_b);
    doc.reader_b.limit = static_cast<uint32_t>(size / 2);
    fill_input_stream(&doc.reader_b, PDF_SEEK_BEGIN, 0);
    // Parser 1 reads from reader B, limited to half the input. The previous input is saved and put
    // back after the member parse.
    pdfInputStream* previous = swap_parser_input(&doc, &doc.reader_b, 1);
    int32_t member = 3;
    run_parser(&doc, &member, 1);
    free_parse_result(&doc.context1);
    // Clears the flags a suspended member parse could leave behind.
    doc.context1.suspended = doc.context1.in_use = 0;
    swap_parser_input(&doc, previous, 1);

    prepare_memory_input(&doc, data, static_cast<uint32_t>(size));
    for (int i = 0; i < 4096; ++i) {
      // One operation per call. The loop ends on an error or when a call takes no tokens, with at
      // most 4096 calls.
      if (run_csparser(&doc) != 0 || doc.content_context.token_count == 0) break;
    }
  }
  close_document(&doc);
  close(fd);
  // The error state is cleared so the next input starts without it.
  pdf_clear_error();
  return 0;
}
