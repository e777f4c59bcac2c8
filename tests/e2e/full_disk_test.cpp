// A full disk seen from the browser: the child's data folder and temporary folder lie on a small
// tmpfs that the test mounts, and a filler file takes its space until only a little is left. A
// scan, an import, output/create, output/copyto and a download must then fail, saying why (the
// system's text for a full disk) and never as a success; the error log must name the failure when
// there is room for its line, and the child's standard error when there is none; the pages stored
// before must read back unchanged; and once the filler gives its space back, the same requests
// must succeed without a restart.
#include "tests/documents/tiff_fixtures.h"
#include "tests/e2e/output_fixture.h"
#include "tests/loopback/loopback_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* k_disk_full = "There is not enough space on the disk.";
constexpr int k_event_limit_ms = 10000;
constexpr uint64_t k_disk_size = 8 << 20;
// The smallest btrfs that mkfs.btrfs makes with data and metadata apart (about 28 MiB take data),
// where the free space it reports is what data may take.
constexpr uint64_t k_cow_disk_size = 109 << 20;
constexpr uint64_t k_block = 4096;
// What a full disk leaves free: room for log lines, never for a page or an output.
constexpr uint64_t k_little_room = 16 << 10;

// A small file system mounted on a folder for the life of a test (a tmpfs, or btrfs made in an
// image through a loop device), and a filler file on it that takes all its space but what the
// test leaves.
class small_disk {
 public:
  small_disk() = default;
  small_disk(const small_disk&) = delete;
  small_disk& operator=(const small_disk&) = delete;
  ~small_disk() { unmount(); }

  // Empty when mounted, else why not.
  std::string mount_on(const std::string& folder, uint64_t size) {
    std::string options = "size=" + std::to_string(size) + ",mode=0755";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      int why = errno;
      return "mounting a tmpfs on " + folder + " was refused: " + std::strerror(why) +
             " (the test needs to run as root)";
    }
    folder_ = folder;
    filler_ = folder + "/filler";
    return {};
  }

  // A btrfs of size bytes made in image (a sparse file), mounted on folder through a loop device:
  // a copy-on-write file system, which writes every block anew, also one that a file already
  // has. Empty when mounted, else why not.
  std::string mount_btrfs_on(const std::string& folder, const std::string& image, uint64_t size) {
    if (geteuid() != 0) return "mounting a loop device needs root";
    int status = -1;
    run_command("mkfs.btrfs --version >/dev/null 2>&1", &status);
    if (status != 0) return "mkfs.btrfs is missing (btrfs-progs, which scripts/setup installs)";
    std::ofstream(image).close();
    if (::truncate(image.c_str(), static_cast<off_t>(size)) != 0)
      return "cannot make the image " + image + ": " + std::strerror(errno);
    std::string out = run_command("mkfs.btrfs -q '" + image + "' 2>&1", &status);
    if (status != 0) return "mkfs.btrfs failed: " + out;
    out = run_command("mount -t btrfs -o loop '" + image + "' '" + folder + "' 2>&1", &status);
    if (status != 0) return "this machine mounts no btrfs through a loop device: " + out;
    folder_ = folder;
    filler_ = folder + "/filler";
    return {};
  }

  // Lazily: a program that still holds a file there keeps it until it lets go.
  void unmount() {
    if (folder_.empty()) return;
    ::umount2(folder_.c_str(), MNT_DETACH);
    folder_.clear();
  }

  uint64_t free_bytes() const {
    struct statvfs info {};
    if (::statvfs(folder_.c_str(), &info) != 0) return 0;
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  }

  // Grows the filler until the disk is full, leaving room (whole blocks). Empty when done, else why
  // not. The room is taken first by a spare file, deleted once the filler has the rest: a full
  // btrfs may refuse to cut a file short, never to delete one.
  std::string fill_leaving(uint64_t room) {
    std::string spare = folder_ + "/spare";
    uint64_t give = (room + k_block - 1) / k_block * k_block;
    if (int why = write_zeros(spare, O_TRUNC, give); why != 0)
      return "no room for " + std::to_string(give) + " bytes: " + std::strerror(why);
    int why = write_zeros(filler_, O_APPEND, UINT64_MAX);
    ::unlink(spare.c_str());
    if (why != ENOSPC)
      return std::string("the filler stopped short of a full disk: ") + std::strerror(why);
    // What the disk has then, counted as the file system counts it once its work is written
    // (btrfs gives freed blocks back only then).
    int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      ::syncfs(fd);
      ::close(fd);
    }
    return {};
  }

  // Gives the whole space back.
  void empty_filler() { ::unlink(filler_.c_str()); }

 private:
  // Writes up to size zero bytes into the file at path (opened with how): 0 when all went, else
  // the errno that stopped it.
  static int write_zeros(const std::string& path, int how, uint64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | how, 0600);
    if (fd < 0) return errno;
    static const std::vector<char> zeros(1 << 16, '\0');
    int why = 0;
    for (uint64_t done = 0; done < size;) {
      ssize_t n = ::write(fd, zeros.data(), std::min<uint64_t>(zeros.size(), size - done));
      if (n > 0) {
        done += static_cast<uint64_t>(n);
      } else if (n == 0 || errno != EINTR) {
        why = n == 0 ? EIO : errno;
        break;
      }
    }
    ::close(fd);
    return why;
  }

  std::string folder_;
  std::string filler_;
};

bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string bytes_text(const fixtures::bytes& data) {
  return std::string(data.begin(), data.end());
}

// An uncompressed RGB TIFF of pages of width x height, each its own picture.
std::string rgb_tiff(int pages, uint32_t width, uint32_t height) {
  std::vector<fixtures::image_plan> plans;
  for (int i = 0; i < pages; ++i)
    plans.push_back({.width = width,
                     .height = height,
                     .compression = fixtures::codec::none,
                     .samples = 3,
                     .seed = static_cast<uint32_t>(i + 1)});
  return bytes_text(fixtures::libtiff_file(false, plans));
}

class FullDisk : public output_fixture {
 protected:
  void SetUp() override {
    output_fixture::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    std::string why = disk.mount_on(sandbox.appdata(), k_disk_size);
    ASSERT_TRUE(why.empty()) << why;
    std::filesystem::create_directory(temp_folder());
    std::filesystem::create_directory(pages_folder());
  }
  void TearDown() override {
    output_fixture::TearDown();
    disk.unmount();
  }

  // The child's TMPDIR, on the small disk with its data folder.
  std::string temp_folder() const { return sandbox.appdata() + "/tmp"; }

  // Starts the child (with the PDF writer, simulated scanners as given, and the variables given)
  // and reserves it.
  void start_on_small_disk(const std::string& scanners = {}, env_list extra = {}) {
    extra.emplace_back("TMPDIR", temp_folder());
    if (!scanners.empty()) {
      std::string fixture = sandbox.root() + "/scanners.json";
      std::ofstream(fixture) << "{" << scanners << "}";
      extra.emplace_back("QUILL_SCAN_TWAIN_FIXTURE", fixture);
    }
    ASSERT_NO_FATAL_FAILURE(start_reserved(true, extra));
  }

  // Two colour pages imported and made into the output out1, many times the room a full disk
  // leaves; its bytes.
  void make_colour_output(byte_string* out1) {
    std::string jpeg = output_pages::colour_jpeg(pages_folder() + "/colour.jpg", 900, 1200, 150);
    ASSERT_NO_FATAL_FAILURE(import_files({jpeg, jpeg}));
    ASSERT_TRUE(holds(create(R"({"name":"out1","images":[1,2]})"), R"("status":"success")"));
    *out1 = output_bytes("out1");
    ASSERT_GT(out1->size(), 8 * k_little_room);
  }

  void fill_leaving(uint64_t room) { fill_leaving(disk, room); }
  static void fill_leaving(small_disk& on, uint64_t room) {
    std::string why = on.fill_leaving(room);
    ASSERT_TRUE(why.empty()) << why;
    ASSERT_LT(on.free_bytes(), room + 4 * k_block);
  }

