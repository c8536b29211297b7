// Out-of-line destructors, so that each interface's virtual table and type information
// live in this library only.
#include "remote_objects/interfaces/application.hpp"
#include "remote_objects/interfaces/device.hpp"
#include "remote_objects/interfaces/measurement.hpp"
#include "remote_objects/interfaces/objects.hpp"
#include "remote_objects/interfaces/value.hpp"

namespace Remote {

Application::~Application() = default;
Device::~Device() = default;
Measurement::~Measurement() = default;
Configuration::~Configuration() = default;
Value::~Value() = default;
PhotonStream::~PhotonStream() = default;
MeasurementGuiLock::~MeasurementGuiLock() = default;

}  // namespace Remote
