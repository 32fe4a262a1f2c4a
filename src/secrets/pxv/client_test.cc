#include "secrets/pxv/client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "secrets_manager.h"

namespace secrets::pxv {
namespace {

using namespace std::chrono_literals;

TEST(RequestBuilders, ResolveBelowTheServerPathWithTheIdentifierAsOneSegment) {
  struct Case {
    const char* server;
    const char* id;
    const char* want;
  } cases[] = {
      {"http://sm.example:8080", "db-pass", "http://sm.example:8080/secrets/db-pass/decrypt"},
      {"http://sm.example:8080/", "db-pass", "http://sm.example:8080/secrets/db-pass/decrypt"},
      {"https://sm.example/base/", "db-pass", "https://sm.example/base/secrets/db-pass/decrypt"},
      {"https://sm.example/base", "db-pass", "https://sm.example/base/secrets/db-pass/decrypt"},
      {"http://h/", "a/b c", "http://h/secrets/a%2Fb%20c/decrypt"},
      {"http://h/", "x?y#z;,", "http://h/secrets/x%3Fy%23z%3B%2C/decrypt"},
      {"http://h/", "ok$&+:=@~_", "http://h/secrets/ok$&+:=@~_/decrypt"},
      {"http://h/base/", "..", "http://h/base/secrets/%2E%2E/decrypt"},
      {"http://h/", "é", "http://h/secrets/%C3%A9/decrypt"},
  };
  for (const auto& c : cases) {
    auto client = Client::New(c.server);
    ASSERT_TRUE(client.Ok());
    auto req = NewDecryptSecretByIdRequest(client->server, c.id);
    ASSERT_TRUE(req.Ok()) << c.server << " " << req.Error().Text();
    EXPECT_EQ(req->url, c.want) << c.server << " " << c.id;
    EXPECT_EQ(req->method, "GET");
    EXPECT_FALSE(req->body.has_value());
  }
  EXPECT_FALSE(NewDecryptSecretByIdRequest("not a url/", "x").Ok());
}

TEST(RequestBuilders, EachOperationHasItsMethodPathAndBody) {
  const std::string s = "http://h/api/";
  Secret secret{.description = "d<", .labels = {{"k", "v"}}, .name = "n", .plaintext = std::nullopt};
  struct Case {
    base::Result<Request> req;
    const char* method;
    const char* url;
    const char* content_type;
    const char* body;  // null: none
  } cases[] = {
      {NewListSecretsRequest(s), "GET", "http://h/api/secrets", "", nullptr},
      {NewFindSecretsByLabelsRequest(s), "GET", "http://h/api/secrets/find_by_labels", "", nullptr},
      {NewDeleteSecretRequest(s, "a b"), "DELETE", "http://h/api/secrets/a%20b", "", nullptr},
      {NewGetSecretByIdRequest(s, "x"), "GET", "http://h/api/secrets/x", "", nullptr},
      {NewAddSecretRequest(s, secret), "POST", "http://h/api/secrets", "application/json",
       R"({"description":"d\u003c","labels":[{"name":"k","value":"v"}],"name":"n"})"},
      {NewAddSecretRequestWithBody(s, "text/x", "raw"), "POST", "http://h/api/secrets", "text/x", "raw"},
      {NewUpdateSecretRequestWithBody(s, "x", "text/y", "r2"), "PUT", "http://h/api/secrets/x", "text/y", "r2"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.req.Ok()) << c.url;
    EXPECT_EQ(c.req->method, c.method) << c.url;
    EXPECT_EQ(c.req->url, c.url);
    std::string ct;
    for (const auto& h : c.req->headers) {
      if (h.name == "Content-Type") {
        ct = h.value;
      }
    }
    EXPECT_EQ(ct, c.content_type) << c.url;
    EXPECT_EQ(c.req->body.has_value(), c.body != nullptr) << c.url;
    if (c.body) {
      EXPECT_EQ(*c.req->body, c.body);
    }
  }
  secret.plaintext = "";
  auto upd = NewUpdateSecretRequest(s, "x", secret);
  ASSERT_TRUE(upd.Ok());
  EXPECT_NE(upd->body->find(R"("plaintext":"")"), std::string::npos) << *upd->body;
}

// A doer that answers with a fixed reply and remembers the request.
class CannedDoer : public HttpRequestDoer {
 public:
  base::Result<HttpResponse> Do(const base::ContextPtr&, const Request& req) override {
    seen.push_back(req);
    return reply;
  }
  HttpResponse reply;
  std::vector<Request> seen;
};

TEST(ReplyParsers, DecodeOnlyTheirStatusWithAJsonContentType) {
  auto reply = [](int code, const char* type, const char* body) {
    HttpResponse r;
    r.status_code = code;
    r.status = std::to_string(code);
    if (type) r.headers.push_back({"content-type", type});
    r.body = body;
    return r;
  };
  auto add = ParseAddSecretResponse(reply(201, "application/json", R"({"name":"n","org_id":3,"extra":1})"));
  ASSERT_TRUE(add.Ok());
  ASSERT_TRUE(add->json201);
  EXPECT_EQ(add->json201->name, "n");
  EXPECT_EQ(add->json201->org_id, 3);
  EXPECT_FALSE(ParseAddSecretResponse(reply(200, "application/json", "{}"))->json201);
  EXPECT_TRUE(ParseUpdateSecretResponse(reply(202, "application/json", "{}"))->json202);
  auto list = ParseListSecretsResponse(reply(200, "application/json", R"({"secrets":[{"name":"a"},{"name":"b"}]})"));
  ASSERT_TRUE(list.Ok() && list->json200);
  EXPECT_EQ(list->json200->secrets.size(), 2u);
  auto del = ParseDeleteSecretResponse(reply(200, "application/json", R"({"code":"ok","message":"gone"})"));
  ASSERT_TRUE(del.Ok() && del->json200);
  EXPECT_EQ(del->json200->message, "gone");
  auto plain = ParseDecryptSecretByIdResponse(reply(200, "text/plain", R"({"plaintext":"p"})"));
  ASSERT_TRUE(plain.Ok());
  EXPECT_FALSE(plain->json200);
  EXPECT_EQ(plain->body, R"({"plaintext":"p"})");
  // Members of the wrong type and malformed UUIDs do not decode.
  EXPECT_FALSE(ParseDecryptSecretByIdResponse(reply(200, "application/json", R"({"plaintext":5})")).Ok());
  EXPECT_FALSE(ParseGetSecretByIdResponse(reply(200, "application/json", R"({"uuid":"nope"})")).Ok());
  EXPECT_FALSE(ParseGetSecretByIdResponse(reply(200, "application/json", "[1]")).Ok());

  DecryptSecretByIdResponse none;
  EXPECT_EQ(none.Status(), "");
  EXPECT_EQ(none.StatusCode(), 0);
}

TEST(ClientEditors, RunClientEditorsThenCallEditorsAndStopAtTheFirstError) {
  auto doer = std::make_shared<CannedDoer>();
  doer->reply.status_code = 204;
  std::vector<std::string> order;
  auto editor = [&](std::string name, base::Error err = {}) {
    return [&order, name, err](const base::ContextPtr&, Request& r) {
      order.push_back(name);
      r.SetHeader("X-Last", name);
      return err;
    };
  };
  auto c = Client::New("http://h",
                       {WithHttpClient(doer), WithRequestEditorFn(editor("a")), WithRequestEditorFn(editor("b"))});
  ASSERT_TRUE(c.Ok());
  auto r = c->GetSecretById(base::Background(), "x", {editor("c")});
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(doer->seen.size(), 1u);
  EXPECT_EQ(doer->seen[0].headers.back().value, "c");
  EXPECT_EQ(doer->seen[0].url, "http://h/secrets/x");

  order.clear();
  auto failed = c->DeleteSecret(base::Background(), "x", {editor("c", base::New("no token")), editor("d")});
  ASSERT_FALSE(failed.Ok());
  EXPECT_EQ(failed.Error().Text(), "no token");
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(doer->seen.size(), 1u);  // nothing sent

  auto bad_option = Client::New("http://h", {[](Client&) { return base::New("bad option"); }});
  ASSERT_FALSE(bad_option.Ok());
  EXPECT_EQ(bad_option.Error().Text(), "bad option");
}

// The libcurl doer against the loopback double, below a base path.
class DecryptOverHttp : public ::testing::Test {
 protected:
  DecryptOverHttp() : sm_("tok-123", {{"db-pass", "s3cr3t"}, {"a/b c", "spaced"}}, "/api") {}

