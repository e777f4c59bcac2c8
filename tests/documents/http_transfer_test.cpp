/*
 * Tests for the HTTP transfer engine, in three groups: option parsing from key/value maps, the
 * response header parser and callbacks driven by hand, and whole transfers through libcurl against
 * a loopback server. The fixture gives each test two arenas, an error buffer, a stop event and a
 * temporary folder, and releases all of them after the test. A transfer test builds
 * curl_transfer_params, calls prepare to fill the task, may attach prepared options, then runs
 * curl_http_proc. It then checks task.response, the error text, task.curl_result and what the
 * server recorded.
 */
#include "documents/http_transfer.h"
#include "documents/curl_options.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "service/error_text.h"
#include "tests/loopback/loopback_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sums each arena block's used bytes (next_free minus the data start just past the block header)
// plus its free bytes, so the result is the arena's whole reserved size, not only what has been
// handed out. The memory-cap tests compare it against limits.
uint64_t cache_bytes(const mem_cache* cache) {
  uint64_t total = 0;
  for (const mem_cache_block* block = cache->first_block; block != nullptr; block = block->next)
    total += static_cast<uint64_t>(block->next_free - reinterpret_cast<const uint8_t*>(block + 1)) +
             block->free_bytes;
  return total;
}

// Deterministic, non-repeating-looking filler that compares byte for byte after a round trip; for
// example i = 7 gives (917 + 1) & 0xFF = 150.
std::string pattern_bytes(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return data;
}

// Compresses data in memory so the loopback server can send a gzip-encoded body that libcurl must
// decode.
std::string gzip(const std::string& data) {
  z_stream stream{};
  // A windowBits of 31 (15 plus 16) makes zlib write a gzip header and trailer rather than a raw
  // zlib stream.
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound plus slack leaves room for the whole output, so one Z_FINISH call can finish the
  // stream.
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // Anything other than Z_STREAM_END here would mean the output was cut short and the resize below
  // would keep a partial stream.
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The request's arenas, error text and the stop event, as a handler has them.
class transfer_test : public ::testing::Test {
 protected:
  // Creates fresh arenas and an event per test, so no response data or stop signal carries over
  // between tests.
  void SetUp() override {
    string_mem = mem_cache_create(4096, 1024, 0);
    other_mem = mem_cache_create(4096, 1024, 8);
    stop = plat_event_create(false, false);
    ASSERT_TRUE(string_mem && other_mem && stop);
    // mkdtemp replaces the XXXXXX in place, so folder holds the real path once the call succeeds.
    char folder[] = "/tmp/quill_transfer_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir = folder;
  }
  // Closes every file handle before deleting the folder, so the files can be removed.
  void TearDown() override {
    mem_cache_free(string_mem);
    mem_cache_free(other_mem);
    plat_close_handle(stop);
    for (plat_handle file : files) plat_close_handle(file);
    std::string command = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  // Copies the pairs into arena strings so they outlive the vector passed in. One extra pair slot
  // is allocated beyond the count, and only the count is reported in the returned map.
  key_value_map map_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto* items = static_cast<key_value_pair*>(
        mem_cache_alloc(other_mem, sizeof(key_value_pair) * (pairs.size() + 1)));
    for (size_t i = 0; i < pairs.size(); ++i) {
      items[i].key = mem_cache_strdup(string_mem, pairs[i].first.c_str());
      items[i].value = mem_cache_strdup(string_mem, pairs[i].second.c_str());
    }
    return key_value_map{static_cast<int32_t>(pairs.size()), items};
  }

  // Resets the options before parsing, so entries from an earlier call in the same test never leak
  // into this one. Any error text lands in the fixture's buffer.
  int options_from(const std::vector<std::pair<std::string, std::string>>& pairs,
                   curl_options* options) {
    *options = curl_options{};
    key_value_map map = map_of(pairs);
    return prepare_curl_options_from_json(options, &map, string_mem, other_mem, error);
  }

  // Files are recorded in files so TearDown can close them.
  plat_handle file_with(const std::string& name, const std::string& data) {
    std::string path = dir + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the open below
    // sees the full contents.
    std::ofstream(path, std::ios::binary) << data;
    plat_handle file = plat_file_open(path.c_str(), plat_file_access::read_write,
                                      plat_file_disposition::open_existing, 0);
    files.push_back(file);
    return file;
  }

  // A task of the params, ready to run (options applied by the caller).
  void prepare(const curl_transfer_params& params, int with_file_part = 0) {
    // An ASSERT inside a helper only leaves the helper, so on failure the test goes on with
    // whatever the task holds; the error text is streamed into the failure message.
    ASSERT_EQ(prepare_curl_http_task_params(&task, &params, with_file_part, string_mem, other_mem,
                                            error, "test"),
              0)
        << error;
    // These fields are set after preparation. The refusal texts in TaskRefusals end with this
    // request_ref, "http test".
    task.error = error;
    task.request_ref = "http test";
    task.stop = stop;
  }

  // A GET with the options given, into the download file when there is one.
  int get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& options,
          plat_handle download = nullptr) {
    // Options are parsed before the task is prepared and copied in afterwards. The run's return
    // value covers the engine's own refusals, while transport failures show up in
    // task.curl_result.
    curl_options prepared{};
    EXPECT_EQ(options_from(options, &prepared), 0) << error;
    curl_transfer_params params{};
    params.method = "get";
    params.url = url.c_str();
    prepare(params);
    task.options = prepared;
    task.download_file = download;
    // ClosedPortFails shows a connection failure still returns 0 here, with the curl error code in
    // task.curl_result.
    int rc = curl_http_proc(&task);
    // Options are freed after every run, because each call to get prepares a new set.
    free_curl_options(&task.options);
    return rc;
  }

  // A body that went to a download file leaves body null, so this gives an empty string then.
  std::string body() const {
    return task.response.body != nullptr
               ? std::string(task.response.body, task.response.body_length)
               : std::string();
  }

  mem_cache* string_mem = nullptr;
  mem_cache* other_mem = nullptr;
  plat_handle stop = nullptr;
  // Holds the engine's last error text. Tests clear its first byte when an earlier message must
  // not be mistaken for a new one.
  char error[ERROR_TEXT_SIZE] = {};
  // Shared by the helpers; each prepare or test refills it before a run.
  curl_http_task task{};
  std::string dir;
  std::vector<plat_handle> files;
  // One scripted server per test; answers queued with script are consumed in order, one per
  // request.
  loopback_server server;
};

