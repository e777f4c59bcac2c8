/*
 * Builds PDF test fixtures as byte strings and reads back their cross-reference data for the
 * folmera tests. Free helpers assemble stream objects, zlib-packed data, one-page files that end
 * in an XRef stream, and files of image pages. pdf_fixture_writer appends object text to one
 * buffer and records each object in a per-revision map; end_revision or end_xref_stream_revision
 * turns that map into a classic table or an XRef stream, linked by /Prev to the previous one.
 * read_classic_xref walks the table chain with the library's parser and qpdf_xref parses qpdf's
 * listing, so tests can compare the two xref_maps.
 */
#include "folmera_test_document.h"

#include <cstdio>
#include <set>
#include <sstream>

#include "folmera/pdf_error.h"
#include "folmera/pdf_pages.h"
#include "folmera/pdf_parser.h"
#include "folmera/pdf_value.h"

#include <zlib.h>

namespace folmera_test {

std::string stream_object(const std::string& dictionary, const std::string& data) {
  // /Length counts only the data bytes, which sit unaltered between "stream\n" and "\nendstream".
  return "<< " + dictionary + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
         "\nendstream";
}

std::string deflate(const std::string& data) {
  // compressBound gives the worst-case packed size; compress lowers size to the bytes it wrote,
  // and the resize trims the buffer to that.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size,
           reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()));
  packed.resize(size);
  return packed;
}

std::string xref_stream_pdf(const std::string& dictionary,
                            const std::function<std::string(const std::vector<size_t>&)>& entries,
                            bool broken_check_sum) {
  std::string bytes = "%PDF-1.5\n";
  // Slot 0 stands for object 0, so offsets[n] is object n's offset; offsets[1] is 9, just past the
  // 9-byte "%PDF-1.5\n".
  std::vector<size_t> offsets = {0};
  for (const std::string& body : {ONE_PAGE_CATALOG, ONE_PAGE_PAGES, ONE_PAGE_PAGE}) {
    offsets.push_back(bytes.size());
    // After the push, offsets.size() - 1 is the object number, so the three bodies become objects
    // 1, 2 and 3.
    bytes += std::to_string(offsets.size() - 1) + " 0 obj\n" + body + "\nendobj\n";
  }
  std::string data = deflate(entries(offsets));
  // A zlib stream ends with its Adler-32 check, so flipping the last byte's bits leaves the data
  // readable until the decoder reaches the end.
  if (broken_check_sum) data.back() = static_cast<char>(data.back() ^ 0xff);
  // The XRef stream object's own offset, which startxref names.
  const size_t at = bytes.size();
  bytes += "4 0 obj\n<< /Type /XRef /Root 1 0 R /Filter /FlateDecode " + dictionary + " /Length " +
           std::to_string(data.size()) + " >>\nstream\n" + data +
           "\nendstream\nendobj\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
  return bytes;
}

std::string xref_entry(int type, uint32_t field2, int width2, uint32_t field3, int width3) {
  // The type takes one byte, then each field is written most significant byte first in width
  // bytes; field2 0x1234 with width2 4 gives 00 00 12 34. A width of 0 writes no bytes for that
  // field.
  std::string bytes(1, static_cast<char>(type));
  for (int shift = 8 * (width2 - 1); shift >= 0; shift -= 8)
    bytes += static_cast<char>((field2 >> shift) & 0xff);
  for (int shift = 8 * (width3 - 1); shift >= 0; shift -= 8)
    bytes += static_cast<char>((field3 >> shift) & 0xff);
  return bytes;
}

std::string first_xref_entries(const std::vector<size_t>& offsets) {
  // Object 0 heads the free list: type 0, next free 0, generation 65535.
  std::string data = xref_entry(0, 0, 4, 65535, 2);
  for (int object = 1; object <= 3; ++object)
    data += xref_entry(1, static_cast<uint32_t>(offsets[object]), 4, 0, 2);
  return data;
}

std::string xref_index(const std::vector<std::pair<long, long>>& ranges) {
  std::string text = "/Index [";
  // {{0, 4}, {10, 2}} gives "/Index [0 4 10 2 ]".
  for (const auto& [first, count] : ranges)
    text += std::to_string(first) + " " + std::to_string(count) + " ";
  return text + "]";
}

