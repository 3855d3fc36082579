// One HTTP exchange as the MCP layer and the request chain see it: no sockets, whole bodies.
#pragma once
#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tandem {

// Header fields in arrival order; names compare without regard to ASCII case.
class HttpHeaders {
 public:
  // The first value of `name`, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every field of that name with one.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void erase(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string method;  // "POST", "GET", ...
  std::string target;  // as sent, with the query
  std::string path;    // the target without the query
  HttpHeaders headers;
  std::string body;
  // Set when reading the body failed (over the body limit, or cut off); `body` holds what was read.
  std::optional<Error> bodyError;
  std::string remoteAddress;  // "ip:port" as the connection gave it
  // Values that links put into the request for those after them (client address, connection).
  std::map<std::string, std::any> context;
  // Set by the server when the connection closes while the request is handled; null: never.
  std::shared_ptr<const std::atomic<bool>> cancelled;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  bool closeConnection = false;  // close the connection after this answer
};

// Handlers run on the blocking pool, one call per request, many at once: they must be
// thread-safe and may block (except for the requests that the server is told do not block,
// which it handles on its I/O thread).
using HttpHandler = std::function<HttpResponse(HttpRequest&)>;

}  // namespace tandem
