#pragma once
// Plain HTTP request and response records passed between the bridge server and the handlers it
// calls, so that handlers never see the networking library.
#include <cstdint>
#include <memory>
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

// A window of an open file sent as a response body. The server reads it in bounded chunks while
// writing, so the file is never held whole in memory. Owns the descriptor and closes it when the
// last reference goes (after the answer is written or dropped).
class FileRegion {
 public:
  // Takes fd; offset and length lie within the file.
  FileRegion(int fd, int64_t offset, int64_t length) : fd_(fd), offset_(offset), length_(length) {}
  ~FileRegion();
  FileRegion(const FileRegion&) = delete;
  FileRegion& operator=(const FileRegion&) = delete;

  int Fd() const { return fd_; }
  int64_t Offset() const { return offset_; }
  int64_t Length() const { return length_; }

 private:
  int fd_;
  int64_t offset_;
  int64_t length_;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  HeaderList headers;
  std::string body;
  // When set, the body is this file window instead of `body` (Content-Length is its length; a
  // HEAD gets the length alone).
  std::shared_ptr<const FileRegion> file;
};

// The standard not-found answer: 404 with the body "404 page not found".
HttpResponse NotFound();

}  // namespace vyn::platform