std::string image_pages_pdf(const std::vector<image_page>& pages,
                            const std::vector<std::pair<int, std::string>>& objects) {
  // Page n (from 0) is object 3 + 3n, its content 4 + 3n and its image 5 + 3n.
  pdf_fixture_writer writer;
  std::string kids;
  // Two pages give "3 0 R 6 0 R ".
  for (size_t n = 0; n < pages.size(); ++n) kids += std::to_string(3 + 3 * n) + " 0 R ";
  writer.object(1, 0, "<< /Type /Catalog /Pages 2 0 R >>");
  writer.object(
      2, 0, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  for (size_t n = 0; n < pages.size(); ++n) {
    const int page = static_cast<int>(3 + 3 * n);
    const std::string width = std::to_string(pages[n].width);
    const std::string height = std::to_string(pages[n].height);
    writer.object(page, 0,
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + width + " " + height +
                      "] /Contents " + std::to_string(page + 1) +
                      " 0 R /Resources << /XObject << /Im1 " + std::to_string(page + 2) +
                      " 0 R >> >> >>");
    // The cm operator scales the image's unit square to width by height, so the image covers the
    // whole MediaBox.
    writer.object(page + 1, 0,
                  stream_object("", "q " + width + " 0 0 " + height + " 0 0 cm /Im1 Do Q"));
    writer.object(page + 2, 0, pages[n].image);
  }
  // The extra objects are recorded in the same revision, so the one table lists them with the
  // pages.
  for (const auto& [number, body] : objects) writer.object(number, 0, body);
  // The file has one revision: a classic table whose trailer names object 1 as /Root.
  writer.end_revision("/Root 1 0 R");
  return writer.bytes();
}

open_document::open_document() = default;

// Parsers and cross-reference data are freed first, and the PDF streams are closed last.
open_document::~open_document() {
  free_document_parsers(&document_);
  free_xref_sections(&document_);
  free_xref_tables(&document_);
  free_pdf_value(document_.trailer);
  close_pdf_streams(&document_);
}

int32_t open_document::open(const std::string& path, bool read_header) {
  // Each step returns nonzero on failure, and that status goes back at once without running later
  // steps.
  if (int32_t status = prepare_pdfstream_read(&document_.pdf_stream, path.c_str())) return status;
  // Two independent readers over the same PDF stream, both starting at offset 0.
  if (int32_t status = prepare_pdfinputstream(&document_.pdf_stream, &document_.reader_a, 0))
    return status;
  if (int32_t status = prepare_pdfinputstream(&document_.pdf_stream, &document_.reader_b, 0))
    return status;
  if (int32_t status = prepare_document_parsers(&document_)) return status;
  if (read_header) return parse_pdf_header(&document_.reader_a, &document_.major, &document_.minor);
  return 0;
}

int32_t opened_pdf::open(const std::string& path, const char* password) {
  // Releases any document from an earlier open, so the object can be opened again.
  destroy_document(&document_);
  if (int32_t status = init_pdffile(&document_, path.c_str(), password)) return status;
  return build_pages(&document_);
}

namespace {

// Positions reader A and parses one thing there with object parser 0.
bool parse_at(pdfFile* document, uint32_t offset, std::string* failure) {
  // The reader is reset before it is refilled from the absolute offset; its error flag is checked
  // before any parse.
  reset_input_stream(&document->reader_a);
  fill_input_stream(&document->reader_a, PDF_SEEK_BEGIN, offset);
  if (document->reader_a.error) {
    *failure = "cannot read at " + std::to_string(offset) + ": " + last_error_text();
    return false;
  }
  // The result stays in context0 for the caller to inspect: result_kind and result.
  if (run_parser(document, nullptr, 0) != 0) {
    *failure = "parse at " + std::to_string(offset) + ": " + last_error_text();
    return false;
  }
  return true;
}

// Parses the trailer dictionary that follows a table and hands it over.
pdfValue* parse_trailer(pdfFile* document, std::string* failure) {
  // The parser goes on from where the table's parse left reader A, so this must follow parse_at
  // directly; anything other than a dictionary fails.
  if (run_parser(document, nullptr, 0) != 0 ||
      document->context0.result_kind != PDFRESULT_DICTIONARY) {
    *failure = "trailer: " + last_error_text();
    return nullptr;
  }
  pdfValue* trailer = document->context0.result;
  // Clearing the context's pointer gives the trailer to the caller, who must free it.
  document->context0.result = nullptr;
  return trailer;
}

}  // namespace

xref_map read_classic_xref(const std::string& path, std::string* failure) {
  xref_map places;
  open_document document;
  if (document.open(path) != 0) {
    *failure = "open: " + last_error_text();
    return places;
  }
  pdfFile* doc = document.get();
  int32_t startxref = 0;
  // read_file_tail returns 1 when it finds startxref and stores the offset it names.
  if (read_file_tail(&doc->reader_a, &startxref) != 1) {
    *failure = "no startxref";
    return places;
  }
  // The newest table is scanned first, for the Size its trailer gives.
  doc->context0.scan_only = 1;
  // In scan-only mode this pass yields only the newest trailer's /Size, before any table storage
  // exists.
  if (!parse_at(doc, static_cast<uint32_t>(startxref), failure)) return places;
  if (doc->context0.result_kind != PDFRESULT_XREF) {
    *failure = "no table at startxref";
    return places;
  }
  pdfValue* trailer = parse_trailer(doc, failure);
  if (!trailer) return places;
  pdfValue* size = pdf_dictionary_get_kind(trailer, "Size", PDFTYPE_INTEGER);
  // A trailer without /Size gives 0 objects.
  int32_t objects = size ? size->u.integer : 0;
  free_pdf_value(trailer);
  pdfXrefSection* first = nullptr;
  // The object count sizes the tables; section first, numbered 0, receives the newest table's
  // entries.
  if (set_pdf_num_objects(doc, objects) || init_xref(doc) || xref_add_section(doc, 0, 0, &first)) {
    *failure = "tables: " + last_error_text();
    return places;
  }
  // With scanning off, the walk's parses record entries, starting in section first.
  doc->context0.scan_only = 0;
  doc->context0.section = first;
  std::set<int32_t> seen;
  // insert returns false for an offset already visited, so a /Prev chain that loops ends instead
  // of repeating.
  for (int32_t offset = startxref; seen.insert(offset).second;) {
    if (!parse_at(doc, static_cast<uint32_t>(offset), failure)) return places;
    if (doc->context0.result_kind != PDFRESULT_XREF) {
      *failure = "no table at " + std::to_string(offset);
      return places;
    }
    trailer = parse_trailer(doc, failure);
    if (!trailer) return places;
    pdfValue* prev = pdf_dictionary_get_kind(trailer, "Prev", PDFTYPE_INTEGER);
    // -1 marks a trailer without /Prev, which ends the walk.
    int32_t next = prev ? prev->u.integer : -1;
    free_pdf_value(trailer);
    if (next < 0) break;
    // Each older table gets a section of its own.
    doc->context0.section = nullptr;
    offset = next;
  }
  // Only in-use objects are kept; any lookup failure returns the places found so far together with
  // the failure text.
  for (int32_t object = 0; object < doc->object_count; ++object) {
    if (get_object_attribute(doc, object) != PDFATTR_INUSE) continue;
    int32_t offset = 0;
    if (xref_get_object_offset(doc, object, &offset) != 0) {
      *failure = "offset of " + std::to_string(object) + ": " + last_error_text();
      return places;
    }
    places[object] = {doc->generations[object], offset};
  }
  return places;
}

xref_map qpdf_xref(const std::string& path, std::string* failure) {
  xref_map places;
  std::string output;
  // run_program returns the exit status and stores the program's output.
  int status = run_program({"qpdf", "--show-xref", path}, &output);
  // qpdf exits 3 for warnings, which damaged fixtures may give.
  if (status != 0 && status != 3) {
    *failure = "qpdf --show-xref exited " + std::to_string(status);
    return places;
  }
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    int object = 0, generation = 0;
    long offset = 0;
    // Only uncompressed entries match; "5/0: uncompressed; offset = 1234" gives places[5] = {0,
    // 1234}, and other lines are skipped.
    if (sscanf(line.c_str(), "%d/%d: uncompressed; offset = %ld", &object, &generation, &offset) ==
        3)
      places[object] = {generation, static_cast<int32_t>(offset)};
  }
  return places;
}

