/*
 * Tests the file layer over POSIX, each test in a fresh temporary folder. It covers opens, reads,
 * writes, seeks, temporary and unnamed files, claims and the sweep that removes unclaimed
 * leftovers, and operations through a folder held open. It also covers full paths, and carrying
 * mode and access control lists onto a replacement file. Failures are checked by the Windows-style
 * number left in the last error. Several tests set TMPDIR, the umask or test-only environment
 * variables around the calls they affect.
 */
#include "platform/files.h"
#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/sync.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>

namespace {

// Writes the given number of 'x' bytes, replacing any file with that name; the stream is closed at
// the end of the statement.
void make_file(const std::string& path, size_t bytes) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// Lists through the layer itself and fails the current test if listing fails. A null pattern lists
// every entry.
std::vector<std::string> names_in(const std::string& folder, const char* pattern = nullptr) {
  std::vector<plat_file_info> entries;
  EXPECT_TRUE(plat_list_folder(folder.c_str(), pattern, &entries));
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

class Files : public ::testing::Test {
 protected:
  // An empty path means the temporary folder could not be made, and the test stops there.
  void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }
  temp_folder folder_;
};

TEST_F(Files, VanishingTemporaryFileIsGoneButItsHandleStillWorks) {
  // The trailing slash is dropped, so the reported temp folder equals the folder path without it.
  setenv("TMPDIR", (folder_.path() + "/").c_str(), 1);
  EXPECT_EQ(plat_temp_folder(), folder_.path());
  std::string path;
  ASSERT_TRUE(plat_temp_file_name("qsd", &path));
  unsetenv("TMPDIR");
  // rfind from position 0 checks that the path starts with the folder followed by the prefix.
  EXPECT_EQ(path.rfind(folder_ / "qsd", 0), 0u) << path;
  EXPECT_EQ(path.substr(path.size() - 4), ".tmp");
  plat_file_info info;
  ASSERT_TRUE(plat_path_info(path.c_str(), &info)) << "making the name makes the empty file";
  EXPECT_EQ(info.size, 0u);

  // Opening the name again with create_always and delete-on-close removes the name at once, while
  // data stays reachable through the handle.
  plat_unique_handle file(plat_file_open(path.c_str(), plat_file_access::read_write,
                                         plat_file_disposition::create_always,
                                         PLAT_FILE_DELETE_ON_CLOSE));
  ASSERT_TRUE(file);
  EXPECT_TRUE(names_in(folder_.path()).empty()) << "gone from its folder at once";

  std::string page(5000, 'p');
  uint32_t done = 0;
  ASSERT_TRUE(plat_file_write(file.get(), page.data(), static_cast<uint32_t>(page.size()), &done));
  EXPECT_EQ(done, page.size());
  // Starting at 1 shows that the seek wrote the position it reports.
  uint64_t position = 1;
  ASSERT_TRUE(plat_file_seek(file.get(), 1000, plat_seek_origin::begin, &position));
  EXPECT_EQ(position, 1000u);
  char back[8192];
  ASSERT_TRUE(plat_file_read(file.get(), back, sizeof back, &done));
  EXPECT_EQ(done, 4000u) << "the rest of the file";
  ASSERT_TRUE(plat_file_read(file.get(), back, sizeof back, &done));
  EXPECT_EQ(done, 0u) << "the end is no failure";
  uint64_t size = 0;
  ASSERT_TRUE(plat_file_size(file.get(), &size));
  EXPECT_EQ(size, 5000u);
  // Seeking to 1200 and setting the end cuts 5000 bytes down to 1200. The 3-byte write then lands
  // at 1200, giving 1203.
  ASSERT_TRUE(plat_file_seek(file.get(), 1200, plat_seek_origin::begin, nullptr));
  ASSERT_TRUE(plat_file_set_end(file.get()));
  ASSERT_TRUE(plat_file_size(file.get(), &size));
  EXPECT_EQ(size, 1200u) << "ended where the position was";
  ASSERT_TRUE(plat_file_write(file.get(), "end", 3, &done));
  ASSERT_TRUE(plat_file_size(file.get(), &size));
  EXPECT_EQ(size, 1203u);
  EXPECT_TRUE(names_in(folder_.path()).empty());
  // A null handle fails and sets the invalid-handle error.
  EXPECT_FALSE(plat_file_set_end(nullptr));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_HANDLE);
}

TEST_F(Files, TemporaryNamesAreUniqueAndPrefixesStayInTheFolder) {
  setenv("TMPDIR", folder_.path().c_str(), 1);
  std::string a, b;
  EXPECT_TRUE(plat_temp_file_name("_pdf", &a));
  EXPECT_TRUE(plat_temp_file_name("_pdf", &b));
  // A prefix that holds a path separator is refused, so a name cannot leave the temp folder.
  EXPECT_FALSE(plat_temp_file_name("../x", &b));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_PARAMETER);
  unsetenv("TMPDIR");
  EXPECT_NE(a, b);
  // Only a and b exist; the refused call created nothing.
  EXPECT_EQ(names_in(folder_.path()).size(), 2u);
}

// Whether some handle other than this test's own claims the file.
bool claimed_elsewhere(const std::string& path) {
  // Opens a new descriptor and tries a non-blocking exclusive flock. flock locks belong to the
  // open file description, so a lock this process holds through another descriptor still refuses
  // it. A file that cannot be opened counts as unclaimed.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool refused = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return refused;
}

