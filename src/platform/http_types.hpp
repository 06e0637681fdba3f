#pragma once
// Plain HTTP request and response records passed between the bridge server and the handlers it
// calls, so that handlers never see the networking library.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyn::platform {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "HEAD"
  std::string target;  // path and query as received
  std::string path;    // target before "?"
  std::string query;   // target after "?", without it
  HeaderList headers;

  // The first header of that name (ASCII case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  HeaderList headers;
  std::string body;
};

// The standard not-found answer: 404 with the body "404 page not found".
HttpResponse NotFound();

}  // namespace vyn::platform
