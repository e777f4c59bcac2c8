// output/copyto in process: the request's checks, and the copy itself, which never loses the
// file the user already had under the destination's name.
#include "documents/output_copyto.h"

#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "service/error_text.h"
#include "service/json/json_parser.h"
#include "service/request_binder.h"
#include "tests/platform/temp_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A group the process may give its files other than its own, or -1 when it has none.
gid_t another_group() {
  if (geteuid() == 0) return 4242;
  std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
  if (getgroups(static_cast<int>(groups.size()), groups.data()) < 0) return static_cast<gid_t>(-1);
  for (gid_t group : groups)
    if (group != getegid()) return group;
  return static_cast<gid_t>(-1);
}

// Runs work in a child process that the file permissions bind even when the tests run as root;
// the child's exit status.
template <typename Work>
int bound_by_permissions(Work work) {
  pid_t child = fork();
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) _exit(90);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      data[cap / 32].effective &= ~(1u << (cap % 32));
    if (syscall(SYS_capset, &header, data) != 0) _exit(91);
    _exit(work());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class OutputCopyto : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.path().empty());
    json_allocator_init(&allocator);
    strings = mem_cache_create(4096, 1024, 0);
    others = mem_cache_create(4096, 1024, 8);
    source_path = folder / "source";
    std::string data;
    for (int i = 0; i < 50000; ++i) data.push_back(static_cast<char>('a' + i % 26));
    std::ofstream(source_path, std::ios::binary) << data;
    source_data = data;
  }
  void TearDown() override {
    mem_cache_free(strings);
    mem_cache_free(others);
  }
  int bind(const std::string& body, output_copyto_request** request) {
    error[0] = '\0';
    int row = 0;
    int column = 0;
    json_value* root = json_parse(&allocator, body.c_str(), &row, &column);
    EXPECT_NE(root, nullptr) << body;
    if (root == nullptr) return -1;
    void* out = nullptr;
    int rc = bind_json_request(root, &out, find_request_descriptor("output/copyto"), error, strings,
                               others);
    json_value_free(&allocator, root);
    *request = static_cast<output_copyto_request*>(out);
    return rc;
  }
  plat_handle open_source(plat_file_access access = plat_file_access::read) {
    return plat_file_open(source_path.c_str(), access, plat_file_disposition::open_existing, 0);
  }
  // The destination examined, as before the user is asked, then the copy.
  bool copy(plat_handle source, const std::string& destination) {
    copy_destination examined;
    return examine_copy_destination(destination.c_str(), &examined, description) &&
           copy_output_file(source, examined, buffer, sizeof buffer, description);
  }
  // A copy of the source that fails half way: the file size limit stands in for a full disk.
  bool copy_onto_a_full_disk(const std::string& destination) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 20000;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    plat_unique_handle source(open_source());
    bool copied = copy(source.get(), destination);
    setrlimit(RLIMIT_FSIZE, &old);
    return copied;
  }

  temp_folder folder;
  json_allocator allocator{};
  mem_cache* strings = nullptr;
  mem_cache* others = nullptr;
  char error[ERROR_TEXT_SIZE] = "";
  char description[ERROR_TEXT_SIZE] = "";
  char buffer[COPYTO_BUFFER_SIZE];
  std::string source_path;
  std::string source_data;
};

TEST_F(OutputCopyto, RequestsTheCheckersRefuse) {
  std::string missing = folder / "missing";
  struct row {
    std::string body;
    std::string error;
  };
  const row rows[] = {
      {R"({"name":"o","folder":"relative/dir"})",
       "drive_based_folder_exists request output/copyto member folder. only drive based paths "
       "accepted"},
      {R"({"name":"o","folder":"C:\\data"})",
       "drive_based_folder_exists request output/copyto member folder. only drive based paths "
       "accepted"},
      {R"({"name":"o","folder":")" + missing + R"("})",
       "drive_based_folder_exists request output/copyto member folder. folder " + missing +
           " is not valid"},
      {R"({"name":"o","folder":")" + source_path + R"("})",
       "drive_based_folder_exists request output/copyto member folder. folder " + source_path +
           " is not valid"},
      {R"({"name":"o","filespec":["a","*.a","b"]})",
       "output_copyto : filespec array should have even number of elements"},
      {R"({"name":"o","filespec":["a"," ","b",""]})",
       "output_copyto : 2 element(s) of filespec are blank"},
      {R"({"name":"o","restrict":true})",
       "output_copyto : restrict specified but no filespec provided"},
      {R"({"name":"  "})", "output_copyto : output_name is blank"},
      {R"({"name":"o","filename":"a/b.pdf"})",
       "filename_string_checker request output/copyto member filename invalid character 47"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.body);
    output_copyto_request* request = nullptr;
    EXPECT_EQ(bind(r.body, &request), 4);
    EXPECT_EQ(std::string(error), r.error);
  }
}