TEST_F(Files, AnUnnamedFileHasANameOnlyOnceGivenOne) {
  // With umask 022 around creation, a USER_MODE file ends at 0644, as checked below; the old mask
  // is restored right after.
  mode_t mask = umask(022);
  plat_unique_handle file(plat_file_create_unnamed(folder_.path().c_str(), plat_file_access::write,
                                                   PLAT_FILE_USER_MODE));
  umask(mask);
  ASSERT_TRUE(file) << plat_last_error();
  uint32_t done = 0;
  ASSERT_TRUE(plat_file_write(file.get(), "whole", 5, &done));
  // The file has data but no name, so the folder lists nothing.
  EXPECT_TRUE(names_in(folder_.path()).empty());
  make_file(folder_ / "taken", 3);
  // Linking onto a taken name fails with FILE_EXISTS and does not replace it.
  EXPECT_FALSE(plat_file_link(file.get(), (folder_ / "taken").c_str()));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_FILE_EXISTS);
  EXPECT_EQ(std::filesystem::file_size(folder_ / "taken"), 3u) << "left as it was";
  ASSERT_TRUE(plat_file_link(file.get(), (folder_ / "named").c_str()));
  // Closing the handle before reading shows that the name, not the handle, now keeps the data.
  file.reset();
  std::ifstream in(folder_ / "named");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "whole");
  struct stat st {};
  ASSERT_EQ(stat((folder_ / "named").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // One never named is gone with its handle.
  file.reset(plat_file_create_unnamed(folder_.path().c_str(), plat_file_access::read_write, 0));
  ASSERT_TRUE(file);
  file.reset();
  EXPECT_EQ(names_in(folder_.path()), (std::vector<std::string>{"named", "taken"}));

  // Read-only access is refused with INVALID_PARAMETER, and a missing folder gives PATH_NOT_FOUND.
  EXPECT_EQ(plat_file_create_unnamed(folder_.path().c_str(), plat_file_access::read, 0), nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_PARAMETER);
  EXPECT_EQ(plat_file_create_unnamed((folder_ / "missing").c_str(), plat_file_access::write, 0),
            nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_PATH_NOT_FOUND);
}

TEST_F(Files, AClaimedTemporaryFileIsClaimedForTheLifeOfItsHandle) {
  setenv("TMPDIR", folder_.path().c_str(), 1);
  std::string path;
  plat_handle claim = nullptr;
  // Creates the file and returns a handle holding its claim. Two calls give two different names.
  ASSERT_TRUE(plat_temp_file_claimed("qsd", &path, &claim));
  std::string other;
  plat_handle other_claim = nullptr;
  ASSERT_TRUE(plat_temp_file_claimed("qsd", &other, &other_claim));
  EXPECT_FALSE(plat_temp_file_claimed("../x", &other, &other_claim));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_PARAMETER);
  unsetenv("TMPDIR");
  EXPECT_NE(path, other);
  // A name is the prefix, eight letters or digits, then .tmp.
  EXPECT_TRUE(std::regex_match(path, std::regex(folder_ / "qsd[A-Za-z0-9]{8}\\.tmp"))) << path;
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  // The file exists and is empty, and another descriptor's flock is refused while the claim is
  // held. Closing the claim handle releases it.
  EXPECT_TRUE(claimed_elsewhere(path));
  uint32_t done = 0;
  EXPECT_TRUE(plat_file_write(claim, "abc", 3, &done)) << "the claim reads and writes the file";
  EXPECT_EQ(std::filesystem::file_size(path), 3u);
  plat_close_handle(claim);
  EXPECT_FALSE(claimed_elsewhere(path));
  plat_close_handle(other_claim);
}

// Only what provably nobody holds goes: unclaimed regular files of this user with one name, of
// the caller's naming. Everything else of a shared folder stays.
TEST_F(Files, OnlyUnclaimedFilesOfTheCallersNamingAreRemoved) {
  // Makes a 4-byte file and returns its path.
  auto put = [&](const std::string& name) {
    make_file(folder_ / name, 4);
    return folder_ / name;
  };
  // These three are the leftovers the first sweep removes: an unclaimed file, its companion, and a
  // companion with no file.
  put("qsdLeft0ver.tmp");
  put("qsdLeft0ver.tmp.pdf");
  put("qsdAl0neCmp.tmp.pdf");  // a companion whose claimed file is gone
  std::string held = put("qsdHe1dOpen.tmp");
  put("qsdHe1dOpen.tmp.pdf");
  // The held file is opened for reading only and claimed, so it and its companion must survive the
  // first sweep.
  plat_unique_handle claim(plat_file_open(held.c_str(), plat_file_access::read,
                                          plat_file_disposition::open_existing, 0));
  ASSERT_TRUE(plat_file_claim(claim.get()));
  std::vector<std::string> kept = {"qsdHe1dOpen.tmp",  "qsdHe1dOpen.tmp.pdf", "qsdAb12cd.tmp",
                                   "qsdLeft0ver.tmpx", "qsdLeft0ver.tmp.",    "xqsdLeft0ver.tmp",
                                   "qsdLe-t0ver.tmp",  "QSDLeft0ver.tmp"};
  for (size_t i = 2; i < kept.size(); ++i) put(kept[i]);
  std::filesystem::create_directory(folder_ / "qsdAF0lder.tmp");
  std::filesystem::create_symlink(folder_ / "qsdAb12cd.tmp", folder_ / "qsdAL1nked.tmp");
  std::filesystem::create_symlink(folder_ / "nowhere", folder_ / "qsdDang1ed.tmp");
  std::filesystem::create_hard_link(folder_ / "qsdAb12cd.tmp", folder_ / "qsdTw0Names.tmp");
  ASSERT_EQ(mkfifo((folder_ / "qsdAP1peXX.tmp").c_str(), 0600), 0);
  kept.insert(kept.end(), {"qsdAF0lder.tmp", "qsdAL1nked.tmp", "qsdDang1ed.tmp", "qsdTw0Names.tmp",
                           "qsdAP1peXX.tmp"});
  // Only root can give a file to another owner, so the foreign-owner case runs only as root.
  if (geteuid() == 0) {
    std::string foreign = put("qsdN0tM1ne.tmp");
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    kept.push_back("qsdN0tM1ne.tmp");
  }

  // Exactly the three leftovers go. Every entry in kept, including the held pair, is still there.
  EXPECT_EQ(plat_remove_unclaimed_temp_files(folder_.path().c_str(), "qsd"), 3);
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path()))
    left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, kept);
  EXPECT_TRUE(claimed_elsewhere(held)) << "the claim is as it was";

  claim.reset();
  // With the claim closed, the held file and its companion go next: 2.
  EXPECT_EQ(plat_remove_unclaimed_temp_files(folder_.path().c_str(), "qsd"), 2);
  EXPECT_FALSE(std::filesystem::exists(held));
  // A missing folder removes nothing and reports 0.
  EXPECT_EQ(plat_remove_unclaimed_temp_files((folder_ / "missing").c_str(), "qsd"), 0);
}

// The files a sweep must leave alone where it cannot lock: an unclaimed leftover with its
// companion, and a companion whose claimed file is gone.
std::vector<std::string> put_leftovers(const temp_folder& folder) {
  std::vector<std::string> names = {"qsdAl0neCmp.tmp.pdf", "qsdLeft0ver.tmp",
                                    "qsdLeft0ver.tmp.pdf"};
  for (const std::string& name : names) make_file(folder / name, 4);
  return names;
}

