/*
 * Opens a PDF file and fetches its objects. init_pdffile reads the header, decides whether the
 * file is linearized, reads the newest trailer, walks the chain of cross-reference tables and
 * streams back through Prev and sets up decryption. get_pdf_value then parses an object at its
 * table offset with parser 0 on reader A, or a member of an object stream from the scratch reader,
 * and uses parser 1 and reader B for a stream Length that is an object of its own. Each fetch
 * records in the document where its data came from. A fetch needs both parsers idle, so code that
 * gives up on a suspended parse clears its suspended and in_use flags.
 */
#include "folmera/pdf_document.h"

#include <cstring>
#include <vector>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_filter.h"
#include "folmera/pdf_pages.h"
#include "folmera/pdf_parser.h"
#include "folmera/pdf_security.h"
#include "folmera/pdf_value.h"
#include "folmera/pdf_xref.h"

namespace {

// A PDF file holds at most this many indirect objects; a larger Size is damage.
constexpr int32_t k_max_object_count = 8388607;
// Sections a chain may have before it is taken for a loop that escaped the offset check.
constexpr size_t k_max_chain_sections = 4096;
// References that lead to references, followed at one place at most this often.
constexpr int k_max_reference_chain = 16;

// A parse that ran into the end of the file left its note; a fetch that succeeded must not hand
// it on to the next failure, which would report it instead of its own text.
void clear_end_of_data_note() {
  pdf_error_record record;
  // Only a record whose function is pdf_read is cleared; any other recorded error stays.
  if (pdf_get_error(&record) && strcmp(record.function, "pdf_read") == 0) pdf_clear_error();
}

// Returns the code already recorded, keeping the more specific message of the call that failed;
// the generic text is recorded only when nothing was.
int32_t recorded_or(int32_t code, const char* fn, const char* text) {
  int32_t recorded = pdf_get_error(nullptr);
  return recorded ? recorded : pdf_set_error(code, fn, "%s", text);
}

// Rewinds the reader's buffer and refills it from offset; success is judged only by the reader's
// error field.
bool position_reader(pdfInputStream* reader, uint32_t offset) {
  reset_input_stream(reader);
  fill_input_stream(reader, PDF_SEEK_BEGIN, offset);
  return reader->error == 0;
}

// Takes the parse result of an object context.
pdfValue* take_result(pdfCtx* ctx) {
  // Clearing the field hands ownership to the caller, so a later reset or free_parse_result leaves
  // the value alone.
  pdfValue* value = ctx->result;
  ctx->result = nullptr;
  return value;
}

// Stores into out and returns 1 only when pdf_object_get_kind finds the key with integer kind;
// otherwise returns 0 and leaves out as it was.
int32_t integer_entry(const pdfValue* value, const char* key, int32_t* out) {
  const pdfValue* entry = pdf_object_get_kind(value, key, PDFTYPE_INTEGER);
  if (!entry) return 0;
  *out = entry->u.integer;
  return 1;
}

// The offsets of the chain already read; a chain that comes back to one of them loops.
struct chain_guard {
  std::vector<int32_t> seen;
  // Searches the seen offsets one by one. Refuses a repeated offset and also any new offset once
  // 4096 are stored, so callers report either case as a loop.
  bool visit(int32_t offset) {
    for (int32_t s : seen)
      if (s == offset) return false;
    if (seen.size() >= k_max_chain_sections) return false;
    seen.push_back(offset);
    return true;
  }
};

// Parses at offset twice when a trailer is wanted: first the table, whose result is only checked
// for kind and freed, then the dictionary that must follow it, which goes to the caller. With a
// null trailer only the table is parsed, as read_all_xrefs does.
int32_t read_xrefs_table(pdfFile* document, pdfInputStream* reader, int32_t offset,
                         pdfValue** trailer) {
  const char* fn = "read_xrefs_table";
  if (!position_reader(reader, static_cast<uint32_t>(offset)))
    return pdf_set_error(PDFERR_IO, fn, "error refilling stream at offset %ld",
                         static_cast<long>(offset));
  pdfCtx* ctx = &document->context0;
  if (run_parser(document, nullptr, 0) != 0)
    return recorded_or(PDFERR_GENERAL, fn, "error parsing xref");
  if (ctx->result_kind != PDFRESULT_XREF) {
    free_parse_result(ctx);
    return pdf_set_error(PDFERR_GENERAL, fn, "expected xref and parsed %d", ctx->result_kind);
  }
  free_parse_result(ctx);
  if (!trailer) return 0;
  if (run_parser(document, nullptr, 0) != 0)
    return recorded_or(PDFERR_GENERAL, fn, "error in parser");
  if (ctx->result_kind != PDFRESULT_DICTIONARY) {
    free_parse_result(ctx);
    return pdf_set_error(PDFERR_GENERAL, fn, "xref table not followed by dictionary");
  }
  *trailer = take_result(ctx);
  return 0;
}

// Reads the XRef stream object at offset with parser 0 and stores its entries through
// prepare_read_xref_stream and decompress_xrefstream. A parse that suspended is abandoned, and the
// parsed value is freed on every path.
int32_t read_xrefstm(pdfInputStream* reader, pdfFile* document, int32_t offset) {
  const char* fn = "read_xrefstm";
  if (!position_reader(reader, static_cast<uint32_t>(offset)))
    return pdf_set_error(PDFERR_IO, fn, "error reading offset %ld", static_cast<long>(offset));
  pdfCtx* ctx = &document->context0;
  if (run_parser(document, nullptr, 0) != 0 || ctx->suspended) {
    if (ctx->suspended) {
      ctx->suspended = 0;
      ctx->in_use = 0;
    }
    return recorded_or(PDFERR_GENERAL, fn, "parser error");
  }
  // Taken before the kind check so that a value of the wrong kind is still freed.
  pdfValue* stream = take_result(ctx);
  if (ctx->result_kind != PDFRESULT_OBJECT) {
    free_pdf_value(stream);
    return pdf_set_error(PDFERR_GENERAL, fn, "xrefstream is not an indirect object at offset %ld",
                         static_cast<long>(offset));
  }
  if (!stream || stream->kind != PDFTYPE_STREAM || !pdf_has_type(stream, "XRef")) {
    free_pdf_value(stream);
    return pdf_set_error(PDFERR_GENERAL, fn, "stream is not of type XRef");
  }
  int32_t status = prepare_read_xref_stream(stream, document);
  if (status == 0) status = decompress_xrefstream(reader, stream, document);
  free_pdf_value(stream);
  return status;
}

// Like read_xrefstm, but for a stream already parsed; its data is read through reader A.
int32_t store_xref_stream(pdfFile* document, const pdfValue* stream, const char* fn) {
  if (!pdf_has_type(stream, "XRef"))
    return pdf_set_error(PDFERR_PARAMETER, fn, "Trailer is not XRef stream");
  if (int32_t status = prepare_read_xref_stream(stream, document)) return status;
  return decompress_xrefstream(&document->reader_a, stream, document);
}

// A section's XRefStm: the compressed objects of a hybrid file.
int32_t read_section_xrefstm(pdfFile* document, const pdfValue* dictionary, chain_guard& guard,
                             const char* fn) {
  // No XRefStm entry means a plain table section and returns 0. The offset joins the same guard as
  // the Prev offsets, so a stream offset reached again either way stops the walk.
  const pdfValue* xrefstm = pdf_object_get(dictionary, "XRefStm");
  if (!xrefstm) return 0;
  if (xrefstm->kind != PDFTYPE_INTEGER)
    return pdf_set_error(PDFERR_PARAMETER, fn, "XRefStm is missing or not integer");
  if (!guard.visit(xrefstm->u.integer))
    return pdf_set_error(PDFERR_GENERAL, fn, "%d : cross-reference chain loops back",
                         xrefstm->u.integer);
  return read_xrefstm(&document->reader_a, document, xrefstm->u.integer);
}

// Finds the newest cross-reference section. On success trailer holds either the trailer
// dictionary, with offset set to where its table began, or an XRef stream object, with offset left
// 0. scan_only is set for the locating parse and cleared again on every return after that.
int32_t read_trailer(pdfFile* document, pdfValue** trailer, int32_t* offset) {
  const char* fn = "read_trailer";
  pdfCtx* ctx = &document->context0;
  pdfInputStream* reader = &document->reader_a;
  *trailer = nullptr;
  *offset = 0;
  // The first object after the header tells whether the file is linearized.
  if (run_parser(document, nullptr, 0) != 0) {
    // Running into the end of the data is tolerated and its error cleared; any other parse failure
    // ends the open.
    if (reader->error != PDF_END_OF_DATA)
      return pdf_set_error(PDFERR_GENERAL, fn, "error parsing file");
    pdf_clear_error();
  }
  // A first object that suspended is dropped, and the file is treated as not linearized.
  if (ctx->suspended) {
    ctx->suspended = 0;
    ctx->in_use = 0;
    document->linearized = 0;
  } else if (ctx->result_kind == PDFRESULT_OBJECT) {
    // A linearized file updated since is read from its newest section, as any other.
    const pdfValue* length = pdf_object_get_kind(ctx->result, "L", PDFTYPE_INTEGER);
    // With L 48000 and a 50000-byte file the test fails and the file is read from its end.
    document->linearized = pdf_is_linearized(ctx->result) && length &&
                           static_cast<uint32_t>(length->u.integer) == document->pdf_stream.size;
  }
  free_parse_result(ctx);
  int32_t at = 0;
  ctx->scan_only = 1;
  int32_t failed = 0;
  if (document->linearized) {
    // The locating parse continues from where the first parse left the reader.
    at = static_cast<int32_t>(reader_position(reader));
    failed = run_parser(document, nullptr, 0);
    if (failed) {
      ctx->scan_only = 0;
      return pdf_set_error(PDFERR_GENERAL, fn, "error parsing file");
    }
  } else {
    // read_file_tail returns 0 when nothing was found and a negative value on a read error; at
    // receives the offset to parse from.
    int32_t found = read_file_tail(reader, &at);
    if (found == 0) {
      ctx->scan_only = 0;
      return pdf_set_error(PDFERR_GENERAL, fn, "%d : error reading eof", 0);
    }
    if (found < 0) {
      ctx->scan_only = 0;
      return recorded_or(PDFERR_IO, fn, "error reading the end of the file");
    }
    if (!position_reader(reader, static_cast<uint32_t>(at))) {
      ctx->scan_only = 0;
      return recorded_or(PDFERR_IO, fn, "error positioning at startxref");
    }
    failed = run_parser(document, nullptr, 0);
    if (failed || ctx->suspended) {
      ctx->scan_only = 0;
      ctx->suspended = 0;
      ctx->in_use = 0;
      free_parse_result(ctx);
      return pdf_set_error(PDFERR_GENERAL, fn, "%d : error parsing xref at %ld", 1,
                           static_cast<long>(at));
    }
  }
  ctx->scan_only = 0;
  int32_t expected = PDFRESULT_OBJECT;
  // A table result means the trailer dictionary follows it; anything else must be a
  // cross-reference stream object.
  if (ctx->result_kind == PDFRESULT_XREF) {
    *offset = static_cast<int32_t>(ctx->start_offset);
    free_parse_result(ctx);
    if (run_parser(document, nullptr, 0) != 0)
      return recorded_or(PDFERR_GENERAL, fn, "error parsing trailer object");
    expected = PDFRESULT_DICTIONARY;
  }
  // Catches a suspension from the trailer parse or from the linearized locating parse, neither of
  // which was checked before.
  if (ctx->suspended) {
    ctx->suspended = 0;
    ctx->in_use = 0;
    return pdf_set_error(PDFERR_GENERAL, fn, "expected type %d got type %d", expected,
                         PDFRESULT_NONE);
  }
  if (ctx->result_kind != expected) {
    int32_t got = ctx->result_kind;
    free_parse_result(ctx);
    return pdf_set_error(PDFERR_GENERAL, fn, "expected type %d got type %d", expected, got);
  }
  *trailer = take_result(ctx);
  // An indirect object that is not a stream cannot hold cross-references.
  if (expected == PDFRESULT_OBJECT && (*trailer)->kind != PDFTYPE_STREAM) {
    free_pdf_value(*trailer);
    *trailer = nullptr;
    return pdf_set_error(PDFERR_GENERAL, fn, "expected type %d got type %d", expected,
                         PDFRESULT_OBJECT);
  }
  return 0;
}

// Stores the newest section, then follows Prev through older ones until a section has no integer
// Prev or a step fails. Every offset read goes through one guard, so a chain that revisits an
// offset or passes 4096 sections stops with an error.
int32_t read_all_xrefs(pdfFile* document, int32_t offset) {
  const char* fn = "read_all_xrefs";
  pdfCtx* ctx = &document->context0;
  pdfInputStream* reader = &document->reader_a;
  const pdfValue* trailer = document->trailer;
  chain_guard guard;
  if (trailer->kind == PDFTYPE_STREAM) {
    // The stream's own offset is the start offset that read_trailer's last parse left in the
    // context.
    guard.visit(static_cast<int32_t>(ctx->start_offset));
    if (int32_t status = store_xref_stream(document, trailer, fn)) return status;
  } else if (trailer->kind == PDFTYPE_DICTIONARY) {
    // With offset 0 no table offset is marked and no table is read.
    if (offset) guard.visit(offset);
    // A hybrid section's stream goes first, so that the table fills only what it left.
    if (int32_t status = read_section_xrefstm(document, trailer, guard, fn)) return status;
    if (offset) {
      // The newest table goes into the section init_pdffile added before this call.
      ctx->section = document->sections[0];
      if (int32_t status = read_xrefs_table(document, reader, offset, nullptr)) return status;
    }
  } else {
    return pdf_set_error(PDFERR_GENERAL, fn, "Trailer is neither Stream nor Dictionary");
  }
  const pdfValue* current = trailer;
  // Freed only after the next round's value is taken, since current points into it until its Prev
  // has been read.
  pdfValue* owned = nullptr;  // the dictionary or stream of the last round
  int32_t status = 0;
  int32_t prev = 0;
  // prev is overwritten each round, and the loop ends at the first section without an integer
  // Prev.
  while (status == 0 && integer_entry(current, "Prev", &prev)) {
    if (!guard.visit(prev)) {
      status = pdf_set_error(PDFERR_GENERAL, fn, "%d : cross-reference chain loops back", prev);
      break;
    }
    if (!position_reader(reader, static_cast<uint32_t>(prev))) {
      status = recorded_or(PDFERR_IO, fn, "error positioning at Prev");
      break;
    }
    ctx->section = nullptr;
    ctx->scan_only = 1;
    // Parsed with scan_only set, only to learn what lies at prev.
    int32_t failed = run_parser(document, nullptr, 0);
    ctx->scan_only = 0;
    if (failed || ctx->suspended) {
      ctx->suspended = 0;
      ctx->in_use = 0;
      free_parse_result(ctx);
      status = pdf_set_error(PDFERR_GENERAL, fn, "parsing error");
      break;
    }
    pdfValue* next = nullptr;
    if (ctx->result_kind == PDFRESULT_XREF) {
      free_parse_result(ctx);
      // The table was only passed over; the dictionary after it must parse.
      if (run_parser(document, nullptr, 0) != 0 || ctx->result_kind != PDFRESULT_DICTIONARY) {
        free_parse_result(ctx);
        status = recorded_or(PDFERR_GENERAL, fn, "error parsing trailer");
        break;
      }
      next = take_result(ctx);
      // The table is stored after its XRefStm stream, into a section of its own.
      status = read_section_xrefstm(document, next, guard, fn);
      if (status == 0) {
        ctx->section = nullptr;
        // The table is parsed again from prev, after its XRefStm stream has been stored.
        status = read_xrefs_table(document, reader, prev, nullptr);
      }
    } else {
      next = take_result(ctx);
      // A dictionary without a table in front is handled only through its XRefStm.
      if (next && next->kind == PDFTYPE_DICTIONARY) {
        status = read_section_xrefstm(document, next, guard, fn);
      } else if (next && next->kind == PDFTYPE_STREAM) {
        status = store_xref_stream(document, next, fn);
      } else {
        status =
            pdf_set_error(PDFERR_GENERAL, fn, "unexpected parser type %d", next ? next->kind : 0);
      }
    }
    free_pdf_value(owned);
    owned = next;
    current = next;
  }
  free_pdf_value(owned);
  ctx->section = nullptr;
  return status;
}

// Parses the member of an object stream that lies at the place the info gives, with parser
// index from the scratch reader.
int32_t parse_member(pdfFile* document, const pdfCompressedInfo& info, int index,
                     const char* caller) {
  // Points the scratch reader at info.offset with its limit set to info.length, so the parse stays
  // within the member. The parser's input is swapped in for the run and swapped back before the
  // result is checked, so a failure still restores the old input. A length of 0 means the object
  // stream is not decoded yet, which callers handle first.
  if (info.length <= 0)
    return pdf_set_error(PDFERR_GENERAL, caller, "%d : object has no data in object stream %d",
                         info.object_number, info.object_stream);
  pdfInputStream* reader = &document->scratch_reader;
  reset_input_stream(reader);
  reader->limit = static_cast<uint32_t>(info.length);
  fill_input_stream(reader, PDF_SEEK_BEGIN, info.offset);
  if (reader->error) return recorded_or(PDFERR_IO, caller, "error reading the object stream data");
  pdfInputStream* previous = swap_parser_input(document, reader, index);
  int32_t failed = run_parser(document, &info.object_number, index);
  swap_parser_input(document, previous, index);
  if (failed) return recorded_or(PDFERR_GENERAL, caller, "error parsing object");
  return 0;
}

// Parses the object at a file offset with parser index from reader A or B.
int32_t parse_at_offset(pdfFile* document, pdfInputStream* reader, int32_t offset, int index,
                        const char* caller) {
  // Same swap and restore as parse_member, for an object stored in the file itself.
  if (!position_reader(reader, static_cast<uint32_t>(offset)))
    return recorded_or(PDFERR_IO, caller, "error positioning the reader");
  pdfInputStream* previous = swap_parser_input(document, reader, index);
  int32_t failed = run_parser(document, nullptr, index);
  swap_parser_input(document, previous, index);
  if (failed) return recorded_or(PDFERR_GENERAL, caller, "error parsing object");
  return 0;
}

// Fetches the integer Length object of a suspended stream with parser 1.
int32_t fetch_length(pdfFile* document, int32_t number, const char* caller, pdfValue** length) {
  *length = nullptr;
  // Uses parser 1 because parser 0 is suspended on the stream that needs this Length. A compressed
  // Length whose object stream is not decoded yet has that stream parsed first and its info read
  // again; if that parse suspended too, its own Length is unknown and the fetch gives up. An
  // uncompressed Length is read through reader B, leaving reader A untouched.
  pdfCtx* ctx1 = &document->context1;
  if (get_object_attribute(document, number) & PDFATTR_COMPRESSED) {
    pdfCompressedInfo info;
    if (int32_t status = get_compressed_object_info(document, number, &info)) return status;
    if (info.length == 0) {
      // index comes back naming the parser that ran, which is then checked for a suspension.
      int index = 1;
      if (int32_t status = parse_object_stream(document, info.object_stream, &index)) return status;
      pdfCtx* used = index == 0 ? &document->context0 : ctx1;
      if (used->suspended) {
        used->suspended = 0;
        used->in_use = 0;
        return pdf_set_error(PDFERR_GENERAL, caller,
                             "%d : compressed object stream length is not available", number);
      }
      if (int32_t status = get_compressed_object_info(document, number, &info)) return status;
    }
    if (int32_t status = parse_member(document, info, 1, caller)) return status;
  } else {
    int32_t offset = 0;
    if (!(get_object_attribute(document, number) & PDFATTR_INUSE))
      return pdf_set_error(PDFERR_GENERAL, caller, "%d : length object is not in use", number);
    if (int32_t status = xref_get_object_offset(document, number, &offset)) return status;
    if (int32_t status = parse_at_offset(document, &document->reader_b, offset, 1, caller))
      return status;
  }
  // A Length object that suspended is a stream, not a number.
  if (ctx1->suspended) {
    ctx1->suspended = 0;
    ctx1->in_use = 0;
    return pdf_set_error(PDFERR_GENERAL, caller, "%d : Length object is a stream", number);
  }
  *length = take_result(ctx1);
  if (!*length || (*length)->kind != PDFTYPE_INTEGER) {
    free_pdf_value(*length);
    *length = nullptr;
    return pdf_set_error(PDFERR_GENERAL, caller, "%d : Length object is not an integer", number);
  }
  return 0;
}

// The Length reference of the stream a suspended parse stopped at.
const pdfValue* pending_length(const pdfCtx* ctx) {
  // Bounds-checked before indexing; null when the depth lies outside the stack or the Length is
  // not a reference.
  if (ctx->dict_depth < 0 || ctx->dict_depth >= PDF_DICT_STACK_SIZE) return nullptr;
  return pdf_dictionary_get_kind(ctx->dict_stack[ctx->dict_depth], "Length", PDFTYPE_REFERENCE);
}

void abandon_suspended(pdfCtx* ctx) {
  // Frees the parser for later fetches, which refuse to start while either in_use is set, and
  // drops its partial result.
  ctx->suspended = 0;
  ctx->in_use = 0;
  free_parse_result(ctx);
}

// Completes the object stream whose parse waits for its Length and decodes it.
int32_t complete_object_stream(pdfFile* document, int index, int32_t object, const char* caller) {
  // Fetches the Length through parser 1 and reader B, resumes the object-stream parse with it and
  // decodes the stream so its members get offsets and lengths. A Length that is missing, not a
  // reference or itself compressed is refused; on every failure before the resume the suspended
  // parse is abandoned.
  pdfCtx* ctx = index == 0 ? &document->context0 : &document->context1;
  const pdfValue* reference = pending_length(ctx);
  int32_t length_number = reference ? reference->u.reference->object_number : -1;
  if (!reference || (get_object_attribute(document, length_number) & PDFATTR_COMPRESSED)) {
    abandon_suspended(ctx);
    return pdf_set_error(PDFERR_GENERAL, caller,
                         "%d : is in objstm whose length is also compressed", object);
  }
  int32_t offset = 0;
  int32_t status = xref_get_object_offset(document, length_number, &offset);
  pdfValue* length = nullptr;
  if (status == 0) status = parse_at_offset(document, &document->reader_b, offset, 1, caller);
  if (status == 0) {
    length = take_result(&document->context1);
    if (!length || length->kind != PDFTYPE_INTEGER)
      status = pdf_set_error(PDFERR_GENERAL, caller, "%d : Length object is not an integer",
                             length_number);
  }
  if (status) {
    free_pdf_value(length);
    abandon_suspended(ctx);
    return status;
  }
  int32_t failed = resume_parser(document, index, length);
  free_pdf_value(length);
  pdfValue* parsed = take_result(ctx);
  if (failed) {
    free_pdf_value(parsed);
    return recorded_or(PDFERR_GENERAL, caller, "error parsing object stream");
  }
  // The parsed object stream is freed whether decoding succeeds or not.
  status = decode_object_stream(document, parsed);
  free_pdf_value(parsed);
  return status;
}

int32_t fetch_compressed(pdfFile* document, const char* caller, int32_t number, pdfValue** value) {
  // info.length 0 marks an object stream not decoded yet: it is parsed, completed if it suspended
  // for its Length, and the member's info is read again. The member is then parsed with parser 0
  // from the scratch reader, and the fetch fields record that the data came from there.
  pdfCompressedInfo info;
  if (int32_t status = get_compressed_object_info(document, number, &info)) return status;
  if (info.length == 0) {
    int index = 0;
    if (int32_t status = parse_object_stream(document, info.object_stream, &index)) return status;
    pdfCtx* used = index == 0 ? &document->context0 : &document->context1;
    if (used->suspended) {
      if (int32_t status = complete_object_stream(document, index, number, caller)) return status;
    }
    if (int32_t status = get_compressed_object_info(document, number, &info)) return status;
  }
  if (int32_t status = parse_member(document, info, 0, caller)) return status;
  pdfCtx* ctx = &document->context0;
  document->fetch_consumed = ctx->consumed;
  document->fetch_offset = static_cast<uint32_t>(info.offset);
  document->fetch_from_scratch = 1;
  *value = take_result(ctx);
  clear_end_of_data_note();
  return 0;
}

}  // namespace

