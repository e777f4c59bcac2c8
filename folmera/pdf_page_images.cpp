/*
 * Reads a page's content streams into one buffer and runs the content parser over it. The results
 * serve two purposes: counting operators by category, and finding which image XObjects the page
 * draws and with what transformation matrix. read_page_content_streams resolves each content
 * object, and join_parts puts the pieces together with single blanks so tokens at their edges stay
 * apart. analyse_page_operations takes operations one by one through next_operation.
 * build_page_images instead takes q/Q-bounded sets from run_cs_gather_set and follows the current
 * matrix through cm, q and Q. The content context's held_operation carries one operation from one
 * set to the next, and clear_content_source drops it along with the memory input after each run.
 */
#include "folmera/pdf_page_images.h"

#include <cstring>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_document.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_handle.h"
#include "folmera/pdf_lexer.h"
#include "folmera/pdf_pages.h"
#include "folmera/pdf_parser.h"
#include "folmera/pdf_stream.h"
#include "folmera/pdf_value.h"

namespace {

// These match the lexer's codes for cm, Do, q and Q.
constexpr int32_t k_op_cm = 11;
constexpr int32_t k_op_do = 17;
constexpr int32_t k_op_q = 41;
constexpr int32_t k_op_Q = 42;

// Joins parts with one blank between consecutive ones; `terminate` adds a zero byte that the
// size counts. Takes the parts' ownership.
int32_t join_parts(uint8_t** parts, uint32_t* sizes, int32_t n, bool terminate, const char* fn,
                   const char* format, uint8_t** buffer, uint32_t* size) {
  uint64_t total = 0;
  for (int32_t i = 0; i < n; ++i) total += sizes[i];
  if (n > 1) total += static_cast<uint64_t>(n - 1);
  if (terminate && n > 0) total += 1;
  int32_t status = 0;
  uint8_t* joined = nullptr;
  if (total > 0x7fffffff) {
    status = pdf_set_error(PDFERR_GENERAL, fn, "content of %llu bytes is too large",
                           static_cast<unsigned long long>(total));
  } else if (total > 0) {
    joined = static_cast<uint8_t*>(pdf_malloc(total));
    if (!joined) status = pdf_set_error(PDFERR_MEMORY, fn, format, static_cast<int>(total));
  }
  if (joined) {
    uint8_t* at = joined;
    for (int32_t i = 0; i < n; ++i) {
      if (i > 0) *at++ = ' ';
      if (sizes[i]) memcpy(at, parts[i], sizes[i]);
      at += sizes[i];
    }
    if (terminate) *at = 0;
  }
  for (int32_t i = 0; i < n; ++i) pdf_free(parts[i]);
  if (status) return status;
  *buffer = joined;
  *size = static_cast<uint32_t>(total);
  return 0;
}

// Input remains when the memory reader still has bytes, either unread or pushed back.
bool content_has_input(const pdfFile* document) {
  const pdfInputStream& reader = document->memory_reader;
  return reader.available > 0 || reader.pushback_count > 0;
}

// Empties the memory input and frees any operation held over for the next set.
void clear_content_source(pdfFile* document) {
  prepare_memory_input(document, nullptr, 0);
  free_pdf_operation(document->content_context.held_operation);
  document->content_context.held_operation = nullptr;
}

// The next operation of the content; NULL with 0 when the content is used up.
int32_t next_operation(pdfFile* document, pdfOperation** operation) {
  *operation = nullptr;
  int32_t status = run_csparser(document);
  pdfCtx* ctx = &document->content_context;
  if (status) return status;
  *operation = ctx->last_operation;
  // Ownership of the operation passes to the caller. A null operation with status 0 means the
  // content is used up.
  ctx->last_operation = nullptr;
  return 0;
}

// A content stream of no bytes is an empty part of the page, not a failure.
int32_t read_content_part(pdfFile* document, const pdfValue* stream, uint8_t** buffer,
                          uint32_t* size) {
  // The empty stream is answered here, without calling read_pdf_stream.
  if (stream && stream->kind == PDFTYPE_STREAM && stream->u.stream->length == 0) {
    *buffer = nullptr;
    *size = 0;
    return 0;
  }
  return read_pdf_stream(document, stream, buffer, size);
}

// Null unless the operands form a non-empty array.
const pdfValue* first_operand(const pdfOperation* operation) {
  if (!operation->operands || operation->operands->kind != PDFTYPE_ARRAY ||
      operation->operands->u.array->count < 1)
    return nullptr;
  return operation->operands->u.array->items[0];
}

// Entries with a null name are skipped; build_page_images clears names it has taken over.
int32_t find_name(const pdfImageXObject* entries, int32_t count, const char* name) {
  for (int32_t i = 0; i < count; ++i)
    if (entries[i].name && strcmp(entries[i].name, name) == 0) return i;
  return -1;
}

// Accepts exactly six operands, each an integer or a real, and only then builds the matrix.
bool six_numbers(const pdfValue* operands, pdfMatrix* m) {
  if (operands->u.array->count != 6) return false;
  for (int i = 0; i < 6; ++i) {
    const pdfValue* item = operands->u.array->items[i];
    if (item->kind != PDFTYPE_INTEGER && item->kind != PDFTYPE_REAL) return false;
  }
  return matrix_from_array(m, operands) == 0;
}

}  // namespace

