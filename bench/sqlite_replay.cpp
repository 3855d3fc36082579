// Benchmark helper (not part of the service): runs again, in this process, the SQLite calls that
// bench/sqlite_record.c logged for single tool calls of the service, and times them: the "floor"
// of each call, the database work it cannot do without.
//
//   sqlite_replay LOG --db PATH --snapshots DIR --work FILE [--gallery KEY DIR]...
//
// LOG holds the recorded calls between the lines "#mark begin KEY N read|write" and "#mark end";
// every handle such a call opens on PATH is opened on FILE instead, which is restored from
// DIR/KEY-N.db (the database as it stood before that call, synced) before every replay of a
// write and whenever a replay follows one of another kind or a write. Restoring and parsing are
// not timed.
// For a KEY given with --gallery, the replay also does what a media listing must do around its
// query: read the folder's entries, read the status of each (fstatat) and sort them newest first.
//
// Commands on standard input, one a line:
//   run KEY COUNT   replays the recorded calls of KEY in turn, COUNT in all; answers
//                   "ok NS NS ..." with the nanoseconds of each replay
//   quit
// A replay that does not go as recorded (another result code, a handle left open) ends the
// program with a message: the floor is only worth something when it is the same work.
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& message) {
  std::cerr << "sqlite_replay: " << message << "\n";
  std::exit(1);
}

enum class Kind : uint8_t {
  open, close, exec, prepare, finalize, step, bindNull, bindInt, bindDouble, bindText, bindBlob,
  columnType, columnInt, columnDouble, columnBlob, columnBytes, busy, extendedCodes, changes, autocommit,
  errmsg, errstr, extendedErrcode, systemErrno,
};

struct Op {
  Kind kind;
  int slot = -1;   // db slot, or statement slot (-1: a null statement)
  int db = -1;     // db slot of a prepare
  int index = 0;   // parameter or column index; flags of an open; onoff; ms
  int rc = 0;      // the recorded result code
  int64_t value = 0;  // bound integer, double bits, text encoding, -1 for a NUL-ended prepare
  bool nonNull = true;
  uint32_t text = 0;  // index into Segment::texts
};

struct Segment {
  std::string key;
  int number = 0;
  bool writes = false;
  std::vector<Op> ops;
  std::vector<std::string> texts;
  int dbSlots = 0;
  int stmtSlots = 0;
};

class Parser {
 public:
  explicit Parser(std::string data) : s_(std::move(data)) {}

  bool done() const { return p_ >= s_.size(); }

  // The word starting the next line ("" for a marker line, whose text goes to `marker`).
  std::string_view word(std::string& marker) {
    if (s_[p_] == '#') {
      size_t e = s_.find('\n', p_);
      if (e == std::string::npos) die("log: a marker line without its end");
      marker = s_.substr(p_, e - p_);
      p_ = e + 1;
      return {};
    }
    return token();
  }

  std::string_view token() {
    size_t b = p_;
    while (p_ < s_.size() && s_[p_] != ' ' && s_[p_] != '\n') ++p_;
    if (p_ == b) fail("an empty field");
    std::string_view t(s_.data() + b, p_ - b);
    if (p_ < s_.size() && s_[p_] == ' ') ++p_;
    return t;
  }

  int64_t number() { return parse(token(), 10); }
  uint64_t handle() { return static_cast<uint64_t>(parse(token(), 16)); }

  // A <length>:<bytes> text, the last field of a line.
  std::string text() {
    size_t colon = s_.find(':', p_);
    if (colon == std::string::npos) fail("a text without its length");
    size_t n = static_cast<size_t>(parse(std::string_view(s_.data() + p_, colon - p_), 10));
    if (colon + 1 + n > s_.size()) fail("a text past the end of the log");
    std::string t = s_.substr(colon + 1, n);
    p_ = colon + 1 + n;
    return t;
  }

  void endLine() {
    if (p_ >= s_.size() || s_[p_] != '\n') fail("a line with more fields than expected");
    ++p_;
  }

  [[noreturn]] void fail(const std::string& what) const {
    die("log: " + what + " at byte " + std::to_string(p_));
  }