  raw_http_answer get(const std::string& path_and_query) {
    return exchange(request("GET", path_and_query, {E2E_ORIGIN, "x-quillscan-token: " + token}));
  }
  std::string post(const std::string& path, const std::string& body = "{}") {
    raw_http_answer answer = with_token(path, body);
    EXPECT_EQ(answer.status, 200) << path << " " << body;
    return answer.body;
  }

  // The stored pages' bytes, through image/get.
  std::vector<std::string> stored_pages(int count) {
    std::vector<std::string> pages;
    for (int i = 1; i <= count; ++i) {
      raw_http_answer answer = get("image/get?number=" + std::to_string(i));
      EXPECT_EQ(answer.status, 200) << "page " << i;
      pages.push_back(answer.body);
    }
    return pages;
  }

  // The event lines of one method, up to and including the first that holds last (other methods'
  // events, such as the status events of image requests, are passed over).
  std::vector<std::string> events_until(const std::string& method, const std::string& last) {
    std::vector<std::string> lines;
    for (;;) {
      std::optional<std::string> line = next_event_line(k_event_limit_ms);
      if (!line) {
        ADD_FAILURE() << "no event holding " << last << " after:\n"
                      << testing::PrintToString(lines);
        return lines;
      }
      if (!holds(*line, R"({"method":")" + method + "\"") || holds(*line, R"("bytes":)")) continue;
      lines.push_back(*line);
      if (holds(*line, last)) return lines;
    }
  }

  std::string error_log() const {
    std::string text;
    for (const std::string& name : files_in(sandbox.log_folder("errors")))
      text += read_file(sandbox.log_folder("errors") + "/" + name);
    return text;
  }
  std::vector<std::string> error_log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(error_log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Whether the error log gains, after the lines it held before, a line of "component|function"
  // that names the full disk.
  bool full_disk_logged(const std::string& where, size_t lines_before) {
    return wait_until(
        [&] {
          std::vector<std::string> lines = error_log_lines();
          for (size_t i = lines_before; i < lines.size(); ++i)
            if (holds(lines[i], "|" + where + "|") && holds(lines[i], k_disk_full)) return true;
          return false;
        },
        k_event_limit_ms);
  }

  // Whether image/count says, within the wait, that no scanner is enabled: a scan that reached its
  // page limit, and a disable, end on the TWAIN thread after their last page event or answer.
  bool scan_ended() {
    return wait_until([&] { return holds(get("image/count").body, R"("scanner_enabled":false)"); },
                      k_event_limit_ms);
  }

  void expect_copies_in_place_refused_without_room(small_disk& on, const std::string& base,
                                                   const byte_string& out1,
                                                   const std::string& old_document, uint64_t room);

  // The files the child has in its temporary folder.
  std::vector<std::string> temp_files() const { return files_in(temp_folder()); }

  small_disk disk;
};

// ---- scan ----

std::string page_event(int image_count, int scanned_count) {
  return R"({"method":"twain/source/enable","data":{"image_count":)" + std::to_string(image_count) +
         R"(,"scanned_count":)" + std::to_string(scanned_count) + "}}";
}

