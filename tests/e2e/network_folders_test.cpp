// The service with its temporary folder, and the folder it copies into, on file systems that lock
// as network ones do (NFS, mounts without a lock service) and hold no unnamed files: a setting of
// the platform layer makes this machine's file systems answer so. Every step of the work goes on;
// what a killed service left is removed only where the locks prove it unclaimed.
#include "tests/e2e/output_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

class NetworkFoldersE2E : public output_fixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    output_fixture::SetUp();
    temp = sandbox.root() + "/tmp";
    share = sandbox.root() + "/share";
    std::filesystem::create_directory(temp);
    std::filesystem::create_directory(share);
  }
  static std::string put(const std::string& path) {
    std::ofstream(path) << "left by a killed service";
    return path.substr(path.rfind('/') + 1);
  }
  std::string copyto(const std::string& name, const std::string& filename) {
    script({R"({"box":"ok"})"});
    return with_token("output/copyto", R"({"name":")" + name + R"(","folder":")" + share +
                                           R"(","filename":")" + filename + R"("})")
        .body;
  }
  static std::string copied(const std::string& path) {
    return R"({"method":"output/copyto","status":"success","filename":")" + path + "\"}";
  }

  std::string temp;
  std::string share;
};

TEST_P(NetworkFoldersE2E, ReserveImportOutputsAndCopiesWork) {
  const std::string claims = GetParam();
  // NFS gives locks to handles open for reading and writing; the others give none.
  const bool locks = claims == "nfs";
  std::vector<std::string> left_in_temp = {put(temp + "/qsdLeft0ver.tmp"),
                                           put(temp + "/qsdLeft0ver.tmp.pdf")};
  std::string left_copy = put(share + "/.quill_scan-0f1e2d3c-4b5a-4697-8877-a6b5c4d3e2f1.tmp");
  std::ofstream(share + "/a.tif") << "the user's older file";
  ASSERT_NO_FATAL_FAILURE(start_reserved(true, {{"TMPDIR", temp},
                                                {"QUILL_SCAN_TEST_FAIL_CLAIM", claims},
                                                {"QUILL_SCAN_TEST_NO_UNNAMED_FILES", "1"}}));
  std::vector<std::string> expected_temp = locks ? std::vector<std::string>{} : left_in_temp;
  EXPECT_EQ(files_in(temp), expected_temp) << "the start's sweep";

  std::string page = output_pages::g4_tiff(pages_folder() + "/p.tif", 300, 200, 100);
  ASSERT_NO_FATAL_FAILURE(import_files({page, page}));
  ASSERT_NE(create(R"({"images":[1,2],"name":"out1"})").find("success"), std::string::npos);
  ASSERT_NE(create(R"({"images":[2,1],"name":"out2","format":"pdf"})").find("success"),
            std::string::npos);
  EXPECT_EQ(files_in(temp), expected_temp) << "outputs keep no name";

  EXPECT_EQ(copyto("out1", "a.tif"), copied(share + "/a.tif"));
  EXPECT_EQ(copyto("out2", "b.pdf"), copied(share + "/b.pdf"));
  EXPECT_TRUE(read_file(share + "/a.tif") == output_bytes("out1"));
  EXPECT_TRUE(read_file(share + "/b.pdf") == output_bytes("out2"));
  std::vector<std::string> expected_share = {"a.tif", "b.pdf"};
  if (!locks) expected_share.insert(expected_share.begin(), left_copy);
  EXPECT_EQ(files_in(share), expected_share) << "the copies' sweep";

  EXPECT_EQ(exchange(request("POST", "release", {E2E_ORIGIN, "x-quillscan-token: " + token})).body,
            R"({"method":"release","status":"success"})");
  EXPECT_EQ(files_in(temp), expected_temp);
}

INSTANTIATE_TEST_SUITE_P(Claims, NetworkFoldersE2E,
                         ::testing::Values("nfs", "EBADF", "ENOLCK", "ENOSYS", "EOPNOTSUPP",
                                           "EINVAL"));

}  // namespace