  base::Result<DecryptSecretByIdResponse> Decrypt(const std::string& id, const base::ContextPtr& ctx,
                                                  std::shared_ptr<HttpRequestDoer> doer = DefaultHttpClient()) {
    auto c = ClientWithResponses::New(
        sm_.Url(), {WithHttpClient(std::move(doer)), WithRequestEditorFn([](const base::ContextPtr&, Request& r) {
                      r.SetHeader("Authorization", "Bearer tok-123");
                      return base::Error();
                    })});
    if (!c.Ok()) return c.Error();
    return c->DecryptSecretByIdWithResponse(ctx, id);
  }
  base::Result<DecryptSecretByIdResponse> Decrypt(const std::string& id) { return Decrypt(id, base::Background()); }

  testfixtures::SecretsManager sm_;
};

TEST_F(DecryptOverHttp, JsonAnswerIsDecoded) {
  auto r = Decrypt("db-pass");
  ASSERT_TRUE(r.Ok()) << r.Error().Text();
  EXPECT_EQ(r->StatusCode(), 200);
  EXPECT_EQ(r->Status(), "200 OK");
  ASSERT_TRUE(r->json200);
  EXPECT_EQ(r->json200->plaintext, "s3cr3t");
  EXPECT_EQ(r->json200->name, "db-pass");
  EXPECT_EQ(r->json200->stack_id, 2);
  ASSERT_EQ(r->json200->labels.size(), 1u);
  EXPECT_EQ(r->json200->labels[0].value, "test");
  EXPECT_EQ(r->json200->uuid, "0f8fad5b-d9cb-469f-a165-70867728950e");

  auto spaced = Decrypt("a/b c");
  ASSERT_TRUE(spaced.Ok()) << spaced.Error().Text();
  ASSERT_TRUE(spaced->json200);
  EXPECT_EQ(spaced->json200->plaintext, "spaced");
  auto calls = sm_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].target, "/api/secrets/db-pass/decrypt");
  EXPECT_EQ(calls[1].target, "/api/secrets/a%2Fb%20c/decrypt");
  EXPECT_EQ(calls[0].authorization, "Bearer tok-123");
}

