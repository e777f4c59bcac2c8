// The serving child killed (SIGKILL) while it writes: an output being made, a copy over the
// user's file. The user's file is then the old one or the whole new one, never a part; the
// monitor's next child serves; and nothing of the killed child is left, neither beside the
// destination nor, once the next child has started, in the temporary folder.
#include "tests/e2e/output_fixture.h"

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int k_limit_ms = 20000;
// How long the work may take to reach its hold point: the output's pages are large, and a
// sanitized build on a busy machine takes its time; it only bounds a hang.
constexpr int k_work_limit_ms = 300000;

// Noise, so that the pages stay large however they are coded.
uint32_t noise(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  return *state >> 8;
}

// A 1-bit page of noise as a G4 TIFF (a few megabytes: G4 cannot shrink noise).
std::string noisy_g4(const std::string& path, int width, int height) {
  PIX* pix = pixCreate(width, height, 1);
  uint32_t state = 7;
  l_uint32* data = pixGetData(pix);
  for (size_t i = 0; i < static_cast<size_t>(pixGetWpl(pix)) * height; ++i) data[i] = noise(&state);
  pixSetResolution(pix, 300, 300);
  pixWriteTiff(path.c_str(), pix, IFF_TIFF_G4, "w");
  pixDestroy(&pix);
  return path;
}

// A colour page of noise as a JPEG.
std::string noisy_jpeg(const std::string& path, int width, int height) {
  PIX* pix = pixCreate(width, height, 32);
  uint32_t state = 11;
  l_uint32* data = pixGetData(pix);
  for (size_t i = 0; i < static_cast<size_t>(pixGetWpl(pix)) * height; ++i)
    data[i] = noise(&state) << 8;
  pixSetResolution(pix, 200, 200);
  pixWriteJpeg(path.c_str(), pix, 95, 0);
  pixDestroy(&pix);
  return path;
}

std::string images_list(int count) {
  std::string list;
  for (int i = 0; i < count; ++i) list += i == 0 ? "1" : ",1";
  return "[" + list + "]";
}

