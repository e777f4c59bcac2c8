// A real browser drives the service as a web application does: Debian's chromium, headless, loads
// the page of this folder from the test's own loopback origin, and the page lists the scanners,
// reserves the service and reads its pulse stream, scans the stand-in feeder, shows the pages in
// the page, makes a TIFF and a PDF output of them and fetches both, and releases the service. The
// browser's own rules (preflight, allowed origins, the token header, streamed answers, images)
// decide whether it works. The test reads each step's result from the page; when one fails it names
// the step and keeps a screenshot of the page beside the test's output.
//
// The guide's example page (docs/example/, the page scripts/demo serves) runs here as well, with
// the guide's example scanners: it must scan, deskew, make a PDF and have the service upload it.
#include "demo/page_server.h"
#include "tests/browser/chromium_driver.h"
#include "tests/e2e/reservation_fixture.h"
#include "tests/platform/loopback_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

using json = nlohmann::json;

// Everything a test does, the service's start and the browser's included, ends within this; a
// failure's screenshot and the browser's end take at most their own limits after it, and the test
// runner's limit (60 s) stands behind them all.
constexpr auto k_test_budget = std::chrono::seconds(40);
constexpr auto k_screenshot_limit = std::chrono::seconds(5);
constexpr auto k_poll_interval = std::chrono::milliseconds(100);
constexpr int k_log_limit_ms = 5000;
constexpr size_t k_failure_log_bytes = 3000;

constexpr const char* k_scanner = "Sim Feeder";
constexpr int k_sheets = 2;
// The feeder's first sheet is one bit (a PNG page), its second colour (a JPEG page), each of
// its own size.
constexpr const char* k_fixture =
    R"({"default":"Sim Feeder","sources":[{"name":"Sim Flatbed","feeder":false},)"
    R"({"name":"Sim Feeder","sheets":2,)"
    R"("image":{"format":"bw","width":425,"height":550,"resolution":50},)"
    R"("sheet_images":{"2":{"format":"rgb24","width":340,"height":440,"resolution":40}}}]})";

const std::vector<std::string> k_page_steps = {"info",
                                               "reserve",
                                               "open",
                                               "enable",
                                               "disable",
                                               "image/count",
                                               "close",
                                               "image/info",
                                               "image/get",
                                               "output/create tiff",
                                               "output/get tiff",
                                               "output/create pdf",
                                               "output/get pdf",
                                               "release"};

struct page_step {
  std::string name;
  bool ok = false;
  std::string detail;
  bool rejected = false;
};

// A page server on a port that no other test process has claimed for a service it starts.
class test_page_server {
 public:
  test_page_server(const std::string& folder, const std::string& address, bool also_ipv6) {
    page_server_options options;
    options.also_ipv6_loopback = also_ipv6;
    options.accept_port = [this](uint16_t port) {
      claim_ = std::make_unique<loopback_port_claim>(port);
      return claim_->port() != 0;
    };
    server_ = std::make_unique<page_server>(folder, address, options);
  }
  bool ok() const { return server_->ok(); }
  uint16_t port() const { return server_->port(); }
  std::vector<page_upload> uploads() const { return server_->uploads(); }

 private:
  std::unique_ptr<loopback_port_claim> claim_;
  std::unique_ptr<page_server> server_;
};

std::string steps_text(const std::vector<page_step>& steps) {
  std::string text;
  for (const page_step& step : steps)
    text += "  " + step.name + ": " + (step.ok ? "ok" : "FAILED") + " (" + step.detail + ")\n";
  return text;
}

class BrowserPage : public reservation_fixture {
 protected:
  void SetUp() override {
    deadline = std::chrono::steady_clock::now() + k_test_budget;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    screenshot_path = (std::filesystem::current_path() /
                       (std::string(info->test_suite_name()) + "." + info->name() + ".failure.png"))
                          .string();
    std::error_code ignored;
    std::filesystem::remove(screenshot_path, ignored);
    reservation_fixture::SetUp();
  }

  void TearDown() override {
    std::vector<pid_t> left = browser.stop();
    std::string ids;
    for (pid_t pid : left) ids += " " + std::to_string(pid);
    EXPECT_TRUE(left.empty()) << "browser processes outlived the kill of their group:" << ids;
    reservation_fixture::TearDown();
  }

