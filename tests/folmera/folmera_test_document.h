// Shared helpers of the folmera tests: a document opened as far as the library's parts go,
// the classic cross-reference walk, the outside oracle, and a writer of small PDF fixtures.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "folmera/pdf_document.h"
#include "folmera_test_support.h"

namespace folmera_test {

// A document with its PDF file, two readers over it and the parser pool; torn down whole.
class open_document {
 public:
  open_document();
  ~open_document();
  open_document(const open_document&) = delete;
  open_document& operator=(const open_document&) = delete;
  // 0 or the status of the failing step; reads the header when asked.
  int32_t open(const std::string& path, bool read_header = true);
  pdfFile* get() { return &document_; }
  pdfFile* operator->() { return &document_; }

 private:
  pdfFile document_{};
};

// A document opened whole (tables, encryption, page table), destroyed with the object.
class opened_pdf {
 public:
  opened_pdf() = default;
  ~opened_pdf() { destroy_document(&document_); }
  opened_pdf(const opened_pdf&) = delete;
  opened_pdf& operator=(const opened_pdf&) = delete;
  // 0, or the status of init_pdffile or build_pages.
  int32_t open(const std::string& path, const char* password = nullptr);
  pdfFile* get() { return &document_; }
  pdfFile* operator->() { return &document_; }

 private:
  pdfFile document_{};
};

// One object's place as the classic tables give it.
struct xref_place {
  int generation;
  int32_t offset;
  bool operator==(const xref_place&) const = default;
};
using xref_map = std::map<int, xref_place>;

// Walks the file's chain of classic tables from its startxref offset, as the document open
// does, and returns the in-use objects; fails the calling test on any error.
xref_map read_classic_xref(const std::string& path, std::string* failure);
// The uncompressed objects `qpdf --show-xref` lists for the file.
xref_map qpdf_xref(const std::string& path, std::string* failure);

// A stream object's text: the dictionary's entries, its /Length, and the data.
std::string stream_object(const std::string& dictionary, const std::string& data);
// The data packed with zlib, as /FlateDecode reads it.
std::string deflate(const std::string& data);

// The three objects of a one-page document: catalog (1), pages (2), page (3).
inline const std::string ONE_PAGE_CATALOG = "<< /Type /Catalog /Pages 2 0 R >>";
inline const std::string ONE_PAGE_PAGES = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
inline const std::string ONE_PAGE_PAGE = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 144 72] >>";

// The one-page document's objects and an XRef stream, object 4, whose dictionary says
// `dictionary` (Size, Index, W...) and whose data, packed with Flate, `entries` makes from the
// offsets of objects 1 to 3. A broken check sum fails a decoding that reaches the end.
std::string xref_stream_pdf(const std::string& dictionary,
                            const std::function<std::string(const std::vector<size_t>&)>& entries,
                            bool broken_check_sum = false);
// One XRef stream entry of W [1 width2 width3], big-endian.
std::string xref_entry(int type, uint32_t field2, int width2, uint32_t field3, int width3);
// The entries of objects 0 to 3 with W [1 4 2]: what an honest stream of that file lists.
std::string first_xref_entries(const std::vector<size_t>& offsets);
// "/Index [first count ...]".
std::string xref_index(const std::vector<std::pair<long, long>>& ranges);

// A page that draws one image XObject over the whole of its MediaBox (width x height points);
// image is the image object's text, as stream_object makes it.
struct image_page {
  int width;
  int height;
  std::string image;
};
// A file of such pages, in order, and further objects that the images refer to (numbers from 100).
std::string image_pages_pdf(const std::vector<image_page>& pages,
                            const std::vector<std::pair<int, std::string>>& objects = {});

// Writes PDF files revision by revision, for what no tool writes: incremental updates,
// freed objects, odd subsections.
class pdf_fixture_writer {
 public:
  explicit pdf_fixture_writer(std::string header = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  // Appends "N G obj\n<body>\nendobj\n" and lists it in use in the current revision.
  void object(int number, int generation, const std::string& body);
  // Lists the object free in the current revision, with the generation it would next take.
  void free_object(int number, int next_generation);
  // Lists the object as member `index` of object stream `stream` (XRef streams only; a
  // classic table lists it free).
  void compressed_object(int number, int stream, int index);
  // Appends bytes as they are.
  void raw(const std::string& bytes) { bytes_ += bytes; }
  // Ends the revision with an XRef stream (object `number`, W [1 4 2], no filter) as its
  // trailer: Size, Prev and the extra entries, startxref and %%EOF.
  void end_xref_stream_revision(int number, const std::string& extra = "");
  // Writes the compressed entries of the revision as an XRef stream (object `number`) and
  // returns its offset, for the XRefStm of the table that end_revision then writes. The table
  // lists those objects free when asked, else not at all.
  size_t hybrid_xref_stream(int number, bool list_free = false);
  // An object stream's dictionary and data: members (number, text) in order.
  static std::string object_stream(const std::vector<std::pair<int, std::string>>& members,
                                   const std::string& extra = "");
  // Ends the revision: its table (consecutive numbers grouped into subsections), a trailer
  // with Size, Prev and the extra entries, startxref and %%EOF.
  void end_revision(const std::string& trailer_extra = "");
  const std::string& bytes() const { return bytes_; }
  // Offset of the latest table.
  size_t xref_offset() const { return last_xref_; }

 private:
  struct entry {
    bool in_use;
    int generation;
    size_t offset;
    int stream = 0;  // object stream of a compressed entry, else 0
    int index = 0;
  };
  std::string xref_stream(int number, const std::map<int, entry>& entries,
                          const std::string& extra);
  std::string bytes_;
  std::map<int, entry> revision_;
  int size_ = 1;
  size_t last_xref_ = 0;
  bool first_revision_ = true;
};

}  // namespace folmera_test
