#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "remote_transport/peer.hpp"

namespace {

using Right = Remote::detail::Read_Right;

enum class Op { take_io, take_caller, claim, give, drop };

const char* name_of(Op op) {
  switch (op) {
    case Op::take_io: return "take(io)";
    case Op::take_caller: return "take(caller)";
    case Op::claim: return "claim";
    case Op::give: return "give";
    case Op::drop: return "drop";
  }
  return "?";
}

// A right in `state`, reached through the transitions themselves.
void bring(Right& right, Right::State state) {
  if (state == Right::free) return;
  ASSERT_TRUE(right.take(false));
  if (state == Right::marked) ASSERT_FALSE(right.take(true));
  ASSERT_EQ(right.state(), state);
}

// Every transition: from each state, each operation that the thread may make there (give
// and drop only by the holder), what it returns and where it leaves the right.
TEST(Read_Right, Transitions) {
  const struct {
    Right::State from;
    Op op;
    std::optional<bool> result;  // nothing: the operation returns nothing
    Right::State to;
  } cases[] = {
      {Right::free, Op::take_io, true, Right::held},
      {Right::free, Op::take_caller, true, Right::held},
      {Right::free, Op::claim, true, Right::held},

      // Another thread reads: an I/O thread woken for bytes leaves its mark, a caller and a
      // close leave the right as it is.
      {Right::held, Op::take_io, false, Right::marked},
      {Right::held, Op::take_caller, false, Right::held},
      {Right::held, Op::claim, false, Right::held},
      {Right::held, Op::give, true, Right::free},
      {Right::held, Op::drop, std::nullopt, Right::free},

      {Right::marked, Op::take_io, false, Right::marked},
      {Right::marked, Op::take_caller, false, Right::marked},
      {Right::marked, Op::claim, false, Right::marked},
      // The holder looks once more: it still reads, and the mark is spent.
      {Right::marked, Op::give, false, Right::held},
      {Right::marked, Op::drop, std::nullopt, Right::free},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.from) + " " + name_of(k.op));
    Right right;
    bring(right, k.from);
    std::optional<bool> result;
    switch (k.op) {
      case Op::take_io: result = right.take(true); break;
      case Op::take_caller: result = right.take(false); break;
      case Op::claim: result = right.claim(); break;
      case Op::give: result = right.give(); break;
      case Op::drop: right.drop(); break;
    }
    EXPECT_EQ(result, k.result);
    EXPECT_EQ(right.state(), k.to);
  }
}

}  // namespace
