// acquire/file and acquire/folder below the HTTP layer: the bound requests and their checks, the
// folder walk, the folder's file list, and the two import tasks with their events.
#include "documents/acquire_requests.h"

#include "service/json/json_allocator.h"
#include "service/json/json_parser.h"
#include "service/json/json_value.h"
#include "service/mem_cache.h"
#include "service/routes.h"
#include "tests/documents/import_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using fixtures::bytes;

// Each test gets a fresh JSON allocator and two caches, made in SetUp and freed in TearDown, which
// bind hands to bind_json_request.
class AcquireBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    json_allocator_init(&allocator_);
    strings_ = mem_cache_create(4096, 1024, 0);
    others_ = mem_cache_create(4096, 1024, 8);
  }
  void TearDown() override {
    mem_cache_free(strings_);
    mem_cache_free(others_);
  }
  // Binds the body to the named request; the structure, or nullptr with the text in error_.
  template <typename T>
  T* bind(const char* request, const std::string& body, int* rc = nullptr) {
    // Cleared first so that after a success error_ is empty and after a failure it holds only this
    // bind's text.
    error_[0] = '\0';
    int row = 0, column = 0;
    json_value* root = json_parse(&allocator_, body.c_str(), &row, &column);
    EXPECT_NE(root, nullptr) << body;
    // A body that does not parse fails the test and returns without setting rc.
    if (root == nullptr) return nullptr;
    void* out = nullptr;
    int result =
        bind_json_request(root, &out, find_request_descriptor(request), error_, strings_, others_);
    // The parsed tree is freed before the test reads the bound structure, so the reads that follow
    // depend on the result not pointing into the tree.
    json_value_free(&allocator_, root);
    if (rc != nullptr) *rc = result;
    // On any nonzero code the caller gets nullptr and, when asked, the code itself; every refusal
    // below is code 4.
    return result == 0 ? static_cast<T*>(out) : nullptr;
  }

  json_allocator allocator_{};
  mem_cache* strings_ = nullptr;
  mem_cache* others_ = nullptr;
  char error_[ERROR_TEXT_SIZE] = {};
};

TEST_F(AcquireBinding, RequestsAreCheckedAsAWhole) {
  struct row {
    const char* request;
    const char* body;
    const char* error;
  } rows[] = {
      {"acquire/file", R"({"filespec":["Images","*.png","All"]})",
       "acquirefile : filespec array should have an even number of elements"},
      {"acquire/file", R"({"filespec":["Images","   "]})",
       "acquirefile : 1 element(s) of filespec are blank"},
      {"acquire/file", R"({"filespec":[" ",null,"a"]})",
       "acquirefile : 2 element(s) of filespec are blank"},
      {"acquire/file", R"({"restrict":true})",
       "acquirefile : restrict specified but no filespec provided"},
      {"acquire/file", R"({"filespec":[]})",
       "parse_json_request request acquire/file member filespec array size 0 not within bounds "
       "min 1 max 100"},
      {"acquire/file", R"({"filespec":"*.png"})",
       "request acquire/file member filespec must be an array"},
      {"acquire/file", R"({"pdf_options":{"image_options":"scan"}})",
       "acquirepdf_images request acquirepdf member image_options. only "
       "fullpage|any|rasterise|<blank> accepted"},
      {"acquire/file", R"({"pdf_options":{"dpi":300}})",
       "acquiredpdf_dpi_checker request acquirepdf member dpi. only json_number expected"},
      {"acquire/file", R"({"pdf_options":{"dpi":"300"}})",
       "request acquirepdf member dpi json type string not allowed"},
      {"acquire/file", R"({"pdf_options":7})",
       "request acquire/file member pdf_options json type number not allowed"},
      {"acquire/folder", R"({"filepattern":["*.tif",""]})",
       "acquirefolder : 1 element(s) of filespec are blank"},
      {"acquire/folder", R"({"restrict":true})",
       "acquirefolder : restrict specified but no filespec provided"},
      {"acquire/folder", R"({"recurse":1})",
       "request acquire/folder member recurse json type number not allowed"},
  };
  // Each row is one body that is refused with code 4 and exactly the text given, checks of whole
  // arrays and nested pdf_options included.
  for (const row& r : rows) {
    int rc = 0;
    bind<void>(r.request, r.body, &rc);
    EXPECT_EQ(rc, 4) << r.body;
    EXPECT_STREQ(error_, r.error) << r.body;
  }
  std::string many = R"({"filespec":[)";
  // 101 elements, one past the maximum of 100 that the empty-array text names, so it is refused
  // too.
  for (int i = 0; i < 101; ++i) many += std::string(i ? "," : "") + "\"x\"";
  int rc = 0;
  bind<void>("acquire/file", many + "]}", &rc);
  EXPECT_EQ(rc, 4);
}