// Sorted names read through std::filesystem, independent of the layer's own listing.
std::vector<std::string> entries_of(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A mount without a lock service (ENOLCK), or one whose file system has no locks at all: the
// service's files are made and used unclaimed, and no sweep removes anything there, since it can
// prove nothing unclaimed.
TEST_F(Files, WhereTheFileSystemGivesNoClaimsTheWorkGoesOnUnclaimed) {
  scoped_variable temp("TMPDIR", folder_.path());
  // Five refusals times two modes gives ten rounds. Each round starts from the three leftovers and
  // deletes everything at its end, so no round sees another round's files.
  for (const char* refusal : {"EBADF", "ENOLCK", "ENOSYS", "EOPNOTSUPP", "EINVAL"}) {
    for (bool unnamed : {true, false}) {
      SCOPED_TRACE(std::string(refusal) + (unnamed ? " with unnamed files" : " without"));
      std::vector<std::string> left = put_leftovers(folder_);
      scoped_variable claims("QUILL_SCAN_TEST_FAIL_CLAIM", refusal);
      scoped_variable no_unnamed("QUILL_SCAN_TEST_NO_UNNAMED_FILES", unnamed ? "0" : "1");
      std::string path;
      plat_handle claimed = nullptr;
      // Making a claimed temporary file still succeeds where claims are refused, and the name has
      // the usual form.
      ASSERT_TRUE(plat_temp_file_claimed("qsd", &path, &claimed)) << plat_last_error();
      plat_unique_handle claim(claimed);
      EXPECT_TRUE(std::regex_match(path, std::regex(folder_ / "qsd[A-Za-z0-9]{8}\\.tmp"))) << path;
      uint32_t done = 0;
      EXPECT_TRUE(plat_file_write(claim.get(), "abc", 3, &done));
      plat_unique_handle other(plat_file_open(path.c_str(), plat_file_access::read_write,
                                              plat_file_disposition::open_existing, 0));
      ASSERT_TRUE(other);
      // Claiming through a second handle also reports success, so callers go on without a real
      // claim.
      EXPECT_TRUE(plat_file_claim(other.get()));

      // The sweep removes 0: without working claims nothing can be proved unclaimed, not even the
      // leftovers.
      EXPECT_EQ(plat_remove_unclaimed_temp_files(folder_.path().c_str(), "qsd"), 0);
      // The expected listing is the leftovers plus the new file's name.
      left.push_back(path.substr(path.rfind('/') + 1));
      std::sort(left.begin(), left.end());
      EXPECT_EQ(entries_of(folder_.path()), left);
      claim.reset();
      other.reset();
      EXPECT_EQ(plat_remove_unclaimed_temp_files(folder_.path().c_str(), "qsd"), 0)
          << "unclaimed, but nothing proves it";
      for (const std::string& name : left) std::filesystem::remove(folder_ / name);
    }
  }
}

// NFS emulates claims with byte-range locks, which it gives only where the handle's access
// allows: claims and sweeps work there through handles open for reading and writing.
TEST_F(Files, OnNfsClaimsAndSweepsWorkThroughReadWriteHandles) {
  scoped_variable temp("TMPDIR", folder_.path());
  // Selects the NFS case described above.
  scoped_variable nfs("QUILL_SCAN_TEST_FAIL_CLAIM", "nfs");
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "with unnamed files" : "without");
    scoped_variable no_unnamed("QUILL_SCAN_TEST_NO_UNNAMED_FILES", unnamed ? "0" : "1");
    put_leftovers(folder_);
    std::string path;
    plat_handle claimed = nullptr;
    ASSERT_TRUE(plat_temp_file_claimed("qsd", &path, &claimed)) << plat_last_error();
    plat_unique_handle claim(claimed);
    // Even on this path, the claim refuses another descriptor's flock.
    EXPECT_TRUE(claimed_elsewhere(path));
    std::string name = path.substr(path.rfind('/') + 1);
    make_file(path + ".pdf", 4);

    // 3 go: the two leftovers and the lone companion. The new file and its .pdf stay while
    // claimed.
    EXPECT_EQ(plat_remove_unclaimed_temp_files(folder_.path().c_str(), "qsd"), 3);
    EXPECT_EQ(entries_of(folder_.path()), (std::vector<std::string>{name, name + ".pdf"}));
    claim.reset();
    // Once the claim closes, both go: 2.
    EXPECT_EQ(plat_remove_unclaimed_temp_files(folder_.path().c_str(), "qsd"), 2);
    EXPECT_TRUE(entries_of(folder_.path()).empty());
  }

  // A handle that cannot read gets no claim there, and the file is then nobody's to sweep.
  make_file(folder_ / "qsdWr1te0n1.tmp", 4);
  plat_unique_handle write_only(plat_file_open((folder_ / "qsdWr1te0n1.tmp").c_str(),
                                               plat_file_access::write,
                                               plat_file_disposition::open_existing, 0));
  ASSERT_TRUE(write_only);
  // The claim reports success, yet the file is left unlocked.
  EXPECT_TRUE(plat_file_claim(write_only.get()));
  EXPECT_FALSE(claimed_elsewhere(folder_ / "qsdWr1te0n1.tmp"));
}

TEST_F(Files, WithoutUnnamedFilesClaimedTemporaryFilesAreNamedFirst) {
  scoped_variable temp("TMPDIR", folder_.path());
  scoped_variable no_unnamed("QUILL_SCAN_TEST_NO_UNNAMED_FILES", "1");
  EXPECT_EQ(plat_file_create_unnamed(folder_.path().c_str(), plat_file_access::read_write, 0),
            nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_NOT_SUPPORTED);
  std::string path;
  plat_handle claimed = nullptr;
  ASSERT_TRUE(plat_temp_file_claimed("qsd", &path, &claimed));
  plat_unique_handle claim(claimed);
  EXPECT_TRUE(std::regex_match(path, std::regex(folder_ / "qsd[A-Za-z0-9]{8}\\.tmp"))) << path;
  EXPECT_TRUE(claimed_elsewhere(path));
}

