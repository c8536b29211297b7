// The server half of the remote objects: what a connection needs to publish the host's
// objects (adapters with their method and object tables, dispatch functions, server-held
// slots). A host publishes through Remote::Server::Launcher (launcher.hpp), which sets
// this up on every connection; the templates below are instantiated once, in the library,
// for the eleven remote interfaces and the eight callback signatures.
#pragma once

#include "remote_objects/server/adapter.hpp"
#include "remote_objects/server/dispatch.hpp"
#include "remote_objects/server/slots.hpp"

// One line per interface and per callback signature, for the instantiations.
#define LYTH_SERVER_INTERFACES(M)                                                          \
  M(Application)                                                                           \
  M(Device)                                                                                \
  M(Measurement)                                                                           \
  M(Configuration)                                                                         \
  M(Stack)                                                                                 \
  M(Value)                                                                                 \
  M(PhotonStream)                                                                          \
  M(Object)                                                                                \
  M(MeasurementGuiLock)                                                                    \
  M(Future)                                                                                \
  M(Promise)

#define LYTH_SERVER_SIGNATURES(M)                                                          \
  M(void, ())                                                                              \
  M(Velk::Ignore_Result, ())                                                               \
  M(Velk::Ignore_Result, (Remote::Error))                                                  \
  M(Velk::Ignore_Result, (int))                                                            \
  M(std::string, (Remote::Query const&))                                                   \
  M(std::shared_ptr<Remote::Future>, (Remote::HookCbAction, JSON::Value const&))           \
  M(JSON::Value, (JSON::Value))                                                            \
  M(void, (JSON::Value))

namespace Remote::Server {

#define LYTH_SERVER_EXTERN_INTERFACE(X)                                                    \
  extern template class Connection::Adapter<Mirror<X>>;                                    \
  extern template std::shared_ptr<Connection::Adapter<Mirror<X>>> Connection::adapter_for<X>(); \
  extern template std::shared_ptr<X> Connection::unpack<X>(JSON::Value const&);            \
  extern template JSON::Value Connection::pack<X>(std::shared_ptr<X> const&);
LYTH_SERVER_INTERFACES(LYTH_SERVER_EXTERN_INTERFACE)
#undef LYTH_SERVER_EXTERN_INTERFACE

#define LYTH_SERVER_EXTERN_SIGNATURE(R, ARGS)                                              \
  extern template class Slot<R ARGS>;                                                      \
  extern template std::shared_ptr<Velk::Function<R ARGS>> Connection::get_slot<R ARGS>(unsigned long);
LYTH_SERVER_SIGNATURES(LYTH_SERVER_EXTERN_SIGNATURE)
#undef LYTH_SERVER_EXTERN_SIGNATURE

}  // namespace Remote::Server
