/*
 * Tests platform helpers that answer from the environment or the system: the local application
 * data folder and the order of its fallbacks, the executable's base name and version text, random
 * UUID text, and socket address text. The environment helper puts back every variable a case
 * changed, so a case that sets HOME or XDG_DATA_HOME does not affect later tests.
 */
#include "platform/known_folders.h"
#include "platform/address_text.h"
#include "platform/error_text.h"
#include "platform/types.h"
#include "platform/uuid_text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

// Sets or clears the variables of one case and puts the old values back afterwards.
class environment {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // It records whether the variable existed, not only its value, so the destructor can unset a
    // variable that was absent instead of setting it to an empty string.
    saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~environment() {
    // Going in reverse order matters when one name was set twice: the oldest saved value is
    // applied last and wins.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had)
        setenv(it->name, it->value.c_str(), 1);
      else
        unsetenv(it->name);
    }
  }

 private:
  struct saved {
    const char* name;
    bool had;
    std::string value;
  };
  std::vector<saved> saved_;
};

TEST(KnownFolders, LocalAppDataFolderOverridesAndIsMadeWhenMissing) {
  char root_template[] = "/tmp/quill_known_XXXXXX";
  ASSERT_NE(mkdtemp(root_template), nullptr);
  const std::string root = root_template;
  // The override comes first, then XDG_DATA_HOME if it is absolute, otherwise HOME plus
  // .local/share. A trailing slash is dropped, as the /t/appdata/ and /h/ rows show.
  struct row {
    const char* appdata;
    const char* data_home;
    const char* home;
    const char* expected;
  } rows[] = {
      {"/t/appdata/", "/x/data", "/h", "/t/appdata"},
      {nullptr, "/x/data", "/h", "/x/data"},
      {nullptr, "relative/data", "/h", "/h/.local/share"},
      {nullptr, nullptr, "/h/", "/h/.local/share"},
  };
  auto under_root = [&](const char* path) -> std::string {
    // Absolute paths are moved under the temporary root so that every folder the function makes is
    // removed with it. A relative path is left as it is, and the function must then ignore it.
    return path[0] == '/' ? root + path : path;
  };
  for (const auto& r : rows) {
    environment env;
    std::string appdata = r.appdata ? under_root(r.appdata) : "";
    std::string data_home = r.data_home ? under_root(r.data_home) : "";
    std::string home = under_root(r.home);
    env.set("QUILL_SCAN_APPDATA", r.appdata ? appdata.c_str() : nullptr);
    env.set("XDG_DATA_HOME", r.data_home ? data_home.c_str() : nullptr);
    env.set("HOME", home.c_str());
    std::string folder;
    ASSERT_TRUE(plat_local_appdata_folder(&folder)) << r.expected;
    EXPECT_EQ(folder, root + r.expected);
    struct stat st;
    // The folder has to exist after the call, so the function creates it when it is missing.
    EXPECT_TRUE(stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << "made: " << folder;
  }

  // Something that is not a folder where the folder must be.
  environment env;
  std::string file = root + "/a_file";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // A plain file at the override path, and then a path below that file, both fail with the
  // not-found error instead of being created.
  env.set("QUILL_SCAN_APPDATA", file.c_str());
  std::string folder;
  EXPECT_FALSE(plat_local_appdata_folder(&folder));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_PATH_NOT_FOUND);
  std::string inside = file + "/below";
  env.set("QUILL_SCAN_APPDATA", inside.c_str());
  EXPECT_FALSE(plat_local_appdata_folder(&folder));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_PATH_NOT_FOUND);
  std::filesystem::remove_all(root);
}

TEST(KnownFolders, ExecutableNameAndVersion) {
  EXPECT_EQ(plat_executable_base_name(), "platform_file_tests");
  std::string text = plat_executable_version_text();
  unsigned parts[4];
  char end;
  // The trailing %c catches any text after the fourth number: if something follows, sscanf returns
  // 5 and the check fails.
  EXPECT_EQ(
      std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &end),
      4)
      << text;
  EXPECT_EQ(text, QUILL_PROJECT_VERSION);
}

TEST(Uuids, LowerCaseRandomAndDistinct) {
  char a[PLAT_UUID_TEXT_SIZE], b[PLAT_UUID_TEXT_SIZE];
  ASSERT_TRUE(plat_uuid_text(a, sizeof a));
  ASSERT_TRUE(plat_uuid_text(b, sizeof b));
  EXPECT_STRNE(a, b);
  ASSERT_EQ(std::strlen(a), 36u);
  for (size_t i = 0; i < 36; i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(a[i], '-');
    else
      EXPECT_TRUE(std::strchr("0123456789abcdef", a[i]) != nullptr) << a;
  }
  // Index 14 holds the UUID version digit, and 4 marks a random UUID.
  EXPECT_EQ(a[14], '4') << "random, not time-based";
  char small[36];
  // 36 bytes hold the 36 characters but leave no room for the terminator.
  EXPECT_FALSE(plat_uuid_text(small, sizeof small));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INSUFFICIENT_BUFFER);
}

TEST(AddressText, AsTheSystemWritesIt) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(51234);
  inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(443);
  inet_pton(AF_INET6, "::1", &v6.sin6_addr);
  sockaddr_in6 link{};
  link.sin6_family = AF_INET6;
  link.sin6_scope_id = 3;
  inet_pton(AF_INET6, "fe80::1", &link.sin6_addr);
  sockaddr_un local{};
  local.sun_family = AF_UNIX;

  auto as = [](const auto& a) { return reinterpret_cast<const sockaddr*>(&a); };
  std::string text;
  ASSERT_TRUE(plat_address_text(as(v4), sizeof v4, &text));
  EXPECT_EQ(text, "127.0.0.1:51234");
  ASSERT_TRUE(plat_address_text(as(v6), sizeof v6, &text));
  EXPECT_EQ(text, "[::1]:443");
  ASSERT_TRUE(plat_address_text(as(link), sizeof link, &text));
  // With port zero and scope id 3, the expected text is the bare address with %3 appended and no
  // brackets.
  EXPECT_EQ(text, "fe80::1%3");
  EXPECT_FALSE(plat_address_text(as(local), sizeof local, &text));
  EXPECT_FALSE(plat_address_text(as(v6), sizeof(sockaddr_in), &text)) << "too short for its family";

  // The client form drops the port but keeps brackets around IPv6 addresses, and it gives "-" for
  // a family it cannot write.
  EXPECT_EQ(plat_client_address_text(as(v4), sizeof v4), "127.0.0.1");
  EXPECT_EQ(plat_client_address_text(as(v6), sizeof v6), "[::1]");
  EXPECT_EQ(plat_client_address_text(as(link), sizeof link), "[fe80::1%3]");
  EXPECT_EQ(plat_client_address_text(as(local), sizeof local), "-");
}

}  // namespace
