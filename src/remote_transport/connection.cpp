#include "remote_transport/connection.hpp"

#include <atomic>
#include <optional>
#include <stdexcept>

#include <boost/asio/socket_base.hpp>
#include <fmt/format.h>

#include "remote_transport/protocol.hpp"
#include "remote_transport/server.hpp"

namespace Remote::Server {

namespace {

// The deletions that the last callback answer on this thread carried, kept until
// handle_deletions applies them on the same thread.
std::unique_ptr<JSON::Array>& saved_deletions() {
  thread_local std::unique_ptr<JSON::Array> list;
  return list;
}

// A time-out beyond a century is no limit (the clock could not reach its end).
std::chrono::milliseconds wait_limit(std::int64_t milliseconds) {
  constexpr std::int64_t century = std::int64_t(100) * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(milliseconds > 0 && milliseconds <= century ? milliseconds : 0);
}

}  // namespace

// ---- adapters ---------------------------------------------------------------------------

Connection::Abstract_Adapter::~Abstract_Adapter() = default;

namespace {

// The reply body of a call that runs: its result, or its failure.
JSON::Object body_of(const std::function<JSON::Value()>& call) {
  try {
    JSON::Object body;
    body.emplace("result", call());
    return body;
  } catch (const std::exception& e) {
    return internal_error_body(e.what());
  } catch (...) {
    return internal_error_body("unknown exception");
  }
}

}  // namespace

JSON::Object Connection::Abstract_Adapter::call(std::string const& method,
                                                JSON::Value const& params) {
  std::function<JSON::Value()> apart;
  JSON::Object body = call(method, params, apart);
  return apart ? body_of(apart) : body;
}

JSON::Object Connection::Abstract_Adapter::call(std::string const& method,
                                                JSON::Value const& params,
                                                std::function<JSON::Value()>& apart) {
  const auto [first, last] = methods.equal_range(method);
  if (first == last) return method_not_found_body(fmt::format("{}.{}", name(), method));
  for (auto it = first; it != last; ++it) {
    try {
      JSON::Object body;
      body.emplace("result", it->second(params));
      return body;
    } catch (detail::Run_Apart& run) {
      apart = std::move(run.call);
      return {};
    } catch (const std::bad_variant_access&) {
      // Not this overload: the parameters do not fit it, the next one may take them.
    } catch (const std::exception& e) {
      return internal_error_body(e.what());
    } catch (...) {
      return internal_error_body("unknown exception");
    }
  }
  return invalid_params_body(params);
}

// ---- life -------------------------------------------------------------------------------

Connection::Connection(Abstract_Instance& owner, boost::asio::ip::tcp::socket socket)
    : detail::Connection_Context{owner.current_context()},
      Peer(std::move(socket), owner.configuration_.limits, owner.current_budget()),
      converter(Self(*this)),
      owner(owner),
      logger_(owner.configuration_.logger),
      timeout_(wait_limit(owner.configuration_.timeout)) {
  // A client that vanishes without closing (a crashed machine, a cut cable) is found out.
  boost::system::error_code ignored;
  this->socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
}

Connection::~Connection() {
  try {
    close();
  } catch (...) {
  }
}

void Connection::on_close() {
  Adapter_Table dropped;
  {
    std::lock_guard lock(adapters_mutex);
    dropped.swap(adapters);
  }
  // The objects go here, with no lock held: their destructors may use the connection.
}

void Connection::failed(const std::string&) {
  if (auto self = weak_from_this().lock()) owner.remove(std::move(self));
}

void Connection::task_failed(const std::string& text) { fail(text); }

// ---- logging ----------------------------------------------------------------------------

void Connection::received(const JSON::Value& message) {
  if (!logger_) return;
  try {
    logger_(this, message, true);
  } catch (const std::exception&) {
    throw;  // closes the connection, as malformed input does
  } catch (...) {
    throw std::runtime_error("The logger failed with an unknown exception.");
  }
}

void Connection::sending(const JSON::Object& message) {
  if (!logger_ || !is_open()) return;
  // Closing makes the write that follows a no-op; a caller waiting for an answer to this
  // message is woken by the close.
  try {
    logger_(this, JSON::Value(message), false);
  } catch (const std::exception& e) {
    fail_later(e.what());
  } catch (...) {
    fail_later("The logger failed with an unknown exception.");
  }
}

// ---- requests from the client -----------------------------------------------------------

std::optional<JSON::Object> Connection::execute(const std::string& method,
                                                const JSON::Value& params, const JSON::Value* id) {
  const auto dot = method.find('.');
  const std::string class_name = dot == std::string::npos ? method : method.substr(0, dot);
  const auto adapter = find_adapter(class_name);
  if (!adapter) return method_not_found_body(method);
  std::function<JSON::Value()> apart;
  auto body =
      adapter->call(dot == std::string::npos ? method : method.substr(dot + 1), params, apart);
  if (!apart) return body;
  run_apart(adapter, std::move(apart), id);
  return std::nullopt;
}

void Connection::run_apart(std::shared_ptr<Abstract_Adapter> adapter,
                           std::function<JSON::Value()> call, const JSON::Value* id) {
  // The call refers to its adapter, which closing the connection drops: the task keeps
  // both, and goes in the reverse order of these members.
  struct Task {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<Abstract_Adapter> adapter;
    Request_Hold hold;
    std::optional<JSON::Value> id;
    std::function<JSON::Value()> call;
    void operator()() {
      JSON::Object body = body_of(call);
      if (!id) return;
      body.emplace("id", std::move(*id));
      connection->send_reply(std::move(body));
    }
  };
  Task task{shared_from_this(), std::move(adapter), Request_Hold(*this),
            id ? std::optional(*id) : std::nullopt, std::move(call)};
  try {
    if (owner.run_apart(task)) return;
  } catch (const std::system_error&) {
    // No thread to wait on: the call waits here rather than not at all.
    task();
    return;
  }
  // The server has stopped: the connection is closed, and no reply could be sent.
}

std::shared_ptr<Connection::Abstract_Adapter> Connection::find_adapter(std::string const& name) {
  std::lock_guard lock(adapters_mutex);
  const auto it = adapters.find(name);
  return it == adapters.end() ? nullptr : it->second;
}

void Connection::erase_slot(unsigned long id) {
  std::shared_ptr<Velk::Abstract_Function> slot;  // released after the lock
  std::lock_guard lock(slots_mutex);
  const auto it = slots.find(id);
  if (it == slots.end()) return;
  slot = std::move(it->second);
  slots.erase(it);
}

std::optional<std::pair<boost::asio::ip::address, unsigned short>> Connection::info() const {
  try {
    std::lock_guard lock(socket_mutex);
    boost::system::error_code error;
    const auto peer = socket.remote_endpoint(error);
    if (error) return std::nullopt;
    return std::make_pair(peer.address(), peer.port());
  } catch (...) {
    return std::nullopt;
  }
}

// ---- callbacks to the client ------------------------------------------------------------

JSON::Value Connection::process_call(JSON::List_Template<JSON::Value> params, bool notification) {
  saved_deletions().reset();
  if (notification) {
    notify("call", std::move(params));
    return JSON::Value();
  }
  // "Connection closed."; while a failure is reported, that failure once the report is over.
  if (!is_open()) responses.throw_closed();
  // On an I/O thread of the server the answer needs another one to read it: refused when
  // every other one already waits in such a call, which would wait for ever.
  std::optional<Remote::detail::Waiting_Call> waiting;
  if (Abstract_Instance::is_io_thread_of(&owner))
    waiting.emplace(owner.waiting_calls_, owner.thread_count_.load());

  JSON::Value answer = request("call", std::move(params), timeout_);
  const auto failure = reply_failure(answer);
  if (auto* map = std::get_if<JSON::Object>(&answer)) {
    const auto deletions = map->find("deletions");
    if (deletions != map->end())
      if (auto* list = std::get_if<JSON::Array>(&deletions->second))
        saved_deletions() = std::make_unique<JSON::Array>(std::move(*list));
  }
  if (failure) {
    handle_deletions();
    throw std::runtime_error(*failure);
  }
  return std::move(std::get<JSON::Object>(answer).find("result")->second);
}

void Connection::handle_deletions() {
  // Taken off the thread first: a deletion that calls back here finds nothing to apply
  // again, only what its own answer brought.
  const std::unique_ptr<JSON::Array> list = std::move(saved_deletions());
  if (!list) return;
  for (const auto& entry : *list) {
    const auto* pair = std::get_if<JSON::Array>(&entry);
    if (!pair || pair->size() != 2) throw std::bad_variant_access();
    const auto* name = std::get_if<std::string>(&pair->front());
    const auto id = to_id(pair->back());
    if (!name || !id) throw std::bad_variant_access();
    if (const auto adapter = find_adapter(*name)) adapter->delete_object(*id);
  }
}

}  // namespace Remote::Server
