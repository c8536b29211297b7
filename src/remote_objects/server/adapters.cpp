// The adapters of the eleven interfaces, instantiated once.
#include <stdexcept>

#include "remote_objects/server/server.hpp"

namespace Remote::Server {

void unknown_object() { throw std::runtime_error("Unknown object"); }

// Thrown while arguments are being read; as a runtime_error rather than std::bad_variant_access it
// stops the trial of further overloads.
void unknown_address() { throw std::runtime_error("Unknown address"); }

// These four must match the extern template declarations in server.hpp, or users of the header
// fail to link.
#define LYTH_SERVER_INSTANTIATE_INTERFACE(X)                                               \
  template class Connection::Adapter<Mirror<X>>;                                           \
  template std::shared_ptr<Connection::Adapter<Mirror<X>>> Connection::adapter_for<X>();   \
  template std::shared_ptr<X> Connection::unpack<X>(JSON::Value const&);                   \
  template JSON::Value Connection::pack<X>(std::shared_ptr<X> const&);
LYTH_SERVER_INTERFACES(LYTH_SERVER_INSTANTIATE_INTERFACE)
#undef LYTH_SERVER_INSTANTIATE_INTERFACE

}  // namespace Remote::Server