TEST_F(AcquireBinding, FileRequestIsBoundWithItsDefaults) {
  // Shows trimming of filespec entries, max_pages 0 becoming -1, and a case-insensitive image
  // option, with bpp 8 and dpi 200 where pdf_options leaves them out.
  auto* data = bind<acquirefile_request_data>(
      "acquire/file",
      R"({"multi_select":true,"filespec":[" Images ","*.png;*.jpg "],"restrict":true,)"
      R"("max_pages":0,"title":"Pick","appref":"a1","pdf_options":{"image_options":"RASTERISE"}})");
  ASSERT_NE(data, nullptr) << error_;
  EXPECT_EQ(data->multi_select, 1);
  ASSERT_EQ(data->filespec_count, 2);
  EXPECT_STREQ(data->filespec[0], "Images");
  EXPECT_STREQ(data->filespec[1], "*.png;*.jpg");
  EXPECT_EQ(data->restrict_names, 1);
  EXPECT_EQ(data->max_pages, -1);
  EXPECT_STREQ(data->title, "Pick");
  EXPECT_STREQ(data->appref, "a1");
  EXPECT_EQ(data->pdf.images, PDF_IMAGES_RASTERISE);
  EXPECT_EQ(data->pdf.bpp, 8);
  EXPECT_EQ(data->pdf.dpi, 200);

  // By the table, fullpage gives 1, any gives 2, blank gives 4 and a missing image_options gives
  // 0; bitonal true makes bpp 1, and a null member keeps its default.
  struct mode_row {
    const char* options;
    int32_t images, bpp, dpi;
  } modes[] = {{R"({"image_options":"fullpage"})", 1, 8, 200},
               {R"({"image_options":"Any","bitonal":true})", 2, 1, 200},
               {R"({"image_options":"","bitonal":false,"dpi":null})", 4, 8, 200},
               {R"({"bitonal":null})", 0, 8, 200}};
  for (const mode_row& m : modes) {
    // A negative max_pages (-4 here) also ends up as -1.
    data = bind<acquirefile_request_data>(
        "acquire/file", std::string(R"({"max_pages":-4,"pdf_options":)") + m.options + "}");
    ASSERT_NE(data, nullptr) << m.options << " " << error_;
    EXPECT_EQ(data->pdf.images, m.images) << m.options;
    EXPECT_EQ(data->pdf.bpp, m.bpp) << m.options;
    EXPECT_EQ(data->pdf.dpi, m.dpi) << m.options;
    EXPECT_EQ(data->max_pages, -1);
  }
  // Without filespec the list stays null, and without pdf_options images stays 0.
  data = bind<acquirefile_request_data>("acquire/file", R"({"max_pages":5})");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->max_pages, 5);
  EXPECT_EQ(data->filespec, nullptr);
  EXPECT_EQ(data->pdf.images, 0);
}

