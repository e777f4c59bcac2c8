// Many clients at once: eight keep-alive connections ask image/get, image/thumbnail and image/info
// of random pages while the feeder scans and outputs are being made on a ninth. Every answer must
// be right for its page, and nothing may be refused but with the service's own busy answer.
//
// The requests here all run on the request processor, and none of them is a long method, so the
// only busy answer they can get is the listener's 503 "Service Unavailable" after its 20 s wait
// for the processor. "%s method is in progress" needs a long method (upload, copyto, an import or
// a download) in work, and "source is enabled" is given to methods of the TWAIN thread only: either
// would be a fault here.
#include "tests/documents/page_images.h"
#include "tests/e2e/twain_session_fixture.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;

constexpr int k_clients = 8;
constexpr int k_sheets = 24;
constexpr int k_sheet_delay_ms = 250;
// Longer than the listener's 20 s wait for the processor, so that its 503 is read, not missed.
constexpr int k_answer_limit_ms = 40000;
constexpr int k_scan_limit_ms = 60000;
// Failures kept for the report; the clients stop at the first.
constexpr size_t k_failures_kept = 20;

// What each sheet of the feeder looks like: a size of its own, so that an answer for the wrong
// page shows, and three kinds of page (1-bit pages are stored as PNG, the others as JPEG).
struct sheet_look {
  int width;
  int height;
  const char* format;
  int samples_per_pixel;
  int bits_per_sample;
};

sheet_look look_of(int sheet) {
  static const char* const k_formats[] = {"gray8", "rgb24", "rgb24", "bw"};
  const char* format = k_formats[sheet % 4];
  bool bw = sheet % 4 == 3;
  bool gray = sheet % 4 == 0;
  return {300 + 7 * sheet, 420 + 5 * sheet, format, bw || gray ? 1 : 3, bw ? 1 : 8};
}

std::string feeder_source() {
  std::string images;
  std::string faults;
  for (int sheet = 1; sheet <= k_sheets; ++sheet) {
    sheet_look look = look_of(sheet);
    char text[200];
    std::snprintf(text, sizeof text, R"(%s"%d":{"format":"%s","width":%d,"height":%d})",
                  sheet == 1 ? "" : ",", sheet, look.format, look.width, look.height);
    images += text;
    std::snprintf(text, sizeof text, R"(%s{"sheet":%d,"fault":"delay","ms":%d})",
                  sheet == 1 ? "" : ",", sheet, k_sheet_delay_ms);
    faults += text;
  }
  return R"({"name":"Sim Feeder","sheets":)" + std::to_string(k_sheets) + R"(,"sheet_images":{)" +
         images + R"(},"sheet_faults":[)" + faults + "]}";
}

unique_pix decode(const std::string& bytes) {
  return unique_pix(pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size()));
}

// What all the clients share: the pages stored so far, what was seen of each page, the counts of
// answers and the failures.
struct shared_run {
  std::atomic<int> pages{0};
  std::atomic<bool> stop{false};
  // Requests sent again after their keep-alive connection closed unanswered: none, as the clients
  // close the connections that the server closes.
  std::atomic<int> resent{0};
  std::mutex lock;
  std::map<int, size_t> page_sizes;  // page number -> its stored byte size, as first answered
  std::map<std::string, int> answers;
  std::map<std::string, int> status_events;  // method -> its status events "success"
  int busy = 0;
  std::vector<std::string> failures;

  void fail(const std::string& what) {
    std::lock_guard guard(lock);
    if (failures.size() < k_failures_kept) failures.push_back(what);
    stop = true;
  }
  void count(const std::string& kind) {
    std::lock_guard guard(lock);
    ++answers[kind];
  }
  void count_event(const std::string& method) {
    std::lock_guard guard(lock);
    ++status_events[method];
  }
  int events_of(const std::string& method) {
    std::lock_guard guard(lock);
    return status_events[method];
  }
  void count_busy() {
    std::lock_guard guard(lock);
    ++busy;
  }
  // Every answer about a page's stored size must agree with the first.
  bool same_size(int page, size_t size) {
    std::lock_guard guard(lock);
    auto [it, inserted] = page_sizes.emplace(page, size);
    return inserted || it->second == size;
  }
};

// Stored pages and output files are answered in pieces of this many bytes, and an answer of
// several pieces closes its connection after its last: a client that knows it opens a new one for
// its next request. Every other answer keeps its connection open.
constexpr size_t k_piece_bytes = 4096;