TEST_F(Files, ARegularOnlyOpenRefusesPipesAndDevicesWithoutWaiting) {
  std::string pipe = folder_ / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // A FIFO and /dev/null: REGULAR_ONLY refuses both with ACCESS_DENIED. Opening a FIFO for writing
  // without a reader would otherwise block until one came.
  for (const std::string& path : {pipe, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(plat_file_open(path.c_str(), plat_file_access::write,
                             plat_file_disposition::open_existing, PLAT_FILE_REGULAR_ONLY),
              nullptr);
    EXPECT_EQ(plat_last_error(), PLAT_ERR_ACCESS_DENIED);
  }
  make_file(folder_ / "plain", 3);
  plat_unique_handle plain(plat_file_open((folder_ / "plain").c_str(), plat_file_access::write,
                                          plat_file_disposition::open_existing,
                                          PLAT_FILE_REGULAR_ONLY));
  ASSERT_TRUE(plain);
  uint32_t done = 0;
  EXPECT_TRUE(plat_file_write(plain.get(), "abcd", 4, &done));
  EXPECT_EQ(std::filesystem::file_size(folder_ / "plain"), 4u);

  plat_file_info info;
  // The hard link gives the file two links. A FIFO has one.
  std::filesystem::create_hard_link(folder_ / "plain", folder_ / "second");
  ASSERT_TRUE(plat_path_info((folder_ / "second").c_str(), &info));
  EXPECT_TRUE(info.is_regular);
  EXPECT_EQ(info.links, 2u);
  ASSERT_TRUE(plat_path_info(pipe.c_str(), &info));
  EXPECT_FALSE(info.is_regular);
  EXPECT_EQ(info.links, 1u);
}

// Opened without waiting, a pipe nobody writes and a device are the caller's to judge by what the
// handle leads to; a socket, which cannot be opened, is refused; a regular file reads as usual.
TEST_F(Files, AnOpenWithoutWaitingTakesWhatIsThereAndWaitsOnNothing) {
  std::string pipe = folder_ / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // A read-only open of a FIFO normally blocks until a writer opens it; with NO_WAIT it returns at
  // once and reports neither a regular file nor a folder.
  for (const std::string& path : {pipe, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    plat_unique_handle opened(plat_file_open(path.c_str(), plat_file_access::read,
                                             plat_file_disposition::open_existing,
                                             PLAT_FILE_NO_WAIT));
    ASSERT_TRUE(opened);
    plat_file_info info;
    ASSERT_TRUE(plat_handle_info(opened.get(), &info));
    EXPECT_FALSE(info.is_regular);
    EXPECT_FALSE(info.is_folder);
  }
  // The pipe's handle does not wait for a writer to read either: with none, it has ended.
  uint32_t done = 1;
  {
    plat_unique_handle reader(plat_file_open(pipe.c_str(), plat_file_access::read,
                                             plat_file_disposition::open_existing,
                                             PLAT_FILE_NO_WAIT));
    ASSERT_TRUE(reader);
    char byte = 0;
    EXPECT_TRUE(plat_file_read(reader.get(), &byte, 1, &done));
    EXPECT_EQ(done, 0u);
  }
  // With a writer that writes nothing, the read that would wait fails.
  {
    int writer = open(pipe.c_str(), O_RDWR | O_CLOEXEC);  // a pipe opened so never waits
    ASSERT_GE(writer, 0);
    plat_unique_handle reader(plat_file_open(pipe.c_str(), plat_file_access::read,
                                             plat_file_disposition::open_existing,
                                             PLAT_FILE_NO_WAIT));
    ASSERT_TRUE(reader);
    char byte = 0;
    // The writer exists but has written nothing, so the non-blocking read fails instead of
    // waiting.
    EXPECT_FALSE(plat_file_read(reader.get(), &byte, 1, &done));
    close(writer);
  }
  // Writing to a pipe nobody reads would wait for a reader, and a socket cannot be opened at all:
  // both refused.
  std::string socket_path = folder_ / "socket";
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating zero, hence the length check before the copy.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // Binding creates a socket file at the path, which file opens then meet.
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const struct {
    std::string path;
    plat_file_access access;
  } refused[] = {{pipe, plat_file_access::write}, {socket_path, plat_file_access::read}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(plat_file_open(r.path.c_str(), r.access, plat_file_disposition::open_existing,
                             PLAT_FILE_NO_WAIT),
              nullptr);
    EXPECT_EQ(plat_last_error(), PLAT_ERR_ACCESS_DENIED);
  }
  close(listener);

  make_file(folder_ / "plain", 3);
  plat_unique_handle plain(plat_file_open((folder_ / "plain").c_str(), plat_file_access::read,
                                          plat_file_disposition::open_existing, PLAT_FILE_NO_WAIT));
  ASSERT_TRUE(plain);
  plat_file_info info;
  ASSERT_TRUE(plat_handle_info(plain.get(), &info));
  EXPECT_TRUE(info.is_regular);
  // A regular file opened with NO_WAIT reads as usual: 3 of the 4 bytes asked for.
  EXPECT_EQ(info.size, 3u);
  char bytes[4] = {};
  EXPECT_TRUE(plat_file_read(plain.get(), bytes, sizeof bytes, &done));
  EXPECT_EQ(done, 3u);
}

TEST_F(Files, FoldersAreMadeKeptAndProbed) {
  std::string data = folder_ / "quill_scan";
  EXPECT_TRUE(plat_create_folder(data.c_str()));
  EXPECT_TRUE(plat_create_folder((data + "/").c_str())) << "an existing folder is kept";
  EXPECT_TRUE(plat_is_folder((data + "/").c_str()));
  // A missing parent gives PATH_NOT_FOUND, not FILE_NOT_FOUND.
  EXPECT_FALSE(plat_create_folder((folder_ / "missing/logs").c_str()));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_PATH_NOT_FOUND);
  make_file(folder_ / "plain", 3);
  // A file already in the way gives ALREADY_EXISTS.
  EXPECT_FALSE(plat_create_folder((folder_ / "plain").c_str()));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_ALREADY_EXISTS);
  EXPECT_FALSE(plat_is_folder((folder_ / "plain").c_str()));
  // An empty path is not a folder.
  EXPECT_FALSE(plat_is_folder(""));

  plat_file_info info;
  ASSERT_TRUE(plat_path_info((folder_ / "plain").c_str(), &info));
  EXPECT_EQ(info.name, "plain");
  EXPECT_FALSE(info.is_folder);
  EXPECT_EQ(info.size, 3u);
  // The file's age in seconds, from its last write time to now, must be in [0, 600).
  int64_t age =
      plat_file_time_to_unix(plat_file_time_now()) - plat_file_time_to_unix(info.last_write_time);
  EXPECT_GE(age, 0);
  EXPECT_LT(age, 600);
  // A missing last component gives FILE_NOT_FOUND; a missing folder on the way gives
  // PATH_NOT_FOUND.
  EXPECT_FALSE(plat_path_info((folder_ / "none").c_str(), &info));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_FILE_NOT_FOUND);
  EXPECT_FALSE(plat_path_info((folder_ / "none/deeper").c_str(), &info));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_PATH_NOT_FOUND);
}

TEST_F(Files, ListingMatchesThePatternAndSortsByName) {
  make_file(folder_ / "b.log", 10);
  make_file(folder_ / "A.LOG", 20);
  make_file(folder_ / "c.err", 1);
  ASSERT_EQ(mkdir((folder_ / "d.log").c_str(), 0700), 0);
  std::vector<plat_file_info> entries;
  // *.log matches regardless of letter case: A.LOG, b.log and the folder d.log. The order also
  // ignores case, so A.LOG comes first.
  ASSERT_TRUE(plat_list_folder(folder_.path().c_str(), "*.log", &entries));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "A.LOG");
  EXPECT_EQ(entries[0].size, 20u);
  EXPECT_EQ(entries[1].name, "b.log");
  EXPECT_TRUE(entries[2].is_folder);
  // Every one of the four names has a dot, so *.* matches all of them.
  EXPECT_EQ(names_in(folder_.path(), "*.*").size(), 4u);

  EXPECT_FALSE(plat_list_folder((folder_ / "missing").c_str(), nullptr, &entries));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_PATH_NOT_FOUND);
  // Listing a file as a folder gives the DIRECTORY error.
  EXPECT_FALSE(plat_list_folder((folder_ / "c.err").c_str(), nullptr, &entries));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_DIRECTORY);
}

