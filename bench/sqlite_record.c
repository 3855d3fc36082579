// Benchmark helper (not part of the service): an LD_PRELOAD shim that logs every call the service
// makes into the sqlite3 C API, for bench/sqlite_replay.cpp to run again. Calls pass straight
// through; with TANDEM_SQLITE_LOG set, each one is appended to that file as one line after it
// returned (so a handle it made is known). Calls that SQLite makes into its own API from inside
// a logged call (sqlite3_exec preparing its statements) are not logged.
//
// A line is a word and its fields, separated by single spaces; handles are hexadecimal, a text is
// written last as <length>:<bytes>, so SQL and bound values go in raw, newlines included:
//   open DB FLAGS RC PATH            close DB RC            exec DB RC SQL
//   prepare DB STMT RC NEG SQL       (NEG -1: SQLite was to find the end of the text, else 0)
//   finalize STMT RC                 step STMT RC
//   bnull STMT I RC                  bint STMT I RC VALUE   bdouble STMT I RC BITS
//   btext STMT I RC ENC NONNULL TEXT bblob STMT I RC NONNULL BYTES
//   ctype|cint|cdouble|cblob|cbytes STMT I
//   busy DB MS RC   extrc DB ONOFF   changes DB   autocommit DB   errmsg DB   exterr DB
//   syserr DB       errstr RC
// Other lines (the benchmark's own markers) start with '#'.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int logFd = -1;
static pthread_mutex_t logLock = PTHREAD_MUTEX_INITIALIZER;
static __thread int depth;  // > 0 inside a logged call

#define REAL(name) static __typeof__(&sqlite3_##name) real_##name
REAL(open_v2);
REAL(close_v2);
REAL(exec);
REAL(prepare_v2);
REAL(finalize);
REAL(step);
REAL(bind_null);
REAL(bind_int64);
REAL(bind_double);
REAL(bind_text64);
REAL(bind_blob64);
REAL(column_type);
REAL(column_int64);
REAL(column_double);
REAL(column_blob);
REAL(column_bytes);
REAL(busy_timeout);
REAL(extended_result_codes);
REAL(changes64);
REAL(get_autocommit);
REAL(errmsg);
REAL(errstr);
REAL(extended_errcode);
REAL(system_errno);

static void *need(const char *name) {
  void *f = dlsym(RTLD_NEXT, name);
  if (!f) {
    fprintf(stderr, "sqlite_record: %s not found\n", name);
    abort();
  }
  return f;
}

#define RESOLVE(name) real_##name = (__typeof__(real_##name))need("sqlite3_" #name)
__attribute__((constructor)) static void setUp(void) {
  RESOLVE(open_v2);
  RESOLVE(close_v2);
  RESOLVE(exec);
  RESOLVE(prepare_v2);
  RESOLVE(finalize);
  RESOLVE(step);
  RESOLVE(bind_null);
  RESOLVE(bind_int64);
  RESOLVE(bind_double);
  RESOLVE(bind_text64);
  RESOLVE(bind_blob64);
  RESOLVE(column_type);
  RESOLVE(column_int64);
  RESOLVE(column_double);
  RESOLVE(column_blob);
  RESOLVE(column_bytes);
  RESOLVE(busy_timeout);
  RESOLVE(extended_result_codes);
  RESOLVE(changes64);
  RESOLVE(get_autocommit);
  RESOLVE(errmsg);
  RESOLVE(errstr);
  RESOLVE(extended_errcode);
  RESOLVE(system_errno);
  const char *path = getenv("TANDEM_SQLITE_LOG");
  if (path && *path) {
    logFd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) {
      perror("sqlite_record: open log");
      abort();
    }
  }
}

