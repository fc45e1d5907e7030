/*
 * Drives the HTTP service end to end against a local HTTPS test server. Each test starts a service
 * on a fresh data folder and allows HTTPS URLs matching a wildcard subdomain pattern at the
 * server's port. Plugin-style calls are made, with answers delivered through a promise. A request
 * is created with fetch, sent with fetch_send, and read with fetch_read_body until `done`; the
 * returned rid ties these calls together. Tests cover headers, bodies, statuses, the cookie jar
 * file and its mode, scope checks on URLs and redirects, stalls, chunk sizes, cancellation, and
 * cleanup when a page is replaced or the service is destroyed.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <curl/curl.h>

#include "host/services/http_service.h"
#include "https_test_server.h"

namespace {

using host::Json;
using testing_support::TestServer;

struct Answer {
  bool ok = false;
  Json value;
};

// Base64-encodes raw bytes with GLib for the `data` fields the service expects.
std::string b64(const std::string& s) {
  gchar* e = g_base64_encode(reinterpret_cast<const guchar*>(s.data()), s.size());
  std::string out(e);
  g_free(e);
  return out;
}

// Decodes into a string of the exact decoded length, so embedded NUL bytes survive.
std::string unb64(const std::string& s) {
  gsize n = 0;
  guchar* d = g_base64_decode(s.c_str(), &n);
  std::string out(reinterpret_cast<char*>(d), n);
  g_free(d);
  return out;
}

std::string make_temp_dir() {
  char tmpl[] = "/tmp/zavri-http-XXXXXX";
  return mkdtemp(tmpl);
}

class HttpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data folder is two levels below a new temporary directory, so starting must create
    // missing parents. TearDown removes the temporary directory by going up those two levels.
    data_dir_ = make_temp_dir() + "/nested/data";
    start_service();
    // Only https, a subdomain of the test host and this server's port are in scope.
    scopes_.command.allow.push_back(
        Json{{"url", "https://*.zavri.localhost:" + std::to_string(server_.port()) + "/*"}});
  }
  void TearDown() override {
    // The service is destroyed before its folder is removed.
    service_.reset();
    std::filesystem::remove_all(std::filesystem::path(data_dir_).parent_path().parent_path());
  }

  // Tests that need stalls detected quickly pass a shorter limit.
  void start_service(std::chrono::milliseconds stall_limit = host::kStallLimit) {
    service_ = std::make_unique<host::HttpService>();
    auto error = service_->start_with(data_dir_, stall_limit);
    ASSERT_FALSE(error) << *error;
  }

  // Calls one operation, fails the test if no answer comes within 30 seconds, and otherwise
  // returns that answer.
  Answer call(const std::string& op, Json args) {
    std::promise<Answer> done;
    auto fut = done.get_future();
    host::Invoke inv;
    inv.cmd = "plugin:http|" + op;
    inv.args = std::move(args);
    inv.caller.webview_label = "main";
    inv.responder = std::make_shared<host::Responder>(
        [&done](bool ok, const Json& payload) { done.set_value({ok, payload}); });
    EXPECT_TRUE(service_->handle(op, inv, scopes_));
    // Dropping the local reference leaves the responder's lifetime up to the service alone.
    inv.responder.reset();
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << op << " was not answered";
      return {};
    }
    return fut.get();
  }

  Answer fetch(const std::string& method, const std::string& url, Json headers = Json::array(),
               Json data = nullptr) {
    return call("fetch", {{"clientConfig",
                           {{"method", method}, {"url", url}, {"headers", headers}, {"data", data}}}});
  }

  // fetch + fetch_send; the head on success.
  Answer send(const std::string& method, const std::string& url, Json headers = Json::array(),
              Json data = nullptr) {
    // On success fetch answers the rid, which fetch_send turns into the response head. A failure
    // at either step is returned as is.
    Answer rid = fetch(method, url, std::move(headers), std::move(data));
    if (!rid.ok) return rid;
    return call("fetch_send", {{"rid", rid.value}});
  }

  // Reads the body to its end; the number of reads in *reads.
  std::string read_all(const Json& rid, int* reads = nullptr) {
    std::string body;
    // Counts reads from 1, so *reads is the number of fetch_read_body calls including the one that
    // reported done.
    for (int i = 1;; ++i) {
      Answer chunk = call("fetch_read_body", {{"rid", rid}});
      if (!chunk.ok) {
        ADD_FAILURE() << chunk.value;
        return body;
      }
      // Each chunk carries base64 `data` and a `done` flag.
      body += unb64(chunk.value["data"].get<std::string>());
      if (chunk.value["done"].get<bool>()) {
        if (reads) *reads = i;
        return body;
      }
    }
  }

  std::string get_text(const std::string& path) {
    Answer head = send("GET", url(path));
    EXPECT_TRUE(head.ok) << head.value;
    return head.ok ? read_all(head.value["rid"]) : "";
  }

  std::string url(const std::string& path, const std::string& host = "api.zavri.localhost") {
    return server_.origin(host) + path;
  }

  std::string cookie_file() const { return data_dir_ + "/.cookies"; }

  // The server runs the named backend script, which provides the echo, status, redirect, cookie,
  // large-body and request-log routes used below.
  TestServer server_{"backend_server.py"};
  std::string data_dir_;
  host::CallScopes scopes_;
  std::unique_ptr<host::HttpService> service_;
};

TEST_F(HttpServiceTest, RequestHeadAndBodyGoThroughTheOperations) {
  // Long enough that a body copied into a temporary would not survive until curl sends it.
  std::string body = R"({"text":")";
  // 400 repetitions of mixed multi-byte and ASCII text make a body of several kilobytes.
  for (int i = 0; i < 400; ++i) body += "早上好 hi ";
  body += R"("})";
  Answer head = send("POST", url("/echo?x=1"),
                     Json::array({Json::array({"content-type", "application/json"}),
                                  Json::array({"x-trace", "abc"})}),
                     b64(body));
  ASSERT_TRUE(head.ok) << head.value;
  EXPECT_EQ(head.value["status"], 200);
  EXPECT_EQ(head.value["statusText"], "OK");
  EXPECT_EQ(head.value["url"], url("/echo?x=1"));
  // Response headers come back as [name, value] pairs.
  EXPECT_NE(std::find(head.value["headers"].begin(), head.value["headers"].end(),
                      Json::array({"x-echo", "yes"})),
            head.value["headers"].end());

  Json rid = head.value["rid"];
  Json echo = Json::parse(read_all(rid));
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["path"], "/echo?x=1");
  EXPECT_EQ(unb64(echo["body"]), body);
  const Json& sent = echo["headers"];
  EXPECT_NE(std::find(sent.begin(), sent.end(), Json::array({"x-trace", "abc"})), sent.end());
  EXPECT_NE(std::find(sent.begin(), sent.end(), Json::array({"content-type", "application/json"})),
            sent.end());

  // After the end the body resource is gone.
  Answer again = call("fetch_read_body", {{"rid", rid}});
  EXPECT_FALSE(again.ok);
}

// The chunked body arrives joined. A 204 has an empty body, while the other statuses answer
// "status " plus the code.
TEST_F(HttpServiceTest, ChunkedBodyAndStatuses) {
  Answer head = send("GET", url("/chunks"));
  ASSERT_TRUE(head.ok) << head.value;
  EXPECT_EQ(read_all(head.value["rid"]), "alpha,beta,gamma");

  const std::pair<int, const char*> statuses[] = {{404, "Not Found"}, {418, "I'm a teapot"},
                                                  {503, "Service Unavailable"}, {204, "No Content"}};
  for (auto [code, text] : statuses) {
    Answer h = send("GET", url("/status/" + std::to_string(code)));
    ASSERT_TRUE(h.ok) << h.value;
    EXPECT_EQ(h.value["status"], code);
    EXPECT_EQ(h.value["statusText"], text);
    EXPECT_EQ(read_all(h.value["rid"]), code == 204 ? "" : "status " + std::to_string(code));
  }
}

TEST_F(HttpServiceTest, CookiesComeBackAndPersistInAPrivateFile) {
  EXPECT_EQ(get_text("/cookie/set?v=first"), "set");
  Json echo = Json::parse(get_text("/echo"));
  EXPECT_EQ(echo["cookie"], "zsession=first");

  // The jar is read back as text, and the cookie must appear as its name and value separated by a
  // tab.
  std::ifstream in(cookie_file());
  std::stringstream jar;
  jar << in.rdbuf();
  EXPECT_NE(jar.str().find("zsession\tfirst"), std::string::npos) << jar.str();
  struct stat st {};
  ASSERT_EQ(stat(cookie_file().c_str(), &st), 0);
  // Only the owner may read or write the jar.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A new start with the same data folder sends the stored cookie.
  service_->stop_now();
  start_service();
  echo = Json::parse(get_text("/echo"));
  EXPECT_EQ(echo["cookie"], "zsession=first");
}

TEST_F(HttpServiceTest, StartMakesTheFolderAndKeepsTheCookieFilePrivate) {
  struct stat st {};
  ASSERT_EQ(stat(cookie_file().c_str(), &st), 0);  // made with the missing parents by SetUp
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  service_.reset();
  // The mode is loosened on purpose, and a new start must set it back to 0600.
  chmod(cookie_file().c_str(), 0644);
  start_service();
  ASSERT_EQ(stat(cookie_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  host::HttpService other;
  // A data folder below a regular file fails with the system's "Not a directory" text.
  EXPECT_EQ(other.start_with(cookie_file() + "/below"), "Not a directory (os error 20)");
  // A directory in place of the jar file fails the start with "Is a directory".
  std::filesystem::create_directories(data_dir_ + "/odd/.cookies");
  host::HttpService third;
  EXPECT_EQ(third.start_with(data_dir_ + "/odd"), "Is a directory (os error 21)");
}

TEST_F(HttpServiceTest, OutOfScopeUrlsAreRefusedAndNothingIsSent) {
  const std::string port = std::to_string(server_.port());
  // Each is refused: plain http, another host, the bare domain without a subdomain, an extra
  // suffix, a host given after userinfo, a port with an added digit, and text that is not a URL.
  const std::string refused[] = {
      "http://api.zavri.localhost:" + port + "/echo",
      "https://ocr.localhost:" + port + "/echo",
      "https://zavri.localhost:" + port + "/echo",
      "https://api.zavri.localhost.localhost:" + port + "/echo",
      "https://api.zavri.localhost@ocr.localhost:" + port + "/echo",
      "https://api.zavri.localhost:1" + port + "/echo",
      "not a url",
  };
  for (const std::string& u : refused) {
    Answer a = fetch("GET", u);
    EXPECT_FALSE(a.ok) << u;
    EXPECT_EQ(a.value, "url not allowed on the configured scope: " + u);
  }
  // A redirect may not leave the scope either: the hop is refused before its request is sent.
  Answer hop = send("GET", url("/redirect?to=" + server_.origin("ocr.localhost") + "/echo"));
  EXPECT_FALSE(hop.ok);
  EXPECT_EQ(hop.value, "url not allowed on the configured scope: " + server_.origin("ocr.localhost") +
                           "/echo");
  Answer inside = send("GET", url("/redirect?to=" + url("/status/200", "b.zavri.localhost")));
  ASSERT_TRUE(inside.ok) << inside.value;
  EXPECT_EQ(inside.value["url"], url("/status/200", "b.zavri.localhost"));
  read_all(inside.value["rid"]);

  // The server's log shows that only these three requests arrived, so the out-of-scope redirect
  // target was never contacted.
  Json log = Json::parse(get_text("/__log"));
  Json paths = Json::array();
  for (const Json& entry : log) paths.push_back(entry["host"].get<std::string>() + entry["path"].get<std::string>());
  const std::string host_port = "api.zavri.localhost:" + port;
  EXPECT_EQ(paths, Json::array({host_port + "/redirect?to=" + server_.origin("ocr.localhost") + "/echo",
                                host_port + "/redirect?to=" + url("/status/200", "b.zavri.localhost"),
                                "b.zavri.localhost:" + port + "/status/200"}));
}

TEST_F(HttpServiceTest, RedirectsOutOfScopeAreRefusedBeforeAnythingConnects) {
  // A listener that only counts the connections it accepts.
  testing_support::SilentListener target;
  const std::string port = std::to_string(target.port());
  const std::string outside[] = {
      "https://evil.localhost:" + port + "/x",
      "http://api.zavri.localhost:" + port + "/x",
      "https://api.zavri.localhost:" + port + "/x",
  };
  for (const std::string& to : outside) {
    // Both a 302 and a 307 to each target are refused with the target's URL in the text.
    for (const char* status : {"302", "307"}) {
      Answer hop = send("GET", url("/redirect?status=" + std::string(status) + "&to=" + to));
      EXPECT_FALSE(hop.ok) << to;
      EXPECT_EQ(hop.value, "url not allowed on the configured scope: " + to);
    }
  }
  // No refused hop opened a connection.
  EXPECT_EQ(target.accepted(), 0);
}

TEST_F(HttpServiceTest, RedirectsInsideTheScopeAreFollowed) {
  // A relative target; a 303 turns the POST into a GET without its body.
  Answer head = send("POST", url("/redirect?status=303&to=/echo%3Fafter"),
                     Json::array({Json::array({"content-type", "application/json"})}), b64("{}"));
  ASSERT_TRUE(head.ok) << head.value;
  // The relative target is resolved against the request URL, and "%3F" becomes "?".
  EXPECT_EQ(head.value["url"], url("/echo?after"));
  Json echo = Json::parse(read_all(head.value["rid"]));
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["body"], "");
  // A 307 keeps method and body.
  head = send("POST", url("/redirect?status=307&to=" + url("/echo", "b.zavri.localhost")),
              Json::array(), b64("kept"));
  ASSERT_TRUE(head.ok) << head.value;
  echo = Json::parse(read_all(head.value["rid"]));
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(unb64(echo["body"]), "kept");
}

TEST_F(HttpServiceTest, AStalledExchangeEndsWithTheSendingError) {
  testing_support::SilentListener silent;
  // A 500 ms stall limit, against a listener that accepts but never replies.
  start_service(std::chrono::milliseconds(500));
  const std::string u = "https://api.zavri.localhost:" + std::to_string(silent.port()) + "/x";
  scopes_.command.allow.push_back(Json{{"url", "https://*.zavri.localhost:" + std::to_string(silent.port()) + "/*"}});
  Answer head = send("GET", u);
  EXPECT_FALSE(head.ok);
  EXPECT_EQ(head.value, "error sending request for url (" + u + ")");
  // Exactly one connection was made before the send failed.
  EXPECT_EQ(silent.accepted(), 1);
}

TEST_F(HttpServiceTest, ABodyIsHandedOverInBoundedChunksAndArrivesWhole) {
  // 5 MiB. The checks below expect byte i to equal i modulo 256.
  const size_t size = 5 << 20;
  Answer head = send("GET", url("/big?bytes=" + std::to_string(size)));
  ASSERT_TRUE(head.ok) << head.value;
  std::string body;
  size_t largest = 0;
  for (;;) {
    Answer chunk = call("fetch_read_body", {{"rid", head.value["rid"]}});
    ASSERT_TRUE(chunk.ok) << chunk.value;
    std::string bytes = unb64(chunk.value["data"].get<std::string>());
    largest = std::max(largest, bytes.size());
    body += bytes;
    if (chunk.value["done"].get<bool>()) break;
  }
  ASSERT_EQ(body.size(), size);
  // Samples every 4093rd byte instead of comparing all 5 MiB.
  for (size_t i = 0; i < size; i += 4093) ASSERT_EQ(static_cast<unsigned char>(body[i]), i % 256) << i;
  // No chunk may exceed 1 MiB plus one curl write callback's worth of data.
  EXPECT_LE(largest, (1u << 20) + CURL_MAX_WRITE_SIZE);
}

// Replacing a page drops only that page's resources. Another label leaves the body readable, while
// "main" invalidates its body rid and cancels its pending send.
TEST_F(HttpServiceTest, APageThatIsReplacedLeavesNothingBehind) {
  testing_support::SilentListener silent;
  scopes_.command.allow.push_back(Json{{"url", "https://*.zavri.localhost:" + std::to_string(silent.port()) + "/*"}});
  Answer head = send("GET", url("/big?bytes=" + std::to_string(5 << 20) + "&status=500"));
  ASSERT_TRUE(head.ok) << head.value;
  // This request goes to the silent listener, so its send stays pending until cancelled.
  Answer pending = fetch("GET", "https://api.zavri.localhost:" + std::to_string(silent.port()) + "/x");
  ASSERT_TRUE(pending.ok);
  std::promise<Answer> waiting;
  host::Invoke inv;
  inv.cmd = "plugin:http|fetch_send";
  inv.args = {{"rid", pending.value}};
  inv.caller.webview_label = "main";
  inv.responder = std::make_shared<host::Responder>(
      [&waiting](bool ok, const Json& payload) { waiting.set_value({ok, payload}); });
  // The call is handed over with its own responder and never awaited here; the answer is collected
  // only after the page is replaced.
  ASSERT_TRUE(service_->handle("fetch_send", inv, scopes_));
  inv.responder.reset();

  service_->page_replaced("another");
  EXPECT_TRUE(call("fetch_read_body", {{"rid", head.value["rid"]}}).ok);
  service_->page_replaced("main");
  Answer gone = call("fetch_read_body", {{"rid", head.value["rid"]}});
  EXPECT_FALSE(gone.ok);
  // A dropped body rid is reported with the rid as JSON in the text.
  EXPECT_EQ(gone.value, "resource id " + head.value["rid"].dump() + " is invalid");
  Answer cancelled = waiting.get_future().get();
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.value, "Request cancelled");
}

// fetch_cancel drops the request so a later send fails. fetch_cancel_body answers null and drops
// the body. An unknown rid is refused.
TEST_F(HttpServiceTest, CancelledRequestsAndBodiesAreReleased) {
  Answer rid = fetch("GET", url("/echo"));
  ASSERT_TRUE(rid.ok);
  EXPECT_TRUE(call("fetch_cancel", {{"rid", rid.value}}).ok);
  Answer sent = call("fetch_send", {{"rid", rid.value}});
  EXPECT_FALSE(sent.ok);

  Answer head = send("GET", url("/chunks"));
  ASSERT_TRUE(head.ok);
  Answer cancelled = call("fetch_cancel_body", {{"rid", head.value["rid"]}});
  EXPECT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
  EXPECT_FALSE(call("fetch_read_body", {{"rid", head.value["rid"]}}).ok);
  EXPECT_FALSE(call("fetch_cancel_body", {{"rid", 999999}}).ok);
}

TEST_F(HttpServiceTest, ExchangesEndBeforeTheServiceIsGone) {
  // Bodies larger than what the service holds ahead of its reader: their transfers wait, paused. Half
  // are cancelled, half left unread; each one's end is work the loop does after the cancel.
  for (int i = 0; i < 6; ++i) {
    Answer head = send("GET", url("/big?bytes=4000000"));
    ASSERT_TRUE(head.ok);
    if (i % 2) EXPECT_TRUE(call("fetch_cancel_body", {{"rid", head.value["rid"]}}).ok);
  }
  const std::string jar = cookie_file();
  // The old service is destroyed before the jar is removed.
  service_.reset();
  // From here on the data folder is the user's: a transfer's late end must not write the jar again.
  ASSERT_EQ(std::remove(jar.c_str()), 0);

  // The transfer loop takes its work in order: once a later exchange is through, whatever the old
  // service had left on it has run.
  data_dir_ = std::filesystem::path(data_dir_).parent_path().parent_path() / "later" / "data";
  start_service();
  // A completed request on the new service shows that earlier work on the transfer loop has run.
  EXPECT_FALSE(get_text("/echo").empty());
  struct stat st {};
  // Any leftover transfer from the old service would have recreated the jar by now.
  EXPECT_NE(stat(jar.c_str(), &st), 0) << "the cookie jar was written after the service was gone";
}

TEST_F(HttpServiceTest, UnreachableHostFailsTheSend) {
  // A port nothing listens on (the server's port + 1 is not guaranteed free; port 1 is).
  scopes_.command.allow.push_back(Json{{"url", "https://*.zavri.localhost:1/*"}});
  Answer head = send("GET", "https://api.zavri.localhost:1/echo");
  EXPECT_FALSE(head.ok);
  // The refusal text names the full URL that could not be reached.
  EXPECT_EQ(head.value, "error sending request for url (https://api.zavri.localhost:1/echo)");
}

}  // namespace