TEST_F(Files, ListingBreaksCaseTiesByBytesAndFlagsLinks) {
  make_file(folder_ / "b.tif", 1);
  make_file(folder_ / "B.tif", 2);
  make_file(folder_ / "a.tif", 3);
  ASSERT_EQ(mkdir((folder_ / "sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink((folder_ / "sub").c_str(), (folder_ / "to_sub").c_str()), 0);
  ASSERT_EQ(symlink((folder_ / "a.tif").c_str(), (folder_ / "to_a.tif").c_str()), 0);
  std::vector<plat_file_info> entries;
  ASSERT_TRUE(plat_list_folder(folder_.path().c_str(), nullptr, &entries));
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  // Names sort ignoring case. B.tif and b.tif tie and are ordered by their bytes, where 'B' (0x42)
  // comes before 'b' (0x62).
  EXPECT_EQ(names,
            (std::vector<std::string>{"a.tif", "B.tif", "b.tif", "sub", "to_a.tif", "to_sub"}));
  // is_folder follows links, so to_sub is both a link and a folder; is_link describes the entry
  // itself.
  EXPECT_FALSE(entries[3].is_link);
  EXPECT_TRUE(entries[3].is_folder);
  EXPECT_TRUE(entries[4].is_link);
  EXPECT_FALSE(entries[4].is_folder);
  EXPECT_TRUE(entries[5].is_link);
  EXPECT_TRUE(entries[5].is_folder);
  plat_file_info info;
  ASSERT_TRUE(plat_path_info((folder_ / "to_sub").c_str(), &info));
  // Path info reports the link itself, not only its target.
  EXPECT_TRUE(info.is_link);
  ASSERT_TRUE(plat_path_info((folder_ / "sub").c_str(), &info));
  EXPECT_FALSE(info.is_link);
}

TEST_F(Files, DeleteTakesFilesOnly) {
  make_file(folder_ / "stop.txt", 1);
  EXPECT_TRUE(plat_delete_file((folder_ / "stop.txt").c_str()));
  EXPECT_FALSE(plat_delete_file((folder_ / "stop.txt").c_str()));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_FILE_NOT_FOUND);
  ASSERT_EQ(mkdir((folder_ / "logs").c_str(), 0700), 0);
  // A folder is refused with ACCESS_DENIED and left in place.
  EXPECT_FALSE(plat_delete_file((folder_ / "logs").c_str()));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_ACCESS_DENIED);
  EXPECT_TRUE(plat_is_folder((folder_ / "logs").c_str()));
}

TEST_F(Files, OpenFailuresReportTheSystemsNumbers) {
  struct row {
    std::string path;
    plat_file_access access;
    plat_file_disposition disposition;
    uint32_t error;
  };
  make_file(folder_ / "exists", 4);
  // create_new on an existing file gives FILE_EXISTS, truncate_existing on a missing file gives
  // FILE_NOT_FOUND, and opening a folder as a file gives ACCESS_DENIED.
  const row rows[] = {
      {folder_ / "none", plat_file_access::read, plat_file_disposition::open_existing,
       PLAT_ERR_FILE_NOT_FOUND},
      {folder_ / "no/where", plat_file_access::read, plat_file_disposition::open_existing,
       PLAT_ERR_PATH_NOT_FOUND},
      {folder_ / "no/where", plat_file_access::write, plat_file_disposition::create_always,
       PLAT_ERR_PATH_NOT_FOUND},
      {folder_ / "exists", plat_file_access::write, plat_file_disposition::create_new,
       PLAT_ERR_FILE_EXISTS},
      {folder_ / "none", plat_file_access::write, plat_file_disposition::truncate_existing,
       PLAT_ERR_FILE_NOT_FOUND},
      {folder_.path(), plat_file_access::read, plat_file_disposition::open_existing,
       PLAT_ERR_ACCESS_DENIED},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(plat_file_open(r.path.c_str(), r.access, r.disposition, 0), nullptr) << r.path;
    EXPECT_EQ(plat_last_error(), r.error) << r.path;
  }
}

TEST_F(Files, ReadsWritesAndSeeksReportTheSystemsNumbers) {
  plat_unique_handle file(plat_file_open((folder_ / "out").c_str(), plat_file_access::write,
                                         plat_file_disposition::create_always, 0));
  ASSERT_TRUE(file);
  uint32_t done = 0;
  ASSERT_TRUE(plat_file_write(file.get(), "abc", 3, &done));
  char byte;
  // Reading through a write-only handle is refused.
  EXPECT_FALSE(plat_file_read(file.get(), &byte, 1, &done));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_ACCESS_DENIED) << "opened for writing only";
  uint64_t position = 0;
  // Seeking 4 back from the end of a 3-byte file would reach -1, so it is refused with
  // NEGATIVE_SEEK and the position stays at 3.
  EXPECT_FALSE(plat_file_seek(file.get(), -4, plat_seek_origin::end, &position));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_NEGATIVE_SEEK);
  ASSERT_TRUE(plat_file_seek(file.get(), 0, plat_seek_origin::current, &position));
  EXPECT_EQ(position, 3u) << "a refused seek leaves the position";

  // /dev/full opens normally, but every write fails for lack of space and reports nothing written.
  plat_unique_handle full(plat_file_open("/dev/full", plat_file_access::write,
                                         plat_file_disposition::open_existing, 0));
  ASSERT_TRUE(full);
  EXPECT_FALSE(plat_file_write(full.get(), "abc", 3, &done));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_DISK_FULL);
  EXPECT_EQ(done, 0u);

  // release takes the handle out of the wrapper so it is closed exactly once here, then used after
  // closing to get INVALID_HANDLE.
  plat_handle closed = file.release();
  plat_close_handle(closed);
  EXPECT_FALSE(plat_file_read(closed, &byte, 1, &done));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_HANDLE);
}

TEST_F(Files, ReadsAtAnOffsetLeaveTheFilePositionAlone) {
  plat_unique_handle file(plat_file_open((folder_ / "pages").c_str(), plat_file_access::read_write,
                                         plat_file_disposition::create_always, 0));
  ASSERT_TRUE(file);
  uint32_t done = 0;
  ASSERT_TRUE(plat_file_write(file.get(), "0123456789", 10, &done));
  char back[16] = {};
  // Reading 4 at offset 3 gives 3456. From 8 only 2 bytes are left, and at 10, the end, the read
  // succeeds with 0.
  ASSERT_TRUE(plat_file_read_at(file.get(), 3, back, 4, &done));
  EXPECT_EQ(std::string(back, done), "3456");
  ASSERT_TRUE(plat_file_read_at(file.get(), 8, back, sizeof back, &done));
  EXPECT_EQ(std::string(back, done), "89") << "up to the end";
  ASSERT_TRUE(plat_file_read_at(file.get(), 10, back, sizeof back, &done));
  EXPECT_EQ(done, 0u) << "the end is no failure";
  // Reads at an offset did not move the position from 10, so ab lands at 10 and 11 and the
  // position ends at 12.
  ASSERT_TRUE(plat_file_write(file.get(), "ab", 2, &done));
  uint64_t position = 0;
  ASSERT_TRUE(plat_file_seek(file.get(), 0, plat_seek_origin::current, &position));
  EXPECT_EQ(position, 12u) << "writes go on where the last write ended";

  plat_unique_handle writer(plat_file_open((folder_ / "out").c_str(), plat_file_access::write,
                                           plat_file_disposition::create_always, 0));
  ASSERT_TRUE(writer);
  EXPECT_FALSE(plat_file_read_at(writer.get(), 0, back, 1, &done));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_ACCESS_DENIED);
}