TEST_F(OutputCopyto, AcceptedRequestsAreTrimmed) {
  output_copyto_request* request = nullptr;
  ASSERT_EQ(bind(R"({"name":" out1 ","filespec":[" PDF files ","*.pdf"],"restrict":true,
      "folder":")" + folder.path() +
                     R"(","filename":"a.pdf","title":"Save"})",
                 &request),
            0)
      << error;
  EXPECT_STREQ(request->name, "out1");
  ASSERT_EQ(request->filespec_count, 2);
  EXPECT_STREQ(request->filespec[0], "PDF files");
  EXPECT_EQ(request->restrict_names, 1);
  ASSERT_EQ(bind(R"({"name":"o","folder":""})", &request), 0) << error;
  EXPECT_EQ(request->filespec, nullptr);
  EXPECT_EQ(request->filespec_count, 0);
}

TEST_F(OutputCopyto, TheCopyReplacesAnExistingFileWhole) {
  std::string destination = folder / "a.pdf";
  std::ofstream(destination) << "older and longer content than nothing";
  mode_t mask = umask(027);
  plat_unique_handle source(open_source());
  ASSERT_TRUE(copy(source.get(), destination)) << description;
  EXPECT_EQ(contents(destination), source_data);
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"a.pdf", "source"}));
  // Again from a source whose position was left at its end, to a new file.
  ASSERT_TRUE(copy(source.get(), folder / "b.pdf")) << description;
  umask(mask);
  EXPECT_EQ(contents(folder / "b.pdf"), source_data);
  struct stat st {};
  ASSERT_EQ(stat((folder / "b.pdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "an ordinary file of the user's";
}

// A private document stays private, and a shared one stays shared with its group.
TEST_F(OutputCopyto, TheReplacedFileKeepsItsModeAndGroup) {
  gid_t group = another_group();
  mode_t mask = umask(022);
  plat_unique_handle source(open_source());
  for (mode_t mode : {0600u, 0640u, 0660u, 0604u, 0700u}) {
    SCOPED_TRACE(mode);
    std::string destination = folder / "kept_mode.pdf";
    std::ofstream(destination) << "the user's document";
    ASSERT_EQ(chmod(destination.c_str(), mode), 0);
    if (group != static_cast<gid_t>(-1)) {
      ASSERT_EQ(chown(destination.c_str(), -1, group), 0);
    }
    ASSERT_TRUE(copy(source.get(), destination)) << description;
    EXPECT_EQ(contents(destination), source_data);
    struct stat st {};
    ASSERT_EQ(stat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    if (group != static_cast<gid_t>(-1)) {
      EXPECT_EQ(st.st_gid, group);
    }
  }
  umask(mask);
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"kept_mode.pdf", "source"}));
}

// A file the user may not write is refused as opening it to write over it would be.
TEST_F(OutputCopyto, AReadOnlyFileIsNotReplaced) {
  std::string destination = folder / "read_only.pdf";
  std::ofstream(destination) << "the user's document";
  ASSERT_EQ(chmod(destination.c_str(), 0444), 0);
  plat_unique_handle source(open_source());
  std::string expected = "error creating file '" + destination + "'. error (5) " +
                         system_error_text(PLAT_ERR_ACCESS_DENIED);
  EXPECT_EQ(bound_by_permissions([&] {
              if (copy(source.get(), destination)) return 1;
              return std::string(description) == expected ? 0 : 2;
            }),
            0);
  EXPECT_TRUE(contents(destination) == "the user's document");
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"read_only.pdf", "source"}));
}

// A copy that fails half way (here the file size limit stands in for a full disk) leaves the
// user's file as it was and no part of the copy behind.
TEST_F(OutputCopyto, AFailedWriteKeepsTheOldFile) {
  std::string destination = folder / "kept.pdf";
  std::ofstream(destination) << "the user's file";
  EXPECT_FALSE(copy_onto_a_full_disk(destination));
  EXPECT_EQ(std::string(description).rfind("error writing file '" + destination + "'. error (", 0),
            0u)
      << description;
  EXPECT_EQ(contents(destination), "the user's file");
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"kept.pdf", "source"}));
}

