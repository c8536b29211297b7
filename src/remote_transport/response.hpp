// The tables of one connection end: `Remote::Shared_Responses` finds the waiting caller of
// each outstanding request again when its reply arrives on an I/O thread, and
// `Remote::Shared_Map` is the small mutex-guarded map of the client's proxy cache and
// callback registry and of the object layer's object tables.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <mutex>

#include "VelkIo/json/value.hpp"

namespace Remote {

class Shared_Responses {
 public:
  using Promise = std::shared_ptr<std::promise<JSON::Value>>;

  Shared_Responses() = default;
  Shared_Responses(const Shared_Responses&) = delete;
  Shared_Responses& operator=(const Shared_Responses&) = delete;
  // Fails every request still waiting.
  ~Shared_Responses();

  // Files `promise` under the next request id (0, 1, ...) and returns that id. A closed
  // table throws std::runtime_error "Connection closed." and files nothing. Send the
  // request only after push returned, so that its reply always finds the entry.
  unsigned long push(Promise promise);

  // Takes the entry of the request that `id` names (any JSON number that to_id accepts)
  // out of the table; an empty pointer when `id` names no outstanding request.
  Promise pop(JSON::Value const& id);
  Promise pop(unsigned long id);

  // Sets the closed state, then fails every waiting request, in id order, with
  // Velk::CallableExpired and empties the table.
  void clear(bool closed);

  std::map<unsigned long, Promise> responses;
  unsigned long next_id = 0;
  bool closed = false;
  std::mutex mutex;
};

template <class K, class V>
class Shared_Map {
 public:
  Shared_Map() = default;
  Shared_Map(const Shared_Map&) = delete;
  Shared_Map& operator=(const Shared_Map&) = delete;
  ~Shared_Map() {
    std::lock_guard lock(mutex);
    map.clear();
  }

  // The value under `key`, inserted value-initialised when missing. The mutex is released
  // before the caller uses the reference, which stays valid until the key is erased:
  // reading or assigning through it races with any other thread that does the same.
  V& operator[](K const& key) {
    std::lock_guard lock(mutex);
    return map[key];
  }

  // A copy of the value under `key` (a value-initialised V when there is none), taken
  // under the mutex; call a stored function through such a copy, never through the
  // reference of operator[], so that a concurrent replacement cannot destroy it mid-call.
  // Nothing is inserted.
  V get(K const& key) {
    std::lock_guard lock(mutex);
    const auto it = map.find(key);
    return it == map.end() ? V() : it->second;
  }

  // Stores `value` under `key` under the mutex; the value it replaces is destroyed after
  // the mutex is released. The writing half of get(): a stored function replaced this way
  // never changes under a reader.
  void set(K const& key, V value) {
    {
      std::lock_guard lock(mutex);
      std::swap(map[key], value);
    }
  }

  // Runs f(map) under the mutex and returns what it returns: for find-or-insert steps
  // that must not interleave with another thread's (for instance replacing an entry).
  template <class F>
  decltype(auto) locked(F&& f) {
    std::lock_guard lock(mutex);
    return std::forward<F>(f)(map);
  }

  std::map<K, V> map;
  std::mutex mutex;
};

}  // namespace Remote
