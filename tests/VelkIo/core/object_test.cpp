/*
 * Checks object identifiers and the registry that maps them to shared objects. Probe reports its
 * own destruction through a flag, which shows whether the registry keeps an object alive.
 * Registered objects outlast the test that made them, so tests use fresh objects and look up their
 * identifiers.
 */
#include "VelkIo/core/object.hpp"

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VelkIo/core/array.hpp"
#include "support/test_thread.hpp"

namespace {

struct Probe : Velk::Object {
  // The flag may be null when nobody watches; otherwise it must outlive the object, since the
  // destructor writes to it.
  explicit Probe(bool* destroyed = nullptr) : destroyed(destroyed) {}
  ~Probe() {
    if (destroyed) *destroyed = true;
  }
  const char* type_name() const override { return "Probe"; }
  bool* destroyed;
};

TEST(ObjectRegistry, IdentifiersAreFreshUuids) {
  Probe a, b;
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_TRUE(Velk::Array::is_valid_name(a.id));
  EXPECT_NE(a.id, b.id);
  // Copying makes a new identity, and assignment keeps the target's own; sharing an id would make
  // two objects compete for one registry entry.
  Probe copy(a);
  EXPECT_NE(copy.id, a.id);
  const std::string before = b.id;
  b = a;
  EXPECT_EQ(b.id, before);
}

TEST(ObjectRegistry, UnknownIdentifiersFindNothing) {
  EXPECT_EQ(Velk::find_object(""), nullptr);
  // The temporary was not registered, so even a well-formed identifier finds nothing.
  EXPECT_EQ(Velk::find_object(Probe().id), nullptr);
  Velk::register_object(nullptr);
  EXPECT_EQ(Velk::find_object(""), nullptr);
}

TEST(ObjectRegistry, DestroyedWholeThroughTheBase) {
  bool destroyed = false;
  std::unique_ptr<Velk::Object> owner = std::make_unique<Probe>(&destroyed);
  owner.reset();
  EXPECT_TRUE(destroyed);
}

TEST(ObjectRegistry, RegisteredObjectsStayAlive) {
  // Static because the registry still owns the probe after this test returns, and its destructor
  // may write the flag later.
  static bool destroyed = false;
  std::string id;
  {
    auto p = std::make_shared<Probe>(&destroyed);
    id = p->id;
    Velk::register_object(p);
  }
  EXPECT_FALSE(destroyed);
  auto found = Velk::find_object(id);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->type_name(), "Probe");
  EXPECT_EQ(found->id, id);
}

TEST(ObjectRegistry, FirstRegistrationWins) {
  auto first = std::make_shared<Probe>();
  Velk::register_object(first);
  // Registering the same object twice is harmless.
  Velk::register_object(first);
  EXPECT_EQ(Velk::find_object(first->id), first);

  // Another object under the same identifier does not replace it.
  auto impostor = std::make_shared<Probe>();
  impostor->id = first->id;
  Velk::register_object(impostor);
  EXPECT_EQ(Velk::find_object(first->id), first);
}

TEST(ObjectRegistry, ConcurrentUse) {
  std::vector<std::shared_ptr<Probe>> objects(64);
  for (auto& o : objects) o = std::make_shared<Probe>();
  std::vector<test_support::Thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&objects, t] {
      // Thread t registers objects t, t + 4, t + 8 and so on, 16 of the 64 each. The lookups below
      // overlap with the other threads' registrations, so their results are not checked until all
      // threads have joined.
      for (std::size_t i = t; i < objects.size(); i += 4) Velk::register_object(objects[i]);
      for (auto& o : objects) Velk::find_object(o->id);
    });
  for (auto& t : threads) t.join();
  for (auto& o : objects) EXPECT_EQ(Velk::find_object(o->id), o);
}

}  // namespace