TEST_F(Files, NewFilesAreTheOwnersUnlessTheUsersModeIsAskedFor) {
  // With umask 022, a plain new file is 0600 and a USER_MODE file is 0644, which is 0666 less the
  // umask.
  mode_t mask = umask(022);
  std::string own = folder_.path() + "/own";
  std::string users = folder_.path() + "/users";
  plat_unique_handle a(
      plat_file_open(own.c_str(), plat_file_access::write, plat_file_disposition::create_new, 0));
  plat_unique_handle b(plat_file_open(users.c_str(), plat_file_access::write,
                                      plat_file_disposition::create_new, PLAT_FILE_USER_MODE));
  umask(mask);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  struct stat st {};
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(users.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(plat_file_flush(b.get()));
}

TEST_F(Files, MoveReplacesTheFileOfTheNewName) {
  std::string from = folder_.path() + "/from";
  std::string to = folder_.path() + "/to";
  make_file(from, 3);
  make_file(to, 10);
  // Moving onto an existing name replaces it: the 10-byte file becomes 3 bytes.
  ASSERT_TRUE(plat_move_file(from.c_str(), to.c_str()));
  plat_file_info info;
  ASSERT_TRUE(plat_path_info(to.c_str(), &info));
  EXPECT_EQ(info.size, 3u);
  EXPECT_FALSE(plat_path_info(from.c_str(), &info));

  EXPECT_FALSE(plat_move_file(from.c_str(), to.c_str()));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_FILE_NOT_FOUND);
  EXPECT_FALSE(plat_move_file(to.c_str(), (folder_.path() + "/no/such").c_str()));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_PATH_NOT_FOUND);
  // An empty source is refused as a parameter error before any lookup.
  EXPECT_FALSE(plat_move_file("", to.c_str()));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_PARAMETER);
  EXPECT_FALSE(plat_file_flush(nullptr));
}

// A move to a new name in a folder held takes only a name that nothing has.
TEST_F(Files, AMoveToANewNameLeavesATakenNameAsItIs) {
  make_file(folder_ / "from", 3);
  make_file(folder_ / "taken", 10);
  plat_unique_handle held(plat_folder_open(folder_.path().c_str()));
  ASSERT_TRUE(held);
  // Refused with FILE_EXISTS, and both files keep their sizes, 3 and 10.
  EXPECT_FALSE(plat_folder_move_file_new(held.get(), "from", "taken"));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_FILE_EXISTS);
  EXPECT_EQ(std::filesystem::file_size(folder_ / "from"), 3u);
  EXPECT_EQ(std::filesystem::file_size(folder_ / "taken"), 10u);
  ASSERT_TRUE(plat_folder_move_file_new(held.get(), "from", "free"));
  EXPECT_EQ(std::filesystem::file_size(folder_ / "free"), 3u);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "from"));
  // A destination containing .. would leave the held folder, so it is refused.
  EXPECT_FALSE(plat_folder_move_file_new(held.get(), "free", "../out"));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_PARAMETER);
}

