#include <cstring>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "net/listen.hpp"
#include "test_util.hpp"

namespace tandem {
namespace {

using testutil::TempDir;
using testutil::writeText;

// A fresh key (EC, or RSA when asked) and a self-signed certificate for it, both as PEM; the key
// sealed with `passPhrase` when one is given.
std::pair<std::string, std::string> selfSignedPem(bool rsa = false, const char* passPhrase = nullptr) {
  EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(size));
    BIO_free(bio);
    return text;
  };
  std::string certPem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  std::string keyPem = pem([&](BIO* b) {
    if (passPhrase)
      PEM_write_bio_PrivateKey(b, key, EVP_aes_128_cbc(), reinterpret_cast<const unsigned char*>(passPhrase),
                               static_cast<int>(std::strlen(passPhrase)), nullptr, nullptr);
    else
      PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  X509_free(cert);
  EVP_PKEY_free(key);
  return {certPem, keyPem};
}

TEST(NetListen, TlsSetupNamesTheStepThatFailed) {
  TempDir dir;
  auto [certPem, keyPem] = selfSignedPem();
  writeText(dir.path + "/cert.pem", certPem);
  writeText(dir.path + "/key.pem", keyPem);
  writeText(dir.path + "/junk.pem", "not a PEM block\n");
  writeText(dir.path + "/other-key.pem", selfSignedPem().second);
  writeText(dir.path + "/rsa-key.pem", selfSignedPem(true).second);
  writeText(dir.path + "/sealed-key.pem", selfSignedPem(false, "secret").second);
  std::string missing = dir.path + "/missing.pem";
  struct Case {
    std::string cert, key;
    std::optional<TlsStep> step;
    std::string text;  // of the error, when it is a file's own
  };
  const Case cases[] = {
      {"/cert.pem", "/key.pem", std::nullopt, ""},
      {"/missing.pem", "/key.pem", TlsStep::readFile, "open " + missing + ": no such file or directory"},
      {"/cert.pem", "/missing.pem", TlsStep::readFile, "open " + missing + ": no such file or directory"},
      {"/junk.pem", "/key.pem", TlsStep::certificate, ""},
      {"/cert.pem", "/junk.pem", TlsStep::privateKey, ""},
      // Refused without asking for the pass phrase on the terminal.
      {"/cert.pem", "/sealed-key.pem", TlsStep::privateKey, ""},
      {"/cert.pem", "/other-key.pem", TlsStep::keyMismatch, ""},
      {"/cert.pem", "/rsa-key.pem", TlsStep::keyTypeMismatch, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.key);
    auto ctx = loadTlsServerContext(dir.path + c.cert, dir.path + c.key);
    if (!c.step) {
      ASSERT_TRUE(ctx);
      EXPECT_EQ(SSL_CTX_check_private_key((*ctx)->native_handle()), 1);
      EXPECT_NE(SSL_CTX_get_options((*ctx)->native_handle()) & SSL_OP_NO_TLSv1_1, 0u);
      continue;
    }
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().step, *c.step);
    if (!c.text.empty()) EXPECT_EQ(ctx.error().error.text(), c.text);
    else EXPECT_FALSE(ctx.error().error.text().empty());
  }
  // Both ports word the failures alike, as a serve call of Go's TLS package does.
  const std::pair<std::string, std::string> served[] = {
      {"/missing.pem", "open " + missing + ": no such file or directory"},
      {"/junk.pem", "tls: failed to find any PEM data in key input"},
      {"/sealed-key.pem", "tls: failed to find any PEM data in key input"},
      {"/other-key.pem", "tls: private key does not match public key"},
      {"/rsa-key.pem", "tls: private key type does not match public key type"},
  };
  for (const auto& [key, text] : served) {
    auto ctx = loadServeTls(dir.path + "/cert.pem", dir.path + key);
    ASSERT_FALSE(ctx) << key;
    EXPECT_EQ(ctx.error().text(), text);
  }
  auto junkCert = loadServeTls(dir.path + "/junk.pem", dir.path + "/key.pem");
  ASSERT_FALSE(junkCert);
  EXPECT_EQ(junkCert.error().text(), "tls: failed to find any PEM data in certificate input");
}

TEST(NetListen, AllInterfacesTakesBothFamiliesAndNamesIPv4PeersPlainly) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  auto acceptor = openAcceptor(io.get_executor(), ip::tcp::endpoint(ip::address_v4::any(), 0), "0.0.0.0:0");
  ASSERT_TRUE(acceptor) << acceptor.error().text();
  const auto port = acceptor->local_endpoint().port();
  for (std::string_view host : {"127.0.0.1", "::1"}) {
    ip::tcp::socket client(io);
    boost::system::error_code ec;
    client.connect(ip::tcp::endpoint(ip::make_address(host), port), ec);
    if (ec && host == "::1") GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_FALSE(ec) << host << ": " << ec.message();
    ip::tcp::socket peer = acceptor->accept();
    std::string text = endpointText(peer.remote_endpoint());
    std::string expected = host == "::1" ? "[::1]:" : "127.0.0.1:";
    EXPECT_EQ(text, expected + std::to_string(client.local_endpoint().port()));
  }
  // A listener for IPv4 alone stays so.
  auto v4 = openAcceptor(io.get_executor(), ip::tcp::endpoint(ip::address_v4::any(), 0), "0.0.0.0:0", "tcp4");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->local_endpoint().address().is_v4());
}

TEST(NetListen, AcceptorFailuresNameTheStep) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::endpoint any(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
  auto first = openAcceptor(io.get_executor(), any, "127.0.0.1:0");
  ASSERT_TRUE(first);
  auto taken = first->local_endpoint();
  auto second = openAcceptor(io.get_executor(), taken, "here");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "listen tcp here: bind: address already in use");
  ASSERT_TRUE(second.error().find(ErrorKind::system));
  EXPECT_EQ(second.error().find(ErrorKind::system)->code(), EADDRINUSE);
}

}  // namespace
}  // namespace tandem