// A copy killed in the moment between naming the whole copy and putting it in place leaves it
// under a temporary name, unclaimed: the next copy into that folder removes it. Temporary names
// that a live copy claims, and everything else, stay.
TEST_F(OutputCopyto, TheNextCopyRemovesWhatKilledCopiesLeftBesideIt) {
  std::string left = folder / ".quill_scan-0f1e2d3c-4b5a-4697-8877-a6b5c4d3e2f1.tmp";
  std::string held = folder / ".quill_scan-11111111-2222-4333-8444-555555555555.tmp";
  std::ofstream(left) << "a whole copy";
  std::ofstream(held) << "a copy being named";
  struct claim {
    int fd;
    ~claim() { close(fd); }
  } claimed{open(held.c_str(), O_RDONLY | O_CLOEXEC)};
  ASSERT_EQ(flock(claimed.fd, LOCK_SH), 0);
  std::vector<std::string> others = {".quill_scan-not-a-uuid.tmp",
                                     ".quill_scan-0F1E2D3C-4B5A-4697-8877-A6B5C4D3E2F1.tmp",
                                     "quill_scan-0f1e2d3c-4b5a-4697-8877-a6b5c4d3e2f1.tmp"};
  for (const std::string& name : others) std::ofstream(folder / name) << "not a copy's";
  std::filesystem::create_directory(folder /
                                    ".quill_scan-22222222-2222-4333-8444-555555555555.tmp");

  plat_unique_handle source(open_source());
  ASSERT_TRUE(copy(source.get(), folder / "a.pdf")) << description;
  EXPECT_EQ(contents(folder / "a.pdf"), source_data);
  std::vector<std::string> expected = {".quill_scan-0F1E2D3C-4B5A-4697-8877-A6B5C4D3E2F1.tmp",
                                       ".quill_scan-11111111-2222-4333-8444-555555555555.tmp",
                                       ".quill_scan-22222222-2222-4333-8444-555555555555.tmp",
                                       ".quill_scan-not-a-uuid.tmp",
                                       "a.pdf",
                                       "quill_scan-0f1e2d3c-4b5a-4697-8877-a6b5c4d3e2f1.tmp",
                                       "source"};
  EXPECT_EQ(names_in(folder.path()), expected);
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Copies into folders on network and FUSE file systems, which give no claims or only to handles
// open for reading and writing, and hold no unnamed files, some no second names either.
TEST_F(OutputCopyto, CopiesWorkWhereTheFileSystemGivesNoClaims) {
  plat_unique_handle source(open_source());
  struct names {
    const char* label;
    const char* no_unnamed;
    const char* no_links;
  };
  const names kinds[] = {{" with unnamed files", "0", "0"},
                         {" without", "1", "0"},
                         {" without second names", "1", "1"}};
  for (const char* claims : {"nfs", "EBADF", "ENOLCK", "ENOSYS", "EOPNOTSUPP", "EINVAL"}) {
    for (const names& kind : kinds) {
      SCOPED_TRACE(std::string(claims) + kind.label);
      scoped_variable fail_claim("QUILL_SCAN_TEST_FAIL_CLAIM", claims);
      scoped_variable no_unnamed("QUILL_SCAN_TEST_NO_UNNAMED_FILES", kind.no_unnamed);
      scoped_variable no_links("QUILL_SCAN_TEST_NO_HARD_LINKS", kind.no_links);
      std::string destination = folder / "a.pdf";
      std::ofstream(destination) << "the user's document";
      ASSERT_TRUE(copy(source.get(), destination)) << description;
      EXPECT_EQ(contents(destination), source_data);
      ASSERT_TRUE(copy(source.get(), folder / "b.pdf")) << description;
      EXPECT_EQ(contents(folder / "b.pdf"), source_data);
      EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"a.pdf", "b.pdf", "source"}));
      std::filesystem::remove(folder / "b.pdf");
    }
  }
}