TEST_F(AcquireBinding, FolderPatternIsOneStringOrMany) {
  // A single string becomes a one-element list, trimmed like the array elements.
  auto* data = bind<acquirefolder_request_data>(
      "acquire/folder", R"({"filepattern":" *.tif ","restrict":true,"recurse":true})");
  ASSERT_NE(data, nullptr) << error_;
  ASSERT_EQ(data->filepattern_count, 1);
  EXPECT_STREQ(data->filepattern[0], "*.tif");
  EXPECT_EQ(data->recurse, 1);
  EXPECT_EQ(data->max_pages, -1);
  data = bind<acquirefolder_request_data>("acquire/folder",
                                          R"({"filepattern":["*.tif","*.png"],"max_pages":3})");
  ASSERT_NE(data, nullptr) << error_;
  ASSERT_EQ(data->filepattern_count, 2);
  EXPECT_STREQ(data->filepattern[1], "*.png");
  EXPECT_EQ(data->max_pages, 3);
}

TEST_F(AcquireBinding, QueryStringValuesAreRefusedByThePdfMembers) {
  int32_t place = 0;
  // Given a text value, as a query string would carry it, each PDF checker refuses with 1 and says
  // it handles JSON only.
  EXPECT_EQ(acquiredpdf_dpi_checker("acquirepdf", "dpi", "300", 0, nullptr, nullptr, error_), 1);
  EXPECT_STREQ(error_, "acquiredpdf_dpi_checker member dpi : only json handled");
  EXPECT_EQ(acquirepdf_bpp("acquirepdf", "bitonal", "true", 0, &place, nullptr, nullptr, error_),
            1);
  EXPECT_STREQ(error_, "acquirepdf_bpp member bitonal : only json handled");
  EXPECT_EQ(
      acquirepdf_images("acquirepdf", "image_options", "any", 0, &place, nullptr, nullptr, error_),
      1);
  EXPECT_STREQ(error_, "acquirepdf_images member image_options : only json handled");
  // Every member of the three tables has a name the binder finds.
  for (const char* request : {"acquire/file", "acquire/folder", "acquirepdf"}) {
    const request_descriptor* descriptor = find_request_descriptor(request);
    ASSERT_NE(descriptor, nullptr);
    // Looking each member up by its own name must give back that very entry, so two members with
    // the same name would fail here.
    for (int i = 0; i < descriptor->member_count; ++i) {
      ASSERT_NE(descriptor->members[i].name, nullptr) << request << " " << i;
      EXPECT_EQ(find_request_member(descriptor, descriptor->members[i].name, nullptr),
                &descriptor->members[i]);
    }
  }
}

// ---- the folder walk ----

struct walk_log {
  std::vector<std::string> paths;
  // The count of paths at which log_path stops the walk.
  size_t stop_after = 0;  // 0: never
};

int log_path(const char* path, void* data) {
  auto* log = static_cast<walk_log*>(data);
  log->paths.emplace_back(path);
  // A nonzero return stops the walk, and walk_folder hands that value back, as the 7 below shows.
  return log->stop_after != 0 && log->paths.size() == log->stop_after ? 7 : 0;
}

// touch makes the parent folders and a one-byte file and returns its path; walk lists every path
// the walk reports for "*.*".
class FolderWalk : public ::testing::Test {
 protected:
  std::string touch(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    fixtures::write_file(file, bytes{'x'});
    return file.string();
  }
  std::vector<std::string> walk(const std::filesystem::path& folder, int recurse,
                                size_t stop_after = 0, int* result = nullptr) {
    walk_log log;
    log.stop_after = stop_after;
    int rc = walk_folder(folder.c_str(), "*.*", recurse, log_path, &log);
    if (result != nullptr) *result = rc;
    return log.paths;
  }
  fixtures::temp_dir tmp_;
};

