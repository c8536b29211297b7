#include "remote_transport/client.hpp"

#include <atomic>
#include <iterator>
#include <optional>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "remote_transport/address_literal.hpp"
#include "remote_transport/protocol.hpp"

namespace Remote {

void PendingDeletions::collect(std::string_view name, unsigned long id, std::uint64_t count) {
  counts.push_back(count);
  try {
    deletions.emplace_back(std::string(name), id);
  } catch (...) {
    counts.pop_back();
    throw;
  }
}

PendingDeletions& pending_deletions() {
  thread_local PendingDeletions record;
  return record;
}

namespace {

using boost::asio::ip::tcp;

void check_threads(int threads) {
  if (threads < 1)
    throw std::invalid_argument(
        "A client needs at least one I/O thread: without one no reply is ever read.");
}

// What a failure to connect names: the host as given (an IPv6 literal in brackets) and the
// port, so that a wrong name or port shows in the text.
std::string host_and_port(const Client::Configuration& configuration) {
  const auto& host = configuration.host;
  return host.find(':') == std::string::npos ? fmt::format("{}:{}", host, configuration.port)
                                             : fmt::format("[{}]:{}", host, configuration.port);
}

}  // namespace

// ---- life -------------------------------------------------------------------------------

std::shared_ptr<Client> Client::create(Configuration const& configuration) {
  // In a child made by fork the client is left as it is (the child closed its copies of the
  // descriptors as it was made): destroying it would shut the parent's connection down,
  // take it out of the parent's reactor and join threads that are not there.
  std::shared_ptr<Client> client(new Client(configuration), [](Client* client) {
    if (!client->inherited()) delete client;
  });
  client->start(configuration);
  return client;
}

Client::Client(Configuration const& configuration)
    : Peer(Socket(*context), configuration.limits),
      error_callback_(configuration.error_callback),
      where_(host_and_port(configuration)),
      work_(boost::asio::make_work_guard(*context)) {
  check_threads(configuration.threads);
  closed_future = closed_promise_.get_future().share();
  connect(configuration);
  socket_ready();
}

Client::~Client() {
  try {
    stop(true);
  } catch (...) {
  }
}

// The texts begin with the step that failed ("resolve", "connect"); the system's reason
// ends them.
void Client::connect(const Configuration& configuration) {
  const auto failure = [&](const char* step, const char* what, boost::system::error_code error) {
    return boost::system::system_error(
        error, fmt::format("{}: cannot {} {}", step, what, host_and_port(configuration)));
  };
  if (const auto address = detail::address_literal(configuration.host)) {
    if (const auto error = try_connect({*address, configuration.port}))
      throw failure("connect", "connect to", error);
    return;
  }
  tcp::resolver resolver(*context);
  boost::system::error_code error;
  const auto endpoints =
      resolver.resolve(configuration.host, std::to_string(configuration.port), error);
  if (error) throw failure("resolve", "resolve", error);
  error = boost::asio::error::not_found;
  for (const auto& entry : endpoints)
    if (!(error = try_connect(entry.endpoint()))) return;
  throw failure("connect", "connect to", error);
}

// A connect that a signal interrupts goes on in the background: wait for it and ask again,
// which gives its outcome.
boost::system::error_code Client::try_connect(const tcp::endpoint& endpoint) {
  namespace error = boost::asio::error;
  boost::system::error_code result, ignored;
  close_unready_socket();
  result = open_socket(endpoint.protocol());
  if (!result) socket.connect(endpoint, result);
  while (result == error::interrupted || result == error::already_started) {
    socket.wait(tcp::socket::wait_write, ignored);
    socket.connect(endpoint, result);
    if (result == error::already_connected) result = {};
  }
  if (result) close_unready_socket();
  return result;
}

void Client::start(Configuration const& configuration) {
  check_threads(configuration.threads);
  read_some();
  std::lock_guard lock(threads_mutex_);
  threads_.reserve(threads_.size() + static_cast<std::size_t>(configuration.threads));
  for (int i = 0; i < configuration.threads; ++i) {
    threads_.push_back(detail::start_io_thread(context, this));
    ++thread_count_;
  }
}

void Client::stop(bool detach_self) {
  if (inherited()) return;  // the connection, the context and the threads are the parent's
  close();
  context->stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  const auto me = std::this_thread::get_id();
  for (auto it = threads.begin(); it != threads.end(); ++it) {
    if (it->get_id() != me) {
      it->join();
    } else if (detach_self) {
      it->detach();
    } else {
      // This thread and the ones after it stay with the client.
      std::lock_guard lock(threads_mutex_);
      threads_.insert(threads_.begin(), std::make_move_iterator(it),
                      std::make_move_iterator(threads.end()));
      throw std::runtime_error("Peer::stop() called by context thread.");
    }
  }
}

void Client::on_close() { tell_closed(); }

void Client::failed(const std::string& text) {
  // The future first: code in the error callback that waits for it goes on, and whoever
  // sees it ready and then calls is refused at once ("Connection closed.").
  tell_closed();
  if (!error_callback_) return;
  // A child made by fork inside the callback ends as it returns (or throws), on whatever
  // thread it runs: the rest of the report, and the loop or the caller's wait that the
  // thread came from, are its parent's.
  const detail::Callback_Scope scope;
  try {
    error_callback_(text);
  } catch (...) {
    scope.leave_if_forked(1);
    throw;
  }
  scope.leave_if_forked(0);
}

void Client::tell_closed() noexcept {
  if (closed_told_.exchange(true)) return;
  try {
    closed_promise_.set_value();
  } catch (...) {
    // Only a future already set throws, and the flag lets one thread through.
  }
}

void Client::error_without_request(const JSON::Object& message) {
  // Such an error says why the connection ends: the failure that ends it is told by it.
  const auto error = message.find("error");
  if (error == message.end()) return;
  const auto* body = std::get_if<JSON::Object>(&error->second);
  if (!body) return;
  const auto text = body->find("message");
  if (text == body->end()) return;
  if (const auto* why = std::get_if<std::string>(&text->second)) responses.explain(*why);
}

// ---- calls ------------------------------------------------------------------------------

std::runtime_error Client::inherited_error() {
  return std::runtime_error(
      "The connection is the parent process's: a child made by fork connects anew.");
}

JSON::Value Client::call(std::string const& name, JSON::List_Template<JSON::Value> params,
                         bool notify) {
  if (inherited()) throw inherited_error();
  if (notify) {
    Peer::notify(name, std::move(params));
    return JSON::Value();
  }
  try {
    if (!is_open()) {
      // Once the connection future is ready, plainly closed; else the request is one that a
      // failure being reported ends, and it fails with the failure once the report is over.
      if (closed_told_.load()) throw Connection_Closed();
      responses.throw_closed();
    }
    // A request from inside a callback blocks this I/O thread; another one must stay free
    // to read and hand over the reply, or the client waits for ever.
    std::optional<detail::Waiting_Call> waiting;
    if (detail::is_io_thread_of(this)) waiting.emplace(waiting_io_calls_, thread_count_.load());
    return take_result(request(name, std::move(params)));
  } catch (const Connection_Ended& e) {
    if (!e.failed()) throw;
    throw named(e.reason());
  }
}

Connection_Ended Client::named(const char* reason) const {
  // A program may hold several connections: the failure names the one it ended, as a
  // failure to connect names the one it tried.
  return Connection_Ended(
      std::make_shared<const std::string>(fmt::format("Connection to {} closed: {}", where_, reason)),
      std::make_shared<const std::string>(reason));
}

void Client::throw_loss() {
  if (const auto failure = responses.failure()) throw named(failure->c_str());
}

// ---- callback requests ------------------------------------------------------------------

std::optional<JSON::Object> Client::execute(const std::string& method, const JSON::Value& params,
                                            const JSON::Value* id) {
  if (method != "call") return method_not_found_body(method);
  return run_callback(params, id != nullptr);
}

namespace {

// The slot id that a callback request's "params" begin with.
std::optional<unsigned long> slot_of(const JSON::Value& params) {
  const auto* list = std::get_if<JSON::Array>(&params);
  if (!list || list->empty()) return std::nullopt;
  return to_id(list->front());
}

}  // namespace

JSON::Object Client::run_callback(const JSON::Value& params, bool answered) {
  if (!answered) {
    // Nothing is answered, so a notification that cannot run is dropped as it stands,
    // without the exceptions that make an error reply: a host may stream notifications to
    // a slot that this client does not have.
    const auto slot = slot_of(params);
    const auto dispatcher = slot ? callback_dispatchers.get(*slot) : nullptr;
    if (dispatcher) try {
        dispatcher(params);
        detail::leave_if_forked_here(0);
      } catch (const std::exception&) {
        detail::leave_if_forked_here(1);
      }
    return {};
  }
  // While a callback request with an "id" runs, releases of this client's proxies made on
  // this thread are collected for its reply ("deletions"), which the server applies after
  // it has read the result, or before it reports the error. A notification has no reply
  // to carry them: its releases are sent as they happen. Whatever a reply could not take
  // (no memory for it) is sent at once when the callback ends.
  struct Activation {
    Client& client;
    PendingDeletions& record;
    Activation(Client& client, PendingDeletions& record) : client(client), record(record) {
      record.active = true;
      record.client = &client;
    }
    ~Activation() {
      record.active = false;
      record.client = nullptr;
      client.send_releases(record);
    }
  };
  Activation activation(*this, pending_deletions());

  JSON::Object reply;
  try {
    const auto slot = slot_of(params);
    if (!slot) throw std::bad_variant_access();
    // A copy, taken under the map's mutex: a concurrent export may replace the entry.
    const auto dispatcher = callback_dispatchers.get(*slot);
    if (!dispatcher) throw std::bad_function_call();
    auto result = dispatcher(params);
    // A child made by fork inside the callback ends as the callback returns: its reply, its
    // releases and the I/O loop it would go back to are the parent's.
    detail::leave_if_forked_here(0);
    reply.emplace("result", std::move(result));
  } catch (const std::bad_variant_access&) {
    detail::leave_if_forked_here(1);
    reply = invalid_params_body(params);
  } catch (const std::exception& e) {
    detail::leave_if_forked_here(1);
    reply = internal_error_body(e.what());
  }
  if (!activation.record.deletions.empty()) {
    auto& record = activation.record;
    try {
      JSON::Array list, counts;
      for (auto& [name, id] : record.deletions) list.emplace_back(JSON::Array{name, id});
      for (const auto count : record.counts) counts.emplace_back(count);
      reply.emplace("deletions", std::move(list));
      reply.emplace(std::string(deletion_counts_member), std::move(counts));
      record.deletions.clear();
      record.counts.clear();
    } catch (const std::exception&) {
      // Sent one by one when the activation ends.
      reply.erase("deletions");
    }
  }
  return reply;
}

void Client::release(std::string_view class_name, unsigned long id,
                     std::uint64_t count) noexcept {
  if (inherited()) return;  // the parent holds the object still
  try {
    auto& record = pending_deletions();
    if (record.active && record.client == this)
      record.collect(class_name, id, count);
    else if (is_open())
      send_release(class_name, id, count);
  } catch (...) {
    // Dropped; the server frees the object with the connection.
  }
}

void Client::send_release(std::string_view class_name, unsigned long id,
                          std::uint64_t count) noexcept {
  try {
    Peer::notify(fmt::format("{}.delete", class_name), JSON::Array{id, count});
  } catch (...) {
    // Dropped; the server frees the object with the connection.
  }
}

void Client::send_releases(PendingDeletions& record) noexcept {
  for (std::size_t i = 0; i < record.deletions.size(); ++i)
    send_release(record.deletions[i].first, record.deletions[i].second, record.counts[i]);
  record.deletions.clear();
  record.counts.clear();
}

}  // namespace Remote
