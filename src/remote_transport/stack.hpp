// The stack interface of scripts: one interface for a stack that lives in the host
// application (a remote proxy) and for one in the script's own process (a stack read from
// a local file or built from a script's array). Sample data never passes through it:
// share() names a shared-memory segment and array() maps it, so the samples are seen in
// place. Data is the raw sample buffer from which create_stack builds a local stack.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VelkIo/core/array.hpp"
#include "VelkIo/json/value.hpp"
#include "VelkIo/props/oprop.hpp"
#include "remote_transport/object.hpp"

namespace Remote {

// The element type of a stack, valued as the data-type codes of property values. Codes
// outside the list pass through unchanged.
enum Type : unsigned int {
  UInt8 = 1,
  Int8 = 2,
  UInt16 = 4,
  Int16 = 8,
  UInt32 = 16,
  Int32 = 32,
  Float32 = 64,
  Float64 = 128,
  Complex32 = 0x40000040,
  Complex64 = 0x40000080,
};

// An (x, y) column position.
using XYPosition = std::pair<double, double>;

// A raw sample buffer with its type and shape, as a script hands it over. It owns neither
// buffer: both stay valid while the Data is used.
struct Data {
  Type type;
  // The size per axis, axis 0 varying fastest.
  std::vector<std::size_t> sizes;
  // The samples (complex types without imag: real and imaginary parts interleaved); null
  // for none.
  const void* data = nullptr;
  // The imaginary parts of a complex buffer kept in two planes, or null.
  const void* imag = nullptr;
  // Optional owner of the bytes of a shared stack the buffer stands for; create_stack
  // does not use it.
  std::shared_ptr<Velk::Array> array;

  // The product of the sizes; 1 for no sizes. A product beyond 64 bits throws.
  std::size_t size() const;
  // True when the sizes, padded with trailing 1s to the length of `shape`, equal it; sizes
  // longer than `shape` never match.
  bool matches(std::vector<std::size_t> const& shape) const;
  // Writes size() samples of velk_dt_get_size(type) bytes each to `destination` in the
  // stack layout. Complex samples given in two planes are interleaved. A type without a
  // sample size throws "Unknown type of elements."; a Data without samples writes nothing.
  void copy(void* destination) const;
};

// The operations keep this declaration order: it is the order of the interface's virtual
// table, which remote peers and the scripting module share. A trailing underscore marks
// the property-tree flavour of an operation whose plain form takes JSON.
class Stack : public Object {
 public:
  ~Stack() override = default;

  virtual void set_name(std::string const& to) = 0;
  virtual std::string description() const = 0;
  virtual void set_description(std::string const& to) = 0;
  virtual Type type() const = 0;
  virtual std::size_t number_of_elements() const = 0;
  virtual std::vector<std::size_t> shape() const = 0;
  virtual std::string label(int dimension) const = 0;
  virtual void set_label(int dimension, std::string const& to) = 0;
  virtual std::vector<std::string> labels() const = 0;
  virtual void set_labels(std::vector<std::string> const& to) = 0;
  virtual double length(int dimension) const = 0;
  virtual void set_length(int dimension, double to) = 0;
  virtual std::vector<double> lengths() const = 0;
  virtual void set_lengths(std::vector<double> const& to) = 0;
  virtual double offset(int dimension) const = 0;
  virtual void set_offset(int dimension, double to) = 0;
  virtual std::vector<double> offsets() const = 0;
  virtual void set_offsets(std::vector<double> const& to) = 0;
  virtual std::vector<std::string> col_labels(std::size_t ax) const = 0;
  virtual void set_col_labels(std::size_t ax, std::vector<std::string> const& labels) = 0;
  virtual std::vector<double> col_positions(std::size_t ax) const = 0;
  virtual void set_col_positions(std::size_t ax, std::vector<double> const& pos) = 0;
  virtual std::vector<XYPosition> xy_col_positions(std::size_t ax) const = 0;
  virtual void set_xy_col_positions(std::size_t ax, std::vector<XYPosition> const& pos) = 0;
  virtual void set_tag(std::string const& key, JSON::Value const& to) = 0;
  virtual JSON::Value tag(std::string const& key) const = 0;
  virtual void set_tag_(std::string const& key, OProp const& to) = 0;
  virtual OProp tag_(std::string const& key) const = 0;
  virtual void set_safe_tag(std::string const& key, JSON::Value const& to) = 0;
  virtual JSON::Value safe_tag(std::string const& key) const = 0;
  virtual JSON::Value parameters(std::string const& at) const = 0;
  virtual OProp parameters_(std::string const& at) const = 0;
  // One (first, second) range per axis; the empty region stands for the whole stack.
  virtual void signal_data_changed(Velk::Array::Region const& at = {}) const = 0;
  // The name of the shared-memory segment that holds the samples.
  virtual std::string share() const = 0;
  virtual std::size_t number_of_dimensions() const = 0;
  virtual std::size_t size(int ax) const = 0;
  virtual std::vector<std::size_t> sizes() const = 0;
  // A new mapping of the segment that share() names; nothing is cached, so every call
  // asks share() again.
  virtual std::shared_ptr<Velk::Array> array() { return std::make_shared<Velk::Array>(share()); }
};

// A new local stack of data's type and sizes, owned by the caller, whose samples are
// copied from data (zeros without data). A type without a sample size fails with
// "Unknown type of elements." unless the stack has no samples.
Stack* create_stack(Data const& data);

}  // namespace Remote