TEST_F(FolderWalk, FilesOfAFolderComeBeforeLaterSubFolders) {
  std::filesystem::path root = tmp_.path();
  std::string a = touch(root / "a.tif");
  std::string b_upper = touch(root / "B.tif");
  std::string b_lower = touch(root / "b.tif");
  std::string deep = touch(root / "c" / "d.tif");
  std::string z = touch(root / "z.tif");
  std::filesystem::create_directories(root / "empty");
  // Entries come in byte order, so "B.tif" precedes "b.tif" and folder c's file comes at c's place
  // before z; the empty folder adds nothing, and recurse 0 leaves c out.
  EXPECT_EQ(walk(root, 1), (std::vector<std::string>{a, b_upper, b_lower, deep, z}));
  EXPECT_EQ(walk(root, 0), (std::vector<std::string>{a, b_upper, b_lower, z}));
  int rc = 0;
  // Stopping after 2 yields exactly 2 paths and the callback's 7 as the result.
  EXPECT_EQ(walk(root, 1, 2, &rc).size(), 2u);
  EXPECT_EQ(rc, 7);
  EXPECT_TRUE(walk(root / "missing", 1).empty());
}

TEST_F(FolderWalk, LinksToFoldersAreNotFollowed) {
  std::filesystem::path root = tmp_.path() / "top";
  std::string one = touch(root / "one.tif");
  std::string two = touch(root / "sub" / "two.tif");
  std::filesystem::create_directory_symlink(root, root / "loop");
  std::filesystem::create_directory_symlink(root, root / "sub" / "back");
  // A link to a file is a file.
  std::filesystem::create_symlink(one, root / "alias.tif");
  // Neither folder link is entered, so the loops add nothing; the file link "alias.tif" sorts
  // before "one.tif".
  EXPECT_EQ(walk(root, 1), (std::vector<std::string>{(root / "alias.tif").string(), one, two}));
}

TEST_F(FolderWalk, DepthIsBoundedAndLongPathsAreHandedOnWhole) {
  std::filesystem::path folder = tmp_.path();
  std::vector<std::string> expected;
  // 71 levels, each holding f.tif and the next folder "d"; only files down to
  // WALK_FOLDER_MAX_DEPTH are expected.
  for (int depth = 0; depth <= 70; ++depth) {
    std::string file = touch(folder / "f.tif");
    if (depth <= WALK_FOLDER_MAX_DEPTH) expected.push_back(file);
    folder /= "d";
  }
  // "d" sorts before "f.tif": the deepest file that is walked comes first.
  std::reverse(expected.begin(), expected.end());
  std::vector<std::string> found = walk(tmp_.path(), 1);
  EXPECT_EQ(found.size(), static_cast<size_t>(WALK_FOLDER_MAX_DEPTH) + 1);
  EXPECT_EQ(found, expected);

  fixtures::temp_dir other;
  std::filesystem::path deep = other.path();
  while (deep.string().size() < 280) deep /= std::string(40, 'n');
  std::string long_file = touch(deep / "far.tif");
  std::string near_file = touch(other.path() / "near.tif");
  ASSERT_GT(long_file.size(), IMPORT_PATH_MAX);
  // The import refuses the long one and says why; the walk drops no file.
  EXPECT_EQ(walk(other.path(), 1), (std::vector<std::string>{near_file, long_file}));
}