// ---- options --------------------------------------------------------------------------------

TEST_F(transfer_test, OptionsTimeoutAndHeaderList) {
  curl_options options{};
  // HTTPHEADER splits its value on '+' into separate list lines, in order.
  ASSERT_EQ(options_from({{"TIMEOUT", "30"}, {"HTTPHEADER", "X-A: 1+X-B: 2"}}, &options), 0)
      << error;
  ASSERT_EQ(options.count, 2);
  EXPECT_EQ(options.entries[0].id, CURLOPT_TIMEOUT);
  EXPECT_EQ(options.entries[0].type, CURL_OPTION_LONG);
  EXPECT_EQ(options.entries[0].number, 30);
  EXPECT_EQ(options.entries[1].id, CURLOPT_HTTPHEADER);
  std::vector<std::string> lines;
  for (curl_slist* item = options.entries[1].list; item != nullptr; item = item->next)
    lines.emplace_back(item->data);
  EXPECT_EQ(lines, (std::vector<std::string>{"X-A: 1", "X-B: 2"}));
  // Freeing must also null the list pointer, which the next check relies on.
  free_curl_options(&options);
  EXPECT_EQ(options.entries[1].list, nullptr);

  // Empty pieces give no entries.
  ASSERT_EQ(options_from({{"HTTPHEADER", "+"}}, &options), 0);
  // A value made only of separators parses successfully but gives no list.
  EXPECT_EQ(options.entries[0].list, nullptr);
}

TEST_F(transfer_test, OptionsUnknownAloneRefusedBesideUsableSkipped) {
  curl_options options{};
  // An unknown name on its own refuses the whole set (return 1).
  EXPECT_EQ(options_from({{"NOSUCHOPTION", "1"}}, &options), 1);
  EXPECT_STREQ(error, "prepare_curl_options : protocol family 0 : only invalid options count 1");
  error[0] = '\0';
  // Beside a usable option the unknown one is dropped without error. The lower-case "timeout"
  // still matches CURLOPT_TIMEOUT.
  ASSERT_EQ(options_from({{"NOSUCHOPTION", "1"}, {"timeout", "5"}}, &options), 0);
  ASSERT_EQ(options.count, 1);
  EXPECT_EQ(options.entries[0].id, CURLOPT_TIMEOUT);
  EXPECT_STREQ(error, "");
  // An empty map is accepted and gives no entries.
  EXPECT_EQ(options_from({}, &options), 0);
  EXPECT_EQ(options.count, 0);
}

TEST_F(transfer_test, OptionNumberTexts) {
  struct {
    const char* option;
    const char* text;
    bool usable;
    int64_t stored;
  } rows[] = {
      {"TIMEOUT", "30", true, 30},
      {"TIMEOUT", "-5", false, 0},
      {"TIMEOUT", "  -5", false, 0},
      {"TIMEOUT", "0x10", true, 16},
      {"TIMEOUT", "0X1f", true, 31},
      {"TIMEOUT", "010", true, 8},
      {"TIMEOUT", "12abc", true, 12},
      {"TIMEOUT", " 7", true, 7},
      {"TIMEOUT", "", false, 0},
      {"TIMEOUT", "abc", false, 0},
      {"TIMEOUT", "99999999999999999999", false, 0},
      // Long options keep the low 32 bits, signed; off_t options keep them unsigned.
      {"TIMEOUT", "0xFFFFFFFF", true, -1},
      {"TIMEOUT", "0x100000005", true, 5},
      {"MAX_SEND_SPEED_LARGE", "0x1FFFFFFFF", true, 0xFFFFFFFF},
      {"MAX_SEND_SPEED_LARGE", "65536", true, 65536},
  };
  for (const auto& row : rows) {
    curl_options options{};
    // Cleared per row so a message from a refused row cannot hide the state of the next one.
    error[0] = '\0';
    int rc = options_from({{row.option, row.text}}, &options);
    // Refused texts here include negatives (even after leading spaces), empty or non-numeric text,
    // and values too large to parse. Accepted ones show hex with 0x or 0X, octal with a leading 0,
    // and digits followed by junk, which keep only the leading number.
    if (!row.usable) {
      EXPECT_EQ(rc, 1) << row.option << " " << row.text;
      continue;
    }
    ASSERT_EQ(rc, 0) << row.option << " " << row.text << ": " << error;
    EXPECT_EQ(options.entries[0].number, row.stored) << row.option << " " << row.text;
  }
}

TEST_F(transfer_test, OptionBlobs) {
  curl_options options{};
  // With the base64: prefix the value is decoded; the eight input characters become six bytes, and
  // no flags are set.
  ASSERT_EQ(options_from({{"CAINFO_BLOB", "base64:QUJDREVG"}}, &options), 0) << error;
  ASSERT_EQ(options.entries[0].blob_length, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(options.entries[0].blob), 6), "ABCDEF");
  EXPECT_EQ(options.entries[0].blob_flags, 0u);

  // Seven characters cannot be valid base64, so the option fails and the error names it.
  EXPECT_EQ(options_from({{"CAINFO_BLOB", "base64:QUJDREV"}}, &options), 1);
  EXPECT_STREQ(error,
               "prepare_curl_options_from_json protocol family 0 : error decode base64 option "
               "CAINFO_BLOB");

  // Without the prefix the text is stored as the blob unchanged.
  ASSERT_EQ(options_from({{"SSLKEY_BLOB", "plain key"}}, &options), 0) << error;
  EXPECT_EQ(
      std::string(reinterpret_cast<char*>(options.entries[0].blob), options.entries[0].blob_length),
      "plain key");
}