// One line: the printf part, then optionally a text as <length>:<bytes>, then the newline; written
// with one write under the lock so lines of threads never mix.
static void logLine(const void *text, size_t n, int withText, const char *fmt, ...) {
  char head[256];
  va_list ap;
  va_start(ap, fmt);
  int h = vsnprintf(head, sizeof head, fmt, ap);
  va_end(ap);
  if (h < 0 || (size_t)h >= sizeof head) abort();
  char lenPart[32] = "";
  int l = 0;
  if (withText) l = snprintf(lenPart, sizeof lenPart, " %zu:", n);
  size_t total = (size_t)h + (size_t)l + (withText ? n : 0) + 1;
  char *buf = malloc(total);
  if (!buf) abort();
  memcpy(buf, head, (size_t)h);
  memcpy(buf + h, lenPart, (size_t)l);
  if (withText && n) memcpy(buf + h + l, text, n);
  buf[total - 1] = '\n';
  pthread_mutex_lock(&logLock);
  size_t off = 0;
  while (off < total) {
    ssize_t w = write(logFd, buf + off, total - off);
    if (w <= 0) {
      perror("sqlite_record: write log");
      abort();
    }
    off += (size_t)w;
  }
  pthread_mutex_unlock(&logLock);
  free(buf);
}

#define LOGGING (logFd >= 0 && depth == 0)
#define P(x) ((uintptr_t)(x))

int sqlite3_open_v2(const char *path, sqlite3 **db, int flags, const char *vfs) {
  if (!LOGGING) return real_open_v2(path, db, flags, vfs);
  ++depth;
  int rc = real_open_v2(path, db, flags, vfs);
  --depth;
  logLine(path, strlen(path), 1, "open %lx %d %d", P(*db), flags, rc);
  return rc;
}

int sqlite3_close_v2(sqlite3 *db) {
  if (!LOGGING) return real_close_v2(db);
  ++depth;
  int rc = real_close_v2(db);
  --depth;
  logLine(NULL, 0, 0, "close %lx %d", P(db), rc);
  return rc;
}

int sqlite3_exec(sqlite3 *db, const char *sql, int (*cb)(void *, int, char **, char **), void *arg, char **err) {
  if (!LOGGING) return real_exec(db, sql, cb, arg, err);
  ++depth;
  int rc = real_exec(db, sql, cb, arg, err);
  --depth;
  logLine(sql, strlen(sql), 1, "exec %lx %d", P(db), rc);
  return rc;
}

int sqlite3_prepare_v2(sqlite3 *db, const char *sql, int nByte, sqlite3_stmt **stmt, const char **tail) {
  if (!LOGGING) return real_prepare_v2(db, sql, nByte, stmt, tail);
  ++depth;
  int rc = real_prepare_v2(db, sql, nByte, stmt, tail);
  --depth;
  size_t n = nByte < 0 ? strlen(sql) : (size_t)nByte;
  logLine(sql, n, 1, "prepare %lx %lx %d %d", P(db), P(*stmt), rc, nByte < 0 ? -1 : 0);
  return rc;
}

int sqlite3_finalize(sqlite3_stmt *stmt) {
  if (!LOGGING) return real_finalize(stmt);
  ++depth;
  int rc = real_finalize(stmt);
  --depth;
  logLine(NULL, 0, 0, "finalize %lx %d", P(stmt), rc);
  return rc;
}

int sqlite3_step(sqlite3_stmt *stmt) {
  if (!LOGGING) return real_step(stmt);
  ++depth;
  int rc = real_step(stmt);
  --depth;
  logLine(NULL, 0, 0, "step %lx %d", P(stmt), rc);
  return rc;
}

int sqlite3_bind_null(sqlite3_stmt *stmt, int i) {
  if (!LOGGING) return real_bind_null(stmt, i);
  int rc = real_bind_null(stmt, i);
  logLine(NULL, 0, 0, "bnull %lx %d %d", P(stmt), i, rc);
  return rc;
}

int sqlite3_bind_int64(sqlite3_stmt *stmt, int i, sqlite3_int64 v) {
  if (!LOGGING) return real_bind_int64(stmt, i, v);
  int rc = real_bind_int64(stmt, i, v);
  logLine(NULL, 0, 0, "bint %lx %d %d %lld", P(stmt), i, rc, (long long)v);
  return rc;
}

int sqlite3_bind_double(sqlite3_stmt *stmt, int i, double v) {
  if (!LOGGING) return real_bind_double(stmt, i, v);
  int rc = real_bind_double(stmt, i, v);
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  logLine(NULL, 0, 0, "bdouble %lx %d %d %llx", P(stmt), i, rc, (unsigned long long)bits);
  return rc;
}