int32_t init_pdffile(pdfFile* document, const char* filename, const char* password) {
  // Opens the file in a fixed order: stream and both readers, header, parsers, trailer, object
  // count, tables, cross-reference chain, then encryption. It zeroes document first, so it must
  // not be given one that is already open; on a failure it returns that step's code at once.
  const char* fn = "init_pdffile";
  if (!document || !filename) return pdf_set_error(PDFERR_PARAMETER, fn, "null parameters");
  memset(document, 0, sizeof *document);
  if (int32_t status = prepare_pdfstream_read(&document->pdf_stream, filename)) return status;
  if (int32_t status =
          prepare_pdfinputstream(&document->pdf_stream, &document->reader_a, PDF_READER_CAPACITY))
    return status;
  if (int32_t status =
          prepare_pdfinputstream(&document->pdf_stream, &document->reader_b, PDF_READER_CAPACITY))
    return status;
  if (int32_t status = parse_pdf_header(&document->reader_a, &document->major, &document->minor))
    return status;
  if (int32_t status = prepare_document_parsers(document)) return status;
  int32_t offset = 0;
  if (int32_t status = read_trailer(document, &document->trailer, &offset)) return status;
  int32_t size = 0;
  if (!integer_entry(document->trailer, "Size", &size))
    return pdf_set_error(PDFERR_GENERAL, fn, "could not get size from trailer");
  // Example: a Size of 10000000 is refused; 8388607 is the largest accepted.
  if (size > k_max_object_count)
    return pdf_set_error(PDFERR_GENERAL, fn, "Size %d is beyond %d objects", size,
                         k_max_object_count);
  if (int32_t status = set_pdf_num_objects(document, size)) return status;
  if (int32_t status = init_xref(document)) return status;
  // Section 0 receives the newest table in read_all_xrefs.
  if (int32_t status = xref_add_section(document, 0, 0, &document->context0.section)) return status;
  if (int32_t status = read_all_xrefs(document, offset)) return status;
  if (pdf_object_get(document->trailer, "Encrypt")) {
    if (int32_t status = pdf_init_crypt(document)) return status;
    // No password of revision 6 is checked here: none is wrong, the revision is not taken.
    if (document->crypt.r == 6)
      return pdf_set_error(PDFERR_GENERAL, fn, "Encrypt V %d R %d (AES-256) is not supported",
                           document->crypt.v, document->crypt.r);
    if (!check_pdf_password(document, password))
      return pdf_set_error(PDFERR_GENERAL, fn, "Invalid password");
  }
  // A parse that ran to the end of the file left its end-of-data note.
  pdf_clear_error();
  return 0;
}