 private:
  int64_t parse(std::string_view t, int base) const {
    std::string copy(t);
    char* end = nullptr;
    errno = 0;
    long long v = base == 16 ? static_cast<long long>(std::strtoull(copy.c_str(), &end, 16))
                             : std::strtoll(copy.c_str(), &end, 10);
    if (copy.empty() || *end || errno) fail("a bad number '" + copy + "'");
    return v;
  }

  std::string s_;
  size_t p_ = 0;
};

const std::map<std::string_view, Kind, std::less<>> kinds = {
    {"open", Kind::open},          {"close", Kind::close},           {"exec", Kind::exec},
    {"prepare", Kind::prepare},    {"finalize", Kind::finalize},     {"step", Kind::step},
    {"bnull", Kind::bindNull},     {"bint", Kind::bindInt},          {"bdouble", Kind::bindDouble},
    {"btext", Kind::bindText},     {"bblob", Kind::bindBlob},        {"ctype", Kind::columnType},
    {"cint", Kind::columnInt},     {"cdouble", Kind::columnDouble},  {"cblob", Kind::columnBlob},
    {"cbytes", Kind::columnBytes}, {"busy", Kind::busy},             {"extrc", Kind::extendedCodes},
    {"changes", Kind::changes},    {"autocommit", Kind::autocommit}, {"errmsg", Kind::errmsg},
    {"errstr", Kind::errstr},      {"exterr", Kind::extendedErrcode}, {"syserr", Kind::systemErrno},
};

