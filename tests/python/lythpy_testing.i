// _lythpy_testing: a test double for the Python tests, built beside _lythpy in test builds
// only. It hands out "lythpy.Stack" instances over a journal stack, a Remote::Stack that
// keeps its state in memory and records every operation it receives with its arguments,
// so the tests see exactly what a wrapper passed on (and that a refused argument called
// nothing). Its type records are those _lythpy registered first in the type table that
// SWIG modules of one runtime share, so the instances are of _lythpy's own classes:
// import _lythpy first.
%module lythpy_testing

%{
// The bridge converts NumPy values too: this module holds its own API table.
#define LYTHPY_NUMPY_IMPORT
#include "python/numpy_api.hpp"
%}

// The module's own conversions, so that the functions below take and give what _lythpy's
// wrappers do (their argument texts and refusals included).
%include "typemaps.i"
%include <std_shared_ptr.i>
LYTH_SHARED(Remote::Stack)

%init %{
  import_array1(-1);
%}

%{
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "VelkIo/core/array.hpp"
#include "VelkIo/props/datatype_codes.hpp"
#include "python/json_bridge.hpp"
#include "python/properties.hpp"
#include "remote_objects/interfaces/wire.hpp"
#include "remote_objects/interfaces/vocabulary.hpp"
#include "remote_transport/stack.hpp"

// The wrapper layer of _lythpy is not linked here; nothing in this module converts a
// wrapped object to JSON.
std::shared_ptr<Remote::IsConvertible> Remote::to_object(PyObject*) { return nullptr; }

namespace testing_stack {

using Remote::wire::write;

class Journal_Stack : public Remote::Stack {
 public:
  Journal_Stack(Remote::Type type, std::vector<std::size_t> sizes)
      : type_(type), sizes_(std::move(sizes)), labels_(sizes_.size()),
        lengths_(sizes_.size(), 1.0), offsets_(sizes_.size(), 0.0) {
    std::size_t count = 1;
    for (auto s : sizes_) count *= s;
    samples_ = std::make_shared<Velk::Array>(count * velk_dt_get_size(type_));
  }

  mutable JSON::Array journal;

  std::string name() const override { return record("name"), name_; }
  void set_name(std::string const& to) override { record("set_name", to), name_ = to; }
  std::string description() const override { return record("description"), description_; }
  void set_description(std::string const& to) override {
    record("set_description", to), description_ = to;
  }
  Remote::Type type() const override { return record("type"), type_; }
  std::size_t number_of_elements() const override {
    record("number_of_elements");
    std::size_t count = 1;
    for (auto s : sizes_) count *= s;
    return count;
  }
  std::vector<std::size_t> shape() const override { return record("shape"), sizes_; }
  std::string label(int dimension) const override {
    return record("label", dimension), labels_.at(dimension);
  }
  void set_label(int dimension, std::string const& to) override {
    record("set_label", dimension, to), labels_.at(dimension) = to;
  }
  std::vector<std::string> labels() const override { return record("labels"), labels_; }
  void set_labels(std::vector<std::string> const& to) override {
    record("set_labels", to), labels_ = to;
  }
  double length(int dimension) const override {
    return record("length", dimension), lengths_.at(dimension);
  }
  void set_length(int dimension, double to) override {
    record("set_length", dimension, to), lengths_.at(dimension) = to;
  }
  std::vector<double> lengths() const override { return record("lengths"), lengths_; }
  void set_lengths(std::vector<double> const& to) override {
    record("set_lengths", to), lengths_ = to;
  }
  double offset(int dimension) const override {
    return record("offset", dimension), offsets_.at(dimension);
  }
  void set_offset(int dimension, double to) override {
    record("set_offset", dimension, to), offsets_.at(dimension) = to;
  }
  std::vector<double> offsets() const override { return record("offsets"), offsets_; }
  void set_offsets(std::vector<double> const& to) override {
    record("set_offsets", to), offsets_ = to;
  }
  std::vector<std::string> col_labels(std::size_t ax) const override {
    return record("col_labels", ax), col_labels_[ax];
  }
  void set_col_labels(std::size_t ax, std::vector<std::string> const& labels) override {
    record("set_col_labels", ax, labels), col_labels_[ax] = labels;
  }
  std::vector<double> col_positions(std::size_t ax) const override {
    return record("col_positions", ax), col_positions_[ax];
  }
  void set_col_positions(std::size_t ax, std::vector<double> const& pos) override {
    record("set_col_positions", ax, pos), col_positions_[ax] = pos;
  }
  std::vector<std::pair<double, double>> xy_col_positions(std::size_t ax) const override {
    return record("xy_col_positions", ax), xy_col_positions_[ax];
  }
  void set_xy_col_positions(std::size_t ax,
                            std::vector<std::pair<double, double>> const& pos) override {
    record("set_xy_col_positions", ax, pos), xy_col_positions_[ax] = pos;
  }
  void set_tag(std::string const& key, JSON::Value const& to) override {
    record("set_tag", key, to), tags_[key] = to;
  }
  JSON::Value tag(std::string const& key) const override {
    return record("tag", key), tags_.at(key);
  }
  void set_tag_(std::string const& key, OProp const& to) override {
    record("set_tag_", key, to), property_tags_[key] = to;
  }
  OProp tag_(std::string const& key) const override {
    return record("tag_", key), property_tags_.at(key);
  }
  void set_safe_tag(std::string const& key, JSON::Value const& to) override {
    record("set_safe_tag", key, to), tags_[key] = to;
  }
  JSON::Value safe_tag(std::string const& key) const override {
    return record("safe_tag", key), tags_.at(key);
  }
  JSON::Value parameters(std::string const& at) const override {
    return record("parameters", at), tags_.at(at);
  }
  OProp parameters_(std::string const& at) const override {
    return record("parameters_", at), property_tags_.at(at);
  }
  void signal_data_changed(Velk::Array::Region const& at) const override {
    record("signal_data_changed", at);
  }
  std::string share() const override { return record("share"), samples_->share(); }
  std::size_t number_of_dimensions() const override { return unexpected("number_of_dimensions"); }
  std::size_t size(int) const override { return unexpected("size"); }
  std::vector<std::size_t> sizes() const override { return unexpected("sizes"), sizes_; }

 private:
  template <class... Args>
  void record(const char* operation, Args const&... args) const {
    JSON::Array entry;
    entry.push_back(JSON::Value(operation));
    (entry.push_back(write(args)), ...);
    journal.push_back(JSON::Value(std::move(entry)));
  }
  // The wrappers answer these from shape(); reaching them is a fault.
  std::size_t unexpected(const char* operation) const {
    throw std::logic_error(std::string("unexpected call of ") + operation);
  }

  Remote::Type type_;
  std::vector<std::size_t> sizes_;
  std::string name_, description_;
  std::vector<std::string> labels_;
  std::vector<double> lengths_, offsets_;
  mutable std::map<std::size_t, std::vector<std::string>> col_labels_;
  mutable std::map<std::size_t, std::vector<double>> col_positions_;
  mutable std::map<std::size_t, std::vector<std::pair<double, double>>> xy_col_positions_;
  std::map<std::string, JSON::Value> tags_;
  std::map<std::string, OProp> property_tags_;
  std::shared_ptr<Velk::Array> samples_;
};

}  // namespace testing_stack
%}

