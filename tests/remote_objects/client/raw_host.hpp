// A client connected through get_application to a host played by the test: the test reads
// each request exactly as the client wrote it and answers with the bytes it chooses.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "VelkIo/json/json.hpp"
#include "remote_objects/client/lyth.hpp"
#include "remote_transport/raw_server.hpp"
#include "support/test_thread.hpp"

namespace client_test {

using transport_test::Error_Log;
using transport_test::Raw_Server;

// What a proxy operation running on a thread of its own came to: its result as JSON (or
// null for void), or the text of its failure. Only plain data crosses threads.
struct Outcome {
  std::optional<JSON::Value> value;
  std::string error;
  bool bad_variant = false;       // std::bad_variant_access
  bool invalid_argument = false;  // std::invalid_argument

  // The result, or the failure's text in brackets (for one-line expectations).
  JSON::Value shown() const { return value ? *value : JSON::Value("<" + error + ">"); }
};

// An object as "{wire class name} {id}" for a proxy, "<local object>" for anything else,
// null when empty: object results in one-line expectations.
template <class P>
JSON::Value named(P const& object) {
  if (!object) return JSON::Value();
  auto const* proxy = dynamic_cast<Remote::Abstract_Adapter const*>(object.get());
  return proxy ? JSON::Value(proxy->name + " " + std::to_string(proxy->id))
               : JSON::Value("<local object>");
}

template <class T>
JSON::Value js(T const& x) {
  return Remote::wire::write(x);
}

// What `f` returns or throws; its result as JSON (f returns it so, or returns nothing).
template <class F>
Outcome outcome_of(F&& f) {
  Outcome outcome;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      outcome.value = JSON::Value();
    } else {
      outcome.value = JSON::Value(f());
    }
  } catch (const std::bad_variant_access& e) {
    outcome.bad_variant = true;
    outcome.error = e.what();
  } catch (const std::invalid_argument& e) {
    outcome.invalid_argument = true;
    outcome.error = e.what();
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  return outcome;
}

inline Remote::Abstract_Adapter& adapter_of(Remote::Application& application) {
  return dynamic_cast<Remote::Abstract_Adapter&>(application);
}

class Raw_Host {
 public:
  explicit Raw_Host(int threads = 2) {
    Remote::lyth::Client::Configuration c;
    c.host = "127.0.0.1";
    c.port = server.port();
    c.threads = threads;
    c.notifier = errors.callback();
    lyth = Remote::lyth::get_application(c);
    client = adapter_of(*lyth).client;
    server.accept();
  }
  // Closes the connection first, so that no call left waiting keeps a failed test.
  ~Raw_Host() {
    if (client) client->stop(false);
    for (auto& t : callers_) t.join();
  }

  // Runs `f` on a thread of its own.
  template <class F>
  std::future<Outcome> start(F f) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    std::lock_guard lock(mutex_);
    callers_.emplace_back([f = std::move(f), promise]() mutable {
      promise->set_value(outcome_of(f));
    });
    return future;
  }

  // Answers the next request with {"id": its id, "result": `result` (JSON text)}; returns
  // the request as written.
  std::string answer(std::string const& result) {
    const auto request = server.receive();
    reply(request, R"("result":)" + result);
    return request;
  }
  // Answers `request` with {"id": its id, `body`}.
  void reply(std::string const& request, std::string const& body) {
    if (request.empty()) return;
    server.send(R"({"id":)" + JSON::dump(JSON::parse(request)["id"]) + "," + body + "}");
  }

  // `f` run while the test answers its one request with `result`: the request's text and
  // the outcome.
  template <class F>
  std::pair<std::string, Outcome> exchange(F f, std::string const& result) {
    auto pending = start(std::move(f));
    auto request = answer(result);
    return {std::move(request), wait(pending)};
  }

  // Whether the request of a version() call (number `id`) is the next message the host
  // reads, with nothing (a release) before it. The call is answered either way.
  bool version_is_next(int id) {
    auto call = start([this] { return lyth->version(); });
    auto message = server.receive();
    const bool next =
        message == R"({"id":)" + std::to_string(id) + R"(,"method":"Lyth.version","params":[0]})";
    while (!message.empty() && message.find("Lyth.version") == std::string::npos)
      message = server.receive();
    reply(message, R"("result":"1")");
    wait(call);
    return next;
  }

  static Outcome wait(std::future<Outcome>& pending) {
    if (pending.wait_for(transport_test::guard) != std::future_status::ready)
      return Outcome{std::nullopt, "<still waiting>"};
    return pending.get();
  }

  // The proxy of object `id` of class X on this connection, made without a call.
  template <class X>
  std::shared_ptr<X> proxy(unsigned long id) {
    return Remote::make_proxy<X>(*client, JSON::Value(id));
  }

  // `object` as named() shows it, held until the host goes (so that it sends no release).
  template <class P>
  JSON::Value keep(P object) {
    auto shown = named(object);
    std::lock_guard lock(mutex_);
    kept_.push_back(std::move(object));
    return shown;
  }

  Raw_Server server;
  Error_Log errors;
  std::shared_ptr<Remote::Application> lyth;
  std::shared_ptr<Remote::Client> client;

 private:
  std::mutex mutex_;
  std::vector<test_support::Thread> callers_;
  std::vector<std::shared_ptr<void>> kept_;
};

}  // namespace client_test