TEST_F(FullDisk, AScanThatRunsOutOfSpaceSaysWhyAndScansAgainOnceThereIsRoom) {
  ASSERT_NO_FATAL_FAILURE(
      start_on_small_disk(R"("sources":[{"name":"Sim Feeder","sheets":12,)"
                          R"("image":{"format":"rgb24","width":700,"height":900}}])"));
  const std::string method = "twain/source/enable";
  const std::string enabled = R"({"method":"twain/source/enable","status":"success"})";
  ASSERT_EQ(post(method, R"({"max_pages":2})"), enabled);
  EXPECT_EQ(events_until(method, R"("scanned_count":2)"),
            (std::vector<std::string>{enabled, page_event(1, 1), page_event(2, 2)}));
  ASSERT_TRUE(scan_ended());
  std::vector<std::string> before = stored_pages(2);
  ASSERT_GT(before[1].size(), 8 * k_block) << "a page must not fit into what a full disk leaves";

  // Room for the first sheet of the batch (the same picture as page 1) and half the second.
  ASSERT_NO_FATAL_FAILURE(fill_leaving(before[0].size() + before[1].size() / 2));
  size_t logged = error_log_lines().size();
  ASSERT_EQ(post(method), enabled);
  std::vector<std::string> lines = events_until(method, R"("error":)");
  ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], enabled);
  EXPECT_EQ(lines[1], page_event(3, 1));
  EXPECT_TRUE(holds(lines[2], R"({"method":"twain/source/enable","data":{"filename":null,)"))
      << lines[2];
  EXPECT_TRUE(holds(lines[2], k_disk_full)) << lines[2];
  EXPECT_TRUE(full_disk_logged("twain_thread|process_twain_message", logged)) << error_log();
  EXPECT_EQ(get("image/count").body,
            R"({"method":"image/count","status":"success","image_count":3,"scanner_enabled":true,)"
            R"("scan_session_count":1})");
  EXPECT_EQ(with_token("twain/source/disable", "").body,
            R"({"method":"twain/source/disable","status":"success"})");
  ASSERT_TRUE(scan_ended());
  EXPECT_EQ(stored_pages(2), before);

  disk.empty_filler();
  ASSERT_EQ(post(method, R"({"max_pages":2})"), enabled);
  EXPECT_EQ(events_until(method, R"("scanned_count":2)").back(), page_event(5, 2));
  EXPECT_TRUE(scan_ended());
  std::vector<std::string> after = stored_pages(5);
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 2), before);
  EXPECT_EQ(after[3], before[0]) << "the same sheet gives the same page";
}

// ---- import ----

TEST_F(FullDisk, AnImportThatRunsOutOfSpaceSaysWhyAndImportsAgainOnceThereIsRoom) {
  ASSERT_NO_FATAL_FAILURE(start_on_small_disk());
  std::string small = save(rgb_tiff(2, 40, 30), "pages/small.tif");
  ASSERT_NO_FATAL_FAILURE(import_files({small}));
  std::vector<std::string> before = stored_pages(2);
  // Six pages of 270000 bytes each, alone in a folder.
  std::string folder = pages_folder() + "/large";
  std::filesystem::create_directory(folder);
  std::string large = save(rgb_tiff(6, 300, 300), "pages/large/large.tif");

  struct road {
    const char* method;
    std::string dialog;  // the dialog's answer
    std::string answer;
    const char* task;  // the function that logs the failure
  };
  const road roads[] = {
      {"acquire/file", R"({"files":[")" + large + R"("]})",
       R"({"method":"acquire/file","status":"success","filenames":[")" + large + R"("]})",
       "process_file_acquire_task"},
      {"acquire/folder", R"({"folder":")" + folder + R"("})",
       R"({"method":"acquire/folder","status":"success","folder":")" + folder +
           R"(","filenames":[")" + large + R"("]})",
       "process_folder_acquire_task"},
  };
  int stored = 2;
  for (const road& row : roads) {
    SCOPED_TRACE(row.method);
    const std::string method = row.method;
    // Room for two pages and a half.
    ASSERT_NO_FATAL_FAILURE(fill_leaving(300 * 300 * 3 * 5 / 2));
    size_t logged = error_log_lines().size();
    script({row.dialog});
    ASSERT_EQ(post(method), row.answer);
    std::vector<std::string> lines = events_until(method, R"("status":"completed")");
    ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], R"({"method":")" + method + R"(","status":"success"})");
    for (int page = 1; page <= 2; ++page)
      EXPECT_EQ(lines[static_cast<size_t>(page)],
                R"({"method":")" + method + R"(","data":{"image_count":)" +
                    std::to_string(stored + page) + R"(,"acquired_count":)" + std::to_string(page) +
                    R"(,"filename":")" + large + R"(","page":)" + std::to_string(page) + "}}");
    EXPECT_TRUE(holds(lines[3], R"({"method":")" + method + R"(","data":{"filename":")" + large +
                                    R"(","error":")"))
        << lines[3];
    EXPECT_TRUE(holds(lines[3], k_disk_full)) << lines[3];
    stored += 2;
    EXPECT_EQ(lines[4], R"({"method":")" + method +
                            R"(","status":"completed","data":{"image_count":)" +
                            std::to_string(stored) + R"(,"acquired_count":2}})");
    EXPECT_TRUE(full_disk_logged(std::string("documents|") + row.task, logged)) << error_log();
    EXPECT_EQ(stored_pages(2), before);

    disk.empty_filler();
    script({row.dialog});
    ASSERT_EQ(post(method), row.answer);
    stored += 6;
    EXPECT_EQ(events_until(method, R"("status":"completed")").back(),
              R"({"method":")" + method + R"(","status":"completed","data":{"image_count":)" +
                  std::to_string(stored) + R"(,"acquired_count":6}})");
    EXPECT_EQ(stored_pages(2), before);
  }
}