TEST_F(Files, FullPathsAreWhereWritingWouldReach) {
  // Expected results are built on the canonical folder path, with every link resolved.
  std::string real = std::filesystem::canonical(folder_.path()).string();
  std::string base = folder_.path();
  std::filesystem::create_directories(base + "/a/b");
  make_file(base + "/a/b/doc", 1);
  std::filesystem::create_directory_symlink("a/b", base + "/to_b");
  std::filesystem::create_symlink("a/b/doc", base + "/doc_link");
  std::filesystem::create_symlink("doc_link", base + "/chain");
  std::filesystem::create_symlink(real + "/a/b/doc", base + "/absolute");
  std::filesystem::create_symlink("../a/b/doc", base + "/a/up");
  std::filesystem::create_symlink("a/new.pdf", base + "/dangling");
  // 300 bytes is over the 255-byte name limit checked at the end. Such a missing last component is
  // still kept as written.
  std::string long_name(300, 'n');
  struct row {
    std::string path;
    std::string full;
  };
  // Each row is a path under base and the expected tail after the canonical base. .. after a link
  // goes to the parent of the link's target. A dangling link resolves to where its target would
  // be, and a missing last component is kept.
  const row rows[] = {
      {"/a/./b//doc", "/a/b/doc"},
      {"/a/b/../b/doc", "/a/b/doc"},
      {"/to_b/../b/doc", "/a/b/doc"},  // ".." of the folder the link leads to
      {"/doc_link", "/a/b/doc"},
      {"/chain", "/a/b/doc"},
      {"/absolute", "/a/b/doc"},
      {"/a/up", "/a/b/doc"},
      {"/dangling", "/a/new.pdf"},
      {"/a/missing.pdf", "/a/missing.pdf"},
      {"/to_b/", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/" + long_name, "/a/" + long_name},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    std::string full;
    ASSERT_TRUE(plat_full_path((base + r.path).c_str(), &full)) << plat_last_error();
    EXPECT_EQ(full, real + r.full);
  }
  std::string full;
  ASSERT_TRUE(plat_full_path("/", &full));
  EXPECT_EQ(full, "/");

  // Two links that point at each other never resolve, which gives CANT_RESOLVE_FILENAME.
  std::filesystem::create_symlink("loop2", base + "/loop1");
  std::filesystem::create_symlink("loop1", base + "/loop2");
  struct failure {
    std::string path;
    uint32_t error;
  };
  // A regular file used as a folder on the way also gives PATH_NOT_FOUND, and an empty path is a
  // parameter error.
  const failure failures[] = {
      {base + "/loop1", PLAT_ERR_CANT_RESOLVE_FILENAME},
      {base + "/no/such/file", PLAT_ERR_PATH_NOT_FOUND},
      {base + "/a/b/doc/file", PLAT_ERR_PATH_NOT_FOUND},
      {"", PLAT_ERR_INVALID_PARAMETER},
  };
  for (const failure& f : failures) {
    SCOPED_TRACE(f.path);
    EXPECT_FALSE(plat_full_path(f.path.c_str(), &full));
    EXPECT_EQ(plat_last_error(), f.error);
  }
  // Names on this file system may be up to 255 bytes.
  EXPECT_EQ(plat_name_max(base.c_str()), 255u);
}

// A POSIX access control list as the system keeps it in the extended attribute
// system.posix_acl_access (or the folder's default list in system.posix_acl_default): the
// owner, one named user, the owning group, the mask and the others, with these permissions.
std::string access_list(uid_t user, int owner, int named, int group, int mask, int other) {
  // Each entry is 8 bytes in the machine's byte order: a 2-byte tag, a 2-byte permission and a
  // 4-byte id, all after a 4-byte version.
  auto entry = [](uint16_t tag, int perm, uint32_t id) {
    char bytes[8];
    uint16_t p = static_cast<uint16_t>(perm);
    std::memcpy(bytes, &tag, 2);
    std::memcpy(bytes + 2, &p, 2);
    std::memcpy(bytes + 4, &id, 4);
    return std::string(bytes, sizeof bytes);
  };
  // Entries that name no particular user carry an id of all ones.
  constexpr uint32_t k_no_id = 0xffffffff;
  uint32_t version = 2;
  return std::string(reinterpret_cast<const char*>(&version), 4) + entry(0x01, owner, k_no_id) +
         entry(0x02, named, static_cast<uint32_t>(user)) + entry(0x04, group, k_no_id) +
         entry(0x10, mask, k_no_id) + entry(0x20, other, k_no_id);
}

// Reads the raw attribute into 512 bytes, enough for the 44-byte lists built here. Returns false
// when the file has none or the read fails.
bool access_list_of(const std::string& path, std::string* list,
                    const char* name = "system.posix_acl_access") {
  char bytes[512];
  ssize_t size = getxattr(path.c_str(), name, bytes, sizeof bytes);
  if (size < 0) return false;
  list->assign(bytes, static_cast<size_t>(size));
  return true;
}

// Whom the user let read or write a file is kept as much as its mode: a list copied exactly, and
// a copy that replaces a file without one has none, whatever its folder gives new files.
TEST_F(Files, AFileThatReplacesAnotherTakesItsAccessControlList) {
  std::string replaced = folder_ / "replaced";
  make_file(replaced, 1);
  // Owner rw, user 4243 rw, group r, mask rw, others nothing. With a list, the group bits of the
  // mode show the mask, so the expected mode is 0660.
  std::string list = access_list(4243, 6, 6, 4, 6, 0);
  // The test is skipped when the file system does not take lists.
  if (setxattr(replaced.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) != 0)
    GTEST_SKIP() << "no access control lists here: " << std::strerror(errno);
  std::string plain = folder_ / "plain";
  make_file(plain, 1);
  ASSERT_EQ(chmod(plain.c_str(), 0640), 0);
  // New files of the folder inherit a list that names another user.
  std::string inherited = access_list(4244, 7, 7, 5, 7, 5);
  // The folder's default list gives every new file an inherited list, so each row shows that the
  // take replaces or removes it.
  ASSERT_EQ(setxattr(folder_.path().c_str(), "system.posix_acl_default", inherited.data(),
                     inherited.size(), 0),
            0);
  struct row {
    const char* label;
    std::string path;
    std::string list;  // empty: none
    mode_t mode;
  };
  // The first row copies the list byte for byte with mode 0660. The second has no list, so the
  // inherited one is removed and the mode is 0640.
  const row rows[] = {
      {"a list", replaced, list, 0660},
      {"no list", plain, "", 0640},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    std::string made = folder_ / "made";
    plat_unique_handle file(plat_file_open(made.c_str(), plat_file_access::read_write,
                                           plat_file_disposition::create_new, PLAT_FILE_USER_MODE));
    ASSERT_TRUE(file);
    std::string got;
    ASSERT_TRUE(access_list_of(made, &got)) << "inherited from the folder";
    plat_unique_handle held(plat_folder_open(folder_.path().c_str()));
    ASSERT_TRUE(held);
    std::string name = r.path.substr(r.path.rfind('/') + 1);
    // This shadows the outer replaced string: here it is the info of the file being replaced,
    // looked up through the held folder.
    plat_file_info replaced{};
    ASSERT_TRUE(plat_folder_entry_info(held.get(), name.c_str(), &replaced));
    ASSERT_TRUE(plat_file_take_access_of(file.get(), held.get(), name.c_str(), replaced))
        << plat_last_error();
    if (r.list.empty()) {
      EXPECT_FALSE(access_list_of(made, &got));
    } else {
      ASSERT_TRUE(access_list_of(made, &got));
      EXPECT_EQ(got, r.list);
    }
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, r.mode);
    file.reset();
    // Removed so that the next row can create_new the same name.
    std::filesystem::remove(made);
  }
}

// The access taken is the replaced file's own, read from that file: a name that leads elsewhere
// meanwhile (another file, a link, nothing) gives nothing and is refused.
TEST_F(Files, AFileThatReplacesAnotherTakesItsAccess) {
  // As root, a group the process is not in; otherwise the effective group, which an owner may
  // always set.
  gid_t group = geteuid() == 0 ? 4242 : getegid();
  std::string replaced = folder_.path() + "/replaced";
  make_file(replaced, 1);
  ASSERT_EQ(chown(replaced.c_str(), static_cast<uid_t>(-1), group), 0);
  // 02750 includes the set-group-id bit; only the 0750 permissions are expected to carry over.
  ASSERT_EQ(chmod(replaced.c_str(), 02750), 0);
  mode_t mask = umask(022);
  std::string made = folder_.path() + "/made";
  // Created under umask 022, so the file is 0644 before any take.
  plat_unique_handle file(plat_file_open(made.c_str(), plat_file_access::write,
                                         plat_file_disposition::create_new, PLAT_FILE_USER_MODE));
  umask(mask);
  ASSERT_TRUE(file);
  plat_unique_handle held(plat_folder_open(folder_.path().c_str()));
  ASSERT_TRUE(held);
  plat_file_info examined{};
  // The info examined here is what each later take must match.
  ASSERT_TRUE(plat_folder_entry_info(held.get(), "replaced", &examined));
  struct stat st {};
  // The name taken meanwhile by a file everyone may write, by a link to the file examined, or
  // by nothing: the new file stays as it was made.
  std::string away = folder_.path() + "/away";
  struct row {
    const char* label;
    std::function<void()> change;
  };
  const row rows[] = {
      {"another file",
       [&] {
         make_file(replaced, 1);
         ASSERT_EQ(chmod(replaced.c_str(), 0666), 0);
       }},
      {"a link", [&] { std::filesystem::create_symlink(away, replaced); }},
      {"nothing", [] {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    // Each row moves the examined file away, puts something else or nothing under its name, and
    // expects FILE_NOT_FOUND with made still at 0644. The file is then put back for the next row.
    std::filesystem::rename(replaced, away);
    r.change();
    EXPECT_FALSE(plat_file_take_access_of(file.get(), held.get(), "replaced", examined));
    EXPECT_EQ(plat_last_error(), PLAT_ERR_FILE_NOT_FOUND);
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    std::filesystem::remove(replaced);
    std::filesystem::rename(away, replaced);
  }

  // With the examined file back under its name, the take succeeds: mode 0750 and its group.
  EXPECT_TRUE(plat_file_take_access_of(file.get(), held.get(), "replaced", examined));
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "permissions, not the set-id bits";
  EXPECT_EQ(st.st_gid, group);

  std::string made_list;
  EXPECT_FALSE(access_list_of(made, &made_list)) << "the replaced file has none";

  // A null file handle or a null folder handle gives INVALID_HANDLE.
  EXPECT_FALSE(plat_file_take_access_of(nullptr, held.get(), "replaced", examined));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_HANDLE);
  EXPECT_FALSE(plat_file_take_access_of(file.get(), nullptr, "replaced", examined));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_HANDLE);
  // A name is one entry of the folder held: a path leads nowhere else.
  EXPECT_FALSE(plat_file_take_access_of(file.get(), held.get(), "replaced/under_a_file", examined));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_PARAMETER);
  EXPECT_FALSE(plat_file_take_access_of(file.get(), held.get(), "..", examined));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_PARAMETER);
}