TEST_F(transfer_test, OptionsAPageMayNotSet) {
  // A real file is made so that refusals of file options are not simply due to a missing path.
  std::string secret = dir + "/secret";
  std::ofstream(secret) << "secret";
  std::string at_secret = "@" + secret;
  struct {
    const char* option;
    std::string value;
  } refused[] = {
      {"COOKIEJAR", dir + "/jar"},
      {"NETRC", "1"},
      {"NETRC_FILE", secret},
      {"CAINFO", secret},
      {"PROXY", "http://127.0.0.1:1"},
      {"SSL_VERIFYPEER", "0"},
      {"SSL_VERIFYHOST", "0"},
      {"PROTOCOLS_STR", "all"},
      {"URL", "file:///etc/passwd"},
      {"UPLOAD", "1"},
      {"VERBOSE", "1"},
      {"HTTPAUTH", "32"},
      {"HTTPAUTH", "4"},
      {"HTTPAUTH", "0xFFFFFFFF"},
      {"CAINFO_BLOB", at_secret},
      {"SSLCERT_BLOB", at_secret},
      {"WRITEFUNCTION", "1"},
      {"USERAGENT", "ua\r\nX-Injected: 1"},
      {"HTTPHEADER", "X-A: 1\nX-B: 2"},
  };
  // Every row must fail (return 1) by itself. These include options that point at local files,
  // change proxy or certificate checks, widen protocols, turn on upload or verbose output, set
  // callbacks, and values holding CR or LF that could split a header.
  for (const auto& row : refused) {
    curl_options options{};
    EXPECT_EQ(options_from({{row.option, row.value}}, &options), 1) << row.option;
  }
  struct {
    const char* option;
    const char* value;
    CURLoption id;
  } allowed[] = {
      {"ENCODING", "gzip", CURLOPT_ACCEPT_ENCODING},
      {"ACCEPT_ENCODING", "", CURLOPT_ACCEPT_ENCODING},
      {"HTTPAUTH", "91", CURLOPT_HTTPAUTH},
      {"HTTPAUTH", "1", CURLOPT_HTTPAUTH},
      {"USERPWD", "u:p", CURLOPT_USERPWD},
      {"FOLLOWLOCATION", "1", CURLOPT_FOLLOWLOCATION},
      {"XOAUTH2_BEARER", "t", CURLOPT_XOAUTH2_BEARER},
  };
  // Each allowed row must map to the libcurl id given; ENCODING and ACCEPT_ENCODING both land on
  // CURLOPT_ACCEPT_ENCODING.
  for (const auto& row : allowed) {
    curl_options options{};
    ASSERT_EQ(options_from({{row.option, row.value}}, &options), 0) << row.option << ": " << error;
    EXPECT_EQ(options.entries[0].id, row.id) << row.option;
  }
}

TEST_F(transfer_test, SetOptionsNamesTheRefusedOption) {
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  // A single hand-built entry passed straight to curl_set_options, bypassing the parser.
  curl_option_entry entry{};
  entry.id = CURLOPT_HTTP_VERSION;
  entry.type = CURL_OPTION_VALUES;
  entry.number = 99;
  curl_options options{0, 1, &entry};
  // libcurl rejects this HTTP_VERSION value, and the error names the option by its short name.
  EXPECT_EQ(curl_set_options(curl, &options, error), 1);
  EXPECT_STREQ(error, "curl_set_options error 1 setting option HTTP_VERSION");
  // An entry type curl_set_options does not handle gives return 1 and an error naming the numeric
  // type.
  entry.type = CURL_OPTION_OBJECT;
  EXPECT_EQ(curl_set_options(curl, &options, error), 1);
  EXPECT_STREQ(error, "curl_set_options unknown type 3");
  // A null handle is refused before any option is applied.
  EXPECT_EQ(curl_set_options(nullptr, &options, error), 1);
  EXPECT_STREQ(error, "curl_set_options curl == NULL || options == NULL");
  curl_easy_cleanup(curl);
}

// ---- the header parser ----------------------------------------------------------------------

struct header_case {
  // Header lines fed to http_header one at a time, each ending in CRLF.
  std::vector<std::string> lines;
  // Expected status; -1 is what a malformed status line leaves.
  int status;
  const char* text;  // nullptr: none
  // Expected strings in headers[0..header_count), in order.
  std::vector<std::string> headers;
};

TEST_F(transfer_test, HeaderParser) {
  // The cases show that an interim 100 answer and an earlier redirect are both replaced by the
  // next status line. A missing reason phrase gives "" rather than null, and statuses outside
  // three digits or below 100 give -1 with null text, while later headers are still kept. Lines
  // before any status line, lines starting with ':', and lines with no colon are dropped.
  const header_case cases[] = {
      {{"HTTP/1.0 404 Not Found\r\n", "Server: x\r\n", "\r\n"}, 404, "Not Found", {"Server"}},
      {{"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
        "X-Final: 2\r\n", "\r\n"},
       200,
       "OK",
       {"X-Final"}},
      {{"HTTP/2 200 \r\n", "content-type: text/plain\r\n"}, 200, "", {"content-type"}},
      {{"HTTP/1.1 200\r\n"}, 200, "", {}},
      {{"HTTP/1.1 302 Found\r\n", "Location: /b\r\n", "\r\n", "HTTP/1.1 201 Created\r\n"},
       201,
       "Created",
       {}},
      {{"HTTP/1.1 20 OK\r\n", "X-A: 1\r\n"}, -1, nullptr, {"X-A"}},
      {{"HTTP/1.1 099 Low\r\n"}, -1, nullptr, {}},
      {{"HTTP/1.1 2000 OK\r\n"}, -1, nullptr, {}},
      {{"X-Before: 1\r\n", "HTTP/1.1 204 No Content\r\n", ":odd\r\n", "no colon\r\n"},
       204,
       "No Content",
       {}},
  };
  // Each case starts from a blank task with a one-slot header array, so it cannot see the previous
  // case's headers.
  for (const header_case& c : cases) {
    task = curl_http_task{};
    task.string_mem = string_mem;
    task.other_mem = other_mem;
    task.error = error;
    task.response.header_capacity = 1;  // also grows
    task.response.headers = static_cast<char**>(mem_cache_alloc(other_mem, sizeof(char*)));
    curl_callback_record record{&task, nullptr, nullptr};
    for (const std::string& line : c.lines) {
      std::string copy = line;
      // The callback must report the whole line as consumed; anything less would make libcurl end
      // the transfer.
      EXPECT_EQ(http_header(copy.data(), 1, copy.size(), &record), copy.size());
    }
    std::string first = c.lines.front();
    EXPECT_EQ(task.response.status, c.status) << first;
    if (c.text == nullptr)
      EXPECT_EQ(task.response.status_text, nullptr) << first;
    else
      EXPECT_STREQ(task.response.status_text, c.text) << first;
    std::vector<std::string> names;
    for (int i = 0; i < task.response.header_count; ++i)
      names.emplace_back(task.response.headers[i]);
    EXPECT_EQ(names, c.headers) << first;
  }
}

