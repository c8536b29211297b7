/*
 * Guards one map from identifier text to shared object with a mutex, so registering and finding
 * may run on different threads.
 */
#include "VelkIo/core/object.hpp"

#include <map>
#include <mutex>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace Velk {

namespace {

std::map<std::string, std::shared_ptr<Object>> g_objects;
std::mutex g_object_mtx;

std::string _s_new_id() {
  boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace

Object::Object() : id(_s_new_id()) {}

Object::Object(const Object&) : id(_s_new_id()) {}

void register_object(std::shared_ptr<Object> object) {
  if (!object) return;
  // The key is a copy, so changing the object's public id later does not refile it.
  std::string id = object->id;
  std::lock_guard lock(g_object_mtx);
  g_objects.try_emplace(std::move(id), std::move(object));
}

std::shared_ptr<Object> find_object(const std::string& id) {
  std::lock_guard lock(g_object_mtx);
  auto it = g_objects.find(id);
  // The returned pointer is copied while the lock is still held.
  return it == g_objects.end() ? nullptr : it->second;
}

}  // namespace Velk
