// The small remote interfaces: a photon stream of the host (nothing beyond the Object
// operations) and a held lock on the host's measurement controls.
#pragma once

#include "remote_transport/object.hpp"

namespace Remote {

class PhotonStream : public Object {
 public:
  ~PhotonStream() override;
};

class MeasurementGuiLock {
 public:
  virtual ~MeasurementGuiLock();
  // Releases the lock in the host.
  virtual void unlock() = 0;
};

}  // namespace Remote