uint64_t size_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Every entry of a folder (files, links, folders), by name.
std::vector<std::string> entries_of(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The monitor stopped (SIGSTOP) for the life of the object, so that what a killed child left can
// be looked at before the next child starts.
class held_process {
 public:
  explicit held_process(pid_t pid) : pid_(pid) { held_ = kill(pid_, SIGSTOP) == 0; }
  ~held_process() { release(); }
  held_process(const held_process&) = delete;
  held_process& operator=(const held_process&) = delete;
  bool held() const { return held_; }
  void release() {
    if (held_) kill(pid_, SIGCONT);
    held_ = false;
  }

 private:
  pid_t pid_;
  bool held_ = false;
};

class KilledWhileWriting : public output_fixture {
 protected:
  void SetUp() override {
    output_fixture::SetUp();
    monitored = true;
    temp = sandbox.root() + "/tmp";
    target = sandbox.root() + "/target";
    std::filesystem::create_directory(temp);
    std::filesystem::create_directory(target);
  }
  // The monitor runs with the temporary folder of the test and the child's work held at point;
  // its child is reserved.
  void start_service(const std::string& point = {}) {
    env_list extra = {{"TMPDIR", temp}};
    if (!point.empty()) extra.emplace_back("QUILL_SCAN_TEST_HOLD", point);
    ASSERT_NO_FATAL_FAILURE(start_reserved(true, extra));
  }
  // The monitor's one child, or 0.
  pid_t child() const {
    std::vector<pid_t> children = child_processes(service.pid());
    return children.size() == 1 ? children[0] : 0;
  }
  // Sends a request with the reservation's token without waiting for its answer.
  std::unique_ptr<raw_http_connection> send(const std::string& path, const std::string& body) {
    auto connection = std::make_unique<raw_http_connection>(sandbox.port());
    EXPECT_TRUE(connection->connected());
    EXPECT_TRUE(connection->send_bytes(
        request("POST", path, {E2E_ORIGIN, "x-quillscan-token: " + token}, body)));
    return connection;
  }
  // Kills the child once its work is held at the point, the monitor held meanwhile; looked_at()
  // then sees what the killed child left, before the monitor starts the next one, whose work goes
  // on past the point.
  void kill_child_at(hold_point& point, const std::function<void()>& looked_at) {
    pid_t victim = child();
    ASSERT_NE(victim, 0);
    ASSERT_TRUE(point.reached(k_work_limit_ms)) << "the write was never held";
    held_process monitor(service.pid());
    ASSERT_TRUE(monitor.held());
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    // The monitor, held, cannot reap it yet.
    ASSERT_TRUE(wait_until([&] { return process_ended(victim); }, k_limit_ms));
    looked_at();
    ASSERT_TRUE(point.let_go());
    monitor.release();
    // The next child serves: a new reservation.
    ASSERT_TRUE(wait_until(
        [&] {
          pid_t next = child();
          if (next == 0 || next == victim) return false;
          auto answer = http_exchange(sandbox.port(), request("GET", "info", {}), 5000);
          return answer.has_value() && answer->status == 200;
        },
        k_limit_ms))
        << service.error_output();
    ASSERT_NO_FATAL_FAILURE(reserve());
  }
  // The files of the temporary folder with their sizes, "name size" each.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> found;
    for (const std::string& name : entries_of(temp))
      found.push_back(name + " " + std::to_string(size_of(temp + "/" + name)));
    return found;
  }
  // A file of the temporary folder with at least bytes in it.
  bool temp_file_written(uint64_t bytes) const {
    for (const std::string& name : entries_of(temp))
      if (size_of(temp + "/" + name) >= bytes) return true;
    return false;
  }
  // Asks for the output and kills the child while it is held at the point, with bytes of the
  // output written: whatever the killed child left in the temporary folder is gone once the next
  // child has started, and the next child makes outputs.
  void kill_while_making(hold_point& point, const std::string& body) {
    auto pending = send("output/create", body);
    std::vector<std::string> left;
    bool written = false;
    ASSERT_NO_FATAL_FAILURE(kill_child_at(point, [&] {
      left = temp_files();
      written = temp_file_written(1);
    }));
    EXPECT_TRUE(written) << "nothing was written when the kill came: "
                         << testing::PrintToString(left);
    EXPECT_EQ(temp_files(), std::vector<std::string>{})
        << "left before the next start: " << testing::PrintToString(left);
    ASSERT_NO_FATAL_FAILURE(new_child_makes_outputs());
  }
  // After the kill: the next child serves whole outputs.
  void new_child_makes_outputs() {
    std::string page = output_pages::g4_tiff(pages_folder() + "/small.tif", 300, 200, 100);
    ASSERT_NO_FATAL_FAILURE(import_files({page}));
    for (const char* format : {"tif", "pdf"}) {
      std::string answer =
          create(std::string(R"({"images":[1,1],"name":"again","overwrite":true,"format":")") +
                 format + "\"}");
      EXPECT_NE(answer.find(R"("status":"success")"), std::string::npos) << answer;
      EXPECT_FALSE(output_bytes("again").empty());
    }
  }

  std::string temp;
  std::string target;
};

// A TIFF output grows page by page in its temporary file; the kill comes after its first page.
TEST_F(KilledWhileWriting, AKilledTiffOutputIsRemovedByTheNextStart) {
  hold_point page_written(sandbox, "output_page_written");
  ASSERT_NO_FATAL_FAILURE(start_service("output_page_written"));
  std::string page = noisy_jpeg(pages_folder() + "/noise.jpg", 1200, 1600);
  ASSERT_NO_FATAL_FAILURE(import_files({page}));
  ASSERT_NO_FATAL_FAILURE(kill_while_making(
      page_written, R"({"name":"big","jpeg_quality":100,"images":)" + images_list(100) + "}"));
}

// A PDF is written at the end, in one go, beside the output's temporary file; the kill comes once
// it is written, before the output takes it over.
TEST_F(KilledWhileWriting, AKilledPdfOutputIsRemovedByTheNextStart) {
  hold_point written(sandbox, "output_create_written");
  ASSERT_NO_FATAL_FAILURE(start_service("output_create_written"));
  std::string page = noisy_g4(pages_folder() + "/noise.tif", 2480, 3508);
  ASSERT_NO_FATAL_FAILURE(import_files({page}));
  ASSERT_NO_FATAL_FAILURE(kill_while_making(
      written, R"({"name":"big","format":"pdf","images":)" + images_list(12) + "}"));
}

