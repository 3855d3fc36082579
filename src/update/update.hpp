// Self-update: asks the update service for another version, installs its signed download in
// place of the program file and restarts the service.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "service/service.hpp"
#include "update/update_config.hpp"  // generated at build time

namespace tandem {

// The update service and the key that signs its downloads, both fixed at build time
// (cmake -DTANDEM_UPDATE_URL=... -DTANDEM_UPDATE_PUBLIC_KEY=...); tests pass their own.
struct UpdateSource {
  // Scheme and host of the update service, e.g. "https://updates.example.com"; the request goes
  // to its "/api/get-tandem-update".
  std::string address = tandemUpdateUrl;
  // Ed25519 public key: PEM, or base64 or hex of the 32 raw bytes or of the DER key.
  std::string publicKey = tandemUpdatePublicKey;
  // Plain http for the update service and the download; only local test servers need it.
  bool allowPlainHttp = false;
  // Where systemctl comes from for the restart.
  ServiceHost host;
  // The largest download accepted; a longer one is refused and nothing is installed.
  int64_t maxDownloadBytes = int64_t{512} << 20;
};

// Installs the version the update service offers, when it differs from `version`, as
// "builder-tandem-linux" in `programDir`, owned by `user` and `group`, and restarts
// `serviceName` unless `noRestart`. Nothing is installed unless the download's Ed25519
// signature, delivered in the service's answer, verifies against the public key.
Status handleUpdate(const std::string& programDir, const std::string& serviceName,
                    const std::string& version, const std::string& user, bool noRestart,
                    const std::string& group, const UpdateSource& source = {});

}  // namespace tandem