// Accepts one stream or an array of references to streams. Each referenced value is fetched, read
// and freed before the next one. The pieces are joined with blanks but no terminator. An empty
// array succeeds with a null buffer of size 0.
int32_t read_content_stream(const pdfValue* contents, pdfFile* document, uint8_t** buffer,
                            uint32_t* size) {
  const char* fn = "read_content_stream";
  if (!contents || !document || !buffer || !size)
    return pdf_set_error(PDFERR_PARAMETER, fn, "one or more pointers are null");
  *buffer = nullptr;
  *size = 0;
  if (contents->kind == PDFTYPE_STREAM) return read_content_part(document, contents, buffer, size);
  if (contents->kind != PDFTYPE_ARRAY)
    return pdf_set_error(PDFERR_GENERAL, fn, "content stream is not stream or array");
  const pdfArray* array = contents->u.array;
  int32_t n = array->count;
  if (n == 0) return 0;
  // The zeroed array keeps pointers that were never filled null, so the clean-up loop can free
  // every slot.
  auto* parts = static_cast<uint8_t**>(pdf_calloc(static_cast<size_t>(n), sizeof(uint8_t*)));
  if (!parts)
    return pdf_set_error(PDFERR_MEMORY, fn, "error allocating content stream array buffer %d", n);
  auto* sizes = static_cast<uint32_t*>(pdf_calloc(static_cast<size_t>(n), sizeof(uint32_t)));
  if (!sizes) {
    pdf_free(parts);
    return pdf_set_error(PDFERR_MEMORY, fn, "error allocating content stream array size %d", n);
  }
  int32_t status = 0;
  for (int32_t i = 0; i < n && status == 0; ++i) {
    const pdfValue* item = array->items[i];
    if (item->kind != PDFTYPE_REFERENCE) {
      status = pdf_set_error(PDFERR_GENERAL, fn,
                             "content stream array element %d is not a reference", i);
      break;
    }
    pdfValue* part = nullptr;
    status = get_pdf_value(document, "", item->u.reference->object_number,
                           item->u.reference->generation, 1, &part);
    if (status == 0) status = read_content_part(document, part, &parts[i], &sizes[i]);
    free_pdf_value(part);
  }
  if (status) {
    for (int32_t i = 0; i < n; ++i) pdf_free(parts[i]);
  } else {
    status =
        join_parts(parts, sizes, n, false, fn, "error allocating buffer of size %d", buffer, size);
  }
  pdf_free(parts);
  pdf_free(sizes);
  return status;
}