void destroy_document(pdfFile* document) {
  if (!document) return;
  free_xref_tables(document);
  free_page_table(document);
  free_object_streams(document);
  free_xref_sections(document);
  free_pdf_crypt(document);
  close_pdf_streams(document);
  free_pdf_value(document->trailer);
  document->trailer = nullptr;
  free_document_parsers(document);
}

// The generation asked for is not compared with the tables.
int32_t get_pdf_value(pdfFile* document, const char* caller, int32_t object_number,
                      uint16_t /*generation*/, int resolve_length, pdfValue** value) {
  // Fetches one object by number. The fetch fields are cleared first, even before the parameter
  // check, so a failed fetch never leaves the previous fetch's values. A number find_object_stream
  // reports returns 0 with value null; a compressed object comes from its object stream, an in-use
  // one is parsed at its table offset with parser 0 on reader A.
  if (!caller) caller = "get_pdf_value";
  if (document) {
    document->fetch_consumed = 0;
    document->fetch_offset = 0;
    document->fetch_from_scratch = 0;
    document->fetch_length_pending = 0;
  }
  if (!document || !value) return pdf_set_error(PDFERR_PARAMETER, caller, "file or value is null");
  *value = nullptr;
  if (find_object_stream(document, object_number)) return 0;
  pdfCtx* ctx = &document->context0;
  // Both parsers must be idle; a parse left in_use blocks every later fetch until it is cleared.
  if (ctx->in_use || document->context1.in_use)
    return pdf_set_error(PDFERR_GENERAL, caller, "expect both parsers to be unused");
  uint8_t attribute = get_object_attribute(document, object_number);
  if (attribute == PDFATTR_UNKNOWN)
    return pdf_set_error(PDFERR_PARAMETER, caller, "%d : object is unknown", object_number);
  if (attribute == PDFATTR_FREE)
    return pdf_set_error(PDFERR_PARAMETER, caller, "%d : object is free", object_number);
  if (attribute & PDFATTR_COMPRESSED)
    return fetch_compressed(document, caller, object_number, value);
  if (!(attribute & PDFATTR_INUSE))
    return pdf_set_error(PDFERR_GENERAL, "get_pdf_value", "%d : unexpected attribute for object %d",
                         attribute, object_number);
  int32_t offset = 0;
  if (int32_t status = xref_get_object_offset(document, object_number, &offset)) return status;
  if (int32_t status = parse_at_offset(document, &document->reader_a, offset, 0, caller))
    return status;
  document->fetch_consumed = ctx->consumed;
  document->fetch_offset = static_cast<uint32_t>(offset);
  // A damaged table that leads to another object must not hand that object out.
  if (ctx->object_number != object_number) {
    if (ctx->suspended) abandon_suspended(ctx);
    free_parse_result(ctx);
    return pdf_set_error(PDFERR_GENERAL, caller, "%d : offset %ld leads to object %d",
                         object_number, static_cast<long>(offset), ctx->object_number);
  }
  if (ctx->suspended) {
    const pdfValue* reference = pending_length(ctx);
    // Without resolve_length, or with a Length that is not a reference, the stream's dictionary is
    // returned without its data: it is recorded as protected_value, the parser is released, and
    // fetch_length_pending tells the caller the Length is still open.
    if (!resolve_length || !reference) {
      pdfValue* dictionary = ctx->dict_depth >= 0 && ctx->dict_depth < PDF_DICT_STACK_SIZE
                                 ? ctx->dict_stack[ctx->dict_depth]
                                 : nullptr;
      ctx->protected_value = dictionary;
      ctx->suspended = 0;
      ctx->in_use = 0;
      if (dictionary) {
        dictionary->object_number = object_number;
        dictionary->generation = ctx->generation;
        document->fetch_length_pending = 1;
      }
      *value = dictionary;
      return 0;
    }
    pdfValue* length = nullptr;
    if (int32_t status =
            fetch_length(document, reference->u.reference->object_number, caller, &length)) {
      abandon_suspended(ctx);
      return status;
    }
    // Parser 0 continues the stream with the fetched Length.
    int32_t failed = resume_parser(document, 0, length);
    free_pdf_value(length);
    if (failed) {
      free_parse_result(ctx);
      return recorded_or(PDFERR_GENERAL, caller, "error parsing object");
    }
  }
  *value = take_result(ctx);
  clear_end_of_data_note();
  return 0;
}