// ---- output/create ----

TEST_F(FullDisk, OutputCreateFailsOnEveryRoadAndSucceedsOnceThereIsRoom) {
  ASSERT_NO_FATAL_FAILURE(start_on_small_disk());
  // Pages 1 to 4 are G4 TIFF pages (the fast road), 5 and 6 colour JPEG pages.
  std::string g4 = output_pages::g4_tiff(pages_folder() + "/g4.tif", 2400, 3300, 300);
  std::string jpeg = output_pages::colour_jpeg(pages_folder() + "/colour.jpg", 900, 1200, 150);
  ASSERT_NO_FATAL_FAILURE(import_files({g4, g4, g4, g4, jpeg, jpeg}));
  std::vector<std::string> before = stored_pages(6);
  std::vector<std::string> temp_before = temp_files();

  struct road {
    const char* name;
    const char* body;
    const char* magic;  // how the output's file begins
  };
  const road roads[] = {
      {"fast", R"({"name":"fast","images":[1,2,3,4]})", "II*"},
      {"tiff", R"({"name":"tiff","images":[5,6,1]})", "II*"},
      {"pdf", R"({"name":"pdf","format":"pdf","images":[5,1,6]})", "%PDF-"},
  };
  for (const road& row : roads) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(fill_leaving(k_little_room));
    size_t logged = error_log_lines().size();
    raw_http_answer failed = with_token("output/create", row.body);
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_EQ(failed.reason, "Internal Error");
    EXPECT_TRUE(failed.body.empty()) << failed.body;
    EXPECT_TRUE(full_disk_logged("http|http_request_processor", logged)) << error_log();
    raw_http_answer left = get_output(row.name, false);
    EXPECT_TRUE(
        left.body ==
        R"({"method":"output/get","status":"failure","description":"output name is not valid"})")
        << "no output of a failed create: " << left.body.size() << " bytes";
    EXPECT_EQ(temp_files(), temp_before) << "nothing is left in the temporary folder";
    EXPECT_EQ(stored_pages(6), before);

    disk.empty_filler();
    std::string made = create(row.body);
    EXPECT_TRUE(holds(made, R"("status":"success")")) << made;
    byte_string output = output_bytes(row.name);
    EXPECT_GT(output.size(), 4 * k_little_room) << "the output must not fit on a full disk";
    EXPECT_EQ(output.rfind(row.magic, 0), 0u);
    EXPECT_TRUE(holds(made, R"("size":)" + std::to_string(output.size()) + "}")) << made;
  }
  // The decoding road's output holds its three pages whole.
  std::string tiff = save(output_bytes("tiff"), "tiff.tif");
  int status = -1;
  std::string info = run_command("tiffinfo '" + tiff + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << info;
  size_t directories = 0;
  for (size_t at = 0; (at = info.find("TIFF Directory at", at)) != std::string::npos; ++at)
    ++directories;
  EXPECT_EQ(directories, 3u) << info;
}

