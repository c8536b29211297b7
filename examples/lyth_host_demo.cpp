// A host program: it publishes an application of its own with the launcher, and serves its
// version, one stack of samples in shared memory (active_stack()) and one tree of values
// (value_at(path, Remote::ValueTree::Hardware)). Every other method of every remote
// interface fails, and its client reads "Internal error: This host does not serve
// Lyth.power_up." with the method's call name.
//
//   lyth_host_demo [PORT]    on 127.0.0.1:PORT (default 12345; 0: a port the system chooses)
//
// Once it listens it prints {"port": N}; it serves until SIGTERM, SIGINT (Ctrl-C) or SIGHUP,
// then stops its server, lets its objects go (the stack's segment in /dev/shm with them)
// and ends with status 0. It needs the installed libraries alone:
//
//   g++ lyth_host_demo.cpp -o lyth_host_demo $(pkg-config --cflags --libs LythRemote)
//
// The test host (tests/support/test_host.cpp) serves every method of every interface the
// same way, through Remote::Mirror.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VelkIo/core/array.hpp"
#include "VelkIo/props/prop_json.hpp"
#include "remote_objects/interfaces/mirror.hpp"
#include "remote_objects/server/launcher.hpp"

namespace {

// X whose every method fails with "This host does not serve Wire.method.": a class derived
// from it overrides the methods that it serves, and only those (each overload of a name
// that it serves). Remote::Mirror<X> implements each method of X by calling a
// std::function member, which this fills with the failure. The server answers any
// exception derived from std::exception as "Internal error: " and its what(), except
// std::bad_variant_access, which it takes for arguments that do not fit: it tries the next
// overload and then answers "Invalid params".
template <class X>
class Unserved : public Remote::Mirror<X> {
 protected:
  Unserved() { Remote::Mirror<X>::accept_(Fill{this}); }

 private:
  struct Fill {
    Remote::Mirror<X>* self;
    template <class R, class... P>
    void visit(char const* name, std::function<R(P...)> Remote::Mirror<X>::*method) {
      self->*method = [call = Remote::Mirror<X>::call_name_(name)](P...) -> R {
        throw std::logic_error(std::string("This host does not serve ") + call + ".");
      };
    }
  };
};

// 640 x 480 samples of uint16, moved into a shared-memory segment when a client first asks
// for them (share()); the segment goes with the stack.
class Frame : public Unserved<Remote::Stack> {
 public:
  static constexpr std::size_t width = 640, height = 480;

  Frame() {
    std::uint8_t* bytes = samples_->data();
    for (std::size_t i = 0; i < width * height; ++i) {  // sample i is i % 4096, little-endian
      bytes[2 * i] = static_cast<std::uint8_t>(i % 4096);
      bytes[2 * i + 1] = static_cast<std::uint8_t>((i % 4096) >> 8);
    }
  }
  Remote::Type type() const override { return Remote::UInt16; }
  std::vector<std::size_t> shape() const override { return {width, height}; }  // x first
  std::string share() const override { return samples_->share(); }

 private:
  const std::shared_ptr<Velk::Array> samples_ = std::make_shared<Velk::Array>(width * height * 2);
};

// The hardware tree: one property tree, which a lock guards, since the server calls the
// host on several threads at once.
struct Tree {
  std::mutex mutex;
  OProp root = velk_import_json(R"({"stage": {"x_um": 12.5, "y_um": -3.5}, "laser": {"on": false}})");
};

// The value at one path of the tree ("" its root, "stage/x_um" a leaf).
class Setting : public Unserved<Remote::Value> {
 public:
  Setting(std::shared_ptr<Tree> tree, std::string path) : tree_(std::move(tree)), path_(std::move(path)) {}

  std::string path() const override { return path_; }
  JSON::Value get() override {
    std::lock_guard lock(tree_->mutex);
    return JSON::get_value(found());
  }
  OProp get_() override {
    std::lock_guard lock(tree_->mutex);
    return found();
  }
  void set(JSON::Value const& to) override {  // of the value's own type and shape
    std::lock_guard lock(tree_->mutex);
    JSON::set_value(to, found());
  }
  Remote::Shared<Remote::Value> value_at(std::string const& path) override {
    return std::make_shared<Setting>(tree_, path_.empty() ? path : path_ + "/" + path);
  }

 private:
  OProp& found() const {  // tree_->mutex held
    if (path_.empty()) return tree_->root;
    const auto [property, rest] = JSON::find_property(tree_->root, path_);
    if (!property || !rest.empty()) throw JSON::No_Property_Error(path_);
    return *property;
  }

  const std::shared_ptr<Tree> tree_;
  const std::string path_;
};

class Host : public Unserved<Remote::Application> {
 public:
  std::string version() const override { return "1.0"; }
  Remote::Shared<Remote::Stack> active_stack() const override { return frame_; }
  Remote::Shared<Remote::Value> value_at(std::string const& path, Remote::ValueTree::root root) const override {
    if (root != Remote::ValueTree::Hardware) throw std::invalid_argument("This host serves the hardware tree alone.");
    return std::make_shared<Setting>(tree_, path);
  }

 private:
  const std::shared_ptr<Frame> frame_ = std::make_shared<Frame>();
  const std::shared_ptr<Tree> tree_ = std::make_shared<Tree>();
};

}  // namespace

int main(int argc, char** argv) {
  int port = 12345;
  const std::string_view given = argc > 1 ? argv[1] : "12345";
  const auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), port);
  if (argc > 2 || error != std::errc() || end != given.data() + given.size() || port < 0 || port > 65535) {
    std::fprintf(stderr, "usage: lyth_host_demo [PORT]    (a port from 0 to 65535; default 12345)\n");
    return 2;
  }
  // The signals that end the host wait for sigwait below: blocked before the server starts
  // its threads, which take the mask over, so that no thread of the program takes one.
  sigset_t ending;
  sigemptyset(&ending);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, s);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  Remote::Server::Launcher<Remote::Application> launcher;
  Remote::Server::Configuration c;
  c.endpoints = {{"127.0.0.1", port}};
  try {
    launcher.create(std::make_shared<Host>());
    launcher.start(c);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lyth_host_demo: %s\n", e.what());
    return 1;
  }
  std::printf("{\"port\": %u}\n", static_cast<unsigned>(launcher.listening_endpoints().at(0).port()));
  std::fflush(stdout);

  int number = 0;
  sigwait(&ending, &number);
  launcher.destroy();  // stops the server, then lets the application go
  return 0;
}
