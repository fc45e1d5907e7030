/*
 * Checks zavri::ocr_image_with, ocr_image_async and normalise_ocr_text against ocr_server.py,
 * started fresh for every test by the fixture with the text "Hello\r\nWorld". Tests read the last
 * request back from /__last and a request count from /__count. An /answer/<base64url JSON>/ path
 * makes the server reply with a chosen status, content type and body, so a test can script both
 * what the client sends and what it receives. Each test gets a temporary directory for image
 * files, removed in TearDown.
 */
#include <curl/curl.h>
#include <sys/stat.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "https_test_server.h"
#include "app/ocr.h"

namespace {

using host::Json;
using testing_support::TestServer;

constexpr const char* kKey = "K12345678901234";

// curl write callback that appends each chunk to the std::string given as WRITEDATA. It returns
// the full size because any other value makes curl abort the transfer.
size_t collect(char* d, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(d, s * n);
  return s * n;
}

class OcrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zavri-ocr-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write_file(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string endpoint() const { return server_.origin("ocr.localhost") + "/parse/image"; }

  // An endpoint whose answer is the given status, content type and body.
  std::string answering(int status, const std::string& body,
                        const std::string& type = "application/json") const {
    // The wanted reply is JSON, base64 encoded and then made URL-safe: + becomes -, / becomes _,
    // and the = padding is dropped, so it fits in one path segment.
    std::string wanted = Json{{"status", status}, {"content_type", type}, {"body", body}}.dump();
    gchar* enc = g_base64_encode(reinterpret_cast<const guchar*>(wanted.data()), wanted.size());
    std::string s(enc);
    g_free(enc);
    for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!s.empty() && s.back() == '=') s.pop_back();
    return server_.origin("ocr.localhost") + "/answer/" + s + "/parse/image";
  }

  Json server_get(const std::string& path) {
    std::string body;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, (server_.origin("ocr.localhost") + path).c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, (testing_support::test_certs() + "/ca.pem").c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
    curl_easy_cleanup(h);
    return Json::parse(body);
  }

  std::string dir_;
  // One server per test, so /__last and /__count reflect only that test's requests.
  TestServer server_{"ocr_server.py", {"--text", "Hello\r\nWorld"}};
};

TEST_F(OcrTest, SendsTheFiveFieldsAndTheKey) {
  // The length 16 is given because the bytes contain NULs that would otherwise end the C string
  // early.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  auto result = zavri::ocr_image_with(endpoint(), kKey, write_file("PHOTO.PNG", png));
  ASSERT_TRUE(result.ok) << result.error;
  // The server's "Hello\r\nWorld" comes back with the CR LF collapsed into one space.
  EXPECT_EQ(result.value, "Hello World");

  Json last = server_get("/__last");
  EXPECT_EQ(last["apikey"], kKey);
  EXPECT_EQ(last["content_type"].get<std::string>().rfind("multipart/form-data; boundary=", 0), 0u);
  const std::pair<const char*, std::string> fields[] = {
      {"base64Image", "data:image/png;base64,iVBORw0KGgoAAAANSUhEUg=="},
      {"language", "eng"},
      {"OCREngine", "2"},
      {"isOverlayRequired", "false"},
      {"scale", "true"},
  };
  // All five fields must arrive in this order. Each must be a plain form-data part with no
  // filename and exactly one header.
  ASSERT_EQ(last["parts"].size(), std::size(fields)) << last.dump();
  for (size_t i = 0; i < std::size(fields); ++i) {
    const Json& part = last["parts"][i];
    EXPECT_EQ(part["name"], fields[i].first);
    EXPECT_EQ(part["value"], fields[i].second);
    EXPECT_EQ(part["disposition"], "form-data");
    EXPECT_TRUE(part["filename"].is_null());
    EXPECT_EQ(part["headers"].size(), 1u) << part.dump();  // no content type of its own
  }
}

