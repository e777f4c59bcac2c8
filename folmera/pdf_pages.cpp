/*
 * Builds a document's page table by walking the page tree from the catalog's Pages root, passing
 * Rotate, the Resources location, MediaBox and CropBox down from each node to its kids and writing
 * one row for each Page leaf. Each row keeps the page's object number, chosen box, rotation, user
 * unit, content stream references and where its Resources dictionary lives. resources_for_page
 * reads that location back, and get_page_image_xobjects uses it to list the page's image XObjects,
 * which needs the table from build_pages first. free_page_table releases the table. Indexed
 * palette reading, matrix product and parsing, rectangle normalising and a CMYK-to-RGB
 * interpolation are kept here as helpers.
 */
#include "folmera/pdf_pages.h"

#include <cstring>
#include <vector>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_document.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_value.h"

namespace {

// Page trees deeper than this are damage (or a loop the visited check did not see).
constexpr int k_max_tree_depth = 64;

// Any kind other than REAL is read through the integer member, so callers check the kind first, as
// rectangle_from_array does.
float number_of(const pdfValue* value) {
  return value->kind == PDFTYPE_REAL ? value->u.real : static_cast<float>(value->u.integer);
}

// A box entry, fetched when it is a reference; *present tells whether the node has one.
int32_t box_entry(pdfFile* document, const pdfValue* node, const char* key, pdfRect* box,
                  bool* present) {
  // A direct entry is read in place; a reference is fetched, read and freed. *present is true
  // whenever the key exists, and rectangle_from_array zeroes the box when the entry is not an
  // array of four numbers, so such an entry still replaces the inherited box.
  const pdfValue* entry = pdf_dictionary_get(node, key);
  *present = entry != nullptr;
  if (!entry) return 0;
  if (entry->kind != PDFTYPE_REFERENCE) {
    rectangle_from_array(box, entry);
    return 0;
  }
  pdfValue* fetched = nullptr;
  if (int32_t status = get_pdf_value(document, "build_pages", entry->u.reference->object_number,
                                     entry->u.reference->generation, 1, &fetched))
    return status;
  rectangle_from_array(box, fetched);
  free_pdf_value(fetched);
  return 0;
}

// Starts from a copy of the inherited attributes, so a node overrides only what it sets itself; a
// Rotate that is not an integer, or a Resources of any other kind, keeps the inherited value.
int32_t compute_attributes(pdfFile* document, const pdfValue* node,
                           const pdfPageAttributes& inherited, pdfPageAttributes* out) {
  *out = inherited;
  if (const pdfValue* rotate = pdf_dictionary_get_kind(node, "Rotate", PDFTYPE_INTEGER))
    out->rotate = rotate->u.integer;
  if (const pdfValue* resources = pdf_dictionary_get(node, "Resources")) {
    if (resources->kind == PDFTYPE_REFERENCE) {
      out->resources_number = resources->u.reference->object_number;
      out->resources_generation = resources->u.reference->generation;
      out->resources_by_reference = 1;
    } else if (resources->kind == PDFTYPE_DICTIONARY) {
      // An inline dictionary is located by the node that holds it. For example, a Pages node 12
      // with inline Resources gives its kids resources_number 12 and by_reference 0, and
      // resources_for_page then fetches object 12 and takes its Resources entry.
      out->resources_number = node->object_number;
      out->resources_generation = node->generation;
      out->resources_by_reference = 0;
    }
  }
  pdfRect box{};
  bool present = false;
  if (int32_t status = box_entry(document, node, "MediaBox", &box, &present)) return status;
  if (present) out->media_box = box;
  if (int32_t status = box_entry(document, node, "CropBox", &box, &present)) return status;
  if (present) out->crop_box = box;
  return 0;
}

// State shared by the recursive walk: the table grows in document->pages, and path and visited
// catch loops and repeats.
struct page_walk {
  pdfFile* document;
  int32_t count;              // the root's Count: the most pages the table may get
  int32_t rows;               // rows allocated, of which the document's page count are filled
  std::vector<int32_t> path;  // object numbers from the root to the node walked
  // Every node met so far: a tree lists each node once, and a node listed again would make the
  // walk (and the page count) grow with every list that repeats it.
  std::vector<bool> visited;
};

// The next row, zeroed; the table grows with the pages the tree really holds.
pdfPage* next_row(page_walk& walk) {
  pdfFile* document = walk.document;
  // Growth doubles from 16 rows and is capped at Count. For Count 40 the table goes through 16, 32
  // and 40 rows; for Count 10 the first allocation is 10. fill_page refuses a page once Count rows
  // are filled, so the cap always leaves room for the new row. If realloc fails, the old table
  // stays in place.
  if (document->page_count == walk.rows) {
    int32_t rows = walk.rows ? walk.rows * 2 : 16;
    if (rows > walk.count) rows = walk.count;
    void* grown = pdf_realloc(document->pages, sizeof(pdfPage) * static_cast<size_t>(rows));
    if (!grown) return nullptr;
    document->pages = static_cast<pdfPage*>(grown);
    walk.rows = rows;
  }
  // page_count rises before the row is filled, so a row whose filling fails later still counts and
  // is released by free_page_table. Zeroing leaves its contents null until they are allocated.
  pdfPage* row = &document->pages[document->page_count++];
  *row = {};
  return row;
}

int32_t fill_page(page_walk& walk, const pdfValue* node, const pdfPageAttributes& attributes) {
  const char* fn = "build_pages";
  pdfFile* document = walk.document;
  // Leaves beyond Count are an error and do not grow the table.
  if (document->page_count >= walk.count)
    return pdf_set_error(PDFERR_GENERAL, fn, "page tree holds more than the %d pages of its Count",
                         walk.count);
  pdfPage* next = next_row(walk);
  if (!next)
    return pdf_set_error(PDFERR_MEMORY, fn, "error allocating memory for %d pages",
                         document->page_count + 1);
  pdfPage& row = *next;
  row.object_number = node->object_number;
  row.generation = node->generation;
  // Read after next_row has incremented page_count, so index is 1-based: the first page gets 1,
  // while pages[] is indexed from 0.
  row.index = document->page_count;
  row.rotate = attributes.rotate;
  const pdfRect& crop = attributes.crop_box;
  // A crop box with zero width or height falls back to the media box. That includes an absent
  // CropBox, because the root starts from zeroed attributes.
  row.box = (crop.x1 == crop.x0 || crop.y1 == crop.y0) ? attributes.media_box : crop;
  const pdfValue* unit = pdf_dictionary_get_kind(node, "UserUnit", PDFTYPE_INTEGER);
  // Only an integer UserUnit is used; a missing or real value gives 1.
  row.user_unit = unit ? unit->u.integer : 1;
  const pdfValue* contents = pdf_dictionary_get(node, "Contents");
  if (!contents) {
    // -1 marks a page with no Contents entry, which tells it apart from an empty array: that gives
    // 0, and contents stays null.
    row.content_count = -1;
  } else if (contents->kind == PDFTYPE_REFERENCE || contents->kind == PDFTYPE_ARRAY) {
    int32_t count = contents->kind == PDFTYPE_REFERENCE ? 1 : contents->u.array->count;
    // Every element is checked before anything is allocated, so a bad array fails with contents
    // still null.
    if (contents->kind == PDFTYPE_ARRAY) {
      for (int32_t i = 0; i < count; ++i) {
        if (contents->u.array->items[i]->kind != PDFTYPE_REFERENCE)
          return pdf_set_error(PDFERR_GENERAL, fn, "content element is not a reference for page %d",
                               row.index);
      }
    }
    // An empty array allocates nothing, and the loop below does not run.
    if (count > 0) {
      row.contents = static_cast<pdfContentRef*>(
          pdf_calloc(static_cast<size_t>(count), sizeof(pdfContentRef)));
      if (!row.contents)
        return pdf_set_error(PDFERR_MEMORY, fn,
                             "error allocating %d content references for page %d", count,
                             row.index);
    }
    row.content_count = count;
    for (int32_t i = 0; i < count; ++i) {
      const pdfValue* ref =
          contents->kind == PDFTYPE_REFERENCE ? contents : contents->u.array->items[i];
      row.contents[i] = {ref->u.reference->object_number, ref->u.reference->generation};
    }
  } else {
    return pdf_set_error(PDFERR_GENERAL, fn,
                         "content element is not a reference or array for page %d", row.index);
  }
  // When the page itself holds the inline dictionary (compute_attributes pointed the location at
  // this very node), the row stores zeros, and resources_for_page falls back to the page object.
  // Any other location, such as one inherited from an ancestor, is copied unchanged.
  const pdfValue* own = pdf_dictionary_get_kind(node, "Resources", PDFTYPE_DICTIONARY);
  if (own && !attributes.resources_by_reference &&
      attributes.resources_number == node->object_number) {
    row.resources_number = row.resources_generation = row.resources_by_reference = 0;
  } else {
    row.resources_number = attributes.resources_number;
    row.resources_generation = attributes.resources_generation;
    row.resources_by_reference = attributes.resources_by_reference;
  }
  return 0;
}

// Declared ahead because walk_node and walk_kids call each other.
int32_t walk_node(page_walk& walk, const pdfValue* node, const pdfPageAttributes& inherited);

int32_t walk_kids(page_walk& walk, const pdfValue* node, const pdfPageAttributes& attributes) {
  const char* fn = "build_pages";
  // At the root (path holds only the root) the message names no object.
  const pdfValue* kids = pdf_dictionary_get_kind(node, "Kids", PDFTYPE_ARRAY);
  if (!kids) {
    if (walk.path.size() == 1)
      return pdf_set_error(PDFERR_GENERAL, fn, "Kids is missing or not an array");
    return pdf_set_error(PDFERR_GENERAL, fn, "Kids is missing or not an array for object %d",
                         node->object_number);
  }
  for (int32_t i = 0; i < kids->u.array->count; ++i) {
    const pdfValue* kid = kids->u.array->items[i];
    if (kid->kind != PDFTYPE_REFERENCE)
      return pdf_set_error(PDFERR_GENERAL, fn, "Kids element is not a reference");
    int32_t number = kid->u.reference->object_number;
    // A node that is no object of the document fails its fetch below.
    if (number >= 0 && static_cast<size_t>(number) < walk.visited.size()) {
      if (walk.visited[static_cast<size_t>(number)]) {
        for (int32_t seen : walk.path) {
          if (seen == number)
            return pdf_set_error(PDFERR_GENERAL, fn, "%d : page tree node is its own descendant",
                                 number);
        }
        return pdf_set_error(PDFERR_GENERAL, fn, "%d : page tree lists a node twice", number);
      }
      walk.visited[static_cast<size_t>(number)] = true;
    }
    // The path includes the root, so a child is refused once 64 nodes are on it.
    if (walk.path.size() >= static_cast<size_t>(k_max_tree_depth))
      return pdf_set_error(PDFERR_GENERAL, fn, "page tree deeper than %d levels", k_max_tree_depth);
    pdfValue* child = nullptr;
    if (int32_t status =
            get_pdf_value(walk.document, fn, number, kid->u.reference->generation, 1, &child))
      return status;
    // Only the presence of a Type name is checked here; walk_node decides between leaf and inner
    // node.
    if (!child || !pdf_dictionary_get_kind(child, "Type", PDFTYPE_NAME)) {
      free_pdf_value(child);
      return pdf_set_error(PDFERR_GENERAL, fn, "Kid does not have type obj %d gen %d", number,
                           kid->u.reference->generation);
    }
    // The path is popped before the status is checked, so it stays matched on every return. The
    // child is freed only after its subtree is done, because fill_page reads from it; the rows
    // keep copied numbers only.
    walk.path.push_back(number);
    int32_t status = walk_node(walk, child, attributes);
    walk.path.pop_back();
    free_pdf_value(child);
    if (status) return status;
  }
  return 0;
}

int32_t walk_node(page_walk& walk, const pdfValue* node, const pdfPageAttributes& inherited) {
  pdfPageAttributes attributes;
  if (int32_t status = compute_attributes(walk.document, node, inherited, &attributes))
    return status;
  // Any node whose type is not Page is walked as an inner node and must then have Kids.
  if (pdf_has_type(node, "Page")) return fill_page(walk, node, attributes);
  return walk_kids(walk, node, attributes);
}

// Corner colours of the CMYK cube, indexed by c m y k as bits 3 to 0.
constexpr float k_cmyk_corners[16][3] = {
    {1, 1, 1},
    {0.1373f, 0.1216f, 0.1255f},
    {1, 0.949f, 0},
    {0.1098f, 0.102f, 0},
    {0.9255f, 0, 0.549f},
    {0.1412f, 0, 0},
    {0.9294f, 0.1098f, 0.1412f},
    {0.1333f, 0, 0},
    {0, 0.6784f, 0.9373f},
    {0, 0.0588f, 0.1412f},
    {0, 0.651f, 0.3137f},
    {0, 0.0745f, 0},
    {0.1804f, 0.1922f, 0.5725f},
    {0, 0, 0.0078f},
    {0.2118f, 0.2119f, 0.2235f},
    {0, 0, 0},
};

}  // namespace