TEST_F(transfer_test, ResponseHeadersAndContentLength) {
  task.string_mem = string_mem;
  task.other_mem = other_mem;
  task.error = error;
  task.response.header_capacity = 2;
  task.response.headers = static_cast<char**>(mem_cache_alloc(other_mem, 2 * sizeof(char*)));
  curl_callback_record record{&task, nullptr, nullptr};
  // The first header array has two slots while five header lines follow, so the array has to grow.
  for (std::string line : {"HTTP/2 200\r\n", "content-length: 4000000000\r\n",
                           "Content-Type:   text/plain; charset=x  \r\n", "X-Empty:   \r\n",
                           "X-Two: a\r\n", "x-two: b\r\n"})
    http_header(line.data(), 1, line.size(), &record);
  EXPECT_TRUE(task.response.content_length_seen);
  // A length past 32 bits is kept whole.
  EXPECT_EQ(task.response.content_length, 4000000000);
  // Lookup ignores case, and the value is trimmed on both sides.
  EXPECT_STREQ(get_response_header(&task.response, "CONTENT-TYPE"), "text/plain; charset=x");
  // Of two headers with the same name, the first one is returned.
  EXPECT_STREQ(get_response_header(&task.response, "x-two"), "a");
  // A value of only spaces trims to nothing and is reported as absent.
  EXPECT_EQ(get_response_header(&task.response, "X-Empty"), nullptr);
  EXPECT_EQ(get_response_header(&task.response, "X-None"), nullptr);
  // A later status line starts afresh.
  std::string line = "HTTP/1.1 404 Not Found\r\n";
  http_header(line.data(), 1, line.size(), &record);
  // The new status line clears both the seen flag and the stored headers.
  EXPECT_FALSE(task.response.content_length_seen);
  EXPECT_EQ(get_response_header(&task.response, "x-two"), nullptr);
}

TEST_F(transfer_test, StopEventEndsEveryCallback) {
  task.stop = stop;
  task.error = error;
  curl_callback_record record{&task, nullptr, nullptr};
  char line[] = "HTTP/1.1 200 OK\r\n";
  // With the stop event set, every callback below refuses work by returning its abort value.
  plat_event_set(stop);
  // Returning 0 for a non-empty header line makes libcurl treat the write as failed.
  EXPECT_EQ(http_header(line, 1, sizeof line - 1, &record), 0u);
  // The first step that looks consumes the signal.
  EXPECT_EQ(http_header(line, 1, sizeof line - 1, &record), sizeof line - 1);
  plat_event_set(stop);
  // A non-zero return from the progress callback asks libcurl to abort.
  EXPECT_EQ(http_progress_callback(&record, 0, 0, 0, 0), 1);
  plat_event_set(stop);
  EXPECT_EQ(write_callback(line, 1, 3, &record), 0u);
  // A three-byte in-memory body, "abc", to be read by put_read.
  curl_http_body body{"text/plain", 0, nullptr, "abc", 0, 3, 0};
  curl_callback_record body_record{&task, &body, nullptr};
  char buffer[8];
  plat_event_set(stop);
  // The first read sees the stop and aborts; it also consumes the signal, so the next read sends
  // all three bytes.
  EXPECT_EQ(put_read(buffer, 1, sizeof buffer, &body_record), size_t{CURL_READFUNC_ABORT});
  EXPECT_EQ(put_read(buffer, 1, sizeof buffer, &body_record), 3u);
  // Once the whole body is sent, a further read returns 0 and records an error. With no
  // request_ref set on the task, the message carries curl_http_request.
  EXPECT_EQ(put_read(buffer, 1, sizeof buffer, &body_record), 0u);
  EXPECT_STREQ(error, "put_read : already sent all the data request_ref curl_http_request");
}

TEST_F(transfer_test, MimeSeek) {
  task.error = error;
  plat_handle file = file_with("part", "0123456789");
  // The part covers five bytes starting at file offset 2, "23456", so seeking to 3 within the part
  // leaves "56".
  curl_http_part part{1, "f", "text/plain", "part", file, nullptr, 2, 5, 0};
  curl_callback_record record{&task, nullptr, &part};
  // 0 and 1 follow libcurl's seek callback results for success and failure.
  EXPECT_EQ(mime_seekfunc(&record, 3, SEEK_SET), 0);
  EXPECT_EQ(part.sent, 3u);
  char buffer[8];
  // The read is capped at the part's end, so only two bytes come back even though the buffer holds
  // eight.
  EXPECT_EQ(mime_readfunc(buffer, 1, sizeof buffer, &record), 2u);
  EXPECT_EQ(std::string(buffer, 2), "56");
  // Only SEEK_SET is accepted here; SEEK_CUR fails.
  EXPECT_EQ(mime_seekfunc(&record, 0, SEEK_CUR), 1);
  // 6 is past the part length of 5, so the seek fails and records an error.
  EXPECT_EQ(mime_seekfunc(&record, 6, SEEK_SET), 1);
  EXPECT_STREQ(error, "mime_seekfunc : offset is beyond length request_ref curl_http_request");
}

