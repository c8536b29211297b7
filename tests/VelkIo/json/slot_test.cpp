#include "VelkIo/json/slot.hpp"

#include <memory>

#include <gtest/gtest.h>

namespace {

// A slot served through its JSON form, as the scripting bridge makes them.
struct Echo : JSON::Slot<JSON::Value(JSON::Value)> {
  JSON::Value call(JSON::Value const& args) const override { return args; }
};

TEST(JsonSlot, FoundThroughTheCallbackTypeAndCalledAsJson) {
  Velk::Shared_Slot<JSON::Value(JSON::Value)> callback = std::make_shared<Echo>();
  auto* slot = dynamic_cast<JSON::Slot<JSON::Value(JSON::Value)>*>(callback.get());
  ASSERT_NE(slot, nullptr);
  const JSON::Value args = JSON::Array{JSON::Value(1), JSON::Value("x")};
  EXPECT_EQ(slot->call(args), args);
  // The typed call has no function object behind it.
  EXPECT_THROW((*callback)(JSON::Value()), std::bad_function_call);

  // An ordinary callback is not a JSON slot.
  Velk::Shared_Slot<JSON::Value(JSON::Value)> plain =
      std::make_shared<Velk::Function<JSON::Value(JSON::Value)>>([](JSON::Value v) { return v; });
  EXPECT_EQ(dynamic_cast<JSON::Abstract_Slot*>(plain.get()), nullptr);

  std::weak_ptr<Velk::Abstract_Function> weak = callback;
  callback.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