// The copy is killed half way through writing over the user's file.
TEST_F(KilledWhileWriting, AKilledCopyLeavesTheOldFileAndNothingBesideIt) {
  hold_point block_written(sandbox, "copy_block_written");
  ASSERT_NO_FATAL_FAILURE(start_service("copy_block_written"));
  std::string page = noisy_g4(pages_folder() + "/noise.tif", 2480, 3508);
  ASSERT_NO_FATAL_FAILURE(import_files({page}));
  // G4 pages go into a TIFF output as they are: a large output made quickly.
  std::string made = create(R"({"name":"big","images":)" + images_list(16) + "}");
  ASSERT_NE(made.find(R"("status":"success")"), std::string::npos) << made;
  byte_string whole = output_bytes("big");
  std::string destination = target + "/a.tif";
  const std::string old = "the user's document as it was";
  std::ofstream(destination) << old;
  script({R"({"box":"ok"})"});
  auto pending =
      send("output/copyto", R"({"name":"big","folder":")" + target + R"(","filename":"a.tif"})");
  std::string in_target = std::filesystem::canonical(target).string() + "/";
  pid_t writer = child();
  // The copy seen from the child: its open file in the destination's folder, part written.
  auto written_part = [&] {
    std::string fds = "/proc/" + std::to_string(writer) + "/fd/";
    for (const auto& [number, link] : open_descriptors(writer)) {
      if (link.rfind(in_target, 0) != 0) continue;
      uint64_t size = size_of(fds + std::to_string(number));
      if (size > 0 && size < whole.size()) return size;
    }
    return uint64_t{0};
  };
  uint64_t seen = 0;
  std::string after;
  std::vector<std::string> beside;
  // Held with part of the copy written: the kill comes in the middle of the copy.
  ASSERT_TRUE(block_written.reached(k_limit_ms)) << "the copy was never held";
  seen = written_part();
  ASSERT_NO_FATAL_FAILURE(kill_child_at(block_written, [&] {
    after = read_file(destination);
    beside = entries_of(target);
  }));
  EXPECT_GT(seen, 0u) << "the kill came before or after the copy was written";
  EXPECT_TRUE(after == old || after == whole)
      << "a part: " << after.size() << " of " << whole.size() << " bytes (killed with " << seen
      << " written)";
  EXPECT_EQ(beside, std::vector<std::string>{"a.tif"});

  // The next child copies whole.
  ASSERT_NO_FATAL_FAILURE(new_child_makes_outputs());
  script({R"({"box":"ok"})"});
  std::string copied = with_token("output/copyto", R"({"name":"again","folder":")" + target +
                                                       R"(","filename":"a.tif"})")
                           .body;
  EXPECT_NE(copied.find(R"("status":"success")"), std::string::npos) << copied;
  EXPECT_EQ(read_file(destination), output_bytes("again"));
  EXPECT_EQ(entries_of(target), std::vector<std::string>{"a.tif"});
}

// What the next start removes is what it can tell a service that is gone left behind: the
// unclaimed files of its own naming. A file that a live process claims, and other programs'
// files, stay.
TEST_F(KilledWhileWriting, TheStartRemovesOnlyUnclaimedFilesOfItsOwnNaming) {
  auto put = [&](const std::string& name) {
    std::string path = temp + "/" + name;
    std::ofstream(path) << "contents";
    return path;
  };
  // Left by a killed child: an output and the PDF beside it.
  put("qsdLeft0ver.tmp");
  put("qsdLeft0ver.tmp.pdf");
  // Claimed by a live process (this one), with its PDF being written.
  std::string held = put("qsdHe1dOpen.tmp");
  put("qsdHe1dOpen.tmp.pdf");
  struct claim {
    int fd;
    ~claim() { close(fd); }
  } claimed{open(held.c_str(), O_RDONLY | O_CLOEXEC)};
  ASSERT_EQ(flock(claimed.fd, LOCK_SH), 0);
  // Other programs' files, some with the same prefix.
  std::vector<std::string> kept = {"qsdHe1dOpen.tmp", "qsdHe1dOpen.tmp.pdf", "qsdAb12cd.tmp",
                                   "qsd_report.tmp",  "_pdfAbC123",          "notes.tmp"};
  for (size_t i = 2; i < kept.size(); ++i) put(kept[i]);
  std::filesystem::create_directory(temp + "/qsdAF0lder.tmp");
  std::filesystem::create_symlink(held, temp + "/qsdAL1nked.tmp");
  kept.insert(kept.end(), {"qsdAF0lder.tmp", "qsdAL1nked.tmp"});
  // Another user's, when this test may give a file away.
  std::string foreign = put("qsdN0tM1ne.tmp");
  if (geteuid() == 0 && chown(foreign.c_str(), 65534, 65534) == 0)
    kept.push_back("qsdN0tM1ne.tmp");
  else
    std::filesystem::remove(foreign);
  std::sort(kept.begin(), kept.end());

  ASSERT_NO_FATAL_FAILURE(start_service());
  EXPECT_EQ(entries_of(temp), kept);
  EXPECT_EQ(read_file(held), "contents");
}

}  // namespace
