/*
 * Turns a raw sample buffer with its type and shape into a local stack. create_stack allocates the
 * stack, Data::copy writes the samples straight into its memory, and a Stack_Proxy then takes it
 * over. The copy is not told how large its destination is, so that must have room for size()
 * samples.
 */
#include "remote_transport/stack.hpp"

#include <cstring>
#include <stdexcept>

#include "VelkIo/data/arrays/stack_info.hpp"
#include "VelkIo/data/common.hpp"
#include "VelkIo/props/datatype_codes.hpp"
#include "remote_transport/stack_proxy.hpp"

namespace Remote {

namespace {

// Pairs of T from two planes, interleaved as (real, imaginary).
template <class T>
void _s_interleave(const void* real, const void* imag, void* destination, std::size_t n) {
  // Copying bytes lets the planes and the destination have any alignment. Planes {1, 2} and {3, 4}
  // come out as 1, 3, 2, 4.
  const auto* re = static_cast<const unsigned char*>(real);
  const auto* im = static_cast<const unsigned char*>(imag);
  auto* out = static_cast<unsigned char*>(destination);
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(out, re + i * sizeof(T), sizeof(T));
    std::memcpy(out + sizeof(T), im + i * sizeof(T), sizeof(T));
    out += 2 * sizeof(T);
  }
}

}  // namespace

std::size_t Data::size() const {
  return sizes.empty() ? 1 : Velk::arrays::detail::get_product(sizes);
}

bool Data::matches(std::vector<std::size_t> const& shape) const {
  if (sizes.size() > shape.size()) return false;
  // Sizes {4, 3} match {4, 3, 1} but not {4, 3, 2}.
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] != (i < sizes.size() ? sizes[i] : 1)) return false;
  return true;
}

void Data::copy(void* destination) const {
  const std::size_t sample = velk_dt_get_size(static_cast<int>(type));
  if (sample == 0) throw std::runtime_error("Unknown type of elements.");
  const std::size_t n = size();
  if (!data || n == 0) return;
  if (imag && type == Complex32) return _s_interleave<float>(data, imag, destination, n);
  if (imag && type == Complex64) return _s_interleave<double>(data, imag, destination, n);
  std::size_t bytes;
  // n may fit while the byte count does not: with a 64-bit size_t, 2^61 samples of 8 bytes would
  // wrap to 0.
  if (__builtin_mul_overflow(n, sample, &bytes)) Velk::arrays::detail::throw_product_overflow();
  std::memcpy(destination, data, bytes);
}

Stack* create_stack(Data const& data) {
  std::shared_ptr<Velk::arrays::StackInterface> stack =
      Velk::create_stack(static_cast<int>(data.type), data.sizes);
  // No sizes make a stack without samples, although Data counts one sample for them.
  if (data.data && stack->number_of_elements() != 0) data.copy(stack->get_data_ptr());
  return new Stack_Proxy(std::move(stack));
}

}  // namespace Remote