void close_after_pieces(keep_alive_connection& connection, const raw_http_answer& answer) {
  if (answer.status == 200 && answer.body.size() > k_piece_bytes) connection.close();
}

bool is_busy(const raw_http_answer& answer) {
  return answer.status == 503 && answer.reason == "Service Unavailable" && answer.body.empty();
}

class ManyClientsE2E : public twain_session_fixture {
 protected:
  std::string get_text(const std::string& path_and_query) {
    return request("GET", path_and_query, {E2E_ORIGIN, "x-quillscan-token: " + token});
  }
  std::string post_text(const std::string& path, const std::string& body) {
    return request("POST", path, {E2E_ORIGIN, "x-quillscan-token: " + token}, body);
  }

  // Reads the pulse stream until told to stop: page events raise the page count, which must
  // climb one page at a time; a status event with an error is a failure.
  void read_stream(shared_run& run, std::atomic<bool>& done) {
    int last_page = 0;
    while (!done) {
      auto chunk = stream->read_chunk(200);
      if (!chunk) continue;
      if (*chunk == E2E_LAST_CHUNK) {
        run.fail("the pulse stream ended");
        return;
      }
      size_t head = chunk->find("\r\n");
      std::string data = chunk->substr(head + 2, chunk->size() - head - 4);
      for (size_t at = 0; at < data.size();) {
        size_t end = data.find('\n', at);
        if (end == std::string::npos) end = data.size();
        std::string line = data.substr(at, end - at);
        at = end + 1;
        if (line.find_first_not_of(' ') == std::string::npos) continue;
        json event = json::parse(line, nullptr, false);
        if (event.is_discarded()) {
          run.fail("an event that is not JSON: " + line);
          continue;
        }
        if (event.contains("data") && event["method"] == "twain/source/enable") {
          int count = event["data"].value("image_count", 0);
          if (count != last_page + 1) run.fail("page event out of order: " + line);
          last_page = count;
          run.pages = count;
        } else if (event.value("status", "") == "error") {
          run.fail("an error status event: " + line);
        } else if (event.value("status", "") == "success") {
          run.count_event(event.value("method", ""));
        }
      }
    }
  }

