// Runs one of the README's C++ snippets (README_SNIPPET, the file consumer.sh made of it)
// as a program, and checks at its end what it did: README_SNIPPET_END, the snippet's last
// line, calls one of the checks below with the snippet's own names in scope. A failure
// throws, so that the snippet's objects end as they would.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "VelkIo/core/array.hpp"
#include "VelkIo/data/bf/file.hpp"
#include "VelkIo/data/ome_image.hpp"
#include "VelkIo/json/json.hpp"
#include "VelkIo/ome/root.hpp"
#include "given.hpp"

const std::string ome_xml_text;  // a new document
const std::vector<std::uint16_t> frame(512 * 512, 7);

namespace {

void expect(bool holds, const std::string& what) {
  if (!holds) throw std::runtime_error(what);
}

// A peer of another language on one connection: requests written as they stand, in one
// write each time, and the replies read as they come.
class Raw_Peer {
 public:
  explicit Raw_Peer(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    expect(fd_ >= 0, "no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot connect");
    }
    // A server that goes quiet fails the check instead of hanging it.
    const timeval patience{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }
  Raw_Peer(const Raw_Peer&) = delete;
  Raw_Peer& operator=(const Raw_Peer&) = delete;
  ~Raw_Peer() { ::close(fd_); }

  std::vector<JSON::Value> exchange(const std::string& requests, std::size_t replies) {
    expect(::write(fd_, requests.data(), requests.size()) == ssize_t(requests.size()), "short write");
    std::vector<JSON::Value> out;
    char buffer[4096];
    while (out.size() < replies) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      expect(n > 0, std::string(n == 0 ? "the server closed the connection" : "no reply for 30 s") +
                        " after " + std::to_string(out.size()) + " replies");
      const char* p = buffer;
      while (p != buffer + n)
        if (auto message = reader_.read(p, buffer + n)) out.push_back(std::move(*message));
    }
    return out;
  }

 private:
  int fd_;
  JSON::Reader reader_;
};

}  // namespace

// The server snippet answers bad parameters with the protocol's error and goes on.
void readme_check_server(unsigned short port) {
  const struct {
    const char* params;
    const char* reply;
  } cases[] = {
      {R"([])", R"({"error":{"code":-32602,"message":"Invalid params: []"},"id":1})"},
      {R"([5])", R"({"error":{"code":-32602,"message":"Invalid params: [5]"},"id":2})"},
      {R"("Ada")", R"({"error":{"code":-32602,"message":"Invalid params: \"Ada\""},"id":3})"},
      {R"(["Ada","Bob"])", R"({"error":{"code":-32602,"message":"Invalid params: [\"Ada\",\"Bob\"]"},"id":4})"},
      {R"(["Ada"])", R"({"result":"Hello, Ada","id":5})"},
  };
  std::string requests;
  int id = 0;
  for (const auto& c : cases)
    requests += R"({"id":)" + std::to_string(++id) + R"(,"method":"Greeter.hello","params":)" + c.params + "}\n";
  Raw_Peer peer(port);
  // Replies come in the order their requests end, each with its request's id.
  auto replies = peer.exchange(requests, std::size(cases));
  std::sort(replies.begin(), replies.end(), [](const JSON::Value& a, const JSON::Value& b) {
    return a.get<long long>("id") < b.get<long long>("id");
  });
  for (std::size_t i = 0; i < std::size(cases); ++i)
    expect(replies[i] == JSON::parse(cases[i].reply),
           std::string("params ") + cases[i].params + ": " + JSON::dump(replies[i]));

  // An object handed out stays until the client's release, which the connection applies
  // before it reads the request written after it.
  const struct {
    const char* requests;
    const char* reply;
  } steps[] = {
      {R"({"id":6,"method":"Greeter.guest","params":["Ada"]})", R"({"id":6,"result":1})"},
      {R"({"id":7,"method":"Greeter.greet","params":[1]})", R"({"id":7,"result":"Hello, Ada"})"},
      {R"({"method":"Greeter.delete","params":[1]} {"id":8,"method":"Greeter.greet","params":[1]})",
       R"({"error":{"code":-32603,"message":"Internal error: Unknown object"},"id":8})"},
  };
  for (const auto& step : steps) {
    const auto reply = peer.exchange(step.requests, 1).at(0);
    expect(reply == JSON::parse(step.reply), std::string(step.requests) + ": " + JSON::dump(reply));
  }
}