pdf_fixture_writer::pdf_fixture_writer(std::string header) : bytes_(std::move(header)) {}

void pdf_fixture_writer::object(int number, int generation, const std::string& body) {
  // A second call for the same number in one revision replaces the entry; the offset is where "N G
  // obj" starts.
  revision_[number] = {true, generation, bytes_.size()};
  bytes_ +=
      std::to_string(number) + " " + std::to_string(generation) + " obj\n" + body + "\nendobj\n";
  // size_ is the highest number plus one across all revisions and never shrinks, so each /Size
  // also covers older objects.
  if (number + 1 > size_) size_ = number + 1;
}

void pdf_fixture_writer::free_object(int number, int next_generation) {
  // Free entries carry offset 0 and the next generation.
  revision_[number] = {false, next_generation, 0};
  if (number + 1 > size_) size_ = number + 1;
}

void pdf_fixture_writer::compressed_object(int number, int stream, int index) {
  // in_use false makes a classic table list it free, while the nonzero stream makes an XRef stream
  // write type 2.
  revision_[number] = {false, 0, 0, stream, index};
  if (number + 1 > size_) size_ = number + 1;
}

std::string pdf_fixture_writer::xref_stream(int number, const std::map<int, entry>& entries,
                                            const std::string& extra) {
  std::string data, index;
  // Consecutive numbers form one subsection; keys 0, 1, 2 and 7 give the index "0 3 7 1 ".
  for (auto it = entries.begin(); it != entries.end();) {
    auto run_end = it;
    int count = 0;
    while (run_end != entries.end() && run_end->first == it->first + count) {
      ++run_end;
      ++count;
    }
    index += std::to_string(it->first) + " " + std::to_string(count) + " ";
    for (; it != run_end; ++it) {
      const entry& e = it->second;
      // Type 2 takes precedence over the in-use flag, so a compressed entry is never written as
      // type 1.
      int type = e.stream ? 2 : e.in_use ? 1 : 0;
      uint32_t field2 =
          e.stream ? static_cast<uint32_t>(e.stream) : static_cast<uint32_t>(e.offset);
      int field3 = e.stream ? e.index : e.generation;
      data += static_cast<char>(type);
      // W [1 4 2]: field2 in four big-endian bytes, then field3 in two.
      for (int shift = 24; shift >= 0; shift -= 8)
        data += static_cast<char>((field2 >> shift) & 0xff);
      data += static_cast<char>((field3 >> 8) & 0xff);
      data += static_cast<char>(field3 & 0xff);
    }
  }
  return std::to_string(number) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(size_) +
         " /W [1 4 2] /Index [" + index + "] " + extra + " /Length " + std::to_string(data.size()) +
         " >>\nstream\n" + data + "\nendstream\nendobj\n";
}