  // One client: random pages, random kinds, every answer checked against the page's sheet.
  void client(shared_run& run, unsigned seed, keep_alive_connection& connection) {
    std::mt19937 random(seed);
    while (!run.stop) {
      int pages = run.pages;
      if (pages == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      int page = std::uniform_int_distribution<int>(1, pages)(random);
      int kind = std::uniform_int_distribution<int>(0, 2)(random);
      int size = std::uniform_int_distribution<int>(30, 120)(random);
      std::string path = kind == 0   ? "image/get?number=" + std::to_string(page)
                         : kind == 1 ? "image/thumbnail?number=" + std::to_string(page) +
                                           "&size=" + std::to_string(size)
                                     : "image/info?number=" + std::to_string(page);
      std::optional<raw_http_answer> answer =
          connection.exchange(get_text(path), k_answer_limit_ms);
      if (!answer) {
        run.fail(path + ": no answer");
        return;
      }
      if (kind == 0) close_after_pieces(connection, *answer);
      if (is_busy(*answer)) {
        run.count_busy();
        continue;
      }
      std::string why = kind == 0   ? check_page(run, page, *answer)
                        : kind == 1 ? check_thumbnail(page, size, *answer)
                                    : check_info(run, page, *answer);
      if (!why.empty()) {
        run.fail(path + ": " + why + " (status " + std::to_string(answer->status) + " " +
                 answer->reason + ", body " + answer->body.substr(0, 200) + ")");
        return;
      }
      run.count(path.substr(0, path.find('?')));
    }
  }

  static std::string check_page(shared_run& run, int page, const raw_http_answer& answer) {
    sheet_look look = look_of(page);
    if (answer.status != 200) return "not 200";
    std::string type = look.bits_per_sample == 1 ? "image/png" : "image/jpeg";
    if (answer.header("Content-Type") != type) return "not " + type;
    if (!run.same_size(page, answer.body.size())) return "a page size unlike the others";
    unique_pix pix = decode(answer.body);
    if (!pix) return "does not decode";
    if (pixGetWidth(pix.get()) != look.width || pixGetHeight(pix.get()) != look.height)
      return "decodes as " + std::to_string(pixGetWidth(pix.get())) + " x " +
             std::to_string(pixGetHeight(pix.get()));
    return "";
  }

  // The longer side (every sheet's height) about the asked size, the proportions kept; 1-bit
  // pages are scaled to gray by a reduction that cuts the width to a multiple of up to 8 pixels.
  static std::string check_thumbnail(int page, int size, const raw_http_answer& answer) {
    sheet_look look = look_of(page);
    if (answer.status != 200) return "not 200";
    if (answer.header("Content-Type") != "image/jpeg") return "not image/jpeg";
    unique_pix pix = decode(answer.body);
    if (!pix) return "does not decode";
    int w = pixGetWidth(pix.get());
    int h = pixGetHeight(pix.get());
    double expected_w = static_cast<double>(look.width) * size / look.height;
    double narrower_by = look.bits_per_sample == 1 ? 9 : 2;
    if (std::abs(h - size) > 2 || w < expected_w - narrower_by || w > expected_w + 2)
      return "thumbnail of " + std::to_string(w) + " x " + std::to_string(h);
    return "";
  }

  static std::string check_info(shared_run& run, int page, const raw_http_answer& answer) {
    sheet_look look = look_of(page);
    if (answer.status != 200) return "not 200";
    json info = json::parse(answer.body, nullptr, false);
    if (info.is_discarded() || !info.contains("imagedata_size")) return "not the info";
    json expected = {{"method", "image/info"},
                     {"status", "success"},
                     {"width", look.width},
                     {"length", look.height},
                     {"samples_per_pixel", look.samples_per_pixel},
                     {"bits_per_sample", look.bits_per_sample},
                     {"xresolution", 300},
                     {"yresolution", 300},
                     {"imagedata_size", info["imagedata_size"]}};
    if (info != expected) return "unlike the sheet";
    if (!run.same_size(page, info["imagedata_size"].get<size_t>()))
      return "a page size unlike the others";
    return "";
  }

  // Makes outputs of every page stored so far, TIFF and PDF in turn, and reads each back.
  void output_maker(shared_run& run, std::atomic<int>& whole_outputs,
                    keep_alive_connection& connection) {
    for (int round = 0; !run.stop; ++round) {
      int pages = run.pages;
      if (pages == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      bool pdf = round % 2 == 1;
      std::string name = pdf ? "all_pdf" : "all_tif";
      std::string images;
      for (int page = 1; page <= pages; ++page)
        images += (page == 1 ? "" : ",") + std::to_string(page);
      std::string body = R"({"images":[)" + images + R"(],"format":")" + (pdf ? "pdf" : "tif") +
                         R"(","name":")" + name + R"(","overwrite":true})";
      std::optional<raw_http_answer> made =
          connection.exchange(post_text("output/create", body), k_answer_limit_ms);
      if (made && is_busy(*made)) {
        run.count_busy();
        continue;
      }
      json answer = made ? json::parse(made->body, nullptr, false) : json();
      if (!made || made->status != 200 || answer.is_discarded() ||
          answer.value("status", "") != "success" || answer.value("num_pages", 0) != pages) {
        run.fail("output/create of " + std::to_string(pages) +
                 " pages: " + (made ? made->body : std::string("no answer")));
        return;
      }
      std::optional<raw_http_answer> got = connection.exchange(
          get_text("output/get?name=" + name + "&base64=false"), k_answer_limit_ms);
      while (got && is_busy(*got)) {
        run.count_busy();
        got = connection.exchange(get_text("output/get?name=" + name + "&base64=false"),
                                  k_answer_limit_ms);
      }
      if (got) close_after_pieces(connection, *got);
      if (std::string why = check_output(got, pdf, pages, answer.value("size", -1)); !why.empty()) {
        run.fail("output/get of " + name + ": " + why);
        return;
      }
      run.count(pdf ? "output pdf" : "output tif");
      if (pages == k_sheets) ++whole_outputs;
    }
  }

  static std::string check_output(const std::optional<raw_http_answer>& got, bool pdf, int pages,
                                  long long size) {
    if (!got || got->status != 200) return "not 200";
    if (static_cast<long long>(got->body.size()) != size) return "not the size output/create gave";
    if (pdf) return got->body.compare(0, 5, "%PDF-") == 0 ? "" : "not a PDF";
    PIXA* read = pixaReadMemMultipageTiff(reinterpret_cast<const l_uint8*>(got->body.data()),
                                          got->body.size());
    if (read == nullptr) return "the TIFF does not decode";
    std::string why;
    if (pixaGetCount(read) != pages)
      why = "TIFF of " + std::to_string(pixaGetCount(read)) + " pages";
    for (int i = 0; why.empty() && i < pages; ++i) {
      sheet_look look = look_of(i + 1);
      PIX* pix = pixaGetPix(read, i, L_CLONE);
      if (pixGetWidth(pix) != look.width || pixGetHeight(pix) != look.height)
        why = "TIFF page " + std::to_string(i + 1) + " unlike its sheet";
      pixDestroy(&pix);
    }
    pixaDestroy(&read);
    return why;
  }
};