TEST_F(FolderWalk, FolderListKeepsMatchingFilesAndGrows) {
  std::filesystem::path root = tmp_.path();
  // 120 files p1000.tif to p1119.tif, plus a text file that no pattern matches and a PNG in a
  // subfolder.
  for (int i = 0; i < 120; ++i) touch(root / ("p" + std::to_string(1000 + i) + ".tif"));
  touch(root / "notes.txt");
  touch(root / "sub" / "x.PNG");
  std::string one = " *.tif", two = "*.png";
  // The leading space of " *.tif" is skipped, so the patterns are "*.tif" and "*.png".
  char* patterns[] = {one.data() + 1, two.data()};
  acquirefolder_request_data request{};
  request.filepattern = patterns;
  request.filepattern_count = 2;
  request.restrict_names = 1;
  // The list starts with room for 50 names, fewer than the 121 that match, so it has to grow.
  folder_walk_state state{nullptr, 50, &request, {root.c_str(), 0, nullptr}, 0};
  state.list.names = static_cast<char**>(std::malloc(sizeof(char*) * 50));
  walk_folder(root.c_str(), "*.*", 1, acquirefolder_file_callback, &state);
  EXPECT_EQ(state.failure, 0);
  // 121 is the 120 TIFFs plus x.PNG, which "*.png" matches despite its case; notes.txt is left
  // out.
  ASSERT_EQ(state.list.count, 121);
  EXPECT_GE(state.capacity, 121);
  EXPECT_EQ(std::string(state.list.names[0]), (root / "p1000.tif").string());
  // Files of the root come first and "sub" after every "p" name, so x.PNG is last.
  EXPECT_EQ(std::string(state.list.names[120]), (root / "sub" / "x.PNG").string());
  // The test owns the list: each name and the array are freed with std::free.
  for (int i = 0; i < state.list.count; ++i) std::free(state.list.names[i]);
  std::free(state.list.names);
}

// ---- the tasks ----

class AcquireTasks : public import_test {
 protected:
  void SetUp() override {
    import_test::SetUp();
    // Every task here runs inside an acquisition session, which its completed event ends.
    start_acquire_session();
  }
  std::string two_page_tiff(const std::string& name) {
    return write(name,
                 fixtures::libtiff_file(false, {{.compression = fixtures::codec::g4},
                                                {.compression = fixtures::codec::g4, .seed = 2}}));
  }
  // Names each ended by a NUL, with one more NUL closing the list, in a malloc'd block given to
  // the task.
  static char* file_list(const std::vector<std::string>& names) {
    std::string block;
    for (const std::string& name : names) block.append(name).push_back('\0');
    block.push_back('\0');
    auto* list = static_cast<char*>(std::malloc(block.size()));
    std::memcpy(list, block.data(), block.size());
    return list;
  }
  static file_acquire_task* file_task(const std::vector<std::string>& names, int max_pages) {
    // calloc zeroes every field not set below; a max_pages of -1 lets every file through.
    auto* task = static_cast<file_acquire_task*>(std::calloc(1, sizeof(file_acquire_task)));
    task->file_list = file_list(names);
    task->max_pages = max_pages;
    task->appref = strdup("a1");
    return task;
  }
  static folder_acquire_task* folder_task(const std::vector<std::string>& names, int max_pages) {
    auto* task = static_cast<folder_acquire_task*>(std::calloc(1, sizeof(folder_acquire_task)));
    // One slot more than the names, left null after the last name.
    task->file_names = static_cast<char**>(std::calloc(names.size() + 1, sizeof(char*)));
    for (const std::string& name : names)
      task->file_names[task->file_count++] = strdup(name.c_str());
    task->max_pages = max_pages;
    task->appref = strdup("a1");
    return task;
  }
  // The completed event text with the running image_count and the task's acquired_count.
  static std::string completed(const char* method, int count, int acquired) {
    return std::string(R"({"method":")") + method +
           R"(","appref":"a1","status":"completed","data":{"image_count":)" +
           std::to_string(count) + R"(,"acquired_count":)" + std::to_string(acquired) + "}}";
  }
};

TEST_F(AcquireTasks, FileTaskStopsAtTheBudgetBeforeTheNextFile) {
  std::string tiff = two_page_tiff("two.tif");
  std::string b = image_file("b.png", 1, IFF_PNG);
  std::string c = image_file("c.png", 1, IFF_PNG);
  // The two-page TIFF uses up the budget of 2, so b gets the max_pages error and c is never named.
  EXPECT_EQ(process_file_acquire_task(file_task({tiff, b, c}, 2), error_), 0);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          page_event("acquire/file", tiff, 1, 1, 1),
                          page_event("acquire/file", tiff, 2, 2, 2),
                          error_event("acquire/file", b, 0, "stopped after reaching max_pages"),
                          completed("acquire/file", 2, 2)}));
  EXPECT_EQ(get_document_count(), 2);
  // Only the TIFF was imported, which gives 2 documents from 1 import.
  EXPECT_EQ(get_import_count(), 1);
}