// Follows trailer Root to the catalog and then its Pages reference. On success the caller owns
// *pages and frees it with free_pdf_value; it is returned only as a dictionary of type Pages.
int32_t get_pages_object(pdfFile* document, pdfValue** pages) {
  const char* fn = "get_pages_object";
  if (!document || !pages) return pdf_set_error(PDFERR_PARAMETER, fn, "file or pages is null");
  *pages = nullptr;
  if (!document->trailer) return pdf_set_error(PDFERR_PARAMETER, fn, "trailer is null");
  const pdfValue* root = pdf_object_get_kind(document->trailer, "Root", PDFTYPE_REFERENCE);
  if (!root) return pdf_set_error(PDFERR_PARAMETER, fn, "Root is missing or not a Reference");
  pdfValue* catalog = nullptr;
  if (int32_t status = get_pdf_value(document, fn, root->u.reference->object_number,
                                     root->u.reference->generation, 1, &catalog))
    return status;
  const pdfValue* reference = pdf_dictionary_get_kind(catalog, "Pages", PDFTYPE_REFERENCE);
  if (!reference) {
    free_pdf_value(catalog);
    return pdf_set_error(PDFERR_GENERAL, fn, "Pages is missing or not a Reference");
  }
  // The number and generation are copied out before the catalog is freed, since the reference
  // lives inside it.
  int32_t number = reference->u.reference->object_number;
  uint16_t generation = reference->u.reference->generation;
  free_pdf_value(catalog);
  pdfValue* found = nullptr;
  if (int32_t status = get_pdf_value(document, fn, number, generation, 1, &found)) return status;
  if (!pdf_has_type(found, "Pages") || found->kind != PDFTYPE_DICTIONARY) {
    free_pdf_value(found);
    return pdf_set_error(PDFERR_GENERAL, fn, "Pages dictionary is invalid");
  }
  *pages = found;
  return 0;
}