pdfInputStream* stream_reader(pdfFile* document, const pdfValue* stream) {
  // Compressed objects are read from the scratch reader that holds their object stream's data,
  // in-use objects from reader A; any other attribute gives null.
  if (!document || !stream) return nullptr;
  uint8_t attribute = get_object_attribute(document, stream->object_number);
  if (attribute & PDFATTR_COMPRESSED) return &document->scratch_reader;
  if (attribute & PDFATTR_INUSE) return &document->reader_a;
  return nullptr;
}

int32_t read_pdf_stream(pdfFile* document, const pdfValue* stream, uint8_t** buffer, uint32_t* size,
                        uint64_t limit) {
  // Reads a stream's data into a new buffer for the caller. With filters the last stage is set up
  // as a buffer with the given limit, the chain reads length bytes from data_offset, and on
  // success the buffer is detached from that stage before the stages are freed. Without filters
  // the raw bytes are copied into a pdf_malloc block, and a length of 0 is refused.
  const char* fn = "read_pdf_stream";
  if (!document) return pdf_set_error(PDFERR_PARAMETER, fn, "File is null");
  if (!stream || stream->kind != PDFTYPE_STREAM)
    return pdf_set_error(PDFERR_PARAMETER, fn, "cs is null");
  if (!buffer) return pdf_set_error(PDFERR_PARAMETER, fn, "buffer is null");
  if (!size) return pdf_set_error(PDFERR_PARAMETER, fn, "size is null");
  *buffer = nullptr;
  *size = 0;
  pdfInputStream* reader = stream_reader(document, stream);
  if (!reader) return pdf_set_error(PDFERR_PARAMETER, fn, "stream buffer is null");
  const pdfStream* data = stream->u.stream;
  if (data->length < 0 || data->data_offset < 0)
    return pdf_set_error(PDFERR_GENERAL, fn, "Stream length is not available");
  pdfFilter* stages = nullptr;
  int32_t count = 0;
  if (int32_t status = prepare_stream_filters(document, stream, 0, &stages, &count)) return status;
  if (stages) {
    int32_t status = init_buffer_filter(&stages[count - 1], 0, limit);
    if (status == 0)
      status = run_filters(nullptr, stages, count, reader, static_cast<uint32_t>(data->data_offset),
                           static_cast<uint32_t>(data->length));
    if (status == 0) {
      stages[count - 1].result(&stages[count - 1], nullptr, size);
      *buffer = detach_filter_buffer(&stages[count - 1]);
    }
    free_stream_filters(nullptr, stages, count);
    return status;
  }
  if (data->length == 0) return pdf_set_error(PDFERR_GENERAL, fn, "Stream length is not available");
  auto* bytes = static_cast<uint8_t*>(pdf_malloc(static_cast<size_t>(data->length)));
  if (!bytes)
    return pdf_set_error(PDFERR_MEMORY, fn, "error allocating %d bytes for the stream",
                         data->length);
  read_stream_block(reader, static_cast<uint32_t>(data->length),
                    static_cast<uint32_t>(data->data_offset), bytes);
  if (reader->error) {
    pdf_free(bytes);
    return recorded_or(PDFERR_IO, fn, "error reading stream");
  }
  *buffer = bytes;
  *size = static_cast<uint32_t>(data->length);
  return 0;
}

