/*
 * Pairs with a TV over SSAP and keeps the client, the TV's id and its credentials together in one
 * object. connect_with reads the stored credentials, connects with the stored fingerprint,
 * registers with the stored key and then saves what registration gave back. The remaining methods
 * all go through that registered client, and the pointer socket is pinned to the same fingerprint.
 */
#include "lumora/lg_ssap/lg_tv.hpp"

#include "lumora/core/app.hpp"
#include "lumora/core/log.hpp"
#include "store_thread.hpp"

namespace lumora::lg_ssap {
namespace asio = boost::asio;

asio::awaitable<Result<LgTv>> LgTv::connect_with(SsapConfig config, std::shared_ptr<KeyStore> keystore,
                                                 std::string id) {
  // Named, not temporaries: GCC 12 destroys a temporary inside a co_await expression twice.
  std::function<Result<std::optional<TvCredentials>>()> load = [keystore, id] { return keystore->load(id); };
  auto loaded = co_await detail::off_task(kStoreWait, std::move(load));
  if (!loaded) co_return lumora::unexpected(std::move(loaded.error()));
  // An id with no entry yields empty credentials, so the TV is treated as new: no key is offered
  // and no fingerprint is pinned. Only a failed read ends the connect.
  TvCredentials credentials = loaded->value_or(TvCredentials{});

  config.fingerprint = credentials.fingerprint_sha256;
  auto client = co_await SsapClient::connect(std::move(config));
  if (!client) co_return lumora::unexpected(client.error().to_error());

  auto registration = co_await client->register_(credentials.client_key);
  if (!registration) co_return lumora::unexpected(registration.error().to_error());

  credentials.client_key = registration->client_key;
  // A plain connection reports no fingerprint; the stored one is then kept rather than erased.
  if (registration->fingerprint) credentials.fingerprint_sha256 = registration->fingerprint;
  std::function<Result<>()> save = [keystore, id, credentials] { return keystore->save(id, credentials); };
  auto saved = co_await detail::off_task(kStoreWait, std::move(save));
  // A failed save does not end the session, since the TV has already accepted the registration.
  if (!saved)
    LUMORA_WARN("lumora_session::tv",
                "client-key не сохранён: при следующем подключении телевизор спросит снова", {"device", id},
                {"error", saved.error().to_string()});
  co_return LgTv(std::move(*client), std::move(id), std::move(credentials));
}

asio::awaitable<tv::TvCapabilities> LgTv::probe_capabilities() {
  tv::TvCapabilities caps;
  // A failed request is no error here: it leaves its flags false and the next probe still runs.
  if (co_await client_.request("ssap://audio/getVolume", json::Object())) caps.volume = caps.mute = true;
  if (co_await client_.request("ssap://tv/getExternalInputList", json::Object())) caps.input = true;
  if (co_await client_.pointer_socket_url()) caps.key = caps.pointer = true;
  // Set without asking the TV, so they are true even when every request above failed.
  caps.standby = caps.launch = caps.text = true;
  co_return caps;
}

asio::awaitable<SsapResult<PointerInput>> LgTv::pointer() {
  // The socket's URL is requested anew on each call, so an earlier one is never reused.
  auto url = co_await client_.pointer_socket_url();
  if (!url) co_return lumora::unexpected(std::move(url.error()));
  co_return co_await PointerInput::connect(std::move(*url), credentials_.fingerprint_sha256, kConnectLimit,
                                           client_.request_timeout());
}

asio::awaitable<SsapResult<json::Value>> LgTv::launch_receiver(std::string host, std::uint16_t port,
                                                               std::string room, bool tls) {
  json::Object params;
  params.set("host", std::move(host));
  params.set("port", port);
  params.set("room", std::move(room));
  params.set("tls", tls);
  co_return co_await client_.launch(std::string(kAppId), std::move(params));
}

asio::awaitable<void> LgTv::close() { co_await client_.close(); }

}  // namespace lumora::lg_ssap
