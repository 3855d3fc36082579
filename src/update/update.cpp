/*
 * Asks an update service over HTTPS which version it offers, downloads the offered file beside the
 * program, checks its Ed25519 signature and renames it over the program file. handleUpdate runs
 * the steps in order and stops at the first failure, so the program file is untouched until the
 * signature has verified. One Download record travels through the later steps, and its open
 * descriptor is what gets written, read back, verified and given its owner. Both HTTP exchanges
 * share configure, which limits the schemes used. The key is parsed before the download begins and
 * again when the finished file is checked.
 */
#include "update/update.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/curl.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"

namespace tandem {
namespace {

constexpr std::string_view updatePath = "/api/get-tandem-update";
constexpr std::string_view programFile = "builder-tandem-linux";
// Lives in the same folder as the program file, so the final rename stays within one directory and
// replaces the old file in one step.
constexpr std::string_view tempFile = "builder-tandem-linux-tmp";


// user.Lookup's words: "user: unknown user x".
Result<uid_t> lookupUser(const std::string& name) {
  // Holds the strings that the passwd record points to. It doubles on each ERANGE, from 16384
  // bytes up to 16 MiB; at that size a further ERANGE is returned as an error instead of looping
  // on.
  std::vector<char> buf(16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (size_t{1} << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return fail(Error::fromErrno(rc, fmt::format("user: lookup username {}", name)));
    // A return code of 0 with no record means the lookup worked but the name does not exist, which
    // is why it has its own message.
    if (!found) return failf("user: unknown user {}", name);
    // The id is a plain number, so it remains valid after the buffer is freed.
    return pw.pw_uid;
  }
}

Result<gid_t> lookupGroup(const std::string& name) {
  // Works like lookupUser. The group's member list is stored in this buffer too, so a large group
  // can need several doublings.
  std::vector<char> buf(16384);
  for (;;) {
    group gr{};
    group* found = nullptr;
    int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (size_t{1} << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return fail(Error::fromErrno(rc, fmt::format("group: lookup groupname {}", name)));
    if (!found) return failf("group: unknown group {}", name);
    return gr.gr_gid;
  }
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The common settings of both exchanges: redirects (at most 10) only to the allowed schemes,
// TLS verified against the system's roots (curl's default), no time limit.
Status configure(CurlTransfer& t, const std::string& url, bool allowPlainHttp) {
  if (!t.easy()) return failf("curl initialisation failed");
  // The same list governs the first request and the redirects, so an https address cannot be
  // redirected to plain http unless plain http is allowed.
  const char* protocols = allowPlainHttp ? "http,https" : "https";
  // The chain stops at the first option curl refuses, and the request is then not started.
  bool ok = t.set(CURLOPT_URL, url.c_str()) && t.set(CURLOPT_PROTOCOLS_STR, protocols) &&
            t.set(CURLOPT_REDIR_PROTOCOLS_STR, protocols) && t.set(CURLOPT_FOLLOWLOCATION, 1L) &&
            t.set(CURLOPT_MAXREDIRS, 10L);
  if (!ok) return failf("invalid request settings for '{}'", url);
  return {};
}

struct Exchange {
  long status = 0;
  std::string body;
};

// POSTs the JSON request; the errors are those of the steps that build, send and read it.
Result<Exchange> postUpdateRequest(const UpdateSource& source, const std::string& request) {
  std::string base = source.address;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty())
    return fail(Error::wrap("creating request failed", Error("no update service address is configured")));
  bool https = base.starts_with("https://");
  if (!https && !(source.allowPlainHttp && base.starts_with("http://")))
    return fail(Error::wrap("creating request failed",
                            Error(fmt::format("update service address '{}' is not https", base))));
  std::string url = base + std::string(updatePath);

  CurlTransfer t;
  if (auto c = configure(t, url, source.allowPlainHttp); !c)
    return fail(Error::wrap("creating request failed", c.error()));
  // curl keeps a pointer to this list and does not copy it, so it has to live until the last read
  // below.
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8"));
  // The size must be set before COPYPOSTFIELDS, because curl copies the body at that moment and
  // uses the size to know how much to take.
  bool ok = headers && t.set(CURLOPT_HTTPHEADER, headers.get()) &&
            t.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size())) &&
            t.set(CURLOPT_COPYPOSTFIELDS, request.c_str());
  if (!ok) return fail(Error::wrap("creating request failed", Error("invalid request settings")));
  // Picks the wording for a failure from how far the exchange got: "read body failed" when a
  // status had arrived and the body broke, "request failed" for the rest.
  auto failed = [&](const Error& e) {
    Error cause(fmt::format("Post \"{}\": {}", url, e.text()));
    // An answer whose head arrived and whose body then broke off.
    CURLcode rc = t.result();
    bool bodyBroke = rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_BAD_CONTENT_ENCODING;
    if (t.status() != 0 && bodyBroke) return fail(Error::wrap("read body failed", cause));
    return fail(Error::wrap("request failed", cause));
  };
  if (auto st = t.start(); !st) return failed(st.error());
  Exchange ex;
  char buf[16384];
  for (;;) {
    auto n = t.read(buf, sizeof buf);
    if (!n) return failed(n.error());
    // A read of zero bytes marks the end of the body.
    if (*n == 0) break;
    ex.body.append(buf, *n);
  }
  // The status is handed on without being judged, since askForUpdate words its errors from both
  // the status and the body.
  ex.status = t.status();
  return ex;
}

// Closes the descriptor on every way out.
struct FileGuard {
  int fd = -1;
  ~FileGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// The download, written into the temporary file once the answer is known to be a 200.
struct Download {
  // Used only in the error texts of storeDownload; the transfer takes its address from a
  // parameter.
  std::string url;
  std::string path;
  int64_t maxBytes = 0;
  // Counts the bytes received for the file, including a piece that is then refused for passing
  // maxBytes.
  int64_t written = 0;
  // Negative until openTempFile succeeds, which other code reads as "no file created yet". The
  // guard closes it when the record goes out of scope.
  FileGuard file;
};

// A planted link or file under the temporary name is removed, never followed: the file is
// created afresh and exclusively.
Status openTempFile(Download& d) {
  // Also clears a file left by an earlier run. ENOENT is the usual case and no error.
  if (::unlink(d.path.c_str()) != 0 && errno != ENOENT)
    return fail(wrapf(Error::fromErrno(errno, "remove " + d.path), "opening file '{}' failed", d.path));
  // O_EXCL makes the open fail if something reappears under the name after the unlink. O_RDWR is
  // needed because the signature check reads the file back through this same descriptor.
  int fd = ::open(d.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0)
    return fail(wrapf(Error::fromErrno(errno, "open " + d.path), "opening file '{}' failed", d.path));
  d.file.fd = fd;
  return {};
}

Status writeTemp(Download& d, const char* data, size_t n) {
  // write may take only part of the data, so the loop moves on by what was taken: if 40000 of
  // 65536 bytes go out, the next call offers the remaining 25536. An interrupted call is repeated
  // unchanged.
  while (n > 0) {
    ssize_t w = ::write(d.file.fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(wrapf(Error::fromErrno(errno, "write " + d.path),
                        "failed writing downloaded update to file '{}' failed", d.path));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Appends a piece of a 200's body to the temporary file, which the first piece creates.
Status storeDownload(Download& d, const char* data, size_t n) {
  if (d.file.fd < 0)
    if (auto o = openTempFile(d); !o) return o;
  // Counted before writing, so the piece that crosses the limit never reaches the file. With
  // maxBytes 100 and two pieces of 60, the second makes written 120 and is refused, while the file
  // holds 60.
  d.written += static_cast<int64_t>(n);
  if (d.written > d.maxBytes)
    return fail(wrapf(Error(fmt::format("the download is larger than {} bytes", d.maxBytes)),
                      "update '{}' download failed", d.url));
  return writeTemp(d, data, n);
}

Status download(const UpdateSource& source, const std::string& url, Download& d) {
  auto failed = [&](Error cause) { return fail(wrapf(std::move(cause), "update '{}' download failed", url)); };
  CurlTransfer t;
  if (auto c = configure(t, url, source.allowPlainHttp); !c) return failed(c.error());
  // Lets curl refuse a body whose announced length is too large before reading it. The count in
  // storeDownload covers answers that announce no length.
  if (!t.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(d.maxBytes)))
    return failed(Error("invalid request settings"));
  // Carries a transfer failure past the loop, because its wording depends on the status and on
  // curl's result code.
  Status transfer = t.start();
  char buf[65536];
  while (transfer) {
    auto n = t.read(buf, sizeof buf);
    if (!n) transfer = fail(n.error());
    if (!n || *n == 0) break;
    // The body of any other answer is read and dropped: nothing is written for it.
    if (t.status() != 200) continue;
    // Returned as it is, since storeDownload's errors already carry their full wording.
    if (auto s = storeDownload(d, buf, *n); !s) return s;
  }
  long status = t.status();
  // Tested before the general failures so that an oversized file is reported by its limit and not
  // in curl's words.
  if (t.result() == CURLE_FILESIZE_EXCEEDED)
    return failed(Error(fmt::format("the download is larger than {} bytes", d.maxBytes)));
  Error cause(fmt::format("Get \"{}\": {}", url, transfer ? "" : transfer.error().text()));
  // A broken transfer without a 200 is reported by its cause; a complete answer with another
  // status is reported by that status on the next line.
  if (!transfer && status != 200) return failed(cause);
  if (status != 200) return failed(Error(fmt::format("unexpected status {}", status)));
  // A 200 without a single body byte never reached storeDownload, so the file is created here to
  // give the signature check something to read.
  if (d.file.fd < 0)
    if (auto o = openTempFile(d); !o) return o;  // an empty file
  // The pieces that arrived before the break are still in the file; downloadVerified removes it.
  if (!transfer)
    return fail(wrapf(cause, "failed writing downloaded update to file '{}' failed", d.path));
  return {};
}

std::string stripSpace(std::string_view s) {
  std::string out;
  // isspace is undefined for negative values, hence the cast for bytes above 127.
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string s = stripSpace(text);
  // Padding is required: text whose length without whitespace is not a multiple of four is
  // rejected.
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here. A 32-byte key
  // is 44 characters ending in one "=": 44 / 4 * 3 gives 33, less 1 gives 32.
  size_t pad = s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::optional<std::string> decodeHex(std::string_view text) {
  std::string s = stripSpace(text);
  // Empty or odd-length text is not hex. The empty result sends parsePublicKey on to base64, as
  // does a character outside the hex digits.
  if (s.empty() || s.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(s[i]);
    int lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte, high half first: "a0" gives 10 * 16 + 0 = 160.
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

Pkey keyFromBytes(const std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // The length alone decides the form: exactly 32 bytes are taken as a raw Ed25519 key, anything
  // else as a DER public key. Bytes that do not parse give a null Pkey, which parsePublicKey
  // reports.
  if (bytes.size() == 32)
    return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, p, bytes.size()));
  return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(bytes.size())));
}

Result<Pkey> parsePublicKey(std::string_view text) {
  if (stripSpace(text).empty()) return failf("no update public key is configured");
  Pkey key;
  // The order of the attempts matters. Hex comes before base64 because 64 hex digits are also
  // well-formed base64 and would decode to 48 wrong bytes.
  if (text.find("-----BEGIN") != std::string_view::npos) {
    // The BIO reads the text in place, so the text must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  &BIO_free);
    if (bio) key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  } else if (auto hex = decodeHex(text)) {
    key = keyFromBytes(*hex);
  } else if (auto raw = decodeBase64(text)) {
    key = keyFromBytes(*raw);
  }
  if (!key) return failf("the update public key cannot be read");
  // PEM and DER can hold other kinds of key, so the type is checked after parsing.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return failf("the update public key is not an Ed25519 key");
  return key;
}

Result<std::string> readBack(int fd, const std::string& path) {
  std::string data;
  char buf[65536];
  // The descriptor's own position stands at the end after the writes, so pread is given an offset
  // of its own, starting at 0.
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read " + path));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// The file's Ed25519 signature, as the update service delivered it in base64, checked against
// the key built into the program.
Status verifySignature(const UpdateSource& source, int fd, const std::string& path,
                       const std::string& signature) {
  auto key = parsePublicKey(source.publicKey);
  if (!key) return fail(key.error());
  if (stripSpace(signature).empty()) return failf("the update service delivered no signature");
  auto sig = decodeBase64(signature);
  if (!sig) return failf("the signature is not valid base64");
  // The whole file is held in memory because OpenSSL verifies Ed25519 in a single call over the
  // complete message.
  auto data = readBack(fd, path);
  if (!data) return fail(data.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest is named, since Ed25519 does its own hashing. Success is exactly 1; both 0 and
  // negative results count as failure.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(data->data()), data->size()) == 1;
  if (!ok) return failf("signature verification failed");
  return {};
}

// What the update service offers: a version, the address of its download and the download's
// signature.
struct UpdateOffer {
  std::string version;
  std::string url;
  std::string signature;
};

// Asks the update service what it offers to a program of `version`.
Result<UpdateOffer> askForUpdate(const UpdateSource& source, const std::string& version) {
  OrderedJson reqData;
  reqData["version"] = version;
  reqData["architecture"] = "linux-amd64";
  std::string request = writeJson(reqData);

  auto ex = postUpdateRequest(source, request);
  if (!ex) return fail(ex.error());
  if (ex->status == 400)
    return failf("failed with invalid request: Request: {}, Response: {}", request, ex->body);
  // Kept apart from the general case so that the message names the rate limit.
  if (ex->status == 429) return failf("rate limited (status: {}): {}", ex->status, ex->body);
  if (ex->status != 200) return failf("bad response (status: {}): {}", ex->status, ex->body);

  UpdateOffer offer;
  if (auto r = readJsonRecord(ex->body, "RespData",
                              {jsonField("Version", offer.version), jsonField("Url", offer.url),
                               jsonField("Signature", offer.signature)});
      !r)
    return fail(Error::wrap("json decode failed", r.error()));
  return offer;
}

// Downloads the offer next to the program under the temporary name and checks its signature;
// what the signature is checked with is known before a byte is downloaded. Leaves no file behind
// on failure.
Status downloadVerified(const UpdateSource& source, const UpdateOffer& offer, Download& d) {
  const std::string& url = offer.url;
  if (auto key = parsePublicKey(source.publicKey); !key)
    return fail(wrapf(key.error(), "update '{}' download failed", url));
  if (stripSpace(offer.signature).empty())
    return fail(wrapf(Error("the update service delivered no signature"), "update '{}' download failed", url));

  d.url = url;
  d.maxBytes = source.maxDownloadBytes;
  if (auto r = download(source, url, d); !r) {
    // Removes the file only if this run created it; with no open descriptor, there is nothing of
    // its own to delete.
    if (d.file.fd >= 0) ::unlink(d.path.c_str());
    return r;
  }

  // Reads through the descriptor that wrote the file, not by opening the path again, so the check
  // covers the very file that was downloaded.
  if (auto v = verifySignature(source, d.file.fd, d.path, offer.signature); !v) {
    ::unlink(d.path.c_str());
    return fail(wrapf(v.error(), "update '{}' download failed", url));
  }
  return {};
}

// Puts the verified download in place of the program file, owned by `uid` and `gid`.
Status installDownload(Download& d, const std::string& programDir, uid_t uid, gid_t gid) {
  // Ownership and mode are best effort, as is the flush: the rename below is what installs.
  (void)::fchown(d.file.fd, uid, gid);
  (void)::fchmod(d.file.fd, 0744);
  (void)::fsync(d.file.fd);
  ::close(d.file.fd);
  // Keeps FileGuard from closing the same number a second time, when it could already belong to
  // another open file.
  d.file.fd = -1;

  std::string target = pathJoin({programDir, programFile});
  // Replaces the program's directory entry in one step, so the name refers to either the old or
  // the new file. A process still running the old program keeps its old file.
  if (::rename(d.path.c_str(), target.c_str()) != 0)
    return fail(wrapf(Error::fromErrno(errno, fmt::format("rename {} {}", d.path, target)),
                      "failed moving update file '{}' to '{}'", d.path, target));
  return {};
}

}  // namespace

Status handleUpdate(const std::string& programDir, const std::string& serviceName,
                    const std::string& version, const std::string& user, bool noRestart,
                    const std::string& group, const UpdateSource& source) {
  writeAll(STDOUT_FILENO, " - Checking for new version...\n");

  // The system's account records hold the ids as numbers, so there is no id text to parse.
  auto uid = lookupUser(user);
  // Both names are resolved before any network traffic, so a wrong user or group ends the update
  // with nothing downloaded.
  if (!uid) return fail(wrapf(uid.error(), "user '{}' lookup failed", user));
  auto gid = lookupGroup(group);
  if (!gid) return fail(wrapf(gid.error(), "group '{}' lookup failed", group));

  auto offer = askForUpdate(source, version);
  if (!offer) return fail(offer.error());
  // The same version or an empty address means there is nothing to install; this counts as success
  // and the service is not restarted.
  if (offer->version == version || offer->url.empty()) return {};
  writeAll(STDOUT_FILENO, fmt::format(" - Found new version {} -> {}, downloading {}\n", version,
                                      offer->version, offer->url));

  Download d;
  d.path = pathJoin({programDir, tempFile});
  if (auto r = downloadVerified(source, *offer, d); !r) return r;
  if (auto r = installDownload(d, programDir, *uid, *gid); !r) return r;

  // Runs after the rename so that the service comes up with the new file. If the restart fails,
  // the error is returned but the new program stays installed.
  if (!noRestart)
    return runSystemctl(source.host, "restart", serviceName,
                        fmt::format("failed restarting service '{}'", serviceName));
  return {};
}

}  // namespace tandem