// Work through a folder held open reaches that folder and the files its names had when they were
// looked at: the folder moved and a link to another put in its place, a name given to a link.
TEST_F(Files, AFolderHeldOpenIsTheOneItsNamesAreLookedUpIn) {
  std::string held_path = folder_.path() + "/held";
  std::string moved = folder_.path() + "/moved";
  std::string other = folder_.path() + "/other";
  std::filesystem::create_directory(held_path);
  std::filesystem::create_directory(other);
  make_file(held_path + "/a", 3);
  make_file(other + "/a", 5);
  plat_unique_handle held(plat_folder_open(held_path.c_str()));
  ASSERT_TRUE(held);
  plat_file_info a{};
  ASSERT_TRUE(plat_folder_entry_info(held.get(), "a", &a));
  EXPECT_TRUE(a.is_regular);
  EXPECT_EQ(a.size, 3u);

  // The held folder is renamed and a link to other takes its old path. The handle still leads to
  // the moved folder, so the two infos differ.
  std::filesystem::rename(held_path, moved);
  std::filesystem::create_directory_symlink(other, held_path);
  plat_file_info folder_now{};
  plat_file_info folder_held{};
  ASSERT_TRUE(plat_path_info(held_path.c_str(), &folder_now));
  ASSERT_TRUE(plat_handle_info(held.get(), &folder_held));
  EXPECT_FALSE(plat_same_file(folder_now, folder_held));
  // Its path is where it is now; a path that reaches it only through a link is not its path.
  std::string real_moved = std::filesystem::canonical(moved).string();
  std::string at;
  // The folder path is the canonical place where the folder is now.
  ASSERT_TRUE(plat_folder_path(held.get(), &at));
  EXPECT_EQ(at, real_moved);
  EXPECT_TRUE(plat_folder_is_at(held.get(), at.c_str()));
  EXPECT_FALSE(plat_folder_is_at(held.get(), held_path.c_str()));
  std::filesystem::create_directory_symlink(moved, folder_.path() + "/via");
  EXPECT_FALSE(plat_folder_is_at(held.get(), (folder_.path() + "/via").c_str()));
  // A relative path is refused with INVALID_PARAMETER.
  EXPECT_FALSE(plat_folder_is_at(held.get(), "relative"));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_PARAMETER);

  // A new file, named, renamed and deleted: all in the folder held.
  plat_unique_handle made(plat_folder_create_unnamed(held.get(), plat_file_access::read_write, 0));
  ASSERT_TRUE(made);
  ASSERT_TRUE(plat_folder_link_file(held.get(), "b", made.get()));
  // Giving the same file a name already taken fails with FILE_EXISTS.
  EXPECT_FALSE(plat_folder_link_file(held.get(), "b", made.get()));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_FILE_EXISTS);
  ASSERT_TRUE(plat_folder_move_file(held.get(), "b", "c"));
  EXPECT_TRUE(std::filesystem::exists(moved + "/c"));
  EXPECT_FALSE(std::filesystem::exists(other + "/c"));

  // A name given to a link is not followed, and is not the file it named.
  // (The old file keeps a name elsewhere, so that the link cannot get its number.)
  std::filesystem::rename(moved + "/a", other + "/old_a");
  std::filesystem::create_symlink(other + "/a", moved + "/a");
  plat_file_info link{};
  ASSERT_TRUE(plat_folder_entry_info(held.get(), "a", &link));
  EXPECT_TRUE(link.is_link);
  EXPECT_FALSE(plat_same_file(link, a));
  // Opening an entry that is a link is refused with CANT_RESOLVE_FILENAME, without following the
  // link.
  EXPECT_FALSE(plat_folder_file_open(held.get(), "a", plat_file_access::write,
                                     plat_file_disposition::open_existing, 0));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_CANT_RESOLVE_FILENAME);
  // The old a's info no longer matches the entry, so the delete fails and leaves both the link and
  // its target.
  EXPECT_FALSE(plat_folder_delete_file(held.get(), "a", a));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_FILE_NOT_FOUND);
  EXPECT_TRUE(std::filesystem::is_symlink(moved + "/a"));
  EXPECT_EQ(std::filesystem::file_size(other + "/a"), 5u);

  plat_file_info c{};
  ASSERT_TRUE(plat_folder_entry_info(held.get(), "c", &c));
  // Deleting needs info that matches the entry; c's current info does, so c goes and a later
  // lookup finds nothing.
  EXPECT_TRUE(plat_folder_delete_file(held.get(), "c", c));
  EXPECT_FALSE(std::filesystem::exists(moved + "/c"));
  EXPECT_FALSE(plat_folder_entry_info(held.get(), "c", &c));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_FILE_NOT_FOUND);
}

// Space set aside before a file is overwritten: where the disk has it, the file keeps its size;
// where it has not, the refusal comes before any byte changes. Space set aside and not used goes
// back.
TEST_F(Files, SpaceIsSetAsideOrRefusedBeforeAnythingIsWritten) {
  std::string path = folder_.path() + "/reserved";
  make_file(path, 10);
  plat_unique_handle file(plat_file_open(path.c_str(), plat_file_access::read_write,
                                         plat_file_disposition::open_existing, 0));
  ASSERT_TRUE(file);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  // Setting aside 1 << 20 bytes leaves the size at 10.
  ASSERT_TRUE(plat_file_reserve(file.get(), 1 << 20));
  EXPECT_EQ(std::filesystem::file_size(path), 10u);
  ASSERT_TRUE(plat_file_unreserve(file.get()));
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // Giving the space back returns the block count to what it was before.
  EXPECT_EQ(after.st_blocks, before.st_blocks);
  EXPECT_EQ(after.st_size, 10);
  ASSERT_TRUE(plat_file_reserve(file.get(), 1 << 20));
  // 2 to the 62nd bytes cannot be set aside, so the call fails with DISK_FULL and the file keeps
  // its 10 bytes.
  EXPECT_FALSE(plat_file_reserve(file.get(), UINT64_C(1) << 62));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_DISK_FULL);
  EXPECT_EQ(std::filesystem::file_size(path), 10u);
  // Setting aside zero bytes is accepted.
  EXPECT_TRUE(plat_file_reserve(file.get(), 0));
}

}  // namespace