// Reads the log; the segments in the order they were recorded, checked to open only `dbPath` and
// to close everything they open.
std::vector<Segment> readLog(const std::string& path, const std::string& dbPath) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::stringstream all;
  all << in.rdbuf();
  Parser p(all.str());
  std::vector<Segment> out;
  Segment* seg = nullptr;
  std::unordered_map<uint64_t, int> dbs, stmts;  // recorded handle -> slot, while open
  while (!p.done()) {
    std::string marker;
    std::string_view w = p.word(marker);
    if (w.empty()) {
      std::istringstream m(marker);
      std::string hash, what, key, mode;
      int number = 0;
      m >> hash >> what;
      if (hash != "#mark") continue;
      if (what == "begin") {
        if (seg) die("log: '#mark begin' inside a call: " + marker);
        if (!(m >> key >> number >> mode) || (mode != "read" && mode != "write")) die("log: bad marker " + marker);
        out.push_back(Segment{key, number, mode == "write", {}, {}, 0, 0});
        seg = &out.back();
        dbs.clear();
        stmts.clear();
      } else if (what == "end") {
        if (!seg) die("log: '#mark end' outside a call");
        if (!dbs.empty() || !stmts.empty())
          die("log: call " + seg->key + " " + std::to_string(seg->number) +
              " left a handle or statement open past its end");
        if (seg->ops.empty()) die("log: call " + seg->key + " made no SQLite call");
        seg = nullptr;
      }
      continue;
    }
    auto k = kinds.find(w);
    if (k == kinds.end()) p.fail("an unknown call '" + std::string(w) + "'");
    Op op{k->second};
    std::string text;
    bool hasText = false;
    auto dbSlot = [&](uint64_t h) {
      auto it = dbs.find(h);
      if (seg && it == dbs.end()) die("log: call " + seg->key + " uses a database handle it did not open");
      return it == dbs.end() ? -1 : it->second;
    };
    auto stmtSlot = [&](uint64_t h) {
      auto it = stmts.find(h);
      if (seg && it == stmts.end()) die("log: call " + seg->key + " uses a statement it did not prepare");
      return it == stmts.end() ? -1 : it->second;
    };
    switch (op.kind) {
      case Kind::open: {
        uint64_t h = p.handle();
        op.index = static_cast<int>(p.number());
        op.rc = static_cast<int>(p.number());
        text = p.text();
        if (seg) {
          if (text != dbPath) die("log: call " + seg->key + " opens " + text + ", not the project database");
          if (op.rc != SQLITE_OK) die("log: call " + seg->key + " failed to open the database");
          op.slot = seg->dbSlots++;
          dbs[h] = op.slot;
        }
        break;
      }
      case Kind::close: {
        uint64_t h = p.handle();
        op.rc = static_cast<int>(p.number());
        op.slot = dbSlot(h);
        dbs.erase(h);
        break;
      }
      case Kind::exec:
        op.slot = dbSlot(p.handle());
        op.rc = static_cast<int>(p.number());
        text = p.text();
        hasText = true;
        break;
      case Kind::prepare: {
        op.db = dbSlot(p.handle());
        uint64_t h = p.handle();
        op.rc = static_cast<int>(p.number());
        op.value = p.number();
        text = p.text();
        hasText = true;
        if (seg && h != 0) {
          op.slot = seg->stmtSlots++;
          stmts[h] = op.slot;
        }
        break;
      }
      case Kind::finalize: {
        uint64_t h = p.handle();
        op.rc = static_cast<int>(p.number());
        op.slot = h == 0 ? -1 : stmtSlot(h);
        stmts.erase(h);
        break;
      }
      case Kind::step:
        op.slot = stmtSlot(p.handle());
        op.rc = static_cast<int>(p.number());
        break;
      case Kind::bindNull:
      case Kind::bindInt:
      case Kind::bindDouble:
      case Kind::bindText:
      case Kind::bindBlob:
        op.slot = stmtSlot(p.handle());
        op.index = static_cast<int>(p.number());
        op.rc = static_cast<int>(p.number());
        if (op.kind == Kind::bindInt) op.value = p.number();
        if (op.kind == Kind::bindDouble) op.value = static_cast<int64_t>(p.handle());
        if (op.kind == Kind::bindText) op.value = p.number();
        if (op.kind == Kind::bindText || op.kind == Kind::bindBlob) {
          op.nonNull = p.number() != 0;
          text = p.text();
          hasText = true;
        }
        break;
      case Kind::columnType:
      case Kind::columnInt:
      case Kind::columnDouble:
      case Kind::columnBlob:
      case Kind::columnBytes:
        op.slot = stmtSlot(p.handle());
        op.index = static_cast<int>(p.number());
        break;
      case Kind::busy:
        op.slot = dbSlot(p.handle());
        op.index = static_cast<int>(p.number());
        op.rc = static_cast<int>(p.number());
        break;
      case Kind::extendedCodes:
        op.slot = dbSlot(p.handle());
        op.index = static_cast<int>(p.number());
        break;
      case Kind::changes:
      case Kind::autocommit:
      case Kind::errmsg:
      case Kind::extendedErrcode:
      case Kind::systemErrno:
        op.slot = dbSlot(p.handle());
        break;
      case Kind::errstr:
        op.rc = static_cast<int>(p.number());
        break;
    }
    p.endLine();
    if (!seg) continue;
    if (hasText) {
      op.text = static_cast<uint32_t>(seg->texts.size());
      seg->texts.push_back(std::move(text));
    }
    seg->ops.push_back(op);
  }
  if (seg) die("log: the last call has no '#mark end'");
  return out;
}

volatile int64_t sink;

[[noreturn]] void differs(const Segment& seg, size_t at, const char* what, int got, int want) {
  die("replay of " + seg.key + " " + std::to_string(seg.number) + ": call " + std::to_string(at) + " (" + what +
      ") gave " + std::to_string(got) + ", recorded " + std::to_string(want));
}