// The growing-stack snippet's file describes its stack: 512 x 512 x 3 with its voxel size,
// the lengths of its first axes over their sizes and, along the axis that grew, the length
// set while it had no frames: one step's.
void readme_check_file() {
  auto read = Velk::open_file("run.vbf", Velk::bf::DiskFile::Read);
  auto stack = read->get_stack(0);
  expect(stack->shape() == std::vector<std::size_t>{512, 512, 3}, "the stack is not 512 x 512 x 3");
  const auto near = [](double a, double b) { return std::fabs(a - b) <= 1e-9 * std::fabs(b); };
  const auto& lengths = stack->lengths();
  expect(lengths.size() == 3 && near(lengths[0], 51.2e-6) && near(lengths[1], 51.2e-6) &&
             near(lengths[2], 9e-6),
         "the stack's lengths are not 51.2e-6, 51.2e-6, 9e-6");
  const auto& images = read->metadata().ome().images();
  expect(images.size() == 1, "not one image");
  OME::Image::Dimensions wanted;
  Velk::fill_type(wanted, *stack);
  Velk::fill_shape(wanted, *stack);
  const auto& image = *images.begin();
  expect(image.storage_shape() == std::vector<std::size_t>{512, 512, 3, 1, 1},
         "the image is not 512 x 512 x 3: " + read->metadata().XML());
  expect(near(image.voxel_size_x_in_meters(), 1e-7) && near(image.voxel_size_y_in_meters(), 1e-7) &&
             near(image.voxel_size_z_in_meters(), 3e-6),
         "the image's voxel size is not 0.1 x 0.1 x 3 micrometres: " + read->metadata().XML());
  expect(image.dimensions() == wanted, "the image does not match the stack: " + read->metadata().XML());
}

// The OME snippet's text reads back as written: its dye has its band, so loading it makes
// none, and the band shows the dye's colour map.
void readme_check_ome(const std::string& ome_xml) {
  OME::Root loaded(ome_xml);
  expect(loaded.XML() == ome_xml, "the text changes when it is loaded, to: " + loaded.XML());
  const auto* dyes = loaded.ome().dyes();
  const auto* bands = loaded.ome().bands();
  expect(dyes && dyes->size() == 1 && bands && bands->size() == 1, "not one dye and one band");
  expect(bands->front().first_dye() == &dyes->front(), "the band does not name the dye");
  expect(bands->front().color_map() == OME::Dye::color_map(0xFF00FF00, false),
         "the band does not show the dye's colour map: " + JSON::dump(bands->front().color_map()));
}

// Whether the client's check ran: a run with README_SNIPPET_MUST_END set fails without it
// (a snippet may return early, as the client's does when the host shares no samples).
bool client_checked = false;

// The client's, against the test host once its stack shares 4 x 3 samples of uint16, byte i
// holding i % 251.
template <class Application>
void readme_check_client(Velk::Array& samples, Application const& lyth) {
  expect(samples.size() == 4 * 3 * 2, "the samples mapped are " + std::to_string(samples.size()) +
                                          " bytes, not 24");
  for (std::size_t i = 0; i < samples.size(); ++i)
    expect(samples.data()[i] == i % 251, "byte " + std::to_string(i) + " of the samples differs");
  expect(!lyth->version().empty(), "no version after the samples were mapped");
  client_checked = true;
}

#include README_SNIPPET

int main() {
  try {
    readme_snippet();
    if (std::getenv("README_SNIPPET_MUST_END") && !client_checked) {
      std::fprintf(stderr, "the snippet returned before its end\n");
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