  // The service with the fixture's scanners and the PDF writer in its kit folder.
  void start_service() {
    ASSERT_TRUE(sandbox.link_kits({"libtarvelo.so"}));
    std::string path = sandbox.root() + "/fixture.json";
    std::ofstream(path) << k_fixture;
    start({{"QUILL_SCAN_TWAIN_FIXTURE", path}});
  }

  // The service with the guide's example scanners and the kits its example page uses: the PDF
  // writer and the imaging kit (deskew).
  void start_example_service() {
    ASSERT_TRUE(sandbox.link_kits({"libtarvelo.so", "libvisimage.so"}));
    start({{"QUILL_SCAN_TWAIN_FIXTURE", std::string(QUILL_EXAMPLE_PAGE_DIR) + "/scanners.json"}});
  }

  // Polls the expression until its value satisfies done; the last value, or none when the
  // deadline passed first (the test has then failed, with a screenshot).
  std::optional<json> wait_for_page(const std::string& expression,
                                    const std::function<bool(const json&)>& done,
                                    const std::string& what) {
    std::string error;
    for (;;) {
      auto value = browser.evaluate(expression, false, deadline, &error);
      if (value && done(*value)) return value;
      if (std::chrono::steady_clock::now() + k_poll_interval >= deadline) {
        fail_with_screenshot("the page did not get to " + what + " in time" +
                             (value ? "; it says " + value->dump() : "") +
                             (error.empty() ? "" : "; last browser error: " + error));
        return std::nullopt;
      }
      std::this_thread::sleep_for(k_poll_interval);
    }
  }

  std::string page_url(const std::string& host, uint16_t port) const {
    return "http://" + host + ":" + std::to_string(port) +
           "/scan_page.html?service=" + url_component(sandbox.base_url()) +
           "&scanner=" + url_component(k_scanner) + "&pages=" + std::to_string(k_sheets);
  }

  // Starts the browser, loads the page and waits until it has run every step it could; the
  // steps as the page reports them. A browser or page that does not get there fails the test.
  std::vector<page_step> run_page(const std::string& url) {
    std::string error;
    if (!browser.start(sandbox.root() + "/browser", deadline, &error)) {
      fail_with_screenshot("the browser did not start: " + error);
      return {};
    }
    if (!browser.open_page(url, deadline, &error)) {
      fail_with_screenshot("the browser could not load " + url + ": " + error);
      return {};
    }
    json results;
    for (;;) {
      auto value = browser.evaluate("window.quillResults", false, deadline, &error);
      if (value && value->is_object()) {
        results = *value;
        if (results.value("done", false)) break;
      }
      if (std::chrono::steady_clock::now() + k_poll_interval >= deadline) {
        std::string running = "(none)";
        if (results.is_object())
          for (const json& step : results.value("steps", json::array()))
            if (step.value("detail", "") == "running") running = step.value("name", "?");
        fail_with_screenshot("the page did not finish in time; step running: " + running +
                             (error.empty() ? "" : "; last browser error: " + error));
        return {};
      }
      std::this_thread::sleep_for(k_poll_interval);
    }
    std::vector<page_step> steps;
    for (const json& step : results.value("steps", json::array()))
      steps.push_back({step.value("name", "?"), step.value("ok", false), step.value("detail", ""),
                       step.value("rejected", false)});
    return steps;
  }

  // Fails the test with the message, what the page and the browser said, and a screenshot.
  void fail_with_screenshot(const std::string& message) {
    std::string error;
    // The page's own deadline may be spent already: the screenshot has a limit of its own.
    auto limit = std::chrono::steady_clock::now() + k_screenshot_limit;
    std::string shot = browser.screenshot(screenshot_path, limit, &error)
                           ? "screenshot of the page: " + screenshot_path
                           : "no screenshot: " + error;
    std::string said;
    for (const std::string& line : browser.page_messages()) said += "  " + line + "\n";
    std::string access = access_log_text();
    if (access.size() > k_failure_log_bytes)
      access = access.substr(access.size() - k_failure_log_bytes);
    ADD_FAILURE() << message << "\n"
                  << shot << "\nthe page's console and the browser's messages:\n"
                  << said << "the service's access log (end):\n"
                  << access << "the browser's log (end):\n"
                  << browser.log_tail(k_failure_log_bytes);
  }