int32_t build_pages(pdfFile* document) {
  const char* fn = "build_pages";
  if (!document) return pdf_set_error(PDFERR_PARAMETER, fn, "file is null");
  // A table that already exists is kept; free_page_table must run before a rebuild.
  if (document->pages) return 0;
  pdfValue* root = nullptr;
  if (int32_t status = get_pages_object(document, &root)) return status;
  const pdfValue* count = pdf_dictionary_get_kind(root, "Count", PDFTYPE_INTEGER);
  int32_t status = 0;
  if (!count) {
    status = pdf_set_error(PDFERR_GENERAL, fn, "Count is missing or not an integer");
  } else if (count->u.integer == 0) {
    status = pdf_set_error(PDFERR_GENERAL, fn, "Count is 0");
  } else if (count->u.integer < 0 || count->u.integer > document->object_count) {
    // Every page is an object of its own.
    status = pdf_set_error(PDFERR_GENERAL, fn, "Count %d is not valid", count->u.integer);
  }
  if (status == 0) {
    // The page count is the pages the tree holds, at most Count: a Count the tree does not
    // bear out costs neither rows nor pages that every caller would then walk through.
    page_walk walk{document,
                   count->u.integer,
                   0,
                   {root->object_number},
                   std::vector<bool>(static_cast<size_t>(document->object_count))};
    if (root->object_number >= 0 && root->object_number < document->object_count)
      walk.visited[static_cast<size_t>(root->object_number)] = true;
    // The root's attributes start from zeros, so a tree with no MediaBox anywhere leaves every box
    // zero.
    pdfPageAttributes none{};
    pdfPageAttributes attributes;
    status = compute_attributes(document, root, none, &attributes);
    if (status == 0) status = walk_kids(walk, root, attributes);
    // A tree whose walk finds no Page leaf fails even though Count is positive.
    if (status == 0 && document->page_count == 0)
      status = pdf_set_error(PDFERR_GENERAL, fn,
                             "page tree holds none of the %d pages of its Count", walk.count);
  }
  free_pdf_value(root);
  return status;
}