TEST_F(OcrTest, MimeTypeComesFromTheNameAlone) {
  // The MIME type follows only the final extension, case-insensitively: .png gives image/png, and
  // anything else, including image.png.txt and no extension, gives image/jpeg, even though the
  // bytes are PNG bytes every time.
  const std::string png = "\x89PNG";
  const std::pair<std::string, std::string> cases[] = {
      {"PHOTO.PNG", "data:image/png;base64,iVBORw=="},
      {"shot.Png", "data:image/png;base64,iVBORw=="},
      {"picture.jpg", "data:image/jpeg;base64,iVBORw=="},
      {"image.png.txt", "data:image/jpeg;base64,iVBORw=="},
      {"noextension", "data:image/jpeg;base64,iVBORw=="},
  };
  for (const auto& [name, data_url] : cases) {
    ASSERT_TRUE(zavri::ocr_image_with(endpoint(), kKey, write_file(name, png)).ok) << name;
    EXPECT_EQ(server_get("/__last")["parts"][0]["value"], data_url) << name;
  }
  // An empty file still sends a data URL, with an empty base64 payload.
  ASSERT_TRUE(zavri::ocr_image_with(endpoint(), kKey, write_file("empty", "")).ok);
  EXPECT_EQ(server_get("/__last")["parts"][0]["value"], "data:image/jpeg;base64,");
}

TEST_F(OcrTest, AnswersAreReadByTheirJsonContent) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string expected;  // text or error
    std::string type = "application/json";
  };
  // The HTTP status does not decide the outcome: the 403 with parsed results succeeds, and the 500
  // fails because its JSON reports an error. IsErroredOnProcessing counts only as JSON true, so
  // "true" and 1 fall through to the results. On error, ErrorMessage comes back as its JSON text,
  // or null when absent. Only the first parsed result is used, and a missing or non-string text
  // gives "".
  const Case cases[] = {
      {200, R"({"IsErroredOnProcessing":true,"ErrorMessage":["E101: Timed out","retry"]})", false,
       R"(["E101: Timed out","retry"])"},
      {200, R"({"IsErroredOnProcessing":true,"ErrorMessage":"File failed validation"})", false,
       R"("File failed validation")"},
      {200, R"({"IsErroredOnProcessing":true})", false, "null"},
      {200, R"({"IsErroredOnProcessing":"true","ParsedResults":[{"ParsedText":"a b"}]})", true, "a b"},
      {200, R"({"IsErroredOnProcessing":1,"ParsedResults":[{"ParsedText":"one"}]})", true, "one"},
      {500, R"({"IsErroredOnProcessing":true,"ErrorMessage":{"code":5}})", false, R"({"code":5})"},
      {403, R"({"ParsedResults":[{"ParsedText":"still read"}]})", true, "still read"},
      {200, "Internal error", false, "error decoding response body", "text/plain"},
      {502, "Bad gateway", false, "error decoding response body", "text/html"},
      {200, "", false, "error decoding response body"},
      {200, R"({"ParsedResults":[{"ParsedText":"first"},{"ParsedText":"second"}]})", true, "first"},
      {200, R"({"ParsedResults":[{"ParsedText":"line one\r\nline two"}]})", true, "line one line two"},
      {200, R"({"ParsedResults":[{"ParsedText":"ab\rcd"}]})", true, "abcd"},
      {200, R"({"ParsedResults":[]})", true, ""},
      {200, R"({"ParsedResults":[{}]})", true, ""},
      {200, R"({"ParsedResults":[{"ParsedText":7}]})", true, ""},
      {200, R"({"ParsedResults":{"ParsedText":"x"}})", true, ""},
      {200, "[1,2]", true, ""},
  };
  const std::string image = write_file("image.jpg", "jpeg bytes");
  for (const Case& c : cases) {
    auto r = zavri::ocr_image_with(answering(c.status, c.body, c.type), kKey, image);
    EXPECT_EQ(r.ok, c.ok) << c.body;
    EXPECT_EQ(r.ok ? r.value.get<std::string>() : r.error, c.expected) << c.body;
  }
}

TEST_F(OcrTest, AnAnswerNestedTooDeepIsRefused) {
  const std::string image = write_file("image.jpg", "jpeg bytes");
  std::string deep;
  // 1000 levels of nested arrays inside ErrorMessage; the client must refuse to decode this body
  // rather than return it.
  for (int i = 0; i < 1000; ++i) deep += "[";
  for (int i = 0; i < 1000; ++i) deep += "]";
  auto r = zavri::ocr_image_with(
      answering(200, R"({"IsErroredOnProcessing":true,"ErrorMessage":)" + deep + "}"), kKey, image);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "error decoding response body");
}