namespace {

// The stream's stages with a free last slot for a sink; one slot alone for data stored as it is,
// whose length is then cut to the bytes the file holds.
int32_t stages_with_sink(pdfFile* document, const pdfValue* stream, pdfFilter** stages,
                         int32_t* count, uint32_t* length) {
  const char* fn = "read_pdf_stream";
  if (!document) return pdf_set_error(PDFERR_PARAMETER, fn, "File is null");
  if (!stream || stream->kind != PDFTYPE_STREAM)
    return pdf_set_error(PDFERR_PARAMETER, fn, "cs is null");
  pdfInputStream* reader = stream_reader(document, stream);
  if (!reader || !reader->stream)
    return pdf_set_error(PDFERR_PARAMETER, fn, "stream buffer is null");
  const pdfStream* data = stream->u.stream;
  if (data->length < 0 || data->data_offset < 0)
    return pdf_set_error(PDFERR_GENERAL, fn, "Stream length is not available");
  if (int32_t status = prepare_stream_filters(document, stream, 0, stages, count)) return status;
  *length = static_cast<uint32_t>(data->length);
  // Filtered streams return as prepare_stream_filters made them.
  if (*stages) return 0;
  const uint64_t offset = static_cast<uint64_t>(data->data_offset);
  const uint64_t size = reader->stream->size;
  if (*length == 0 || offset >= size)
    return pdf_set_error(PDFERR_GENERAL, fn, "Stream length is not available");
  // Example: with a 1000-byte file, data at 900 and a Length of 200, only 100 bytes are read.
  if (offset + *length > size) *length = static_cast<uint32_t>(size - offset);
  *stages = static_cast<pdfFilter*>(pdf_calloc(1, sizeof(pdfFilter)));
  if (!*stages) return pdf_set_error(PDFERR_MEMORY, fn, "allocating %d filters", 1);
  (*stages)[0].document = document;
  (*stages)[0].object_number = stream->object_number;
  (*stages)[0].generation = stream->generation;
  *count = 1;
  return 0;
}

}  // namespace