// Frees each filled row's contents array, which is null for rows without one, then the table
// itself, and resets both fields so build_pages can run again.
void free_page_table(pdfFile* document) {
  if (!document || !document->pages) return;
  for (int32_t i = 0; i < document->page_count; ++i) pdf_free(document->pages[i].contents);
  pdf_free(document->pages);
  document->pages = nullptr;
  document->page_count = 0;
}

// On success *resources is either the fetched object itself or a dictionary inside it, so the
// caller frees only *holder, with free_pdf_value, and never *resources.
int32_t resources_for_page(pdfFile* document, const pdfPage* page, pdfValue** resources,
                           pdfValue** holder) {
  const char* fn = "resources_for_page";
  if (!document || !page || !resources || !holder)
    return pdf_set_error(PDFERR_PARAMETER, fn, "null parameter");
  *resources = *holder = nullptr;
  pdfValue* fetched = nullptr;
  // A zero resources_number means the Resources entry sits inline in the page object itself, so
  // the page's own object is fetched.
  int32_t number = page->resources_number ? page->resources_number : page->object_number;
  int32_t generation = page->resources_number ? page->resources_generation : page->generation;
  if (int32_t status =
          get_pdf_value(document, fn, number, static_cast<uint16_t>(generation), 1, &fetched))
    return status;
  pdfValue* dictionary = nullptr;
  // By reference, the fetched object must itself be the dictionary; otherwise it is the node that
  // holds an inline Resources entry.
  if (page->resources_number && page->resources_by_reference)
    dictionary = fetched && fetched->kind == PDFTYPE_DICTIONARY ? fetched : nullptr;
  else
    dictionary = pdf_dictionary_get_kind(fetched, "Resources", PDFTYPE_DICTIONARY);
  if (!dictionary) {
    free_pdf_value(fetched);
    if (page->resources_number)
      return pdf_set_error(PDFERR_GENERAL, fn,
                           "Resources reference on page %d is not a dictionary or is missing",
                           page->index);
    return pdf_set_error(PDFERR_GENERAL, fn,
                         "Resources on page %d is not a dictionary or is missing", page->index);
  }
  *resources = dictionary;
  *holder = fetched;
  return 0;
}