// Runs the segment's calls against `work`, as recorded.
void replay(const Segment& seg, const std::string& work, std::vector<sqlite3*>& dbs,
            std::vector<sqlite3_stmt*>& stmts) {
  int64_t acc = 0;
  for (size_t at = 0; at < seg.ops.size(); ++at) {
    const Op& op = seg.ops[at];
    sqlite3_stmt* st = op.slot >= 0 && op.kind >= Kind::finalize && op.kind <= Kind::columnBytes
                           ? stmts[static_cast<size_t>(op.slot)]
                           : nullptr;
    sqlite3* db = op.slot >= 0 && (op.kind <= Kind::exec || op.kind >= Kind::busy) && op.kind != Kind::errstr
                      ? dbs[static_cast<size_t>(op.slot)]
                      : nullptr;
    int rc = 0;
    switch (op.kind) {
      case Kind::open:
        rc = sqlite3_open_v2(work.c_str(), &dbs[static_cast<size_t>(op.slot)], op.index, nullptr);
        if (rc != op.rc) differs(seg, at, "open", rc, op.rc);
        break;
      case Kind::close:
        rc = sqlite3_close_v2(db);
        if (rc != op.rc) differs(seg, at, "close", rc, op.rc);
        break;
      case Kind::exec:
        rc = sqlite3_exec(db, seg.texts[op.text].c_str(), nullptr, nullptr, nullptr);
        if (rc != op.rc) differs(seg, at, "exec", rc, op.rc);
        break;
      case Kind::prepare: {
        const std::string& sql = seg.texts[op.text];
        sqlite3_stmt* made = nullptr;
        rc = sqlite3_prepare_v2(dbs[static_cast<size_t>(op.db)], sql.c_str(),
                                op.value < 0 ? -1 : static_cast<int>(sql.size()), &made, nullptr);
        if (rc != op.rc) differs(seg, at, "prepare", rc, op.rc);
        if (op.slot >= 0) stmts[static_cast<size_t>(op.slot)] = made;
        break;
      }
      case Kind::finalize:
        rc = sqlite3_finalize(st);
        if (rc != op.rc) differs(seg, at, "finalize", rc, op.rc);
        break;
      case Kind::step:
        rc = sqlite3_step(st);
        if (rc != op.rc) differs(seg, at, "step", rc, op.rc);
        break;
      case Kind::bindNull:
        rc = sqlite3_bind_null(st, op.index);
        break;
      case Kind::bindInt:
        rc = sqlite3_bind_int64(st, op.index, op.value);
        break;
      case Kind::bindDouble: {
        double d;
        std::memcpy(&d, &op.value, sizeof d);
        rc = sqlite3_bind_double(st, op.index, d);
        break;
      }
      case Kind::bindText: {
        const std::string& t = seg.texts[op.text];
        rc = sqlite3_bind_text64(st, op.index, op.nonNull ? t.data() : nullptr, t.size(), SQLITE_TRANSIENT,
                                 static_cast<unsigned char>(op.value));
        break;
      }
      case Kind::bindBlob: {
        const std::string& t = seg.texts[op.text];
        rc = sqlite3_bind_blob64(st, op.index, op.nonNull ? t.data() : nullptr, t.size(), SQLITE_TRANSIENT);
        break;
      }
      case Kind::columnType: acc += sqlite3_column_type(st, op.index); break;
      case Kind::columnInt: acc += sqlite3_column_int64(st, op.index); break;
      case Kind::columnDouble: acc += static_cast<int64_t>(sqlite3_column_double(st, op.index)); break;
      case Kind::columnBlob: acc += reinterpret_cast<intptr_t>(sqlite3_column_blob(st, op.index)) & 1; break;
      case Kind::columnBytes: acc += sqlite3_column_bytes(st, op.index); break;
      case Kind::busy:
        rc = sqlite3_busy_timeout(db, op.index);
        break;
      case Kind::extendedCodes: sqlite3_extended_result_codes(db, op.index); break;
      case Kind::changes: acc += sqlite3_changes64(db); break;
      case Kind::autocommit: acc += sqlite3_get_autocommit(db); break;
      case Kind::errmsg: acc += sqlite3_errmsg(db)[0]; break;
      case Kind::errstr: acc += sqlite3_errstr(op.rc)[0]; break;
      case Kind::extendedErrcode: acc += sqlite3_extended_errcode(db); break;
      case Kind::systemErrno: acc += sqlite3_system_errno(db); break;
    }
    if (op.kind >= Kind::bindNull && op.kind <= Kind::bindBlob && rc != op.rc) differs(seg, at, "bind", rc, op.rc);
  }
  sink = acc;
}