// A file of two names is one document under both: the copy reaches both names, written where
// the file is, cut to the copy's length.
TEST_F(OutputCopyto, AFileOfSeveralNamesIsWrittenWhereItIs) {
  std::string destination = folder / "a.pdf";
  std::string other_name = folder / "other.pdf";
  std::ofstream(destination) << std::string(80000, 'o');
  ASSERT_EQ(chmod(destination.c_str(), 0640), 0);
  std::filesystem::create_hard_link(destination, other_name);
  ino_t inode = inode_of(destination);
  plat_unique_handle source(open_source());
  ASSERT_TRUE(copy(source.get(), destination)) << description;
  EXPECT_EQ(contents(destination), source_data);
  EXPECT_EQ(contents(other_name), source_data);
  EXPECT_EQ(inode_of(destination), inode);
  EXPECT_EQ(std::filesystem::hard_link_count(destination), 2u);
  struct stat st {};
  ASSERT_EQ(stat(destination.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"a.pdf", "other.pdf", "source"}));
}

// Written in place, a copy that fails half way has already overwritten the old data: no name of
// the file is left showing part of a document, and every name shows the same (an empty file).
TEST_F(OutputCopyto, AFailedCopyInPlaceLeavesNoPartOfADocument) {
  std::string destination = folder / "a.pdf";
  std::string other_name = folder / "other.pdf";
  std::ofstream(destination) << "the user's file";
  std::filesystem::create_hard_link(destination, other_name);
  EXPECT_FALSE(copy_onto_a_full_disk(destination));
  EXPECT_EQ(std::string(description).rfind("error writing file '" + destination + "'. error (", 0),
            0u)
      << description;
  EXPECT_EQ(contents(destination), "");
  EXPECT_EQ(contents(other_name), "");
  EXPECT_EQ(std::filesystem::hard_link_count(destination), 2u);
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"a.pdf", "other.pdf", "source"}));
  std::filesystem::remove(other_name);

  // A source that cannot be read: the file is not touched, and the space set aside for the copy
  // past its end goes back to the disk.
  std::ofstream(destination) << "the user's file";
  std::filesystem::create_hard_link(destination, folder / "third.pdf");
  struct stat before {};
  ASSERT_EQ(stat(destination.c_str(), &before), 0);
  plat_unique_handle write_only(open_source(plat_file_access::write));
  EXPECT_FALSE(copy(write_only.get(), destination));
  EXPECT_EQ(std::string(description).rfind("error reading file '" + destination + "'. error (", 0),
            0u)
      << description;
  EXPECT_EQ(contents(destination), "the user's file");
  EXPECT_EQ(contents(folder / "third.pdf"), "the user's file");
  struct stat after {};
  ASSERT_EQ(stat(destination.c_str(), &after), 0);
  EXPECT_EQ(after.st_blocks, before.st_blocks);
}

