// What the route answers for a cached file: whole, HEAD, byte ranges and conditional requests, the
// content type it declares, and the methods it takes.
#include <string>
#include <utility>

#include "route_fixture.hpp"

namespace vyn::media {
namespace {

using namespace testing;

// The one 1000-byte file is asked for under each row's method and headers. Each row gives the
// expected status, body and Content-Range, and the loop also checks the headers every answer
// shares plus those of full, partial and 304 answers.
TEST(MediaRoute, ServesWholeHeadRangesAndConditions) {
  RouteFixture f;
  const std::string content = Pattern(1000);
  const std::string id = OpaqueID(7, "5511@s.whatsapp.net", "MSG1");
  // The mime is declared with surrounding spaces and a parameter, yet full and partial answers are
  // expected to say plain image/jpeg, so the route trims it and drops everything from the
  // semicolon on.
  f.active.Add(id, content, " image/jpeg ; quality=high");
  const std::string target = "/media/" + id;
  // The expected ETag is the hex SHA-256 of the bytes inside double quotes, so the If-Range and
  // If-None-Match rows built from it match only this content.
  const std::string etag = "\"" + base::Sha256Hex(content) + "\"";
  const std::string modified = "Fri, 02 Jan 2026 03:04:05 GMT";

  struct Case {
    std::string name;
    std::string method;
    testclient::Headers headers;
    int status;
    std::string body;
    std::string content_range;  // "" when absent
  };
  const Case cases[] = {
      {"whole", "GET", {}, 200, content, ""},
      {"head", "HEAD", {}, 200, "", ""},
      {"first ten bytes", "GET", {{"Range", "bytes=0-9"}}, 206, content.substr(0, 10), "bytes 0-9/1000"},
      {"middle", "GET", {{"Range", "bytes=500-599"}}, 206, content.substr(500, 100), "bytes 500-599/1000"},
      {"suffix", "GET", {{"Range", "bytes=-7"}}, 206, content.substr(993), "bytes 993-999/1000"},
      {"open end", "GET", {{"Range", "bytes=990-"}}, 206, content.substr(990), "bytes 990-999/1000"},
      {"past the end", "GET", {{"Range", "bytes=1000-"}}, 416, "requested range not satisfiable\n", "bytes */1000"},
      {"reversed", "GET", {{"Range", "bytes=9-0"}}, 416, "requested range not satisfiable\n", "bytes */1000"},
      {"several ranges", "GET", {{"Range", "bytes=0-1,3-4"}}, 200, content, ""},
      {"If-Range match", "GET", {{"Range", "bytes=0-1"}, {"If-Range", etag}}, 206, content.substr(0, 2), "bytes 0-1/1000"},
      {"If-Range mismatch", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}, 200, content, ""},
      {"If-Range date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", modified}}, 206, content.substr(0, 2), "bytes 0-1/1000"},
      {"304 by ETag", "GET", {{"If-None-Match", "\"x\", " + etag}}, 304, "", ""},
      {"304 by date", "GET", {{"If-Modified-Since", modified}}, 304, "", ""},
      {"modified since", "GET", {{"If-Modified-Since", "Fri, 02 Jan 2026 03:04:04 GMT"}}, 200, content, ""},
      {"412 If-Match", "GET", {{"If-Match", "\"old\""}}, 412, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.Send(c.method, target, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // A missing Content-Range reads as empty, so a stray Content-Range on a 200 or 304 fails the
    // row just as a wrong one does.
    EXPECT_EQ(r.headers.count("content-range") ? r.headers["content-range"] : "", c.content_range);
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(r.headers["cache-control"], "private, no-store");
    // For HEAD the body is empty but Content-Length still gives the whole 1000 bytes; for the
    // others it equals the bytes sent, for example 10 for bytes=0-9.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.headers["content-type"], "image/jpeg");
      EXPECT_EQ(r.headers["etag"], etag);
      EXPECT_EQ(r.headers["last-modified"], modified);
      EXPECT_EQ(r.headers["accept-ranges"], "bytes");
      EXPECT_EQ(r.headers["content-length"], std::to_string(c.method == "HEAD" ? content.size() : c.body.size()));
    }
    // A 304 repeats the ETag the client may keep using but declares no content type.
    if (c.status == 304) {
      EXPECT_EQ(r.headers["etag"], etag);
      EXPECT_EQ(r.headers.count("content-type"), 0u);
    }
  }