// Each entry of page->contents may be a stream or an array, and read_content_stream handles both.
// The pieces are joined with blanks and a closing zero byte: "q" and "Q" give "q Q" plus the zero,
// size 4.
int32_t read_page_content_streams(const pdfPage* page, pdfFile* document, uint8_t** buffer,
                                  uint32_t* size) {
  const char* fn = "read_page_content_streams";
  if (!page || !document || !buffer || !size)
    return pdf_set_error(PDFERR_PARAMETER, fn, "input parameters are null");
  *buffer = nullptr;
  *size = 0;
  int32_t n = page->content_count;
  if (n <= 0) return 0;
  auto* parts = static_cast<uint8_t**>(pdf_calloc(static_cast<size_t>(n), sizeof(uint8_t*)));
  if (!parts) return pdf_set_error(PDFERR_MEMORY, fn, "error allocating %d buffers", n);
  auto* sizes = static_cast<uint32_t*>(pdf_calloc(static_cast<size_t>(n), sizeof(uint32_t)));
  if (!sizes) {
    pdf_free(parts);
    return pdf_set_error(PDFERR_MEMORY, fn, "error allocating %d sizes", n);
  }
  int32_t status = 0;
  for (int32_t i = 0; i < n && status == 0; ++i) {
    pdfValue* contents = nullptr;
    status = get_pdf_value(document, "", page->contents[i].object_number,
                           static_cast<uint16_t>(page->contents[i].generation), 1, &contents);
    if (status == 0 && !contents)
      status = pdf_set_error(PDFERR_GENERAL, fn, "content object %d is not available",
                             page->contents[i].object_number);
    if (status == 0) status = read_content_stream(contents, document, &parts[i], &sizes[i]);
    free_pdf_value(contents);
  }
  if (status) {
    for (int32_t i = 0; i < n; ++i) pdf_free(parts[i]);
  } else {
    status =
        join_parts(parts, sizes, n, true, fn, "Error allocating buffer of size %d", buffer, size);
  }
  pdf_free(parts);
  pdf_free(sizes);
  return status;
}

// Counts each operation of the page under operator_category of its code, so counters needs at
// least PDF_OPERATOR_CATEGORIES slots. All counter_count slots are zeroed first. flag becomes 1
// when a Do names something not among the page's image XObjects.
int32_t analyse_page_operations(folmera_pdf* pdf, int32_t page, int32_t* counters,
                                int32_t counter_count, int32_t* flag) {
  const char* fn = "analyse_page_operations";
  if (!pdf || !counters || !flag || counter_count < PDF_OPERATOR_CATEGORIES)
    return pdf_set_error(PDFERR_PARAMETER, fn, "input parameters are null");
  pdfFile* document = &pdf->document;
  if (page < 1 || page > document->page_count)
    return pdf_set_error(PDFERR_PARAMETER, fn, "invalid page %d", page);
  *flag = 0;
  memset(counters, 0, sizeof(int32_t) * static_cast<size_t>(counter_count));
  uint8_t* content = nullptr;
  uint32_t size = 0;
  if (int32_t status =
          read_page_content_streams(&document->pages[page - 1], document, &content, &size))
    return status;
  int32_t image_count = 0;
  pdfImageXObject* images = nullptr;
  if (int32_t status = get_page_image_xobjects(document, page - 1, &image_count, &images)) {
    pdf_free(content);
    return status;
  }
  prepare_memory_input(document, content, size);
  int32_t status = 0;
  for (;;) {
    // Clears any error left by the previous operation before parsing the next.
    pdf_clear_error();
    pdfOperation* operation = nullptr;
    status = next_operation(document, &operation);
    if (status || !operation) break;
    ++counters[operator_category(operation->code)];
    if (operation->code == k_op_do) {
      const pdfValue* name = first_operand(operation);
      if (name && name->kind == PDFTYPE_NAME &&
          find_name(images, image_count, name->u.name->text) < 0)
        *flag = 1;
    }
    free_pdf_operation(operation);
  }
  clear_content_source(document);
  pdf_free(content);
  free_image_xobjects(images, image_count);
  return status;
}