%inline %{
// A new journal stack of that element type and sizes (stack order), every sample zero.
Remote::Shared< Remote::Stack > journal_stack(Remote::Type type, std::vector< std::size_t > const & sizes) {
  return std::make_shared<testing_stack::Journal_Stack>(type, sizes);
}

// The key and the devices list as the wrappers pass them on, given back as results.
Remote::Key echo_key(Remote::Key const & key) { return key; }
Remote::Devices echo_devices(Remote::Devices const & devices) { return devices; }

// The operations a journal stack received so far, each [name, arguments...] in their JSON
// form; the journal is emptied.
JSON::Array journal(Remote::Shared< Remote::Stack > stack) {
  auto* held = dynamic_cast<testing_stack::Journal_Stack*>(stack.get());
  if (!held) throw std::invalid_argument("not a journal stack");
  JSON::Array entries;
  entries.swap(held->journal);
  return entries;
}
%}

// The host application as the host's own module "bridge" hands it out: a test host in this
// process, and the capsule (without a name) of a std::shared_ptr to its application.
%{
#include "support/test_host.hpp"

namespace testing_host {
test_host::Host& host() {
  static auto* host = new test_host::Host;  // lives as long as the process: slots may outlive tests
  return *host;
}
std::shared_ptr<Remote::Application>& application() {
  static auto* application = new std::shared_ptr<Remote::Application>(host().application());
  return *application;
}
}  // namespace testing_host
%}

%nothread local_application;
%inline %{
// One command of the in-process test host (its answer, {"result": ...} or {"error": ...}).
JSON::Value local_host(std::string const & line) { return testing_host::host().command(line); }
// What bridge.get_application() returns inside the host.
PyObject * local_application() { return PyCapsule_New(&testing_host::application(), nullptr, nullptr); }
%}
