/*
 * Converts a property value into typed memory by looking up one function per pair of source and
 * destination element type. The entry point at the end turns both type codes into indices, picks
 * the function from a table built at compile time, and tells it whether source and destination are
 * scalars or arrays. That function recovers the concrete types from the property and the untyped
 * pointer, then converts element by element under the shared rules. The type list, the
 * code-to-index switch and the table must agree on one order, since nothing but position links
 * them.
 */
#include "VelkIo/convert/prop_cast.hpp"

#include <array>
#include <complex>
#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "VelkIo/convert/element_rules.hpp"
#include "VelkIo/props/datatype_codes.hpp"

namespace {

using std::size_t;

[[noreturn]] void _s_invalid_cast() { throw std::runtime_error("Invalid cast."); }

template <class T>
struct is_complex : std::false_type {};
template <class T>
struct is_complex<std::complex<T>> : std::true_type {};

// The thirteen castable element types, in the order of _s_index().
using Castable = std::tuple<unsigned char, signed char, unsigned short, short, unsigned int,
                            int, unsigned long, long, float, double, bool, std::complex<float>,
                            std::complex<double>>;
constexpr size_t castable_count = std::tuple_size_v<Castable>;

// A code outside the list gives -1, which the caller must test before indexing the table.
int _s_index(int element_code) {
  switch (element_code) {
    case velk_dt_uint8: return 0;
    case velk_dt_int8: return 1;
    case velk_dt_uint16: return 2;
    case velk_dt_int16: return 3;
    case velk_dt_uint32: return 4;
    case velk_dt_int32: return 5;
    case velk_dt_uint64: return 6;
    case velk_dt_int64: return 7;
    case velk_dt_single: return 8;
    case velk_dt_double: return 9;
    case velk_dt_logical: return 10;
    case velk_dt_cplx_single: return 11;
    case velk_dt_cplx_double: return 12;
    default: return -1;
  }
}

// Complex goes only to complex; logical does not go to complex.
template <class S, class D>
constexpr bool accepted = is_complex<S>::value ? is_complex<D>::value
                                               : !(std::is_same_v<S, bool> && is_complex<D>::value);

// Complex types are taken apart here because convert_element accepts arithmetic types only. A real
// source gets a zero imaginary part.
template <class D, class S>
D _s_convert(const S& v) {
  if constexpr (is_complex<D>::value) {
    using C = typename D::value_type;
    if constexpr (is_complex<S>::value)
      return D(Velk::convert::convert_element<C>(v.real()),
               Velk::convert::convert_element<C>(v.imag()));
    else
      return D(Velk::convert::convert_element<C>(v), C(0));
  } else {
    // For example, a double 300.7 going to unsigned char truncates to 300 and keeps the low eight
    // bits, giving 44.
    return Velk::convert::convert_element<D>(v);
  }
}

// Array to array: the destination takes the source's (repaired) dimensions and the
// converted elements in storage order.
template <class S, class D>
void _s_cast_a2a(const OProp& src, OProparray<D>& to) {
  const auto& from = src.get<OProparray<S>>();
  const std::vector<size_t> dims = from.get_size(true);
  if (static_cast<const void*>(&from) == static_cast<const void*>(&to)) {
    // The source's own array: only a cast to its own type can be meant, and that keeps
    // every element; resetting first would destroy them before they are read.
    if constexpr (!std::is_same_v<S, D>) _s_invalid_cast();
    to.set_size(dims, OProparrayBase::reshape);
    return;
  }
  to.set_size(dims, OProparrayBase::resize_reset);
  const size_t n = from.size();
  if constexpr (std::is_same_v<S, bool> || std::is_same_v<D, bool>) {
    for (size_t i = 0; i < n; ++i) to[i] = _s_convert<D>(static_cast<S>(from[i]));
  } else {
    const S* in = from.data();
    // Taken only after set_size above, since resizing may move the storage.
    D* out = to.data();
    for (size_t i = 0; i < n; ++i) out[i] = _s_convert<D>(in[i]);
  }
}

// Array to scalar has no value here: velk_prop_cast throws for it before a shape is chosen.
enum class Shape { scalar_to_scalar, scalar_to_array, array_to_array };

using Cast = void (*)(const OProp& src, void* dst, Shape shape);

template <class S, class D>
void _s_cast(const OProp& src, void* dst, Shape shape) {
  switch (shape) {
    case Shape::scalar_to_scalar: {
      src.check_type(typeid(S), OPropType<S>::code);
      *static_cast<D*>(dst) = _s_convert<D>(src.get<S>());
      return;
    }
    case Shape::scalar_to_array: {
      auto& to = *static_cast<OProparray<D>*>(dst);
      // The array must hold one element before to[0] is written below.
      to.set_size(1, 1, size_t(-1), size_t(-1), OProparrayBase::resize_reset);
      src.check_type(typeid(S), OPropType<S>::code);
      to[0] = _s_convert<D>(src.get<S>());
      return;
    }
    case Shape::array_to_array:
      _s_cast_a2a<S, D>(src, *static_cast<OProparray<D>*>(dst));
      return;
  }
}

template <size_t... K>
constexpr std::array<Cast, sizeof...(K)> _s_table(std::index_sequence<K...>) {
  return {[] {
    using S = std::tuple_element_t<K / castable_count, Castable>;
    using D = std::tuple_element_t<K % castable_count, Castable>;
    // The test has to be made at compile time: instantiating a complex to real cast would break
    // the constraint on convert_element. Position 152 is 11 * 13 + 9, complex<float> to double,
    // and stays null.
    if constexpr (accepted<S, D>)
      return &_s_cast<S, D>;
    else
      return static_cast<Cast>(nullptr);
  }()...};
}

// Row: source element type, column: destination element type; null for refused pairs.
constexpr auto casts = _s_table(std::make_index_sequence<castable_count * castable_count>());

}  // namespace

void velk_prop_cast(const OProp& src, void* dst, int type) {
  if (!src.has_content()) _s_invalid_cast();
  const int s = src.get_id();
  const bool src_array = velk_dt_is_array(s), dst_array = velk_dt_is_array(type);
  // Tested before the element types, so a complex array cast to a real scalar reports this
  // message, not "Invalid cast."
  if (src_array && !dst_array) throw std::runtime_error("Cannot cast from array to scalar.");
  const int si = _s_index(velk_dt_element(s)), di = _s_index(velk_dt_element(type));
  // For int32 to double the indices are 5 and 9, so the entry is 5 * 13 + 9 = 74. An unknown code
  // on either side ends as null, like a refused pair.
  const Cast cast = si < 0 || di < 0 ? nullptr : casts[si * castable_count + di];
  if (!cast) _s_invalid_cast();
  cast(src, dst,
       src_array ? Shape::array_to_array
                 : dst_array ? Shape::scalar_to_array : Shape::scalar_to_scalar);
}