TEST_F(AcquireTasks, FileTaskGoesOnAfterAFileThatFails) {
  std::string notes = write("notes.txt", bytes{'n', 'o'});
  std::string png = image_file("a.png", 8, IFF_PNG);
  std::string missing = path("gone.png");
  // Each failing file gets its own error event and the task goes on; it returns 0 because the last
  // file, the PNG, succeeded.
  EXPECT_EQ(process_file_acquire_task(file_task({notes, missing, png}, -1), error_), 0);
  EXPECT_EQ(events(),
            (std::vector<std::string>{
                error_event("acquire/file", notes, 1, "acquire_file pixRead failed"),
                error_event("acquire/file", missing, 1,
                            "acquire_file pixRead failed: the file is missing (2) The system "
                            "cannot find the file specified."),
                page_event("acquire/file", png, 1, 1, 1), completed("acquire/file", 1, 1)}));
  // A null task is taken as nothing to do and returns 0.
  EXPECT_EQ(process_file_acquire_task(nullptr, error_), 0);
  // The last file's result is the task's.
  EXPECT_EQ(process_file_acquire_task(file_task({png, notes}, -1), error_), 6);
}

TEST_F(AcquireTasks, FolderTaskCountsFailuresAsNothingAndStopsAtTheBudget) {
  std::string notes = write("notes.txt", bytes{'n', 'o'});
  std::string tiff = two_page_tiff("two.tif");
  std::string png = image_file("z.png", 1, IFF_PNG);
  EXPECT_EQ(process_folder_acquire_task(folder_task({notes, tiff, png}, -1), error_), 0);
  std::vector<std::string> lines = events();
  // 5 events: the text file's error, the TIFF's two pages, the PNG's page and completed, with 3
  // images.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], error_event("acquire/folder", notes, 1, "acquire_file pixRead failed"));
  EXPECT_EQ(lines[3], page_event("acquire/folder", png, 1, 3, 3));
  EXPECT_EQ(lines[4], completed("acquire/folder", 3, 3));
  // Two imports, the TIFF and the PNG; the failed text file adds none.
  ASSERT_EQ(get_import_count(), 2);
  EXPECT_EQ(import_record(0)->method_id, METHOD_ACQUIRE_FOLDER);

  terminate_pulse();
  ASSERT_EQ(init_pulse(nullptr, nullptr, error_), 0);
  // A budget that a file ends: the flag stops the task, no later file is named. Each task runs in
  // an acquisition session of its own, which its completed event ends.
  EXPECT_EQ(get_session_image_count_or_none(), -1);
  start_acquire_session();
  EXPECT_EQ(process_folder_acquire_task(folder_task({tiff, png}, 1), error_), 0);
  lines = events();
  ASSERT_EQ(lines.size(), 3u);
  // With a budget of 1 the TIFF's first page reaches it, and the error names the TIFF itself; the
  // PNG is never named.
  EXPECT_EQ(lines[1], error_event("acquire/folder", tiff, 1, "stopped after reaching max_pages"));
  // image_count 4 is the 3 earlier images plus this one, so it carries over the restart, while
  // acquired_count 1 counts this task alone.
  EXPECT_EQ(lines[2], completed("acquire/folder", 4, 1));

  // An empty folder's task posts only the completed event.
  terminate_pulse();
  ASSERT_EQ(init_pulse(nullptr, nullptr, error_), 0);
  start_acquire_session();
  EXPECT_EQ(process_folder_acquire_task(folder_task({}, -1), error_), 0);
  // The image count stays 4 and the task acquires 0.
  EXPECT_EQ(events(), std::vector<std::string>{completed("acquire/folder", 4, 0)});
}

}  // namespace