  // Fails the test naming the first step that failed, unless every one passed.
  bool all_passed(const std::vector<page_step>& steps) {
    for (const page_step& step : steps) {
      if (!step.ok) {
        fail_with_screenshot("the page failed at step '" + step.name + "': " + step.detail +
                             "\nsteps:\n" + steps_text(steps));
        return false;
      }
    }
    return true;
  }

  // Whether the access log gets a line with this verb, route, status and log text.
  bool access_logged(const std::string& verb, const std::string& uri, int status,
                     const std::string& text) {
    return wait_until(
        [&] {
          std::istringstream lines(access_log_text());
          for (std::string line; std::getline(lines, line);) {
            auto fields = access_log::fields(line);
            if (fields.size() > access_log::DATA && fields[access_log::VERB] == verb &&
                fields[access_log::URI] == uri &&
                fields[access_log::STATUS] == std::to_string(status) &&
                fields[access_log::DATA] == text)
              return true;
          }
          return false;
        },
        k_log_limit_ms);
  }

  browser_deadline deadline;
  std::string screenshot_path;
  chromium_browser browser;
};

TEST_F(BrowserPage, ScansShowsThePagesAndReleasesFromAnAllowedOrigin) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  // "localhost" is another origin than the service's 127.0.0.1, and one the default list allows.
  test_page_server pages(QUILL_BROWSER_PAGE_DIR, "127.0.0.1", true);
  ASSERT_TRUE(pages.ok());
  std::vector<page_step> steps = run_page(page_url("localhost", pages.port()));
  if (steps.empty() || !all_passed(steps)) return;
  std::vector<std::string> names;
  for (const page_step& step : steps) names.push_back(step.name);
  ASSERT_EQ(names, k_page_steps) << steps_text(steps);

  // The browser asked before each request that carries the token header (preflight), and the
  // stream ran from the reserve until the release ended it.
  EXPECT_TRUE(access_logged("Options", "twain/source/open", 204, "-"));
  EXPECT_TRUE(access_logged("Options", "image/get", 204, "-"));
  EXPECT_TRUE(access_logged("Options", "output/create", 204, "-"));
  EXPECT_TRUE(access_logged("Options", "output/get", 204, "-"));
  EXPECT_TRUE(access_logged("Post", "reserve", 200, "initial chunked response"));
  EXPECT_TRUE(tray_reads("104 quill_scan ready"));
}

// What the example page shows once it has finished, as one JSON object.
constexpr const char* k_example_summary = R"(({
  state: document.body.dataset.state || '',
  says: document.getElementById('state').textContent,
  steps: [...document.querySelectorAll('#steps li')].map((item) => item.textContent),
  thumbnails: [...document.querySelectorAll('#thumbnails img')].map((image) => image.naturalWidth),
  page: document.getElementById('page').naturalWidth,
  download: document.getElementById('download') ? document.getElementById('download').href : '',
  events: document.getElementById('events').textContent.split('\n').filter((line) => line),
}))";