// Run as an ordinary user, where a new name in the folder is refused a file the user may write
// is written where it is: a folder the user may not add names to, and another user's file in a
// sticky folder (such as /tmp), which the copy may not be renamed over once written. With
// nothing there, or a file the user may not write, the refusal is the answer.
TEST_F(OutputCopyto, WhereTheFolderTakesNoNewNameAWritableFileIsWrittenWhereItIs) {
  std::string closed = folder / "closed";
  std::string sticky = folder / "sticky";
  std::filesystem::create_directory(closed);
  std::filesystem::create_directory(sticky);
  std::ofstream(closed + "/a.pdf") << std::string(70000, 'o');
  ASSERT_EQ(chmod((closed + "/a.pdf").c_str(), 0666), 0);
  std::ofstream(closed + "/read_only.pdf") << "the user's document";
  ASSERT_EQ(chmod((closed + "/read_only.pdf").c_str(), 0444), 0);
  std::ofstream(sticky + "/a.pdf") << "another user's document";
  ASSERT_EQ(chmod((sticky + "/a.pdf").c_str(), 0666), 0);
  // Neither the file nor the folder is the user's: only then does the sticky bit refuse.
  bool give_away = geteuid() == 0;
  if (give_away) {
    ASSERT_EQ(chown((sticky + "/a.pdf").c_str(), 4242, 4242), 0);
    ASSERT_EQ(chown(sticky.c_str(), 4243, 4243), 0);
  }
  ASSERT_EQ(chmod(closed.c_str(), 0555), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  plat_unique_handle source(open_source());
  std::string denied = std::string(". error (5) ") + system_error_text(PLAT_ERR_ACCESS_DENIED);
  struct row {
    std::string path;
    std::string failure;  // empty: copied
  };
  std::vector<row> rows = {
      {closed + "/a.pdf", ""},
      {closed + "/new.pdf", "error creating file '" + closed + "/new.pdf'" + denied},
      {closed + "/read_only.pdf", "error creating file '" + closed + "/read_only.pdf'" + denied},
  };
  if (give_away) rows.push_back({sticky + "/a.pdf", ""});
  for (bool unnamed : {true, false}) {
    scoped_variable no_unnamed("QUILL_SCAN_TEST_NO_UNNAMED_FILES", unnamed ? "0" : "1");
    for (const row& r : rows) {
      SCOPED_TRACE(r.path + (unnamed ? " with unnamed files" : " without"));
      std::string before = contents(r.path);
      ino_t inode = inode_of(r.path);
      EXPECT_EQ(bound_by_permissions([&] {
                  bool copied = copy(source.get(), r.path);
                  if (r.failure.empty())
                    return copied ? 0 : (std::fprintf(stderr, "%s\n", description), 1);
                  if (copied) return 2;
                  return std::string(description) == r.failure
                             ? 0
                             : (std::fprintf(stderr, "%s\n", description), 3);
                }),
                0);
      if (r.failure.empty()) {
        EXPECT_EQ(contents(r.path), source_data);
        EXPECT_EQ(inode_of(r.path), inode);
      } else {
        EXPECT_EQ(contents(r.path), before);
      }
    }
    EXPECT_EQ(names_in(closed), (std::vector<std::string>{"a.pdf", "read_only.pdf"}));
    EXPECT_EQ(names_in(sticky), (std::vector<std::string>{"a.pdf"}));
  }
  chmod(closed.c_str(), 0755);
}

// A replaced file's access control list is the copy's.
TEST_F(OutputCopyto, TheReplacedFileKeepsItsAccessControlList) {
  std::string destination = folder / "shared.pdf";
  std::ofstream(destination) << "the user's document";
  // The owner and user 4243 read and write, the group reads, others nothing.
  const unsigned char list[] = {2,    0,    0,    0,    1,    0,    6,    0,    0xff, 0xff, 0xff,
                                0xff, 2,    0,    6,    0,    0x93, 0x10, 0,    0,    4,    0,
                                4,    0,    0xff, 0xff, 0xff, 0xff, 0x10, 0,    6,    0,    0xff,
                                0xff, 0xff, 0xff, 0x20, 0,    0,    0,    0xff, 0xff, 0xff, 0xff};
  if (setxattr(destination.c_str(), "system.posix_acl_access", list, sizeof list, 0) != 0)
    GTEST_SKIP() << "no access control lists here";
  plat_unique_handle source(open_source());
  ASSERT_TRUE(copy(source.get(), destination)) << description;
  EXPECT_EQ(contents(destination), source_data);
  unsigned char got[256];
  ssize_t size = getxattr(destination.c_str(), "system.posix_acl_access", got, sizeof got);
  ASSERT_EQ(size, static_cast<ssize_t>(sizeof list));
  EXPECT_EQ(std::memcmp(got, list, sizeof list), 0);
}

TEST_F(OutputCopyto, FailuresNameTheDestination) {
  std::string destination = folder / "x.pdf";
  plat_unique_handle write_only(open_source(plat_file_access::write));
  EXPECT_FALSE(copy(write_only.get(), destination));
  EXPECT_EQ(std::string(description).rfind("error reading file '" + destination + "'. error (", 0),
            0u)
      << description;
  EXPECT_FALSE(std::filesystem::exists(destination));

  plat_unique_handle source(open_source());
  std::string nowhere = folder / "no/such/x.pdf";
  EXPECT_FALSE(copy(source.get(), nowhere));
  EXPECT_EQ(std::string(description), "error creating file '" + nowhere + "'. error (3) " +
                                          system_error_text(PLAT_ERR_PATH_NOT_FOUND));

  std::string a_folder = folder / "a_folder";
  std::filesystem::create_directory(a_folder);
  EXPECT_FALSE(copy(source.get(), a_folder));
  EXPECT_EQ(std::string(description).rfind("error creating file '" + a_folder + "'. error (", 0),
            0u)
      << description;
  EXPECT_TRUE(std::filesystem::is_directory(a_folder));
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"a_folder", "source"}));
}

}  // namespace