// What a media listing must do besides its query: the folder's entries through one descriptor,
// the status of each, and the order newest first (then by name).
struct GalleryWork {
  int fd = -1;
  std::vector<std::string> names;
};

GalleryWork listGallery(const std::string& dir) {
  GalleryWork g;
  g.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g.fd < 0) die("cannot open the gallery " + dir);
  DIR* d = ::fdopendir(::dup(g.fd));
  if (!d) die("cannot list the gallery " + dir);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    g.names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return g;
}

size_t statAndSort(GalleryWork& g) {
  struct File {
    int64_t modified;
    const std::string* name;
  };
  std::vector<File> files;
  files.reserve(g.names.size());
  for (const auto& name : g.names) {
    struct stat st {};
    if (::fstatat(g.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
      continue;
    files.push_back({static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, &name});
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return *a.name < *b.name;
  });
  ::close(g.fd);
  return files.size();
}

// Copies `from` over `to` and syncs it, so that a replayed commit syncs only what it wrote.
void restore(const std::string& from, const std::string& to) {
  ::unlink((to + "-journal").c_str());
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) die("cannot read the snapshot " + from);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) die("cannot write " + to);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) die("cannot read the snapshot " + from);
    if (n == 0) break;
    if (::write(out, buf.data(), static_cast<size_t>(n)) != n) die("cannot write " + to);
  }
  if (::fsync(out) != 0) die("cannot sync " + to);
  ::close(in);
  ::close(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string log, dbPath, snapshots, work;
  std::map<std::string, std::string> galleries;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--db") dbPath = value();
    else if (a == "--snapshots") snapshots = value();
    else if (a == "--work") work = value();
    else if (a == "--gallery") {
      std::string key = value();
      galleries[key] = value();
    } else if (log.empty() && a[0] != '-') log = a;
    else die("unknown argument " + a);
  }
  if (log.empty() || dbPath.empty() || snapshots.empty() || work.empty())
    die("usage: sqlite_replay LOG --db PATH --snapshots DIR --work FILE [--gallery KEY DIR]...");

  std::map<std::string, std::vector<Segment>> byKey;
  for (auto& seg : readLog(log, dbPath)) byKey[seg.key].push_back(std::move(seg));
  for (const auto& [key, segs] : byKey)
    std::cerr << "replay: " << key << ": " << segs.size() << " recorded calls, " << segs.front().ops.size()
              << " SQLite calls in the first\n";

  std::map<std::string, size_t> next;
  const Segment* restored = nullptr;  // the snapshot the work file holds unchanged, if any
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command, key;
    long count = 0;
    in >> command;
    if (command == "quit") break;
    if (command != "run" || !(in >> key >> count) || count <= 0) die("bad command: " + line);
    auto it = byKey.find(key);
    if (it == byKey.end()) die("nothing recorded for " + key);
    auto gallery = galleries.find(key);
    std::string answer = "ok";
    for (long r = 0; r < count; ++r) {
      const Segment& seg = it->second[next[key]++ % it->second.size()];
      // Reads of one kind leave the database as they found it, so one snapshot serves them all.
      bool fresh = restored == &seg ||
                   (restored && !seg.writes && !restored->writes && restored->key == seg.key);
      if (!fresh) {
        restore(snapshots + "/" + seg.key + "-" + std::to_string(seg.number) + ".db", work);
        restored = &seg;
      }
      std::vector<sqlite3*> dbs(static_cast<size_t>(seg.dbSlots));
      std::vector<sqlite3_stmt*> stmts(static_cast<size_t>(seg.stmtSlots));
      auto t0 = std::chrono::steady_clock::now();
      if (gallery != galleries.end()) {
        GalleryWork g = listGallery(gallery->second);
        replay(seg, work, dbs, stmts);
        sink = static_cast<int64_t>(statAndSort(g));
      } else {
        replay(seg, work, dbs, stmts);
      }
      auto t1 = std::chrono::steady_clock::now();
      if (seg.writes) restored = nullptr;
      answer += " " + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    }
    std::cout << answer << std::endl;
  }
  return 0;
}