// Collects one set of operations per call. A run that does not start with q stops before the next
// q or Q, and that q or Q is held for the next call. A set that starts with q runs to its matching
// Q, and a Q at the start is a set alone. Example: "cm Do q cm Do Q" gives {cm, Do}, then {q, cm,
// Do, Q}.
int32_t run_cs_gather_set(pdfFile* document, pdfOperation*** operations, int32_t* count) {
  const char* fn = "run_cs_gather_set";
  if (!document) return pdf_set_error(PDFERR_PARAMETER, fn, "file is null");
  if (!operations) return pdf_set_error(PDFERR_PARAMETER, fn, "operations is null");
  if (!count) return pdf_set_error(PDFERR_PARAMETER, fn, "num_operations is null");
  *operations = nullptr;
  *count = 0;
  int32_t capacity = 32;
  auto* set = static_cast<pdfOperation**>(
      pdf_malloc(sizeof(pdfOperation*) * static_cast<size_t>(capacity)));
  if (!set) return pdf_set_error(PDFERR_MEMORY, fn, "error allocating set");
  pdfCtx* ctx = &document->content_context;
  int32_t used = 0;
  int32_t depth = 0;
  int32_t status = 0;
  while (ctx->held_operation || content_has_input(document)) {
    pdfOperation* operation = ctx->held_operation;
    ctx->held_operation = nullptr;
    if (!operation) {
      status = next_operation(document, &operation);
      if (status) break;
      if (!operation) {
        // A null operation while tokens are still pending is reported as an error rather than as
        // the end of the content.
        if (ctx->token_count > 0)
          status = pdf_set_error(PDFERR_GENERAL, fn, "operation is null but no error");
        break;
      }
    }
    bool bracket = operation->code == k_op_q || operation->code == k_op_Q;
    if (used > 0 && set[0]->code != k_op_q && bracket) {
      ctx->held_operation = operation;
      break;
    }
    // The capacity doubles from 32 as operations are added.
    if (used == capacity) {
      void* grown = pdf_realloc(set, sizeof(pdfOperation*) * static_cast<size_t>(capacity) * 2);
      if (!grown) {
        free_pdf_operation(operation);
        status = pdf_set_error(PDFERR_MEMORY, fn, "error rellocating set");
        break;
      }
      set = static_cast<pdfOperation**>(grown);
      capacity *= 2;
    }
    set[used++] = operation;
    if (operation->code == k_op_q) ++depth;
    if (operation->code == k_op_Q) --depth;
    // A Q that opens a set is a set of its own; a q group ends when its depth is back to 0.
    if (set[0]->code == k_op_Q) break;
    if (set[0]->code == k_op_q && depth == 0) break;
  }
  if (status) {
    free_operation_set(document, set, used);
    return status;
  }
  *operations = set;
  *count = used;
  return 0;
}

void free_operation_set(pdfFile*, pdfOperation** operations, int32_t count) {
  if (!operations) return;
  for (int32_t i = 0; i < count; ++i) free_pdf_operation(operations[i]);
  pdf_free(operations);
}