void free_image_xobjects(pdfImageXObject* entries, int32_t count) {
  if (!entries) return;
  for (int32_t i = 0; i < count; ++i) pdf_free(entries[i].name);
  pdf_free(entries);
}

// page_index is 0-based into pages[]; messages use the row's 1-based index. On success the caller
// owns *entries and each name, and releases them with free_image_xobjects.
int32_t get_page_image_xobjects(pdfFile* document, int32_t page_index, int32_t* count,
                                pdfImageXObject** entries) {
  const char* fn = "get_page_image_xobjects";
  if (!document || !count || !entries)
    return pdf_set_error(PDFERR_PARAMETER, fn, "file or num_images or images is NULL");
  if (!document->pages) return pdf_set_error(PDFERR_GENERAL, fn, "file pages is NULL");
  *count = 0;
  *entries = nullptr;
  if (page_index < 0 || page_index >= document->page_count)
    return pdf_set_error(PDFERR_PARAMETER, fn, "invalid page %d for file with %d pages", page_index,
                         document->page_count);
  const pdfPage* page = &document->pages[page_index];
  pdfValue *resources = nullptr, *holder = nullptr;
  if (int32_t status = resources_for_page(document, page, &resources, &holder)) return status;
  const pdfValue* xobject = pdf_dictionary_get(resources, "XObject");
  // A page without XObject resources succeeds with count 0 and a null list.
  if (!xobject) {
    free_pdf_value(holder);
    return 0;
  }
  pdfValue* fetched_xobject = nullptr;
  // An indirect XObject dictionary is fetched into its own value. A direct one lives inside
  // holder, so holder is freed only after the loop is done with it.
  if (xobject->kind == PDFTYPE_REFERENCE) {
    if (int32_t status = get_pdf_value(document, fn, xobject->u.reference->object_number,
                                       xobject->u.reference->generation, 1, &fetched_xobject)) {
      free_pdf_value(holder);
      return status;
    }
    xobject = fetched_xobject;
  }
  int32_t status = 0;
  pdfImageXObject* list = nullptr;
  int32_t used = 0, capacity = 0;
  if (!xobject || xobject->kind != PDFTYPE_DICTIONARY) {
    status =
        pdf_set_error(PDFERR_GENERAL, fn, "XObject on page %d is not a dictionary", page->index);
  } else {
    // Starts at 8 entries and doubles. If calloc fails, status is set and the loop never runs.
    capacity = 8;
    list = static_cast<pdfImageXObject*>(
        pdf_calloc(static_cast<size_t>(capacity), sizeof(pdfImageXObject)));
    if (!list) status = pdf_set_error(PDFERR_MEMORY, fn, "error allocating images");
    const pdfDictionary* dictionary = xobject->u.dictionary;
    for (int32_t i = 0; status == 0 && i < dictionary->count; ++i) {
      const pdfValue* value = dictionary->entries[i].value;
      // Only references are looked at; any other kind of entry is skipped.
      if (value->kind != PDFTYPE_REFERENCE) continue;
      pdfValue* object = nullptr;
      // The dictionary suffices: an indirect Length is not fetched, so that an image whose
      // Length is broken fails only the requests for its own data. Only streams are images
      // (a bare dictionary has no data to hand out); a stream whose Length was left unfetched
      // comes back as its dictionary.
      status = get_pdf_value(document, fn, value->u.reference->object_number,
                             value->u.reference->generation, 0, &object);
      if (status) break;
      const bool stream =
          object && (object->kind == PDFTYPE_STREAM ||
                     (object->kind == PDFTYPE_DICTIONARY && document->fetch_length_pending));
      const pdfValue* subtype = pdf_object_get_kind(object, "Subtype", PDFTYPE_NAME);
      const pdfValue* type = pdf_object_get(object, "Type");
      // Type is optional, but when present it must be XObject, and Subtype must be the name Image.
      bool image = stream && subtype && (!type || pdf_has_type(object, "XObject")) &&
                   strcmp(subtype->u.name->text, "Image") == 0;
      free_pdf_value(object);
      if (!image) continue;
      if (used == capacity) {
        void* grown =
            pdf_realloc(list, sizeof(pdfImageXObject) * static_cast<size_t>(capacity) * 2);
        if (!grown) {
          status = pdf_set_error(PDFERR_MEMORY, fn, "error relocating to size %d", capacity * 2);
          break;
        }
        list = static_cast<pdfImageXObject*>(grown);
        capacity *= 2;
      }
      // The key is copied because it belongs to the resources, which are freed below; each entry
      // then owns its name.
      char* name = pdf_strdup(dictionary->entries[i].key->text);
      if (!name) {
        status = pdf_set_error(PDFERR_MEMORY, fn, "error allocating resource name");
        break;
      }
      list[used++] = {name, PDF_IMAGE_XOBJECT_KIND, value->u.reference->object_number,
                      value->u.reference->generation};
    }
  }
  free_pdf_value(fetched_xobject);
  free_pdf_value(holder);
  // On failure the partial list and its names are freed, and the outputs stay at 0 and null.
  if (status) {
    free_image_xobjects(list, used);
    return status;
  }
  *count = used;
  *entries = list;
  return 0;
}

