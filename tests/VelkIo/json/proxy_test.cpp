#include "VelkIo/json/proxy.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

using JSON::Array;
using JSON::Object;
using JSON::Proxy;
using JSON::Value;

// Counts the changes it is told about.
struct Counting : Proxy {
  using Proxy::Proxy;
  void signal() override { ++signals; }
  int signals = 0;
};

Value map_of(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value(Object(members));
}

TEST(Proxy, MemberIsBoundOnlyOnceItExists) {
  Value tree = Object();
  Proxy root(tree);
  Counting member(root, "a");
  EXPECT_FALSE(member.has_value());
  EXPECT_FALSE(static_cast<bool>(member));
  EXPECT_EQ(member.value(), nullptr);
  const Value fallback("x");
  EXPECT_EQ(&member.value_or(fallback), &fallback);

  member.set(Value(5));
  EXPECT_TRUE(member.has_value());
  EXPECT_EQ(tree, map_of({{"a", Value(5)}}));
  EXPECT_EQ(member.value(), &std::get<Object>(tree).at("a"));
  EXPECT_EQ(member.signals, 1);

  // A member that exists when the proxy is made is bound at once.
  Proxy again(root, "a");
  EXPECT_EQ(again.value(), member.value());
  EXPECT_EQ(&again.root(), &root);
  EXPECT_EQ(again.parent(), &root);
  EXPECT_EQ(root.parent(), nullptr);
}

TEST(Proxy, SetWritesAndSignalsOnlyChanges) {
  Value tree = map_of({{"n", Value(1.0)}});
  Proxy root(tree);
  Counting n(root, "n");

  n.set(Value(1));  // equal to 1.0: nothing written
  EXPECT_EQ(std::get<JSON::Number>(*n.value()).index(), 0u);
  EXPECT_EQ(n.signals, 0);

  n.set(Value(2), true);
  EXPECT_EQ(*n.value(), Value(2));
  EXPECT_EQ(n.signals, 0);

  n.set(Value("two"), false);
  EXPECT_EQ(*n.value(), Value("two"));
  EXPECT_EQ(n.signals, 1);
}

TEST(Proxy, WritesCreateThePathFromTheTop) {
  Value tree;  // null becomes a map on the way
  Proxy root(tree);
  Counting a(root, "a");
  Counting b(a, "b");
  Counting c(b, "c");
  c.set(Value(true));
  EXPECT_EQ(tree, map_of({{"a", map_of({{"b", map_of({{"c", Value(true)}})}})}}));
  EXPECT_TRUE(a.has_value());
  EXPECT_TRUE(b.has_value());
  // Only the proxy that wrote signals.
  EXPECT_EQ(a.signals + b.signals, 0);
  EXPECT_EQ(c.signals, 1);
}

TEST(Proxy, ParentOfAnotherKindIsRefused) {
  Value tree = map_of({{"a", Value("text")}});
  Proxy root(tree);
  Proxy a(root, "a");
  Proxy b(a, "b");
  Proxy c(b, "c");
  EXPECT_THROW(c.set(Value(1)), std::bad_variant_access);
  EXPECT_EQ(tree, map_of({{"a", Value("text")}}));

  Value list = Array{Value(1)};
  Proxy list_root(list);
  Proxy member(list_root, "m");
  EXPECT_THROW(member.get_value(), std::bad_variant_access);
}

TEST(Proxy, ListElements) {
  Value tree = map_of({{"items", Array{Value(1), Value(2)}}});
  Proxy root(tree);
  Proxy items(root, "items");
  auto& list = std::get<Array>(*const_cast<Value*>(items.value()));

  Counting second(items, Proxy::Position(std::next(list.begin())));
  EXPECT_EQ(*second.value(), Value(2));

  // An element that does not exist yet is appended on the first write.
  Counting fresh(items, std::nullopt);
  EXPECT_FALSE(fresh.has_value());
  Value& created = fresh.get_value();
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(&created, &list.back());
  EXPECT_EQ(&fresh.get_value(), &created);
  ASSERT_TRUE(fresh.position().has_value());
  EXPECT_EQ(&**fresh.position(), &created);

  // Removing an element unlinks it and forgets the position.
  second.reset();
  EXPECT_EQ(second.signals, 1);
  EXPECT_FALSE(second.position().has_value());
  EXPECT_EQ(std::get<Array>(tree.get<Value>("items")), (Array{Value(1), Value()}));

  // Re-seating binds to the new position.
  second.set_position(list.begin());
  EXPECT_EQ(*second.value(), Value(1));
  second.set_position(std::nullopt);
  EXPECT_FALSE(second.has_value());

  // Elements appended to an absent list create it.
  Proxy absent(root, "new");
  Proxy element(absent, std::nullopt);
  element.set(Value("x"));
  EXPECT_EQ(tree.get<Value>("new"), Value(Array{Value("x")}));
}

TEST(Proxy, Reset) {
  Value tree = map_of({{"a", Value(1)}, {"b", Value(2)}});
  Counting root(tree);
  Counting a(root, "a");
  Counting missing(root, "zzz");

  missing.reset();  // nothing to remove, nothing signalled
  EXPECT_EQ(missing.signals, 0);

  try {
    root.reset();
    FAIL() << "a root was reset";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Cannot reset root model");
  }
  EXPECT_EQ(tree, map_of({{"a", Value(1)}, {"b", Value(2)}}));

  a.reset();
  EXPECT_EQ(a.signals, 1);
  EXPECT_FALSE(a.has_value());
  EXPECT_EQ(tree, map_of({{"b", Value(2)}}));
  // The key stays: a later write creates the member again.
  a.set(Value(3));
  EXPECT_EQ(tree, map_of({{"a", Value(3)}, {"b", Value(2)}}));
}

TEST(Proxy, AssignmentCopiesOrResets) {
  Value tree = map_of({{"a", Value("A")}, {"b", Value("B")}});
  Proxy root(tree);
  Counting a(root, "a");
  Counting b(root, "b");
  Counting none(root, "none");

  // Through the base, as the element views assign.
  Proxy& left_a = a;
  Proxy& left_b = b;
  left_a = b;
  EXPECT_EQ(*a.value(), Value("B"));
  EXPECT_EQ(a.signals, 1);
  EXPECT_EQ(a.key(), std::string_view("a"));

  left_b = none;
  EXPECT_FALSE(b.has_value());
  EXPECT_EQ(b.signals, 1);
  EXPECT_EQ(tree, map_of({{"a", Value("B")}}));
}

TEST(Proxy, RootOwningItsValue) {
  Proxy root(map_of({{"k", Value(1)}}));
  Proxy k(root, "k");
  EXPECT_EQ(*k.value(), Value(1));
  k.set(Value(2));
  EXPECT_EQ(root.value()->get<int>("k"), 2);
}

TEST(Proxy, SettingAValueFromInsideTheTarget) {
  Value tree = map_of({{"outer", map_of({{"inner", map_of({{"x", Value(1)}})}})}});
  Proxy root(tree);
  Proxy outer(root, "outer");
  Proxy inner(outer, "inner");
  // The source lives inside the value it replaces.
  outer.set(*inner.value());
  EXPECT_EQ(tree, map_of({{"outer", map_of({{"x", Value(1)}})}}));
}

}  // namespace
