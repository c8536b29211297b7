// A measurement document of the host application and its configurations. The declaration
// order is the order of the virtual table and of the wire registration.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "VelkIo/json/value.hpp"
#include "VelkIo/props/oprop.hpp"
#include "remote_objects/interfaces/vocabulary.hpp"
#include "remote_transport/object.hpp"

namespace Remote {

// The host's own measurement document; this system never looks inside it.
class MeasurementDocument;

// Two abstract interfaces for working on a measurement and on its configurations, with no
// behaviour of their own. Both derive from Object and hand out Shared handles: a Measurement gives
// Configurations and Stacks, and a Configuration gives Stacks, by index or by name. Mirror
// overrides these methods by exact signature, so a method added or changed here needs its entry in
// the matching list of mirror.hpp.
class Measurement : public Object {
 public:
  // Process-local observers of the measurement's stacks.
  using Set_Stacks = std::function<void(std::vector<std::shared_ptr<Velk::arrays::StackInterface>>)>;
  using Update_Stack =
      std::function<void(std::pair<Velk::arrays::StackInterface const*, std::array<int, 8>>)>;

  ~Measurement() override;

  // Process-local: the pointer means something only inside the host process.
  virtual MeasurementDocument* document() const = 0;
  virtual void set_observers(Set_Stacks const* set_stacks, Update_Stack const* update_stack) = 0;
  virtual JSON::Value parameters(std::string const& at) const = 0;
  virtual void set_parameters(std::string const& at, JSON::Value const& from) = 0;
  // C++ cannot overload on the result type alone, so the OProp form of parameters() needs a name
  // of its own.
  virtual OProp parameters_(std::string const& at) const = 0;
  virtual void set_parameters_(std::string const& at, OProp const& from) = 0;
  virtual int number_of_configurations() const = 0;
  virtual std::vector<std::string> configuration_names() const = 0;
  virtual Shared<Configuration> active_configuration() const = 0;
  // Stands before the overload by name here and in the method list, so the server tries an index
  // first. This index is a signed int, while stack() takes std::size_t.
  virtual Shared<Configuration> configuration(int index) const = 0;
  virtual Shared<Configuration> configuration(std::string const& name) const = 0;
  virtual void activate(Shared<Configuration> that) = 0;
  virtual Shared<Configuration> clone(Shared<Configuration> that) = 0;
  virtual void remove(Shared<Configuration> that) = 0;
  virtual std::size_t number_of_stacks() const = 0;
  virtual std::vector<std::string> stack_names() const = 0;
  virtual Shared<Stack> stack(std::size_t index) const = 0;
  virtual Shared<Stack> stack(std::string const& name) const = 0;
  // The default for noview belongs to calls made through Measurement; the override in Mirror
  // declares none and receives all three arguments.
  virtual Shared<Stack> create_stack(Type type, std::vector<std::size_t> const& sizes,
                                     bool noview = false) = 0;
  virtual void update() = 0;
  virtual void save_as(std::string const& path, bool compression = true) = 0;
  virtual void save(bool compression = true) = 0;
  virtual std::string path() = 0;
  virtual void show(bool b_show) = 0;
};

// Has no create_stack, clone or remove: stacks are created, and configurations copied, activated
// and removed, through Measurement.
class Configuration : public Object {
 public:
  ~Configuration() override;

  virtual int id() const = 0;
  virtual void set_name(std::string const& name) = 0;
  virtual JSON::Value parameters(std::string const& at) const = 0;
  virtual void set_parameters(std::string const& at, JSON::Value const& from) = 0;
  virtual OProp parameters_(std::string const& at) const = 0;
  virtual void set_parameters_(std::string const& at, OProp const& from) = 0;
  virtual std::size_t number_of_stacks() const = 0;
  virtual std::vector<std::string> stack_names() const = 0;
  virtual Shared<Stack> stack(std::size_t index) const = 0;
  virtual Shared<Stack> stack(std::string const& name) const = 0;
};

}  // namespace Remote