// Accepts only [/Indexed base hival lookup] with a device base space and hival from 1 to 255. The
// palette must hold exactly components times (hival + 1) bytes; for example 3 components with
// hival 255 expects 768. components comes from the caller. On success the caller owns *table.
int32_t indexed_colour_space_table(pdfFile* document, const pdfValue* colour_space,
                                   int32_t components, uint8_t** table, uint32_t* size) {
  const char* fn = "indexed_colour_space_table";
  if (!colour_space) return pdf_set_error(PDFERR_PARAMETER, fn, "colour space is null");
  if (!document) return pdf_set_error(PDFERR_PARAMETER, fn, "file is null");
  if (components == 0) return pdf_set_error(PDFERR_PARAMETER, fn, "num_components is 0");
  if (!table) return pdf_set_error(PDFERR_PARAMETER, fn, "table is null");
  if (!size) return pdf_set_error(PDFERR_PARAMETER, fn, "count is null");
  *table = nullptr;
  *size = 0;
  if (colour_space->kind != PDFTYPE_ARRAY)
    return pdf_set_error(PDFERR_PARAMETER, fn, "colour_space should be an array");
  const pdfArray* array = colour_space->u.array;
  if (array->count < 4)
    return pdf_set_error(PDFERR_PARAMETER, fn,
                         "colour_space array should have at least 4 elements");
  const pdfValue* name = array->items[0];
  if (name->kind != PDFTYPE_NAME)
    return pdf_set_error(PDFERR_PARAMETER, fn,
                         "colour_space array first element should be NAME have %d instead",
                         name->kind);
  if (strcmp(name->u.name->text, "Indexed") != 0)
    return pdf_set_error(PDFERR_PARAMETER, fn,
                         "colour_space array first element be Indexed have %s instead",
                         name->u.name->text);
  const pdfValue* base = array->items[1];
  if (base->kind != PDFTYPE_NAME)
    return pdf_set_error(PDFERR_PARAMETER, fn,
                         "colour_space array second element should be NAME have %d instead",
                         base->kind);
  const char* base_name = base->u.name->text;
  if (strcmp(base_name, "DeviceGray") != 0 && strcmp(base_name, "DeviceRGB") != 0 &&
      strcmp(base_name, "DeviceCMYK") != 0)
    return pdf_set_error(
        PDFERR_PARAMETER, fn,
        "colour_space array second element supports DeviceCMYK, DeviceGray and DeviceRGB not %s",
        base_name);
  const pdfValue* hival = array->items[2];
  if (hival->kind != PDFTYPE_INTEGER)
    return pdf_set_error(PDFERR_PARAMETER, fn,
                         "colour space array third element should be INTEGER have %d instead",
                         hival->kind);
  if (hival->u.integer < 1 || hival->u.integer > 255)
    return pdf_set_error(PDFERR_PARAMETER, fn,
                         "colour space array third element should be 1 - 255 have %d instead",
                         hival->u.integer);
  const pdfValue* lookup = array->items[3];
  const int64_t expected = static_cast<int64_t>(components) * (hival->u.integer + 1);
  uint8_t* bytes = nullptr;
  uint32_t got = 0;
  int32_t status = 0;
  pdfValue* stream = nullptr;
  if (lookup->kind == PDFTYPE_STRING) {
    // The palette written in place, as a (hexadecimal) string; the parser has decrypted it.
    got = static_cast<uint32_t>(lookup->u.string->length);
    // At least one byte is requested, so an empty string still gives a buffer that can be freed.
    bytes = static_cast<uint8_t*>(pdf_malloc(got ? got : 1));
    if (!bytes) return pdf_set_error(PDFERR_MEMORY, fn, "error allocating %ld bytes", long{got});
    if (got) memcpy(bytes, lookup->u.string->data, got);
  } else {
    if (lookup->kind != PDFTYPE_REFERENCE)
      return pdf_set_error(PDFERR_PARAMETER, fn,
                           "colour space array third element should be REFERENCE have %d instead",
                           lookup->kind);
    if (int32_t fetched = get_pdf_value(document, fn, lookup->u.reference->object_number,
                                        lookup->u.reference->generation, 1, &stream))
      return fetched;
    if (!stream || stream->kind != PDFTYPE_STREAM) {
      free_pdf_value(stream);
      return pdf_set_error(PDFERR_PARAMETER, fn, "colour space lookup %d is not a stream",
                           lookup->u.reference->object_number);
    }
    // A palette's size is known: a stream that decodes to more is not read beyond it.
    status = read_pdf_stream(document, stream, &bytes, &got, static_cast<uint64_t>(expected));
  }
  // Any size other than the expected one, shorter or longer, fails and frees the bytes, so *table
  // is set only for an exact palette.
  if (status == 0 && static_cast<int64_t>(got) != expected) {
    status = stream ? pdf_set_error(PDFERR_GENERAL, fn,
                                    "stream length is %d expected %d for %d components",
                                    static_cast<int>(got), static_cast<int>(expected), components)
                    : pdf_set_error(PDFERR_GENERAL, fn,
                                    "lookup string length is %d expected %d for %d components",
                                    static_cast<int>(got), static_cast<int>(expected), components);
    pdf_free(bytes);
    bytes = nullptr;
  }
  free_pdf_value(stream);
  if (status) return status;
  *table = bytes;
  *size = got;
  return 0;
}

