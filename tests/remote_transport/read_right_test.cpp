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
  if (state == Right::marked) {
    ASSERT_FALSE(right.take(true));
  }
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

namespace {

using Gate = Remote::detail::Read_Gate;
using Look = Gate::Look;

// A gate's state as the table names it: its reasons, the answers due, the requests held,
// and whether a reader stopped at it.
struct Gate_State {
  unsigned reasons = 0;
  std::size_t awaited = 0;
  std::size_t held = 0;
  bool paused = false;
};

// A gate in `state`, reached through the operations themselves.
void bring(Gate& gate, const Gate_State& state) {
  for (const auto reason : {Gate::replies, Gate::waits, Gate::ended, Gate::closed})
    if (state.reasons & reason) gate.set(reason, true);
  for (std::size_t i = 0; i < state.awaited; ++i) gate.await();
  gate.hold(state.held);
  if (state.paused) {
    ASSERT_EQ(gate.look((state.reasons & Gate::replies) != 0, false), Look::stop);
  }
  ASSERT_EQ(gate.paused(), state.paused);
}

const char* name_of(Look look) {
  switch (look) {
    case Look::read: return "read";
    case Look::hold: return "hold";
    case Look::release: return "release";
    case Look::leave: return "leave";
    case Look::stop: return "stop";
  }
  return "?";
}

// Every reason, alone and as they combine: what a thread about to read does, whether a
// change resumes reading (a drain), whether a wait for bytes is started, and whether the
// gate is paused afterwards (whoever opens it must resume reading).
TEST(Read_Gate, Transitions) {
  constexpr unsigned replies = Gate::replies, waits = Gate::waits, ended = Gate::ended,
                     closed = Gate::closed;
  enum class Op { look, look_ahead, open_waits, close_waits, open_replies, close_replies, end,
                  close, await, answered, arm };
  const auto op_name = [](Op op) {
    switch (op) {
      case Op::look: return "look";
      case Op::look_ahead: return "look (caller ahead)";
      case Op::open_waits: return "set(waits, false)";
      case Op::close_waits: return "set(waits, true)";
      case Op::open_replies: return "set(replies, false)";
      case Op::close_replies: return "set(replies, true)";
      case Op::end: return "set(ended, true)";
      case Op::close: return "set(closed, true)";
      case Op::await: return "await";
      case Op::answered: return "answered";
      case Op::arm: return "arm";
    }
    return "?";
  };
  const struct {
    Gate_State from;
    Op op;
    std::optional<Look> look;    // what look returns
    std::optional<bool> result;  // what set, await or arm returns
    bool paused;                 // afterwards
  } cases[] = {
      // Looks: the reasons decide.
      {{}, Op::look, Look::read, {}, false},
      {{0, 0, 2}, Op::look, Look::read, {}, false},  // the peer starts those held first
      {{}, Op::look_ahead, Look::leave, {}, false},
      {{waits}, Op::look, Look::stop, {}, true},
      {{waits, 1}, Op::look, Look::hold, {}, false},  // read for the answer due
      {{waits, 1, 3}, Op::look, Look::hold, {}, false},
      {{waits, 0, 0, true}, Op::look, Look::stop, {}, true},
      {{replies}, Op::look, Look::stop, {}, true},
      {{replies | waits, 1}, Op::look, Look::stop, {}, true},  // replies stop answers too
      {{ended}, Op::look, Look::stop, {}, true},
      {{ended, 0, 2}, Op::look, Look::release, {}, false},  // held ones start after the end
      {{ended | waits, 0, 2}, Op::look, Look::stop, {}, true},
      {{closed}, Op::look, Look::stop, {}, false},  // nobody resumes a closed one
      {{closed}, Op::look_ahead, Look::stop, {}, false},
      {{waits, 0, 0, true}, Op::look_ahead, Look::leave, {}, true},

      // Changes: reading resumes when a reader stopped and may read now, or when requests
      // are held and may start now.
      {{waits, 0, 0, true}, Op::open_waits, {}, true, false},
      {{waits}, Op::open_waits, {}, false, false},  // nobody stopped: nothing to resume
      {{waits, 1, 3}, Op::open_waits, {}, true, false},  // the held ones start
      {{waits, 0, 0, true}, Op::close_replies, {}, false, true},
      {{replies, 0, 0, true}, Op::open_replies, {}, true, false},
      {{replies | waits, 0, 0, true}, Op::open_replies, {}, false, true},  // waits still stop
      {{replies | waits, 1, 0, true}, Op::open_replies, {}, true, false},  // answers read
      {{ended | waits, 0, 2, true}, Op::open_waits, {}, true, false},  // held ones start
      {{ended, 0, 0, true}, Op::open_waits, {}, false, true},  // nothing left to do
      {{}, Op::close_waits, {}, false, false},
      {{}, Op::end, {}, false, false},
      {{waits, 0, 0, true}, Op::close, {}, false, true},
      {{waits, 0, 2, true}, Op::close, {}, false, true},

      // Answers due: a gate held for the waits is read for them.
      {{waits, 0, 0, true}, Op::await, {}, true, false},
      {{waits}, Op::await, {}, false, false},  // not stopped: reads already when it looks
      {{waits, 1}, Op::await, {}, false, false},
      {{}, Op::await, {}, false, false},
      {{replies | waits, 0, 0, true}, Op::await, {}, false, true},
      {{waits | closed}, Op::await, {}, false, false},
      {{waits, 1}, Op::answered, {}, {}, false},

      // The wait for bytes: only while the socket is read.
      {{}, Op::arm, {}, true, false},
      {{waits, 1}, Op::arm, {}, true, false},
      {{waits}, Op::arm, {}, false, false},
      {{replies}, Op::arm, {}, false, false},
      {{ended}, Op::arm, {}, false, false},
      {{closed}, Op::arm, {}, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(op_name(k.op)) + " from reasons " + std::to_string(k.from.reasons) +
                 ", awaited " + std::to_string(k.from.awaited) + ", held " +
                 std::to_string(k.from.held) + (k.from.paused ? ", paused" : ""));
    Gate gate;
    bring(gate, k.from);
    const bool replies_over = (k.from.reasons & replies) != 0;
    std::optional<Look> look;
    std::optional<bool> result;
    switch (k.op) {
      case Op::look: look = gate.look(replies_over, false); break;
      case Op::look_ahead: look = gate.look(replies_over, true); break;
      case Op::open_waits: result = gate.set(Gate::waits, false); break;
      case Op::close_waits: result = gate.set(Gate::waits, true); break;
      case Op::open_replies: result = gate.set(Gate::replies, false); break;
      case Op::close_replies: result = gate.set(Gate::replies, true); break;
      case Op::end: result = gate.set(Gate::ended, true); break;
      case Op::close: result = gate.set(Gate::closed, true); break;
      case Op::await: result = gate.await(); break;
      case Op::answered: gate.answered(); break;
      case Op::arm: result = gate.arm(); break;
    }
    EXPECT_EQ(look ? name_of(*look) : "-", k.look ? name_of(*k.look) : "-");
    EXPECT_EQ(result, k.result);
    EXPECT_EQ(gate.paused(), k.paused);
    if (k.op == Op::answered) {
      EXPECT_EQ(gate.awaited(), k.from.awaited - 1);
    }
  }
}

// A wait for bytes is started once until its completion: the second arm finds it pending.
TEST(Read_Gate, OneWaitForBytesAtATime) {
  Gate gate;
  EXPECT_TRUE(gate.arm());
  EXPECT_FALSE(gate.arm());
  gate.fired();
  EXPECT_TRUE(gate.arm());
}

// Callers waiting for their turn: offered in the order they came, only while a caller may
// read (the socket is read, and the caller is not ahead of its tasks); a caller that leaves
// learns whether it had been offered its turn (which it then passes on).
TEST(Read_Gate, CallersAreOfferedTheirTurnsInOrder) {
  Gate gate;
  Gate::Turn a, b, c;
  gate.enter(a);
  gate.enter(b);
  gate.enter(c);
  EXPECT_EQ(gate.turns(), 3u);
  EXPECT_EQ(gate.offer(true), nullptr);  // ahead of its tasks
  gate.set(Gate::waits, true);
  EXPECT_EQ(gate.offer(false), nullptr);  // nothing is read
  gate.await();                           // an answer due: the socket is read
  EXPECT_EQ(gate.offer(false), &a);
  EXPECT_EQ(gate.turns(), 2u);
  EXPECT_FALSE(gate.leave(b));  // left before its turn
  EXPECT_EQ(gate.offer(false), &c);
  EXPECT_EQ(gate.offer(false), nullptr);  // nobody waits
  EXPECT_TRUE(gate.leave(a));
  EXPECT_TRUE(gate.leave(c));
  EXPECT_FALSE(gate.leave(c));
  EXPECT_EQ(gate.turns(), 0u);
  gate.enter(b);
  gate.set(Gate::closed, true);
  EXPECT_EQ(gate.offer(false), nullptr);
  EXPECT_FALSE(gate.leave(b));
}

}  // namespace
