// Callbacks that take their arguments as one JSON value.
//
// A `JSON::Slot<Sig>` is a `Velk::Function<Sig>` that is really served by `call`: it
// receives the arguments of one call as a JSON list (in the encoding the remote layers
// use on the wire) and returns the encoded result. Code that knows about JSON slots finds
// them with dynamic_cast and calls `call` instead of the typed call operator; the
// function object of the `Velk::Function<Sig>` base stays empty, so a typed call of a
// slot that does not provide one throws std::bad_function_call.
#pragma once

#include "VelkIo/core/function.hpp"
#include "VelkIo/json/value.hpp"

namespace JSON {

class Abstract_Slot {
 public:
  virtual ~Abstract_Slot();
  // One call: `args` is the list of the call's arguments; returns the result.
  virtual Value call(Value const& args) const = 0;
};

template <class Sig>
class Slot : public Abstract_Slot, public Velk::Function<Sig> {};

}  // namespace JSON