  // An empty file: an empty body, and no byte of it to give a range from.
  const std::string empty = OpaqueID(7, "5511@s.whatsapp.net", "EMPTY");
  // A zero-length file: bytes=0- asks for offset 0, which it lacks, so the answer is 416 with a
  // total of 0.
  f.active.Add(empty, "");
  auto whole = f.Send("GET", "/media/" + empty);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "");
  EXPECT_EQ(whole.headers["content-length"], "0");
  auto none = f.Send("GET", "/media/" + empty, {{"Range", "bytes=0-"}});
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.headers["content-range"], "bytes */0");
}

// In these rows the declared type is trimmed and cut at its first semicolon. Lower-case image/,
// video/ and audio/ types pass through, and a bare image/ passes as it stands. Application and
// text types, an empty string, upper case or a leading semicolon become application/octet-stream.
TEST(MediaRoute, ContentTypeFromTheDeclaredMime) {
  struct Case {
    std::string mime, want;
  };
  const Case cases[] = {
      {"image/jpeg; charset=x", "image/jpeg"},
      {"  video/mp4  ", "video/mp4"},
      {"audio/ogg; codecs=opus", "audio/ogg"},
      {"application/pdf", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"IMAGE/JPEG", "application/octet-stream"},
      {"text/html", "application/octet-stream"},
      {"image/", "image/"},
      {";image/png", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    ServedTransfer t;
    t.mime = c.mime;
    EXPECT_EQ(LocalMediaContentType(t), c.want) << c.mime;
  }

  // As served: the declared type is never replaced by what the bytes look like.
  RouteFixture f;
  // The bytes open like the png variable's name says, but the record declares a PDF, so the answer
  // must follow the declaration and not the content.
  const std::string png = "\x89PNG\r\n\x1a\n" + Pattern(100);
  const std::string id = OpaqueID(1, "c@g.us", "PDF");
  f.active.Add(id, png, "application/pdf");
  auto r = f.Send("GET", "/media/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/octet-stream");
  EXPECT_EQ(r.headers["content-disposition"], "attachment") << "a document is a download, never a page";
  const std::string shown = OpaqueID(1, "c@g.us", "PNG");
  f.active.Add(shown, png, "image/png");
  auto inline_ = f.Send("GET", "/media/" + shown);
  EXPECT_EQ(inline_.headers["content-type"], "image/png");
  EXPECT_FALSE(inline_.headers.contains("content-disposition"));
}

// The bridge server answers POST with 405 before the handler runs. Called directly, the handler
// refuses the same methods itself, and because its check is case-sensitive it refuses lower-case
// get too.
TEST(MediaRoute, MethodsAndHandlerEdges) {
  RouteFixture f;
  const std::string id = OpaqueID(1, "a@g.us", "M");
  f.active.Add(id, "data");
  // Through the server and straight at the handler (the server refuses other methods first).
  auto viaServer = f.Send("POST", "/media/" + id);
  EXPECT_EQ(viaServer.status, 405);
  EXPECT_EQ(viaServer.headers["allow"], "GET, HEAD");

  platform::HttpRequest req;
  req.path = "/media/" + id;
  for (std::string m : {"POST", "PUT", "DELETE", "get"}) {
    req.method = m;
    auto r = NewHandler(f.resolver).ServeHTTP(req);
    EXPECT_EQ(r.status, 405) << m;
    EXPECT_EQ(r.body, "method not allowed\n") << m;
    ASSERT_FALSE(r.headers.empty());
    EXPECT_EQ(r.headers.back(), (std::pair<std::string, std::string>("Allow", "GET, HEAD"))) << m;
  }
  req.method = "GET";
  // A served answer carries an open file window instead of a body; its length is 4, the size of
  // "data".
  auto ok = NewHandler(f.resolver).ServeHTTP(req);
  EXPECT_EQ(ok.status, 200);
  ASSERT_TRUE(ok.file);
  EXPECT_EQ(ok.file->Length(), 4);

  // Without a resolver, or for a path outside /media/, the handler gives the plain 404.
  auto none = NewHandler(nullptr).ServeHTTP(req);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");
  req.path = "/other/" + id;
  EXPECT_EQ(NewHandler(f.resolver).ServeHTTP(req).status, 404);
}

}  // namespace
}  // namespace vyn::media