// Rows [a b 0], [c d 0], [e f 1] multiplied as m times n, so m acts first and n second. For
// example, m translating by e = 10 and n scaling by a = d = 2 gives e = 20. The result goes
// through r, so out may be m or n.
void multiply_matrix(pdfMatrix* out, const pdfMatrix* m, const pdfMatrix* n) {
  pdfMatrix r;
  r.a = m->a * n->a + m->b * n->c;
  r.b = m->a * n->b + m->b * n->d;
  r.c = m->c * n->a + m->d * n->c;
  r.d = m->c * n->b + m->d * n->d;
  r.e = m->e * n->a + m->f * n->c + n->e;
  r.f = m->e * n->b + m->f * n->d + n->f;
  *out = r;
}

int matrix_from_array(pdfMatrix* out, const pdfValue* array) {
  // Returns 1 and leaves *out untouched unless given an array of exactly six items; REAL items are
  // read as reals and the rest through the integer member.
  if (!out || !array || array->kind != PDFTYPE_ARRAY || array->u.array->count != 6) return 1;
  float v[6];
  for (int i = 0; i < 6; ++i) {
    const pdfValue* item = array->u.array->items[i];
    v[i] = item->kind == PDFTYPE_REAL ? item->u.real : static_cast<float>(item->u.integer);
  }
  *out = {v[0], v[1], v[2], v[3], v[4], v[5]};
  return 0;
}

