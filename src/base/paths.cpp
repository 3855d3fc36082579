#include "base/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tandem {

std::string pathClean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(elem);
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string pathJoin(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (auto e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  return pathClean(joined);
}

std::string pathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto k = path.rfind('/');
  return std::string(k == std::string_view::npos ? path : path.substr(k + 1));
}

std::string pathDir(std::string_view path) {
  auto k = path.rfind('/');
  std::string_view dir = k == std::string_view::npos ? std::string_view() : path.substr(0, k + 1);
  return pathClean(dir);
}

Result<std::string> pathAbs(std::string_view path) {
  if (!path.empty() && path[0] == '/') return pathClean(path);
  // The working folder as the shell named it, links kept, when $PWD still names it; else the
  // resolved one.
  const char* pwd = ::getenv("PWD");
  struct stat named{}, here{};
  if (pwd && pwd[0] == '/' && ::stat(pwd, &named) == 0 && ::stat(".", &here) == 0 &&
      named.st_dev == here.st_dev && named.st_ino == here.st_ino)
    return pathJoin({pwd, path});
  std::vector<char> buf(4096);
  if (!getcwd(buf.data(), buf.size())) return fail(Error::fromErrno(errno, "getwd"));
  return pathJoin({buf.data(), path});
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(errno, "open " + path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(Error::fromErrno(e, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tandem