// Fills pdf->images and pdf->ctms with each image XObject the page draws, together with the
// current matrix at the first Do that names it. There is at most one entry per name and at most k
// entries. The matrix starts as the identity. q saves it and Q restores it.
int32_t build_page_images(folmera_pdf* pdf, int32_t page) {
  const char* fn = "folmeradll:build_page_images";
  if (!pdf) return pdf_set_error(PDFERR_PARAMETER, fn, "pdf is null");
  pdfFile* document = &pdf->document;
  if (page < 1 || page > document->page_count)
    return pdf_set_error(PDFERR_PARAMETER, fn, "invalid page %d", page);
  int32_t k = 0;
  pdfImageXObject* resources = nullptr;
  if (int32_t status = get_page_image_xobjects(document, page - 1, &k, &resources)) return status;
  // A page without image resources returns at once, with no cache built and cached_page unchanged.
  if (k == 0) {
    free_image_xobjects(resources, k);
    return 0;
  }
  pdf->images =
      static_cast<pdfImageXObject*>(pdf_calloc(static_cast<size_t>(k), sizeof(pdfImageXObject)));
  if (!pdf->images) {
    free_image_xobjects(resources, k);
    return pdf_set_error(PDFERR_MEMORY, fn, "error allocating page references");
  }
  pdf->ctms = static_cast<pdfMatrix*>(pdf_calloc(static_cast<size_t>(k), sizeof(pdfMatrix)));
  if (!pdf->ctms) {
    free_image_xobjects(resources, k);
    free_page_image_cache(pdf);
    return pdf_set_error(PDFERR_MEMORY, fn, "error allocating content matrix");
  }
  pdfMatrix ctm{1, 0, 0, 1, 0, 0};
  pdfMatrix stack[PDF_CTM_STACK_SIZE];
  int32_t depth = 0;
  int32_t dropped = 0;  // saves beyond the stack, restored without effect
  uint8_t* content = nullptr;
  uint32_t size = 0;
  int32_t status = read_page_content_streams(&document->pages[page - 1], document, &content, &size);
  if (status == 0 && size == 0)
    status = pdf_set_error(PDFERR_GENERAL, fn, "content stream has 0 size");
  if (status == 0) {
    prepare_memory_input(document, content, size);
    while (content_has_input(document) || document->content_context.held_operation) {
      pdf_clear_error();
      pdfOperation** set = nullptr;
      int32_t count = 0;
      status = run_cs_gather_set(document, &set, &count);
      if (status) break;
      for (int32_t i = 0; i < count; ++i) {
        const pdfOperation* operation = set[i];
        if (operation->code == k_op_q) {
          if (depth < PDF_CTM_STACK_SIZE)
            stack[depth++] = ctm;
          else
            ++dropped;
          continue;
        }
        if (operation->code == k_op_Q) {
          if (dropped > 0)
            --dropped;
          else if (depth > 0)
            ctm = stack[--depth];
          continue;
        }
        const pdfValue* first = first_operand(operation);
        if (!first) continue;
        pdfMatrix m;
        if (operation->code == k_op_cm && six_numbers(operation->operands, &m)) {
          // The same matrix is passed as input and output, so the result replaces ctm in place.
          multiply_matrix(&ctm, &m, &ctm);
        } else if (operation->code == k_op_do && first->kind == PDFTYPE_NAME) {
          const char* name = first->u.name->text;
          int32_t found = find_name(resources, k, name);
          if (found < 0 || find_name(pdf->images, pdf->image_count, name) >= 0 ||
              pdf->image_count >= k)
            continue;
          // The struct is copied, so this entry shares its name pointer with resources[found].
          pdf->images[pdf->image_count] = resources[found];
          pdf->ctms[pdf->image_count] = ctm;
          ++pdf->image_count;
        }
      }
      free_operation_set(document, set, count);
      // An empty set means the parser made no progress, so the loop stops.
      if (count == 0) break;
    }
    clear_content_source(document);
  }
  pdf_free(content);
  if (status) {
    // The listed entries borrow their names from the resource list.
    pdf_free(pdf->images);
    pdf->images = nullptr;
    pdf_free(pdf->ctms);
    pdf->ctms = nullptr;
    pdf->image_count = 0;
    free_image_xobjects(resources, k);
    return status;
  }
  // Names now held by pdf->images are detached from resources before the list is freed.
  for (int32_t i = 0; i < pdf->image_count; ++i) {
    int32_t found = find_name(resources, k, pdf->images[i].name);
    if (found >= 0) resources[found].name = nullptr;
  }
  free_image_xobjects(resources, k);
  // Set only on success; the error path above resets the image cache instead.
  pdf->cached_page = page;
  return 0;
}

// Keeps one loaded image value. A repeat request for the loaded image returns at once; any other
// request frees the old value first. image counts from 1, and loaded_image stays 0 when loading
// fails.
int32_t read_page_image(int32_t image, folmera_pdf* pdf) {
  const char* fn = "read_page_image";
  if (!pdf) return pdf_set_error(PDFERR_PARAMETER, fn, "pdf is null");
  if (image == pdf->loaded_image && pdf->loaded_value) return 0;
  free_pdf_value(pdf->loaded_value);
  pdf->loaded_value = nullptr;
  pdf->loaded_image = 0;
  if (image < 1 || image > pdf->image_count)
    return pdf_set_error(PDFERR_GENERAL, fn, "Page has %d image. Invalid image %d",
                         pdf->image_count, image);
  const pdfImageXObject& entry = pdf->images[image - 1];
  int32_t status = get_pdf_value(&pdf->document, fn, entry.object_number,
                                 static_cast<uint16_t>(entry.generation), 1, &pdf->loaded_value);
  if (status == 0) pdf->loaded_image = image;
  return status;
}
