#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "host/http_service.h"
#include "https_test_server.h"

namespace {

using host::Json;
using testing_support::TestServer;

struct Answer {
  bool ok = false;
  Json value;
};

std::string b64(const std::string& s) {
  gchar* e = g_base64_encode(reinterpret_cast<const guchar*>(s.data()), s.size());
  std::string out(e);
  g_free(e);
  return out;
}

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
    data_dir_ = make_temp_dir() + "/nested/data";
    start_service();
    scopes_.command.allow.push_back(
        Json{{"url", "https://*.zavri.localhost:" + std::to_string(server_.port()) + "/*"}});
  }
  void TearDown() override {
    service_.reset();
    std::filesystem::remove_all(std::filesystem::path(data_dir_).parent_path().parent_path());
  }

  void start_service() {
    service_ = std::make_unique<host::HttpService>();
    auto error = service_->start_with(
        data_dir_, [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); });
    ASSERT_FALSE(error) << *error;
  }

  Answer call(const std::string& op, Json args) {
    std::promise<Answer> done;
    auto fut = done.get_future();
    host::Invoke inv;
    inv.cmd = "plugin:http|" + op;
    inv.args = std::move(args);
    inv.responder = std::make_shared<host::Responder>(
        [&done](bool ok, const Json& payload) { done.set_value({ok, payload}); });
    EXPECT_TRUE(service_->handle(op, inv, scopes_));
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
    Answer rid = fetch(method, url, std::move(headers), std::move(data));
    if (!rid.ok) return rid;
    return call("fetch_send", {{"rid", rid.value}});
  }

  // Reads the body to its end; the number of reads in *reads.
  std::string read_all(const Json& rid, int* reads = nullptr) {
    std::string body;
    for (int i = 1;; ++i) {
      Answer chunk = call("fetch_read_body", {{"rid", rid}});
      if (!chunk.ok) {
        ADD_FAILURE() << chunk.value;
        return body;
      }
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

  TestServer server_{"backend_server.py"};
  std::string data_dir_;
  host::CallScopes scopes_;
  std::unique_ptr<host::HttpService> service_;
};

TEST_F(HttpServiceTest, RequestHeadAndBodyGoThroughTheOperations) {
  // Long enough that a body copied into a temporary would not survive until curl sends it.
  std::string body = R"({"text":")";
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

  std::ifstream in(cookie_file());
  std::stringstream jar;
  jar << in.rdbuf();
  EXPECT_NE(jar.str().find("zsession\tfirst"), std::string::npos) << jar.str();
  struct stat st {};
  ASSERT_EQ(stat(cookie_file().c_str(), &st), 0);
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
  chmod(cookie_file().c_str(), 0644);
  start_service();
  ASSERT_EQ(stat(cookie_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  host::HttpService other;
  auto spawn = [](std::function<void()>) {};
  EXPECT_EQ(other.start_with(cookie_file() + "/below", spawn), "Not a directory (os error 20)");
  std::filesystem::create_directories(data_dir_ + "/odd/.cookies");
  host::HttpService third;
  EXPECT_EQ(third.start_with(data_dir_ + "/odd", spawn), "Is a directory (os error 21)");
}

TEST_F(HttpServiceTest, OutOfScopeUrlsAreRefusedAndNothingIsSent) {
  const std::string port = std::to_string(server_.port());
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

  Json log = Json::parse(get_text("/__log"));
  Json paths = Json::array();
  for (const Json& entry : log) paths.push_back(entry["host"].get<std::string>() + entry["path"].get<std::string>());
  const std::string host_port = "api.zavri.localhost:" + port;
  EXPECT_EQ(paths, Json::array({host_port + "/redirect?to=" + server_.origin("ocr.localhost") + "/echo",
                                host_port + "/redirect?to=" + url("/status/200", "b.zavri.localhost"),
                                "b.zavri.localhost:" + port + "/status/200"}));
}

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

TEST_F(HttpServiceTest, UnreachableHostFailsTheSend) {
  // A port nothing listens on (the server's port + 1 is not guaranteed free; port 1 is).
  scopes_.command.allow.push_back(Json{{"url", "https://*.zavri.localhost:1/*"}});
  Answer head = send("GET", "https://api.zavri.localhost:1/echo");
  EXPECT_FALSE(head.ok);
  EXPECT_EQ(head.value, "error sending request for url (https://api.zavri.localhost:1/echo)");
}

}  // namespace