TEST_F(BrowserPage, TheGuidesExamplePageScansDeskewsMakesAPdfAndUploadsIt) {
  ASSERT_NO_FATAL_FAILURE(start_example_service());
  test_page_server pages(QUILL_EXAMPLE_PAGE_DIR, "127.0.0.1", true);
  ASSERT_TRUE(pages.ok());
  // As scripts/demo prints it: the page's own address with the service's; the upload goes to the
  // page's server, by the page's default.
  std::string url = "http://localhost:" + std::to_string(pages.port()) +
                    "/?service=" + url_component(sandbox.base_url());
  std::string error;
  ASSERT_TRUE(browser.start(sandbox.root() + "/browser", deadline, &error)) << error;
  if (!browser.open_page(url, deadline, &error)) {
    fail_with_screenshot("the browser could not load " + url + ": " + error);
    return;
  }
  auto settled = [](const json& value) { return value != "" && value != "running"; };
  auto ready = wait_for_page("document.body.dataset.state || ''", settled, "its scanner list");
  if (!ready) return;
  if (*ready != "ready") {
    fail_with_screenshot("the page did not list the scanners: " + ready->dump());
    return;
  }
  auto chosen =
      browser.evaluate("document.getElementById('scanner').value", false, deadline, &error);
  ASSERT_TRUE(chosen.has_value()) << error;
  EXPECT_EQ(*chosen, "Example Feeder") << "the service's default scanner is the one chosen";

  ASSERT_TRUE(
      browser.evaluate("document.getElementById('scan').click(), true", false, deadline, &error))
      << error;
  auto finished = wait_for_page(
      "document.body.dataset.state || ''",
      [](const json& value) { return value == "done" || value == "failed"; },
      "the end of its scan");
  if (!finished) return;
  auto summary = browser.evaluate(k_example_summary, false, deadline, &error);
  ASSERT_TRUE(summary.has_value()) << error;
  if (*finished != "done") {
    fail_with_screenshot("the example page failed: " + summary->dump(2));
    return;
  }

  // Three sheets of the feeder and the deskewed first page, each shown; page 1 shown at full size.
  const json& thumbnails = (*summary)["thumbnails"];
  ASSERT_EQ(thumbnails.size(), 4u) << summary->dump(2);
  for (const json& width : thumbnails) EXPECT_GT(width.get<int>(), 0) << summary->dump(2);
  EXPECT_EQ((*summary)["page"], 200) << summary->dump(2);
  EXPECT_EQ((*summary)["download"].get<std::string>().rfind("blob:", 0), 0u) << summary->dump(2);

  // The service uploaded the PDF to the page's server, as the page asked.
  std::vector<page_upload> uploads = pages.uploads();
  ASSERT_EQ(uploads.size(), 1u) << summary->dump(2);
  EXPECT_EQ(uploads[0].content_type, "application/pdf");
  EXPECT_EQ(uploads[0].body.rfind("%PDF-", 0), 0u);

  // The stream ran from the reserve answer to the release event.
  const json& events = (*summary)["events"];
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(json::parse(events.front().get<std::string>())["method"], "reserve");
  EXPECT_EQ(json::parse(events.back().get<std::string>()),
            json::parse(R"({"method":"release","status":"success"})"));
  EXPECT_TRUE(access_logged("Post", "reserve", 200, "initial chunked response"));
  EXPECT_TRUE(tray_reads("104 quill_scan ready"));
}

TEST_F(BrowserPage, APageOfAnOriginNotAllowedGetsNoAnswer) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  // 127.0.0.2 is a loopback address of its own: not in the default list of allowed origins.
  test_page_server pages(QUILL_BROWSER_PAGE_DIR, "127.0.0.2", false);
  ASSERT_TRUE(pages.ok());
  std::vector<page_step> steps = run_page(page_url("127.0.0.2", pages.port()));
  if (steps.empty()) return;
  ASSERT_EQ(steps.size(), 1u) << steps_text(steps);
  EXPECT_EQ(steps[0].name, "info");
  EXPECT_FALSE(steps[0].ok);
  EXPECT_TRUE(steps[0].rejected) << "the browser itself must refuse the answer: "
                                 << steps[0].detail;
  EXPECT_TRUE(access_logged("Get", "info", 403, "Forbidden Origin Not Allowed"));

  // A reserve from that page is refused at its preflight: the fetch rejects as well.
  std::string error;
  auto refused = browser.evaluate(
      "fetch('" + sandbox.base_url() +
          "reserve', {method: 'POST', headers: {'Content-Type': 'application/json'}, "
          "body: JSON.stringify({name: 'elsewhere'})})"
          ".then((r) => 'answered ' + r.status, (e) => 'rejected: ' + e)",
      true, deadline, &error);
  ASSERT_TRUE(refused.has_value()) << error;
  EXPECT_EQ(refused->get<std::string>().rfind("rejected: ", 0), 0u) << refused->dump();
  EXPECT_TRUE(access_logged("Options", "reserve", 403, "Forbidden Origin Not Allowed"));

  // Nothing was reserved: an allowed application reserves the service now.
  reserve();
}

}  // namespace
