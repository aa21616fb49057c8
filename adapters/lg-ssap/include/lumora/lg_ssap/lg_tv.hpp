#pragma once
// A connected, registered LG TV: its SSAP connection, the id its credentials are kept under and
// the credentials as saved after the registration.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "lumora/core/error.hpp"
#include "lumora/lg_ssap/keystore.hpp"
#include "lumora/lg_ssap/pointer.hpp"
#include "lumora/lg_ssap/ssap.hpp"
#include "lumora/tv/records.hpp"

namespace lumora::lg_ssap {

class LgTv {
 public:
  // How long a connect waits for each of its store operations, which run off its task: the
  // process's first one may first probe the Secret Service (SystemKeyStore::kProbeTimeout for the
  // probe record, as long again to remove it), then take one exchange of its own (at most
  // SystemKeyStore::kDefaultTimeout, and a file write after it where the service fails a save).
  static constexpr std::chrono::milliseconds kStoreWait = std::chrono::seconds(30);

  // Loads the credentials stored under `id`, pins the connection to their fingerprint (or
  // trusts the first certificate), registers with their client key (the TV prompts when there is
  // none or it does not know it), then saves the key and the fingerprint seen on this connection
  // (over TLS; the stored one stays otherwise), keeping `mac` and `name`. Nothing is stored
  // unless the registration succeeded; an error is the store's load or the SSAP client's,
  // unchanged. A save that fails (the process's store has already tried the file then) is a
  // warning: the TV has accepted the pairing, so the connection goes on, and the TV asks again at
  // the next connect. The store calls are awaited without holding the task's thread; a
  // cancelled wait ends the connect with `operation_aborted`.
  static boost::asio::awaitable<Result<LgTv>> connect_with(SsapConfig config,
                                                           std::shared_ptr<KeyStore> keystore,
                                                           std::string id);

  // Asks for the volume, the input list and the pointer socket, one after another; a request that
  // fails only leaves its flags false. Standby, launch and text are always on. Never fails.
  boost::asio::awaitable<tv::TvCapabilities> probe_capabilities();

  // Asks the TV for its pointer socket and opens it, pinned to the TV's known fingerprint when
  // the address is a "wss://" one; its frames are written within the request time-out.
  boost::asio::awaitable<SsapResult<PointerInput>> pointer();

  // Launches the receiver application (the application identifier) with the parameters
  // {host, port, room, tls}; the TV's answer.
  boost::asio::awaitable<SsapResult<json::Value>> launch_receiver(std::string host, std::uint16_t port,
                                                                  std::string room, bool tls);

  // Closes the SSAP connection; never fails.
  boost::asio::awaitable<void> close();

  SsapClient& client() { return client_; }
  const std::string& id() const { return id_; }
  const TvCredentials& credentials() const { return credentials_; }

 private:
  LgTv(SsapClient client, std::string id, TvCredentials credentials)
      : client_(std::move(client)), id_(std::move(id)), credentials_(std::move(credentials)) {}

  SsapClient client_;
  std::string id_;
  TvCredentials credentials_;
};

}  // namespace lumora::lg_ssap