int32_t read_pdf_stream_samples(pdfFile* document, const pdfValue* stream, pdfSampleSink* sink) {
  // Makes the last stage a sample sink, runs the chain and finishes the sink only on success; the
  // stages are freed on every path once they were made.
  pdfFilter* stages = nullptr;
  int32_t count = 0;
  uint32_t length = 0;
  if (int32_t status = stages_with_sink(document, stream, &stages, &count, &length)) return status;
  pdfFilter* last = &stages[count - 1];
  int32_t status = init_sample_sink(last, sink);
  if (status == 0)
    status = run_filters(nullptr, stages, count, stream_reader(document, stream),
                         static_cast<uint32_t>(stream->u.stream->data_offset), length);
  if (status == 0) finish_sample_sink(last);
  free_stream_filters(nullptr, stages, count);
  return status;
}

int32_t stream_decoding_bytes(pdfFile* document, const pdfValue* stream, uint64_t* bytes) {
  *bytes = 0;
  pdfFilter* stages = nullptr;
  int32_t count = 0;
  uint32_t length = 0;
  if (int32_t status = stages_with_sink(document, stream, &stages, &count, &length)) return status;
  *bytes = filter_chain_bytes(stages, count - 1);
  free_stream_filters(nullptr, stages, count);
  return 0;
}