// ---- refusals ---------------------------------------------------------------------------------

TEST_F(transfer_test, TaskRefusals) {
  // An empty file and a three-byte file cover the "length is 0" refusals and the passing cases.
  plat_handle empty = file_with("empty", "");
  plat_handle small = file_with("small", "abc");
  struct row {
    const char* method;
    int multi_part;
    const char* url;
    const char* content_type;
    plat_handle file;
    const char* text;
  } rows[] = {
      {"get", 0, "ftp://u:pw@host/x", nullptr, nullptr,
       "curl_http_proc url ftp://host/x not http(s) request_ref http test"},
      {"delete", 0, "http://h/", nullptr, nullptr,
       "curl_http_proc invalid verb 0 request_ref http test"},
      {"put", 0, "http://h/", "", small,
       "curl_http_proc put content_type not given request ref http test"},
      {"put", 0, "http://h/", "image/tif", empty,
       "curl_http_proc put length is 0 request ref http test"},
      {"post", 0, "http://h/", nullptr, nullptr,
       "curl_http_proc simplepost content_type not given request ref http test"},
      {"post", 0, "http://h/", "image/tif", nullptr,
       "curl_http_proc simplepost length is 0 request ref http test"},
      {"post", 1, "http://h/", "image/tif", empty,
       "curl_http_proc post index 0 length is 0 request ref http test"},
  };
  // Every row is refused before any network use, with return 3 and the exact error text. The ftp
  // row shows the user name and password being cut from the URL in the message.
  for (const row& r : rows) {
    curl_transfer_params params{};
    params.method = r.method;
    params.multi_part = r.multi_part;
    params.url = r.url;
    params.content_type = r.content_type;
    params.body_file = r.file;
    params.file_name = "out";
    params.field_name = "file";
    // The multi_part flag doubles as prepare's with_file_part argument.
    prepare(params, r.multi_part);
    EXPECT_EQ(curl_http_proc(&task), 3) << r.text;
    EXPECT_STREQ(error, r.text);
  }
  // Named in order: a form part without data, a file part without name.
  key_value_map parts[] = {map_of({{"name", "a"}, {"data", "1"}}), map_of({{"name", "b"}})};
  curl_transfer_params params{};
  params.method = "post";
  params.multi_part = 1;
  params.url = "http://h/";
  // Form parts take indices 0 to part_count - 1, and the file part comes after them. With two
  // parts the file is index 2, while in the earlier row with no parts it was index 0.
  params.part_count = 2;
  params.parts = parts;
  params.content_type = "image/tif";
  params.field_name = "file";
  params.body_file = small;
  prepare(params, 1);
  EXPECT_EQ(curl_http_proc(&task), 3);
  // Part index 1 has a name but no data, so it is named as having length 0.
  EXPECT_STREQ(error, "curl_http_proc post index 1 length is 0 request ref http test");
  // params.parts points at this array, so the replaced map is seen by the next prepare.
  parts[1] = map_of({{"name", "b"}, {"data", "2"}});
  prepare(params, 1);
  EXPECT_EQ(curl_http_proc(&task), 3);
  // Both form parts now pass; the file part fails because params never set file_name.
  EXPECT_STREQ(error, "curl_http_proc post index 2 filename not given request ref http test");
}

TEST_F(transfer_test, AdditionalPartsNeedNameAndData) {
  struct {
    std::vector<std::pair<std::string, std::string>> pairs;
    const char* text;
  } rows[] = {
      {{{"name", "a"}, {"data", "b"}}, nullptr},
      {{}, "r addl_part index 3 'name' and 'data' not provided"},
      {{{"data", "b"}}, "r addl_part index 3 'name' not provided"},
      {{{"name", "a"}, {"content-type", "x"}}, "r addl_part index 3 'data' not provided"},
  };
  for (const auto& row : rows) {
    key_value_map map = map_of(row.pairs);
    error[0] = '\0';
    // Returns 4 on any missing key. The error starts with the first argument and carries the index
    // given, and a content-type alone does not stand in for data.
    int rc = check_addl_parts("r", map.pairs, map.count, 3, error);
    EXPECT_EQ(rc, row.text == nullptr ? 0 : 4);
    EXPECT_STREQ(error, row.text == nullptr ? "" : row.text);
  }
}

// ---- through libcurl, to the loopback server --------------------------------------------------

TEST_F(transfer_test, RequestHeadersArriveAsNameColonValue) {
  // One scripted answer per request; a second request in this test would find none.
  server.script(http_answer(200, "OK", "fine"));
  key_value_map headers = map_of({{"X-One", "1"}, {"X-Two", "two words"}, {"Accept", "*/*"}});
  curl_transfer_params params{};
  params.method = "get";
  std::string url = server.url("/h");
  params.url = url.c_str();
  // The query string is joined to the URL with a '?', as the target check below shows.
  params.query_string = "a=1";
  params.header_count = headers.count;
  params.headers = headers.pairs;
  prepare(params);
  ASSERT_EQ(curl_http_proc(&task), 0) << error;
  ASSERT_EQ(task.curl_result, 0) << error;
  EXPECT_EQ(task.response.status, 200);
  EXPECT_EQ(body(), "fine");
  ASSERT_EQ(server.request_count(), 1u);
  loopback_request request = server.requests()[0];
  // Headers arrive as "Name: value" with inner spaces kept.
  EXPECT_EQ(request.target, "/h?a=1");
  EXPECT_EQ(request.header("X-One"), "1");
  EXPECT_EQ(request.header("X-Two"), "two words");
  EXPECT_EQ(request.header("Accept"), "*/*");
}

TEST_F(transfer_test, QueryStringWithItsOwnQuestionMark) {
  server.script(http_answer(200, "OK"));
  curl_transfer_params params{};
  params.method = "get";
  std::string url = server.url("/q");
  params.url = url.c_str();
  // A leading '?' in the query string is not doubled.
  params.query_string = "?a=1";
  prepare(params);
  ASSERT_EQ(curl_http_proc(&task), 0);
  EXPECT_EQ(server.requests().at(0).target, "/q?a=1");
}