TEST_F(OcrTest, FailuresBeforeAnAnswer) {
  const std::string image = write_file("image.jpg", "jpeg bytes");
  // A pipe with no writer would hold the worker for good.
  const std::string fifo = dir_ + "/pipe.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string endpoint, key, path, error;
  };
  // Port 1 on ocr.localhost is expected to refuse connections. The key containing CR LF must be
  // rejected while the request is built, not sent as an extra header.
  const Case cases[] = {
      {endpoint(), kKey, dir_ + "/missing.png", "No such file or directory (os error 2)"},
      {endpoint(), kKey, dir_, "Is a directory (os error 21)"},
      {endpoint(), kKey, fifo, "not a regular file"},
      {endpoint(), kKey, std::string(image).append(1, '\0').append(".png"), "path contains a NUL character"},
      {"https://ocr.localhost:1/parse/image", kKey, image,
       "error sending request for url (https://ocr.localhost:1/parse/image)"},
      {"not a url", kKey, image, "builder error"},
      {"", kKey, image, "builder error"},
      {endpoint(), "K1234\r\nX-Injected: 1", image, "builder error"},
  };
  // The request count is unchanged afterwards, which shows that none of these failures reached the
  // server.
  int before = server_get("/__count").get<int>();
  for (const Case& c : cases) {
    auto r = zavri::ocr_image_with(c.endpoint, c.key, c.path);
    EXPECT_FALSE(r.ok) << c.error;
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_EQ(server_get("/__count").get<int>(), before);
}

// The asynchronous runtime as the program has it: a pool of 16 workers.
class Pool {
 public:
  // Up to 16 threads, not exclusive. Freeing with immediate FALSE and wait TRUE lets queued jobs
  // finish before returning.
  Pool() { pool_ = g_thread_pool_new(run, nullptr, 16, FALSE, nullptr); }
  ~Pool() { g_thread_pool_free(pool_, FALSE, TRUE); }
  // Each job is heap-allocated and owned by run, which deletes it through unique_ptr once it has
  // been called.
  void spawn(std::function<void()> fn) { g_thread_pool_push(pool_, new std::function<void()>(std::move(fn)), nullptr); }

 private:
  static void run(gpointer data, gpointer) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
    (*fn)();
  }
  GThreadPool* pool_;
};

TEST_F(OcrTest, ASilentServiceHoldsNoWorkerAndEndsWithTheSendingError) {
  testing_support::SilentListener silent;
  const std::string silent_endpoint = "https://ocr.localhost:" + std::to_string(silent.port()) + "/parse/image";
  const std::string image = write_file("image.jpg", "jpeg bytes");
  constexpr int kImports = 20;
  // kImports, 20, exceeds the pool's 16 threads, so the answered call could not run in time if
  // each stalled call kept a worker through its 3-second timeout.
  std::vector<std::promise<zavri::CommandResult>> stalled(kImports);
  std::promise<zavri::CommandResult> answered;
  {
    Pool pool;
    for (auto& p : stalled)
      pool.spawn([&, p = &p] {
        zavri::ocr_image_async(
            silent_endpoint, kKey, image, [p](zavri::CommandResult r) { p->set_value(std::move(r)); },
            std::chrono::seconds(3));
      });
    // With every import waiting on the silent service, the runtime still runs new work.
    pool.spawn([&] {
      zavri::ocr_image_async(endpoint(), kKey, image,
                             [&](zavri::CommandResult r) { answered.set_value(std::move(r)); });
    });
    auto result = answered.get_future().get();
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.value, "Hello World");
  }
  for (auto& p : stalled) {
    auto r = p.get_future().get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "error sending request for url (" + silent_endpoint + ")");
  }
  // Every one of the 20 calls connected to the silent listener before failing.
  EXPECT_EQ(silent.accepted(), kImports);
}

TEST(OcrText, NormalisationCollapsesUnicodeWhiteSpace) {
  // U+00A0, U+3000, U+2028 and U+0085 each collapse into a space like ASCII white space, and a
  // lone CR is removed rather than turned into a space.
  const std::pair<const char*, const char*> cases[] = {
      {"  Hello \t\n\n World  ", "Hello World"},
      {"a\r\nb", "a b"},
      {"a\rb", "ab"},
      {"a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xA8" "d\xC2\x85" "e", "a b c d e"},
      {"zero\xE2\x80\x8Bwidth", "zero\xE2\x80\x8Bwidth"},  // U+200B is not white space
      {"", ""},
      {" \r\n\t ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(zavri::normalise_ocr_text(in), out) << in;
}

}  // namespace