// An error log that holds nothing has no block of its own, so a disk without a free block leaves
// no room for its first line: the line of the failed output/create then goes whole to the child's
// standard error, naming the log and its file, so that the bare 500 still has its reason. The
// child runs as its users run it, without debugger lines on standard error.
TEST_F(FullDisk, AnErrorLineThatFindsNoRoomGoesToStandardError) {
  ASSERT_NO_FATAL_FAILURE(start_on_small_disk({}, {{"QUILL_SCAN_DEBUG_OUTPUT", "0"}}));
  std::string jpeg = output_pages::colour_jpeg(pages_folder() + "/colour.jpg", 900, 1200, 150);
  ASSERT_NO_FATAL_FAILURE(import_files({jpeg, jpeg}));
  std::vector<std::string> error_files = files_in(sandbox.log_folder("errors"));
  ASSERT_EQ(error_files.size(), 1u);
  const std::string error_file = sandbox.log_folder("errors") + "/" + error_files[0];
  ASSERT_EQ(read_file(error_file), "");

  ASSERT_NO_FATAL_FAILURE(fill_leaving(0));
  ASSERT_EQ(disk.free_bytes(), 0u);
  const std::string body = R"({"name":"out","images":[1,2]})";
  raw_http_answer failed = with_token("output/create", body);
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_TRUE(failed.body.empty()) << failed.body;
  const std::string lead = std::string("quill_scan: lost from the error log ") + error_file +
                           " ((112) " + k_disk_full + "): ";
  auto reported = [&] {
    std::istringstream in(service.error_output());
    for (std::string line; std::getline(in, line);)
      if (line.rfind(lead, 0) == 0 && holds(line, "|http|http_request_processor|") &&
          holds(line.substr(lead.size()), k_disk_full))
        return true;
    return false;
  };
  EXPECT_TRUE(wait_until(reported, k_event_limit_ms)) << service.error_output();
  EXPECT_EQ(read_file(error_file), "") << "no part of the line is left in the file";

  disk.empty_filler();
  EXPECT_TRUE(holds(create(body), R"("status":"success")"));
}

// ---- output/copyto ----

TEST_F(FullDisk, ACopyThatRunsOutOfSpaceSaysWhyAndLeavesTheOldFile) {
  ASSERT_NO_FATAL_FAILURE(start_on_small_disk());
  byte_string out1;
  ASSERT_NO_FATAL_FAILURE(make_colour_output(&out1));
  std::string folder = sandbox.appdata() + "/copies";
  std::filesystem::create_directory(folder);
  std::string destination = folder + "/out.tif";
  std::ofstream(destination) << "an older file of that name";

  ASSERT_NO_FATAL_FAILURE(fill_leaving(k_little_room));
  script({R"({"box":"ok"})"});
  std::string body = R"({"name":"out1","folder":")" + folder + R"(","filename":"out.tif"})";
  std::string failed = post("output/copyto", body);
  EXPECT_TRUE(holds(failed, R"({"method":"output/copyto","status":"failure","description":")"))
      << failed;
  EXPECT_TRUE(holds(failed, k_disk_full)) << failed;
  EXPECT_EQ(read_file(destination), "an older file of that name");
  EXPECT_EQ(files_in(folder), std::vector<std::string>{"out.tif"}) << "nothing beside it";

  disk.empty_filler();
  script({R"({"box":"ok"})"});
  EXPECT_EQ(post("output/copyto", body),
            R"({"method":"output/copyto","status":"success","filename":")" + destination + "\"}");
  EXPECT_TRUE(read_file(destination) == out1);
  EXPECT_TRUE(output_bytes("out1") == out1);
}

