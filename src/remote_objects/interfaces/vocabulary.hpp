// The vocabulary that every remote interface shares: type aliases, enumerations, named
// integer constants and the eight callback signatures with which a client hands callbacks
// to the host application.
//
// Every value here travels as a plain JSON number (its integer value, never its name), and
// readers do not compare it with the enumerators: a client sends the number, the host
// interprets it. Unsigned enumerations take 0 to 4294967295, signed ones and the int
// constants -2147483648 to 2147483647.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "VelkIo/core/function.hpp"
#include "VelkIo/json/value.hpp"
#include "remote_objects/interfaces/records.hpp"
#include "remote_transport/future.hpp"
#include "remote_transport/stack.hpp"

namespace Velk::arrays {
class StackInterface;
}

namespace Remote {

class Application;
class Device;
class Measurement;
class Configuration;
class Value;
class PhotonStream;
class MeasurementGuiLock;
class Promise;

// Shared<T> and XYPosition come with the transport (remote_transport/object.hpp, stack.hpp).

// Selects one setting of the application or of a device: a number and a text whose
// meaning is the host's.
using Key = std::pair<int, std::string>;
using Devices = std::multimap<std::string, std::string>;

// ---- enumerations -----------------------------------------------------------------------

enum class PowerStatus : int { AllOn = 0, AllOff = 1, SomeOn = 2, Unavailable = 3 };

struct DeviceStatus {
  enum id : unsigned int {
    Initialized = 0,
    Standby = 1,
    Warning = 2,
    NotInitialized = 3,
    UnknownPowerState = 4,
    PoweredOff = 5,
    Error = 6,
  };
};

struct MeasurementSignal {
  enum signal : unsigned int {
    beg_step = 0,
    upd_step = 1,
    end_step = 2,
    beg_measurement = 11,
    upd_measurement = 12,
    end_measurement = 13,
    end_sequence = 14,
    beg_sequence = 15,
    reserved_0 = 30,
    reserved_1 = 31,
    reserved_2 = 32,
  };
};

struct ValueTree {
  enum root : unsigned int { Hardware = 0, Status = 1, Measurement = 2 };
};

// No enumerator has the value 3, 11, 12 or 13; such values still reach the host.
struct Folder {
  enum id : unsigned int {
    ConfigRoot = 0,
    CurrentConfig = 1,
    Startup = 2,
    Log = 4,
    UserConfigRoot = 5,
    CurrentUserConfig = 6,
    AppData = 7,
    Temp = 8,
    LythConfigRoot = 9,
    LythUserConfigRoot = 10,
    LythAppData = 14,
    LythProgramData = 15,
    TrevixData = 20,
  };
};

enum class HookAction : int {
  Connect = 0,
  Reconnect = 1,
  Initialize = 2,
  ReconnectAndInitialize = 3,
  InitializeIfConnected = 4,
  Run = 5,
  ReconnectAndRun = 6,
  Reset = 7,
  Disconnect = 8,
};

// The actions a hook callback is called for, numbered as the HookAction of the same name.
enum class HookCbAction : int { Initialize = 2, Run = 5, Reset = 7, Disconnect = 8 };

// ---- named integer constants ------------------------------------------------------------
// The interfaces declare these parameters and results as plain int (the alias), so any
// combination of bits passes.

struct MeasurementGuiLockFlags {
  using flags = int;
  static constexpr flags SetHardwareValuesReadonly = 1;
  static constexpr flags SetMeasurementValuesReadonly = 2;
  static constexpr flags SetStatusValuesReadonly = 4;
  static constexpr flags LockActivation = 8;
  static constexpr flags LockRunPauseStop = 16;
  static constexpr flags LockMainWindow = 32;
  static constexpr flags Default = SetMeasurementValuesReadonly | LockActivation | LockRunPauseStop;
};

struct MeasurementFlags {
  using flags = int;
  static constexpr flags Default = 0;
  static constexpr flags Invisible = 1;
};

struct MeasurementStartFlags {
  using flags = int;
  static constexpr flags Default = 0;
  static constexpr flags Continue = 2;
  static constexpr flags OnFrameOnly = 4;
};

struct HardwareStatus {
  using flags = int;
  static constexpr flags Initialized = 1;
  static constexpr flags Standby = 2;
  static constexpr flags NotInitialized = 4;
  static constexpr flags UnknownPowerState = 8;
  static constexpr flags PoweredOff = 16;
  static constexpr flags Warning = 32;
  static constexpr flags Error = 64;
};

struct HookRegistrationFlags {
  using value = int;
  static constexpr value Initialize = 1;
  static constexpr value Reset = 2;
  static constexpr value Run = 4;
  static constexpr value Disconnect = 8;
  static constexpr value All = 255;
  static constexpr value OverwriteExisitingHook = 256;
};

struct Trevix {
  using connection = int;
  static constexpr connection dataupdate = 0;
  static constexpr connection main = 1;
  static constexpr connection dataops = 2;
  using JSON_Signature = JSON::Value(JSON::Value);
};

struct ValueNotification {
  using flags = int;
  static constexpr flags ValueChanged = 1;
  static constexpr flags ModeChanged = 8;
  static constexpr flags CaptionChanged = 16;
  static constexpr flags Disconnected = 256;
  static constexpr flags Reconnected = 512;
  static constexpr flags All = -1;
};

struct ValueNotifyReason {
  using flags = int;
  static constexpr flags All = 0;
};

// Bits of Value::mode().
struct ValueMode {
  static constexpr int ReadOnly = 1;
  static constexpr int Invisible = 2;
  static constexpr int Locked = 4;
  static constexpr int Error = 8;
};

// Levels of Application::log.
struct Log {
  static constexpr int DBUG = 100;
  static constexpr int DBG = 101;
  static constexpr int INFO = 300;
  static constexpr int NOTICE = 301;
  static constexpr int WARNING = 500;
  static constexpr int ERR = 501;
  static constexpr int CRIT = 502;
  static constexpr int ALERT = 503;
  static constexpr int EMERG = 504;
};

struct MeasurementResult {
  static constexpr int Success = 0;
  static constexpr int Cancelled = 1;
};

// ---- callback signatures ----------------------------------------------------------------
// A callback whose result is Velk::Ignore_Result is a notification: the host sends it
// without waiting for an answer. Every other callback waits for the client's answer.

using MeasurementCb = Velk::Shared_Slot<void()>;
using MeasurementNotificationCb = Velk::Shared_Slot<Velk::Ignore_Result()>;
using QueryCb = Velk::Shared_Slot<std::string(Query const&)>;
using ErrorNotificationCb = Velk::Shared_Slot<Velk::Ignore_Result(Error)>;
using HookCbSignature = Shared<Future>(HookCbAction, JSON::Value const&);
using HookCb = Velk::Shared_Slot<HookCbSignature>;
using ValueNotificationCb = Velk::Shared_Slot<Velk::Ignore_Result(int)>;

}  // namespace Remote
