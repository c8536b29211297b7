// A process-wide registry of shared objects by identifier.
//
// Every `Velk::Object` receives a random identifier when it is made; register_object()
// files a shared pointer to it under that identifier, and find_object() gives it back to
// anyone who knows the identifier (for instance after it travelled through a text
// channel). The registry keeps what it holds alive until the process ends.
#pragma once

#include <memory>
#include <string>

namespace Velk {

class Object {
 public:
  // A new, random identifier: the 36-character text of a version-4 UUID.
  Object();
  // A copy is another object and gets an identifier of its own.
  Object(const Object&);
  // Assignment leaves the identifier as it was.
  Object& operator=(const Object&) { return *this; }

  // What kind of object this is, for whoever finds it.
  virtual const char* type_name() const = 0;

  std::string id;

 protected:
  // Objects are owned through std::shared_ptr of their own type; deleting one through a
  // pointer to this base is not allowed.
  ~Object() = default;
};

// Files the object under its identifier. The first registration of an identifier wins;
// later ones leave the registry unchanged.
void register_object(std::shared_ptr<Object> object);

// The object filed under `id`, or an empty pointer.
std::shared_ptr<Object> find_object(const std::string& id);

}  // namespace Velk