// Run by an ordinary user (the service started so, with the output out1), copies written in place
// on the disk mounted at base, over a document of old_document: one in a folder that takes no new
// name from the user, one of two names. Once the disk is filled to leave only room, each is
// refused before any byte of the file changes, and every name keeps the old document; once the
// filler is gone, each is copied.
void FullDisk::expect_copies_in_place_refused_without_room(small_disk& on, const std::string& base,
                                                           const byte_string& out1,
                                                           const std::string& old_document,
                                                           uint64_t room) {
  auto folder = [&](const std::string& name, uid_t owner) {
    std::string path = base + "/" + name;
    std::filesystem::create_directory(path);
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
  };
  auto document = [&](const std::string& path) {
    std::ofstream(path) << old_document;
    EXPECT_EQ(chown(path.c_str(), ORDINARY_USER, ORDINARY_GROUP), 0);
    return path;
  };
  std::string closed = folder("closed", 0);
  std::string linked = folder("linked", ORDINARY_USER);
  document(closed + "/a.pdf");
  document(linked + "/a.pdf");
  std::filesystem::create_hard_link(linked + "/a.pdf", linked + "/b.pdf");
  struct row {
    std::string folder;
    std::vector<std::string> names;  // the file's names, a.pdf first
  };
  const row rows[] = {{closed, {"a.pdf"}}, {linked, {"a.pdf", "b.pdf"}}};

  ASSERT_NO_FATAL_FAILURE(fill_leaving(on, room));
  for (const row& r : rows) {
    SCOPED_TRACE(r.folder);
    std::string body = R"({"name":"out1","folder":")" + r.folder + R"(","filename":"a.pdf"})";
    script({R"({"box":"ok"})"});
    EXPECT_EQ(
        post("output/copyto", body),
        R"({"method":"output/copyto","status":"failure","description":"error writing file ')" +
            r.folder + "/a.pdf'. error (112) " + k_disk_full + "\"}");
    for (const std::string& name : r.names)
      EXPECT_EQ(read_file(r.folder + "/" + name), old_document) << name;
    EXPECT_EQ(files_in(r.folder), r.names);
  }

  on.empty_filler();
  for (const row& r : rows) {
    SCOPED_TRACE(r.folder);
    std::string body = R"({"name":"out1","folder":")" + r.folder + R"(","filename":"a.pdf"})";
    script({R"({"box":"ok"})"});
    EXPECT_TRUE(holds(post("output/copyto", body), R"("status":"success")"));
    for (const std::string& name : r.names)
      EXPECT_TRUE(read_file(r.folder + "/" + name) == out1) << name;
  }
}

// Run by an ordinary user, a copy written in place (a folder that takes no new name from the user,
// a file of two names) sets its whole size aside first: a disk without the room refuses it before
// any byte of the file changes, and every name keeps the old document.
TEST_F(FullDisk, ACopyInPlaceThatFindsNoRoomLeavesEveryNameOfTheFileWhole) {
  if (!sandbox.run_as(ORDINARY_USER, ORDINARY_GROUP))
    GTEST_SKIP() << "the test does not run as root";
  ASSERT_NO_FATAL_FAILURE(start_on_small_disk());
  byte_string out1;
  ASSERT_NO_FATAL_FAILURE(make_colour_output(&out1));
  expect_copies_in_place_refused_without_room(disk, sandbox.appdata(), out1, std::string(3000, 'o'),
                                              k_little_room);
}

// On a copy-on-write disk (btrfs) space set aside is no room for overwriting what the file has:
// every block is written anew. A copy in place over a document as large as the copy, with room
// for only half of it, is refused before any byte of the file changes, and every name keeps the
// old document.
TEST_F(FullDisk, OnACopyOnWriteDiskACopyInPlaceThatFindsNoRoomLeavesEveryNameOfTheFileWhole) {
  if (!sandbox.run_as(ORDINARY_USER, ORDINARY_GROUP))
    GTEST_SKIP() << "the test does not run as root";
  small_disk cow;
  std::string base = sandbox.root() + "/cow";
  std::filesystem::create_directory(base);
  std::string why = cow.mount_btrfs_on(base, sandbox.root() + "/cow.img", k_cow_disk_size);
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(start_on_small_disk());
  byte_string out1;
  ASSERT_NO_FATAL_FAILURE(make_colour_output(&out1));
  expect_copies_in_place_refused_without_room(cow, base, out1, std::string(out1.size(), 'o'),
                                              out1.size() / 2);
}