TEST_F(transfer_test, BodyWithoutContentLengthReportsBytesReceived) {
  // The answer gives no Content-Length and ends by closing the connection.
  server.script(raw_answer("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + pattern_bytes(5000)));
  ASSERT_EQ(get(server.url("/n"), {}), 0);
  ASSERT_EQ(task.curl_result, 0) << error;
  EXPECT_FALSE(task.response.content_length_seen);
  // Without the header, content_length reports the bytes actually received while
  // content_length_seen stays false.
  EXPECT_EQ(task.response.content_length, 5000);
  EXPECT_EQ(body(), pattern_bytes(5000));

  // A second, separately scripted answer must also leave content_length equal to the body size.
  server.script(timed_answer(200, pattern_bytes(3000), 1000, 0, true));
  ASSERT_EQ(get(server.url("/c"), {}), 0);
  ASSERT_EQ(task.curl_result, 0) << error;
  EXPECT_EQ(task.response.content_length, 3000);
}

TEST_F(transfer_test, StopDuringASlowBodyEndsItAtTheNextCallback) {
  // A slow answer gives the stopper thread time to act while the body is still arriving.
  server.script(timed_answer(200, pattern_bytes(40 * 1024), 1024, 100, false));
  std::atomic<bool> started{false};
  // Waits up to about ten seconds for the first progress report with bytes, then sets the stop; if
  // none comes, it sets the stop anyway.
  std::thread stopper([&] {
    for (int i = 0; i < 1000 && !started; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    plat_event_set(stop);
  });
  curl_transfer_params params{};
  params.method = "get";
  std::string url = server.url("/slow");
  params.url = url.c_str();
  prepare(params);
  // The callbacks are captureless lambdas, so they reach test state through statics. The statics
  // are reset here, because a static keeps its value across runs.
  static std::atomic<bool>* flag = nullptr;
  flag = &started;
  task.progress = [](int64_t, int64_t now, int64_t, int64_t, curl_http_task*) {
    if (now > 0) *flag = true;
  };
  static int completions = 0;
  completions = 0;
  // Success adds 100 and failure adds 1, so a total of exactly 1 proves a single completion call
  // that reported failure.
  task.completion = [](int success, curl_http_task*) { completions += success ? 100 : 1; };
  EXPECT_EQ(curl_http_proc(&task), 0);
  stopper.join();
  EXPECT_NE(task.curl_result, 0);
  EXPECT_LT(task.response.body_length, 40u * 1024);
  // The transfer failed, yet curl_http_proc still returns 0; the failure is in curl_result and the
  // "curl_error " text.
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(std::string(error).rfind("curl_error ", 0), 0u) << error;
  // The callback that saw the stop consumed it.
  EXPECT_EQ(plat_wait_one(stop, 0), PLAT_WAIT_TIMEOUT);
}

TEST_F(transfer_test, StopBeforeTheStartRunsNothing) {
  // With the stop already set, the run returns before any request: status stays 0, curl_result
  // stays 0, and the server sees nothing.
  plat_event_set(stop);
  ASSERT_EQ(get(server.url("/never"), {}), 0);
  EXPECT_EQ(task.curl_result, 0);
  EXPECT_EQ(task.response.status, 0);
  EXPECT_STREQ(error, "curl_http_proc hStop signalled");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(transfer_test, RedirectToALocalFileIsRefused) {
  std::string secret = dir + "/secret";
  std::ofstream(secret) << "the secret text";
  // The redirect target is a local file whose text must never reach the body.
  server.script(http_answer(302, "Found", "", {{"Location", "file://" + secret}}));
  ASSERT_EQ(get(server.url("/r"), {{"FOLLOWLOCATION", "1"}}), 0);
  EXPECT_EQ(task.curl_result, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(std::string(error).rfind("curl_error ", 0), 0u) << error;
  EXPECT_EQ(body().find("secret text"), std::string::npos);
}

TEST_F(transfer_test, FollowedRedirectGivesTheFinalAnswer) {
  // Two queued answers: the redirect with its own header, then the final answer.
  server.script(http_answer(302, "Found", "moved", {{"Location", "/final"}, {"X-Hop", "1"}}));
  server.script(http_answer(200, "OK", "final body", {{"X-End", "2"}}));
  plat_handle file = file_with("download", "");
  ASSERT_EQ(get(server.url("/first"), {{"FOLLOWLOCATION", "1"}}, file), 0);
  ASSERT_EQ(task.curl_result, 0) << error;
  EXPECT_EQ(task.response.status, 200);
  EXPECT_STREQ(task.response.status_text, "OK");
  // Headers from the redirect hop are discarded when the final status line arrives.
  EXPECT_EQ(get_response_header(&task.response, "X-Hop"), nullptr);
  EXPECT_STREQ(get_response_header(&task.response, "X-End"), "2");
  // 10 is the length of "final body", and the download file ends up the same size.
  EXPECT_EQ(task.response.content_length, 10);
  EXPECT_TRUE(task.response.write_to_file);
  uint64_t size = 0;
  ASSERT_TRUE(plat_file_size(file, &size));
  EXPECT_EQ(size, 10u);
}

TEST_F(transfer_test, DownloadBodyGoesToTheFileBehindAnInterimAnswer) {
  // An interim 100 answer comes before the real answer in the same byte stream.
  server.script(
      raw_answer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200\r\nContent-Length: 5\r\nConnection: "
                 "close\r\n\r\nhello"));
  plat_handle file = file_with("download", "");
  ASSERT_EQ(get(server.url("/d"), {}, file), 0);
  ASSERT_EQ(task.curl_result, 0) << error;
  EXPECT_EQ(task.response.status, 200);
  EXPECT_STREQ(task.response.status_text, "");
  // A 200 body with a download file goes only to the file: body stays null while body_length still
  // counts the five bytes.
  EXPECT_EQ(task.response.body, nullptr);
  EXPECT_EQ(task.response.body_length, 5u);
  char bytes[8] = {};
  uint32_t done = 0;
  // Reads from the start, whatever position the download left on the shared handle.
  ASSERT_TRUE(plat_file_seek(file, 0, plat_seek_origin::begin, nullptr));
  ASSERT_TRUE(plat_file_read(file, bytes, sizeof bytes, &done));
  EXPECT_EQ(std::string(bytes, done), "hello");

  // Any other status keeps its body in memory; the file stays empty.
  plat_handle other = file_with("other", "");
  server.script(http_answer(404, "Not Found", "missing"));
  ASSERT_EQ(get(server.url("/m"), {}, other), 0);
  EXPECT_EQ(task.response.status, 404);
  EXPECT_EQ(body(), "missing");
  // Starts at 1 so a size call that never writes the value cannot pass the check for 0.
  uint64_t size = 1;
  ASSERT_TRUE(plat_file_size(other, &size));
  EXPECT_EQ(size, 0u);
}

TEST_F(transfer_test, AnnouncedHugeBodyTakesNoHugeBuffer) {
  // Announces about 4 GB but sends only 100 bytes, so the transfer fails. The arena must stay
  // under 2 MiB, showing the buffer is not sized from the announced length.
  server.script(raw_answer("HTTP/1.1 404 Not Found\r\nContent-Length: 4000000000\r\n\r\n" +
                           std::string(100, 'x')));
  ASSERT_EQ(get(server.url("/huge"), {}), 0);
  EXPECT_NE(task.curl_result, 0);
  EXPECT_LT(cache_bytes(other_mem), 2u << 20);
}

TEST_F(transfer_test, MemoryBodyPastTheCapFails) {
  // A body said to hold nearly the cap already: the next piece would pass it.
  char held[16] = {};
  task.other_mem = other_mem;
  task.error = error;
  task.request_ref = "r1";
  // Body, length and capacity are set by hand to sit just below CURL_HTTP_MEMORY_BODY_MAX; no
  // transfer runs.
  task.response.body = held;
  task.response.body_length = CURL_HTTP_MEMORY_BODY_MAX - 8;
  task.response.body_capacity = CURL_HTTP_MEMORY_BODY_MAX - 4;
  curl_callback_record record{&task, nullptr, nullptr};
  char piece[16] = {};
  // 16 more bytes would bring the length to MAX + 8, past the cap, so the callback takes none.
  EXPECT_EQ(write_callback(piece, 1, sizeof piece, &record), 0u);
  EXPECT_TRUE(std::string(error).starts_with("write_callback error reallocating buffer")) << error;
  // On refusal the old buffer and length are left as they were, and no large allocation is made.
  EXPECT_EQ(task.response.body, held);
  EXPECT_EQ(task.response.body_length, CURL_HTTP_MEMORY_BODY_MAX - 8);
  EXPECT_LT(cache_bytes(other_mem), 2u << 20);
}

TEST_F(transfer_test, LargeBodyInSmallPiecesArrivesWhole) {
  // 3 MiB sent in 16 KiB pieces makes the buffer grow many times.
  std::string data = pattern_bytes(3 << 20);
  server.script(timed_answer(200, data, 16 * 1024, 0, false));
  ASSERT_EQ(get(server.url("/big"), {}), 0);
  ASSERT_EQ(task.curl_result, 0) << error;
  EXPECT_TRUE(body() == data);
  // With 3 MiB of data the second bound below is 6 MiB plus 64 KiB.
  EXPECT_LT(cache_bytes(other_mem), 16u << 20);
  // Doubling ends at the announced length: no more than twice the body.
  EXPECT_LT(cache_bytes(other_mem), 2 * data.size() + (64u << 10));
}

TEST_F(transfer_test, GzipBodyIsRelayedDecoded) {
  // Half patterned, half repeated bytes, so the compressed body differs clearly from the decoded
  // one.
  std::string data = pattern_bytes(20000) + std::string(20000, 'a');
  server.script(http_answer(200, "OK", gzip(data), {{"Content-Encoding", "gzip"}}));
  ASSERT_EQ(get(server.url("/z"), {{"ACCEPT_ENCODING", "gzip"}}), 0);
  ASSERT_EQ(task.curl_result, 0) << error;
  EXPECT_TRUE(body() == data);
  EXPECT_EQ(task.response.body_length, data.size());
  // Setting ACCEPT_ENCODING sends the header, and libcurl decodes the body before it reaches the
  // write callback.
  EXPECT_EQ(server.requests().at(0).header("Accept-Encoding"), "gzip");
}

TEST_F(transfer_test, TimeoutOptionApplies) {
  server.script(timed_answer(200, "late", 4, 3000, false));
  // TIMEOUT_MS 300 must end the slow answer with CURLE_OPERATION_TIMEDOUT.
  ASSERT_EQ(get(server.url("/t"), {{"TIMEOUT_MS", "300"}}), 0);
  EXPECT_EQ(task.curl_result, CURLE_OPERATION_TIMEDOUT);
}

TEST_F(transfer_test, ClosedPortFails) {
  uint16_t port = 0;
  {
    // The server is destroyed at the end of this scope, leaving only its port number to connect
    // to.
    loopback_server gone;
    port = gone.port();
  }
  ASSERT_EQ(get("http://127.0.0.1:" + std::to_string(port) + "/", {}), 0);
  // The connect failure goes to curl_result with a "curl_error " text, while the return value
  // stays 0.
  EXPECT_EQ(task.curl_result, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(std::string(error).rfind("curl_error ", 0), 0u) << error;
}

TEST_F(transfer_test, PutSendsTheFileWithItsLength) {
  std::string data = pattern_bytes(100000);
  // Large enough that libcurl reads the PUT body in several callback calls.
  plat_handle file = file_with("body", data);
  server.script(http_answer(201, "Created"));
  curl_transfer_params params{};
  params.method = "put";
  std::string url = server.url("/put");
  params.url = url.c_str();
  params.content_type = "image/tif";
  params.body_file = file;
  prepare(params, 1);
  ASSERT_EQ(curl_http_proc(&task), 0);
  ASSERT_EQ(task.curl_result, 0) << error;
  EXPECT_EQ(task.response.status, 201);
  EXPECT_STREQ(error, "");
  loopback_request request = server.requests().at(0);
  EXPECT_EQ(request.method, "PUT");
  // The length is sent as Content-Length, and the given content type is not sent as a header.
  EXPECT_EQ(request.header("Content-Length"), "100000");
  EXPECT_EQ(request.header("Content-Type"), std::nullopt);
  EXPECT_TRUE(request.body == data);
}

TEST_F(transfer_test, FollowedRedirectSendsTheBodyAgain) {
  std::string data = pattern_bytes(50000);
  plat_handle file = file_with("body", data);
  // A 307 keeps the method and body, so the file has to be sent a second time.
  server.script(http_answer(307, "Temporary Redirect", "", {{"Location", "/again"}}));
  server.script(http_answer(200, "OK", "stored"));
  curl_options options{};
  ASSERT_EQ(options_from({{"FOLLOWLOCATION", "1"}}, &options), 0);
  curl_transfer_params params{};
  params.method = "put";
  std::string url = server.url("/first");
  params.url = url.c_str();
  params.content_type = "image/tif";
  params.body_file = file;
  // Options are copied after prepare so that preparation does not clear them.
  prepare(params, 1);
  task.options = options;
  ASSERT_EQ(curl_http_proc(&task), 0);
  ASSERT_EQ(task.curl_result, 0) << error;
  EXPECT_EQ(body(), "stored");
  std::vector<loopback_request> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/again");
  // Both requests must carry the whole file, so the body is read again from its start for the
  // second hop.
  EXPECT_TRUE(requests[0].body == data);
  EXPECT_TRUE(requests[1].body == data);
}

TEST_F(transfer_test, SimplePostSendsNoContentTypeUnlessGiven) {
  std::string data = pattern_bytes(3000);
  plat_handle file = file_with("body", data);
  // Runs once without and once with a caller header; each pass queues its own answer.
  for (bool with_type : {false, true}) {
    server.script(http_answer(200, "OK"));
    // Built each pass, though it is only passed in the second.
    key_value_map headers = map_of({{"content-type", "application/pdf"}});
    curl_transfer_params params{};
    params.method = "post";
    std::string url = server.url("/post");
    params.url = url.c_str();
    params.content_type = "application/pdf";
    params.body_file = file;
    if (with_type) {
      params.header_count = 1;
      params.headers = headers.pairs;
    }
    prepare(params, 1);
    ASSERT_EQ(curl_http_proc(&task), 0);
    ASSERT_EQ(task.curl_result, 0) << error;
  }
  std::vector<loopback_request> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Length"), "3000");
  EXPECT_EQ(requests[0].header("Transfer-Encoding"), std::nullopt);
  // The first POST uses Content-Length rather than chunked encoding, and sends no Content-Type
  // even though params.content_type was set.
  EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
  EXPECT_TRUE(requests[0].body == data);
  // A Content-Type appears only when the caller passes it as a header.
  EXPECT_EQ(requests[1].header("Content-Type"), "application/pdf");
}

TEST_F(transfer_test, SimplePostKeepsTheHeaderOption) {
  plat_handle file = file_with("body", "abc");
  server.script(http_answer(200, "OK"));
  curl_options options{};
  // A header from the HTTPHEADER option must still be sent alongside the engine's own headers for
  // the POST.
  ASSERT_EQ(options_from({{"HTTPHEADER", "X-Opt: 1"}}, &options), 0);
  curl_transfer_params params{};
  params.method = "post";
  std::string url = server.url("/post");
  params.url = url.c_str();
  params.content_type = "text/plain";
  params.body_file = file;
  prepare(params, 1);
  task.options = options;
  ASSERT_EQ(curl_http_proc(&task), 0);
  ASSERT_EQ(task.curl_result, 0) << error;
  loopback_request request = server.requests().at(0);
  EXPECT_EQ(request.header("X-Opt"), "1");
  EXPECT_EQ(request.header("Content-Type"), std::nullopt);
  // These options were attached by hand rather than through get, so the test frees them itself.
  free_curl_options(&task.options);
}

TEST_F(transfer_test, MultipartSendsThePartsThenTheFile) {
  std::string data = pattern_bytes(70000);
  plat_handle file = file_with("body", data);
  server.script(http_answer(200, "OK", "{\"id\":7}", {{"Content-Type", "application/json"}}));
  // The second part adds its own content type; the first has none, and none is sent for it.
  key_value_map parts[] = {
      map_of({{"name", "first"}, {"data", "one"}}),
      map_of({{"name", "second"}, {"data", "two"}, {"content-type", "text/x"}})};
  curl_transfer_params params{};
  params.method = "post";
  params.multi_part = 1;
  std::string url = server.url("/form");
  params.url = url.c_str();
  params.part_count = 2;
  params.parts = parts;
  params.file_name = "scan.pdf";
  params.content_type = "application/pdf";
  params.field_name = "upload";
  params.body_file = file;
  prepare(params, 1);
  ASSERT_EQ(curl_http_proc(&task), 0);
  ASSERT_EQ(task.curl_result, 0) << error;
  EXPECT_EQ(body(), "{\"id\":7}");
  EXPECT_STREQ(error, "");
  // The form parts arrive first, in order, and the file part comes last under field_name with its
  // file name and type.
  std::vector<loopback_part> sent = server.requests().at(0).parts();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].name, "first");
  EXPECT_EQ(sent[0].data, "one");
  EXPECT_EQ(sent[0].content_type, std::nullopt);
  EXPECT_EQ(sent[1].name, "second");
  EXPECT_EQ(sent[1].content_type, "text/x");
  EXPECT_EQ(sent[2].name, "upload");
  EXPECT_EQ(sent[2].file_name, "scan.pdf");
  EXPECT_EQ(sent[2].content_type, "application/pdf");
  EXPECT_TRUE(sent[2].data == data);
}

}  // namespace