TEST_F(ManyClientsE2E, EveryAnswerIsRightWhileTheFeederScansAndOutputsAreMade) {
  setMsgSeverity(L_SEVERITY_NONE);
  ASSERT_TRUE(sandbox.link_kits({"libtarvelo.so"}));
  ASSERT_NO_FATAL_FAILURE(start_reserved(feeder_source()));

  shared_run run;
  std::atomic<bool> stream_done{false};
  std::thread reader([&] { read_stream(run, stream_done); });
  std::optional<raw_http_answer> enabled =
      http_exchange(sandbox.port(), post_text("twain/source/enable", "{}"));
  ASSERT_TRUE(enabled.has_value());
  EXPECT_EQ(enabled->body, R"({"method":"twain/source/enable","status":"success"})");

  std::atomic<int> whole_outputs{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < k_clients; ++i)
    clients.emplace_back([&, i] {
      keep_alive_connection connection(sandbox.port());
      client(run, 1000u + static_cast<unsigned>(i), connection);
      run.resent += connection.resent();
    });
  std::thread maker([&] {
    keep_alive_connection connection(sandbox.port());
    output_maker(run, whole_outputs, connection);
    run.resent += connection.resent();
  });

  // Until the feeder is empty and an output of all its pages was made and read back.
  bool scanned = wait_until([&] { return run.stop || whole_outputs > 0; }, k_scan_limit_ms);
  run.stop = true;
  for (std::thread& client : clients) client.join();
  maker.join();

  EXPECT_TRUE(scanned) << "pages after the limit: " << run.pages;
  EXPECT_TRUE(run.failures.empty()) << [&] {
    std::string text;
    for (const std::string& failure : run.failures) text += failure + "\n";
    return text;
  }();
  EXPECT_EQ(run.resent, 0) << "requests whose keep-alive connection closed unanswered";
  // Each kind was asked often enough to count.
  for (const char* kind : {"image/get", "image/thumbnail", "image/info", "output tif"})
    EXPECT_GE(run.answers[kind], 5) << kind;
  std::printf("answers:");
  for (const auto& [kind, count] : run.answers) std::printf(" %s %d,", kind.c_str(), count);
  std::printf(" busy (503) %d\n", run.busy);

  std::optional<raw_http_answer> disabled = http_exchange(
      sandbox.port(),
      request("POST", "twain/source/disable", {E2E_ORIGIN, "x-quillscan-token: " + token}));
  ASSERT_TRUE(disabled.has_value());
  EXPECT_EQ(disabled->body, R"({"method":"twain/source/disable","status":"success"})");
  std::string count;
  EXPECT_TRUE(wait_until(
      [&] {
        auto answer = http_exchange(sandbox.port(), get_text("image/count"));
        count = answer ? answer->body : "";
        return count.find(R"("scanner_enabled":false)") != std::string::npos;
      },
      10000));
  EXPECT_EQ(count, R"({"method":"image/count","status":"success","image_count":)" +
                       std::to_string(k_sheets) +
                       R"(,"scanner_enabled":false,"scan_session_count":0})");
  // Each request answered posted its status event on the pulse stream: none was lost.
  for (const char* kind : {"image/get", "image/thumbnail", "image/info"})
    EXPECT_TRUE(wait_until([&] { return run.events_of(kind) == run.answers[kind]; }, 10000))
        << kind << ": " << run.events_of(kind) << " status events for " << run.answers[kind]
        << " answers";
  stream_done = true;
  reader.join();
  std::string errors;
  for (const std::string& name : files_in(sandbox.log_folder("errors")))
    errors += read_file(sandbox.log_folder("errors") + "/" + name);
  EXPECT_EQ(errors, "") << "the error log";
}

}  // namespace