// ---- acquire/download ----

class FullDiskDownload : public FullDisk {
 protected:
  void SetUp() override {
    FullDisk::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(server.ok());
  }
  // Serves the TIFF once and asks for it: the answer's body.
  std::string download(const std::string& tiff) {
    server.script(raw_answer("HTTP/1.1 200 OK\r\nContent-Type: image/tiff\r\nContent-Length: " +
                             std::to_string(tiff.size()) + "\r\nConnection: close\r\n\r\n" + tiff));
    return post("acquire/download",
                R"({"method":"get","url":")" + server.url("/pages.tif") + R"(","appref":"d1"})");
  }
  loopback_server server;
};

TEST_F(FullDiskDownload, ADownloadThatRunsOutOfSpaceSaysWhyAndDownloadsAgainOnceThereIsRoom) {
  ASSERT_NO_FATAL_FAILURE(start_on_small_disk());
  std::string small = save(rgb_tiff(2, 40, 30), "pages/small.tif");
  ASSERT_NO_FATAL_FAILURE(import_files({small}));
  std::vector<std::string> before = stored_pages(2);
  std::vector<std::string> temp_before = temp_files();
  const std::string method = "acquire/download";
  // Three pages of 270000 bytes each.
  const std::string tiff = rgb_tiff(3, 300, 300);
  const uint64_t page = 300 * 300 * 3;

  // No room for the file: the transfer fails.
  ASSERT_NO_FATAL_FAILURE(fill_leaving(k_little_room));
  std::string failed = download(tiff);
  EXPECT_TRUE(holds(failed, R"({"method":"acquire/download","status":"error","appref":"d1",)"
                            R"("description":")"))
      << failed;
  EXPECT_TRUE(holds(failed, k_disk_full)) << failed;
  std::vector<std::string> lines = events_until(method, R"("status":"error")");
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_TRUE(holds(lines[0], R"({"method":"acquire/download","appref":"d1","status":"failure",)"
                              R"("error":")"))
      << lines[0];
  EXPECT_TRUE(holds(lines[0], k_disk_full)) << lines[0];
  EXPECT_TRUE(wait_until([&] { return temp_files() == temp_before; }, k_event_limit_ms));
  EXPECT_EQ(stored_pages(2), before);

  // Room for the file and one and a half of its pages: the import stops.
  disk.empty_filler();
  ASSERT_NO_FATAL_FAILURE(fill_leaving(tiff.size() + page * 3 / 2));
  size_t logged = error_log_lines().size();
  EXPECT_TRUE(holds(download(tiff), R"({"method":"acquire/download","status":"success")"));
  lines = events_until(method, R"("status":"completed")");
  ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[2], R"({"method":"acquire/download","appref":"d1","data":{"image_count":3,)"
                      R"("scanned_count":1}})");
  EXPECT_TRUE(holds(lines[3], R"({"method":"acquire/download","appref":"d1","data":{"filename":)"))
      << lines[3];
  EXPECT_TRUE(holds(lines[3], k_disk_full)) << lines[3];
  EXPECT_EQ(lines[4], R"({"method":"acquire/download","appref":"d1","status":"completed",)"
                      R"("data":{"image_count":3,"acquired_count":1}})");
  EXPECT_TRUE(full_disk_logged("documents|process_download_acquire_task", logged)) << error_log();
  EXPECT_TRUE(wait_until([&] { return temp_files() == temp_before; }, k_event_limit_ms));
  EXPECT_EQ(stored_pages(2), before);

  disk.empty_filler();
  EXPECT_TRUE(holds(download(tiff), R"({"method":"acquire/download","status":"success")"));
  EXPECT_EQ(events_until(method, R"("status":"completed")").back(),
            R"({"method":"acquire/download","appref":"d1","status":"completed",)"
            R"("data":{"image_count":6,"acquired_count":3}})");
  EXPECT_EQ(stored_pages(2), before);
}

}  // namespace
