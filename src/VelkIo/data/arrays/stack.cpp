/*
 * Joins stack metadata with the array that holds the samples and passes changes on to subscribers.
 * Construction runs in a fixed order: metadata first, then the array, whose required size is
 * computed from that metadata, then the signals. Sample access and sharing are handed to the
 * array, and both signals pass the stack itself as first argument.
 */
#include "VelkIo/data/arrays/stack.hpp"

#include <limits>
#include <new>
#include <stdexcept>

#include "VelkIo/props/datatype_codes.hpp"

namespace Velk::arrays {

struct StackImp::Signals {
  Velk::notify::detail::Notifier<Velk::Ignore_Result(StackInterface*, const Slice&)> data_changed_;
  Velk::notify::detail::Notifier<Velk::Ignore_Result(StackInterface*, unsigned int)> info_changed_;
};

namespace {

// The bytes the samples of `info` take.
std::size_t _s_byte_size(const StackInfoInterface& info) {
  const std::size_t n = info.number_of_elements();
  const std::size_t s = velk_dt_get_size(info.type());
  // A type without a size is accepted as long as there are no elements, as with type 0 and an
  // empty shape.
  if (n != 0 && s == 0) throw std::runtime_error("Unknown type of elements.");
  std::size_t bytes;
  if (__builtin_mul_overflow(n, s, &bytes))
    throw std::runtime_error("Invalid stack size: Larger than the addressable memory.");
  return bytes;
}

std::shared_ptr<Velk::Array> _s_allocate_data(const StackInfoInterface& info) {
  const std::size_t bytes = _s_byte_size(info);
  try {
    return std::make_shared<Velk::Array>(bytes);
  } catch (const std::length_error&) {
    // Both allocation failures become std::runtime_error, so callers see the same exception type
    // as for a size that overflows.
    throw std::runtime_error("Invalid stack size: Larger than the addressable memory.");
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("Out of memory.");
  }
}

// An adopted array must hold every sample, or each reader of the stack would run past it.
std::shared_ptr<Velk::Array> _s_adopt(const StackInfoInterface& info,
                                      std::shared_ptr<Velk::Array> data) {
  if (!data) throw std::invalid_argument("Cannot create stack: No sample array given.");
  // A larger array is accepted. Shape {10, 10} with 2-byte samples needs 200 bytes, so 199 are
  // refused.
  if (data->size() < _s_byte_size(info))
    throw std::invalid_argument("Cannot create stack: The sample array is smaller than the stack.");
  return data;
}

}  // namespace

// Passing *this to the helper works because the StackInfoImp base, with type and element count, is
// complete before data_ is initialised.
StackImp::StackImp(int type, const std::vector<std::size_t>& shape,
                   std::shared_ptr<Velk::Array> data)
    : StackInfoImp(type, shape),
      data_(_s_adopt(*this, std::move(data))),
      signals_(std::make_unique<Signals>()) {}

StackImp::StackImp(int type, const std::vector<std::size_t>& shape)
    : StackInfoImp(type, shape),
      data_(_s_allocate_data(*this)),
      signals_(std::make_unique<Signals>()) {}

StackImp::StackImp(const StackInfoInterface& info, int type)
    : StackInfoImp(info, type), data_(_s_allocate_data(*this)), signals_(std::make_unique<Signals>()) {}

StackImp::StackImp(StackInfoImp&& info)
    : StackInfoImp(std::move(info)),
      data_(_s_allocate_data(*this)),
      signals_(std::make_unique<Signals>()) {}

// Defined here because unique_ptr needs the complete Signals type to delete it, and the header
// only declares it.
StackImp::~StackImp() = default;

// Asked of the array on each call and not cached, since share() moves the samples.
void* StackImp::get_data_ptr() { return data_->data(); }
const void* StackImp::get_data_ptr() const { return data_->data(); }
bool StackImp::is_shared() const { return data_->is_shared(); }
const char* StackImp::share() const { return data_->share(); }
std::shared_ptr<Velk::Array> StackImp::data() { return data_; }

void StackImp::signal_data_changed(const Slice& slice) { signals_->data_changed_(this, slice); }

void StackImp::connect_data_changed_cb(DataChangedCallback callback, Velk::callback::Token token) {
  signals_->data_changed_.connect(std::move(callback), token);
}

void StackImp::connect_info_changed_cb(InfoChangedCallback callback, Velk::callback::Token token) {
  signals_->info_changed_.connect(std::move(callback), token);
}

// Setters run by the StackInfoImp constructor do not arrive here: during base construction the
// virtual call resolves to the base version, so signals_ is not used before it exists.
void StackImp::signal_info_changed(unsigned int bits) { signals_->info_changed_(this, bits); }

}  // namespace Velk::arrays
