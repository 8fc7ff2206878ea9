/*
 * Runs a scripted HTTPS server on one background thread. The accept loop spawns a coroutine per
 * connection, which reads a single request, logs it, picks the reply by path, may wait for another
 * path's connection to end, then answers and shuts TLS down. The test's thread and the coroutines
 * share the replies, the request log and the closed paths, all guarded by one mutex. A path needs
 * its reply set before it is requested, or it gets a 404.
 */
#include "support/doh_server.h"

// clang-format off
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it
// clang-format on

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>

namespace halvyn::service::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The context is declared first because the acceptor is built on it and has to be destroyed before
// it.
struct DohServer::State {
  asio::io_context context;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor{context};
  std::mutex mutex;
  std::map<std::string, Reply> replies;
  std::vector<std::string> requests;
  std::set<std::string> closedPaths;  // paths whose connection the client has closed
};

namespace {

std::string makeCertificate(asio::ssl::context& tls) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, which the extensions below require.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("dns.test"), -1, -1, 0);
  // Subject and issuer are the same name and the certificate is signed with its own key, which
  // makes it self-signed.
  X509_set_issuer_name(certificate, name);
  X509_set_pubkey(certificate, key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, certificate, certificate, nullptr, nullptr, 0);
  for (auto [id, value] : {std::pair{NID_subject_alt_name, "DNS:dns.test"},
                           std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, id, value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes after every field and extension is set, since the signature covers them.
  X509_sign(certificate, key, EVP_sha256());
  // The TLS context takes its own references to the certificate and key, so both can be freed
  // below.
  SSL_CTX_use_certificate(tls.native_handle(), certificate);
  SSL_CTX_use_PrivateKey(tls.native_handle(), key);

  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, certificate);
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(out);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return pem;
}

asio::awaitable<void> serve(DohServer::State* state, asio::ip::tcp::socket socket) {
  boost::system::error_code error;
  asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), state->tls);
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> request;
  co_await http::async_read(stream, buffer, request,
                            asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  std::string target(request.target());
  // "/resolve?name=a" becomes "/resolve"; without a '?', find gives npos and the whole target is
  // kept.
  std::string path = target.substr(0, target.find('?'));
  DohServer::Reply reply{404, "{}", {}, {}};
  {
    std::lock_guard lock(state->mutex);
    state->requests.push_back(target + " host=" + std::string(request[http::field::host]) +
                              " accept=" + std::string(request[http::field::accept]));
    auto found = state->replies.find(path);
    // The reply is copied so that the mutex is free during the wait and the write.
    if (found != state->replies.end()) reply = found->second;
  }
  if (!reply.after.empty()) {
    auto closed = [&] {
      std::lock_guard lock(state->mutex);
      return state->closedPaths.count(reply.after) > 0;
    };
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Polls by suspending, not blocking: the single thread must stay free to serve the connection
    // being waited for. If that path never closes, the wait lasts until the context stops.
    while (!closed()) {
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    }
  }
  http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
  response.set(http::field::content_type, "application/dns-json");
  // Set after the default content type, so a scripted Content-Type replaces it.
  for (const auto& [field, value] : reply.headers) response.set(field, value);
  response.body() = reply.body;
  // Derives Content-Length from the body, so the body has to be in place first.
  response.prepare_payload();
  co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, error));
  // Ends when the client has closed its side (it sends no close_notify of its own).
  co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, error));
  std::lock_guard lock(state->mutex);
  // Stored without the query, so `after` must name a bare path. A failed handshake or read returns
  // earlier and marks nothing.
  state->closedPaths.insert(path);
}

// The coroutines take the state by pointer: the server outlives its thread, and the pending
// coroutines are destroyed with the io_context.
asio::awaitable<void> acceptLoop(DohServer::State* state) {
  while (true) {
    boost::system::error_code error;
    asio::ip::tcp::socket socket(state->context);
    co_await state->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    // Spawned separately so that a held-back reply does not stop further accepts.
    asio::co_spawn(state->context, serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

DohServer::DohServer() : _state(std::make_unique<State>()) {
  _certificatePem = makeCertificate(_state->tls);
  // Port 0 lets the system pick a free port, which is read back once bound.
  asio::ip::tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  _state->acceptor.open(local.protocol());
  _state->acceptor.bind(local);
  _state->acceptor.listen();
  _port = _state->acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(_state->context, acceptLoop(_state.get()), asio::detached);
  _thread = std::thread([state = _state.get()] { state->context.run(); });
}

DohServer::~DohServer() {
  // Makes run() return even with coroutines still waiting; the join then ensures the thread is
  // done with the state before it is destroyed.
  _state->context.stop();
  _thread.join();
}

void DohServer::setReply(const std::string& path, Reply reply) {
  std::lock_guard lock(_state->mutex);
  // Replaces any earlier reply for the path; a request already being held back keeps its copy.
  _state->replies[path] = std::move(reply);
}

void DohServer::forgetClosedConnections() {
  std::lock_guard lock(_state->mutex);
  _state->closedPaths.clear();
}

std::vector<std::string> DohServer::requests() {
  std::lock_guard lock(_state->mutex);
  // Returns a copy made under the lock, as the server thread may still be appending.
  return _state->requests;
}

}  // namespace halvyn::service::test