void pdf_fixture_writer::end_xref_stream_revision(int number, const std::string& extra) {
  // Only the first revision gets the free head; emplace leaves an existing entry for object 0 as
  // it is.
  if (first_revision_) revision_.emplace(0, entry{false, 65535, 0});
  size_t at = bytes_.size();
  // The XRef stream lists itself, in use at its own offset.
  revision_[number] = {true, 0, at};
  if (number + 1 > size_) size_ = number + 1;
  std::string more = extra;
  if (!first_revision_) more += " /Prev " + std::to_string(last_xref_);
  bytes_ += xref_stream(number, revision_, more);
  bytes_ += "startxref\n" + std::to_string(at) + "\n%%EOF\n";
  // The offset becomes the next revision's /Prev, and the map is cleared so each revision lists
  // only its own objects.
  last_xref_ = at;
  first_revision_ = false;
  revision_.clear();
}

size_t pdf_fixture_writer::hybrid_xref_stream(int number, bool list_free) {
  std::map<int, entry> compressed;
  // Type 2 entries move to the stream's map. With list_free they stay in the table as free entries
  // with generation 0; otherwise they are erased from it.
  for (auto it = revision_.begin(); it != revision_.end();) {
    if (!it->second.stream) {
      ++it;
      continue;
    }
    compressed[it->first] = it->second;
    if (list_free) {
      it->second = entry{false, 0, 0};
      ++it;
    } else {
      it = revision_.erase(it);
    }
  }
  size_t at = bytes_.size();
  if (number + 1 > size_) size_ = number + 1;
  // The hybrid stream itself goes into the classic table as an in-use object.
  revision_[number] = {true, 0, at};
  bytes_ += xref_stream(number, compressed, "");
  return at;
}

std::string pdf_fixture_writer::object_stream(
    const std::vector<std::pair<int, std::string>>& members, const std::string& extra) {
  std::string header, body;
  for (const auto& [number, text] : members) {
    // Member offsets count from the start of the body; members (5, "<<>>") and (6, "1") give the
    // header "5 0 6 5 " and /First 8.
    header += std::to_string(number) + " " + std::to_string(body.size()) + " ";
    body += text + "\n";
  }
  std::string data = header + body;
  return "<< /Type /ObjStm /N " + std::to_string(members.size()) + " /First " +
         std::to_string(header.size()) + " " + extra + " /Length " + std::to_string(data.size()) +
         " >>\nstream\n" + data + "\nendstream";
}

void pdf_fixture_writer::end_revision(const std::string& trailer_extra) {
  if (first_revision_) revision_.emplace(0, entry{false, 65535, 0});
  size_t xref = bytes_.size();
  bytes_ += "xref\n";
  for (auto it = revision_.begin(); it != revision_.end();) {
    auto run_end = it;
    int count = 0;
    while (run_end != revision_.end() && run_end->first == it->first + count) {
      ++run_end;
      ++count;
    }
    bytes_ += std::to_string(it->first) + " " + std::to_string(count) + "\n";
    for (; it != run_end; ++it) {
      char line[32];
      // Each line is 20 bytes: ten-digit offset, space, five-digit generation, space, n or f,
      // space and newline.
      snprintf(line, sizeof line, "%010zu %05d %c \n", it->second.offset, it->second.generation,
               it->second.in_use ? 'n' : 'f');
      bytes_ += line;
    }
  }
  bytes_ += "trailer\n<< /Size " + std::to_string(size_);
  if (!first_revision_) bytes_ += " /Prev " + std::to_string(last_xref_);
  // startxref names the offset of the "xref" keyword.
  bytes_ += " " + trailer_extra + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  last_xref_ = xref;
  first_revision_ = false;
  revision_.clear();
}

}  // namespace folmera_test