namespace {

// Objects one resolution fetches at most: a value whose references lead back to itself would
// otherwise grow a tree of 16 levels of copies.
constexpr int32_t k_max_resolved_objects = 4096;

int32_t resolve_level(pdfFile* document, pdfValue* value, int resolve_length, int depth,
                      const char* caller, int32_t* budget) {
  // Replaces references in an array, dictionary or stream dictionary in place with the fetched
  // objects, then descends into the containers it holds while depth is above 1. budget is shared
  // by the whole walk and falls by one per fetch.
  pdfValue** items = nullptr;
  int32_t count = 0;
  pdfDictionary* dictionary = nullptr;
  if (value->kind == PDFTYPE_ARRAY) {
    items = value->u.array->items;
    count = value->u.array->count;
  } else if (value->kind == PDFTYPE_DICTIONARY) {
    dictionary = value->u.dictionary;
  } else if (value->kind == PDFTYPE_STREAM) {
    dictionary = value->u.stream->dictionary;
  } else {
    return 0;
  }
  if (dictionary) count = dictionary->count;
  for (int32_t i = 0; i < count; ++i) {
    pdfValue*& slot = dictionary ? dictionary->entries[i].value : items[i];
    // A fetched object that is another reference is fetched again: at most 16 fetches per slot,
    // and needing a 17th fails.
    for (int chain = 0; slot && slot->kind == PDFTYPE_REFERENCE; ++chain) {
      if (chain == k_max_reference_chain)
        return pdf_set_error(PDFERR_GENERAL, caller, "%d : chain of references too long",
                             slot->u.reference->object_number);
      if (--*budget < 0)
        return pdf_set_error(PDFERR_GENERAL, caller, "more than %d objects to resolve",
                             k_max_resolved_objects);
      pdfValue* fetched = nullptr;
      if (int32_t status = get_pdf_value(document, caller, slot->u.reference->object_number,
                                         slot->u.reference->generation, resolve_length, &fetched))
        return status;
      // A null result, as for a number find_object_stream reports, becomes a null value so the
      // slot never ends up empty.
      if (!fetched) fetched = new_pdf_null(0, 0);
      // If new_pdf_null fails, whatever error is recorded is returned.
      if (!fetched) return pdf_get_error(nullptr);
      // The reference is freed only after its replacement exists.
      free_pdf_value(slot);
      slot = fetched;
    }
    // depth 1 resolves only the entries of value itself; depth 2 also the entries of the
    // containers those hold.
    if (slot &&
        (slot->kind == PDFTYPE_ARRAY || slot->kind == PDFTYPE_DICTIONARY ||
         slot->kind == PDFTYPE_STREAM) &&
        depth > 1) {
      if (int32_t status = resolve_level(document, slot, resolve_length, depth - 1, caller, budget))
        return status;
    }
  }
  return 0;
}

}  // namespace

int32_t resolve_references(pdfFile* document, pdfValue* value, int resolve_length, int depth,
                           const char* caller) {
  // Resolves references under value in place. A negative depth does nothing; 0 or anything above
  // 16 means 16. Each call starts with a budget of 4096 fetches.
  if (!caller) caller = "resolve_references";
  if (!value || !document) return pdf_set_error(PDFERR_PARAMETER, caller, "file or value is null");
  if (depth < 0) return 0;
  if (depth == 0 || depth > 16) depth = 16;
  int32_t budget = k_max_resolved_objects;
  return resolve_level(document, value, resolve_length, depth, caller, &budget);
}