TEST_F(DecryptOverHttp, StatusesAreAnswersNotErrors) {
  struct Case {
    const char* id;
    int status;
    bool decoded;
  } cases[] = {{"text-plain", 200, false},
               {"forbidden", 401, false},
               {"nothing-here", 404, false},
               {"broken", 500, false},
               {"no-plaintext", 200, true}};
  for (const auto& c : cases) {
    auto r = Decrypt(c.id);
    ASSERT_TRUE(r.Ok()) << c.id << ": " << r.Error().Text();
    EXPECT_EQ(r->StatusCode(), c.status) << c.id;
    EXPECT_EQ(r->json200.has_value(), c.decoded) << c.id;
    EXPECT_FALSE(r->body.empty()) << c.id;
  }
  auto nf = Decrypt("nothing-here");
  EXPECT_EQ(nf->body, R"({"code":"not_found","message":"secret not found"})");
  EXPECT_EQ(Decrypt("no-plaintext")->json200->plaintext, "");
}

TEST_F(DecryptOverHttp, UndecodableJsonIsAnError) {
  auto r = Decrypt("bad-json");
  ASSERT_FALSE(r.Ok());
  EXPECT_NE(r.Error().Text().find("decoding JSON reply"), std::string::npos) << r.Error().Text();
}

TEST_F(DecryptOverHttp, EndlessBodyEndsWithAnErrorAtTheLimit) {
  auto r = Decrypt("endless", base::Background(), NewCurlDoer(64 * 1024));
  ASSERT_FALSE(r.Ok());
  EXPECT_NE(r.Error().Text().find("reply body longer than 65536 bytes"), std::string::npos) << r.Error().Text();
  EXPECT_NE(r.Error().Text().find("Get \"" + sm_.Url() + "/secrets/endless/decrypt\""), std::string::npos)
      << r.Error().Text();
}

TEST_F(DecryptOverHttp, CallerContextBoundsASlowAnswer) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  base::ScopedCancel scoped(cancel);
  auto start = std::chrono::steady_clock::now();
  auto r = Decrypt("slow", ctx);
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(base::Is(r.Error(), base::DeadlineExceeded())) << r.Error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(DecryptTransport, ConnectionFailureIsAnErrorNamingTheUrlWithoutItsPassword) {
  auto c = ClientWithResponses::New("http://user:hunter2@127.0.0.1:1/");
  ASSERT_TRUE(c.Ok());
  auto r = c->DecryptSecretByIdWithResponse(base::Background(), "x");
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Error().Text().find("hunter2"), std::string::npos) << r.Error().Text();
  EXPECT_NE(r.Error().Text().find("Get \"http://user:xxxxx@127.0.0.1:1/secrets/x/decrypt\""), std::string::npos)
      << r.Error().Text();
}

}  // namespace
}  // namespace secrets::pxv