int sqlite3_bind_text64(sqlite3_stmt *stmt, int i, const char *text, sqlite3_uint64 n, void (*del)(void *),
                        unsigned char enc) {
  if (!LOGGING) return real_bind_text64(stmt, i, text, n, del, enc);
  // The value may be gone once the call returns (SQLITE_STATIC is not used here, but be safe).
  size_t len = text ? (size_t)n : 0;
  char *copy = malloc(len ? len : 1);
  if (!copy) abort();
  if (len) memcpy(copy, text, len);
  int rc = real_bind_text64(stmt, i, text, n, del, enc);
  logLine(copy, len, 1, "btext %lx %d %d %d %d", P(stmt), i, rc, (int)enc, text ? 1 : 0);
  free(copy);
  return rc;
}

int sqlite3_bind_blob64(sqlite3_stmt *stmt, int i, const void *data, sqlite3_uint64 n, void (*del)(void *)) {
  if (!LOGGING) return real_bind_blob64(stmt, i, data, n, del);
  size_t len = data ? (size_t)n : 0;
  char *copy = malloc(len ? len : 1);
  if (!copy) abort();
  if (len) memcpy(copy, data, len);
  int rc = real_bind_blob64(stmt, i, data, n, del);
  logLine(copy, len, 1, "bblob %lx %d %d %d", P(stmt), i, rc, data ? 1 : 0);
  free(copy);
  return rc;
}

int sqlite3_column_type(sqlite3_stmt *stmt, int i) {
  int r = real_column_type(stmt, i);
  if (LOGGING) logLine(NULL, 0, 0, "ctype %lx %d", P(stmt), i);
  return r;
}

sqlite3_int64 sqlite3_column_int64(sqlite3_stmt *stmt, int i) {
  sqlite3_int64 r = real_column_int64(stmt, i);
  if (LOGGING) logLine(NULL, 0, 0, "cint %lx %d", P(stmt), i);
  return r;
}

double sqlite3_column_double(sqlite3_stmt *stmt, int i) {
  double r = real_column_double(stmt, i);
  if (LOGGING) logLine(NULL, 0, 0, "cdouble %lx %d", P(stmt), i);
  return r;
}

const void *sqlite3_column_blob(sqlite3_stmt *stmt, int i) {
  const void *r = real_column_blob(stmt, i);
  if (LOGGING) logLine(NULL, 0, 0, "cblob %lx %d", P(stmt), i);
  return r;
}

int sqlite3_column_bytes(sqlite3_stmt *stmt, int i) {
  int r = real_column_bytes(stmt, i);
  if (LOGGING) logLine(NULL, 0, 0, "cbytes %lx %d", P(stmt), i);
  return r;
}

int sqlite3_busy_timeout(sqlite3 *db, int ms) {
  int rc = real_busy_timeout(db, ms);
  if (LOGGING) logLine(NULL, 0, 0, "busy %lx %d %d", P(db), ms, rc);
  return rc;
}

int sqlite3_extended_result_codes(sqlite3 *db, int onoff) {
  int rc = real_extended_result_codes(db, onoff);
  if (LOGGING) logLine(NULL, 0, 0, "extrc %lx %d", P(db), onoff);
  return rc;
}

sqlite3_int64 sqlite3_changes64(sqlite3 *db) {
  sqlite3_int64 r = real_changes64(db);
  if (LOGGING) logLine(NULL, 0, 0, "changes %lx", P(db));
  return r;
}

int sqlite3_get_autocommit(sqlite3 *db) {
  int r = real_get_autocommit(db);
  if (LOGGING) logLine(NULL, 0, 0, "autocommit %lx", P(db));
  return r;
}

const char *sqlite3_errmsg(sqlite3 *db) {
  const char *r = real_errmsg(db);
  if (LOGGING) logLine(NULL, 0, 0, "errmsg %lx", P(db));
  return r;
}

const char *sqlite3_errstr(int rc) {
  const char *r = real_errstr(rc);
  if (LOGGING) logLine(NULL, 0, 0, "errstr %d", rc);
  return r;
}

int sqlite3_extended_errcode(sqlite3 *db) {
  int r = real_extended_errcode(db);
  if (LOGGING) logLine(NULL, 0, 0, "exterr %lx", P(db));
  return r;
}

int sqlite3_system_errno(sqlite3 *db) {
  int r = real_system_errno(db);
  if (LOGGING) logLine(NULL, 0, 0, "syserr %lx", P(db));
  return r;
}