void rectangle_from_array(pdfRect* out, const pdfValue* array) {
  if (!out) return;
  *out = {};
  if (!array || array->kind != PDFTYPE_ARRAY || array->u.array->count != 4) return;
  float v[4];
  for (int i = 0; i < 4; ++i) {
    const pdfValue* item = array->u.array->items[i];
    if (item->kind != PDFTYPE_INTEGER && item->kind != PDFTYPE_REAL) return;
    v[i] = number_of(item);
  }
  // Corners are put in order, so x0 <= x1 and y0 <= y1: [612 792 0 0] gives x0 0, x1 612, y0 0, y1
  // 792.
  out->x0 = v[0] < v[2] ? v[0] : v[2];
  out->x1 = v[0] < v[2] ? v[2] : v[0];
  out->y0 = v[1] < v[3] ? v[1] : v[3];
  out->y1 = v[1] < v[3] ? v[3] : v[1];
}

// Inputs are clamped to [0, 1]. Each of the 16 corners is weighted by the product, over c m y k,
// of the value where the corner's bit is set and one minus it where clear, so the weights sum to
// 1. All zeros gives row 0 of the table; c = 1 alone gives row 8.
void cmyk_to_rgb(const float cmyk[4], float rgb[3]) {
  float in[4];
  for (int i = 0; i < 4; ++i) in[i] = cmyk[i] < 0 ? 0 : cmyk[i] > 1 ? 1 : cmyk[i];
  float out[3] = {0, 0, 0};
  for (int corner = 0; corner < 16; ++corner) {
    float weight = 1;
    for (int i = 0; i < 4; ++i) weight *= (corner >> (3 - i)) & 1 ? in[i] : 1 - in[i];
    for (int k = 0; k < 3; ++k) out[k] += weight * k_cmyk_corners[corner][k];
  }
  // The blend is clamped again, so every output channel lies in [0, 1].
  for (int k = 0; k < 3; ++k) rgb[k] = out[k] < 0 ? 0 : out[k] > 1 ? 1 : out[k];
}
