// Points and boxes of the stage geometry, with comparisons that tolerate rounding and in
// which NaN stands for an undefined value (a size the metadata does not give).
//
//   QB::XYZ<T>                   three components x, y, z
//   QB::Interval<QB::XYZ<double>> an axis-parallel box: its lower and its upper corner,
//                                closed; not normalised (touching boxes give boxes of zero
//                                or slightly negative thickness). An axis whose two bounds
//                                are NaN is undefined and carried through as such.
//   QB::is_equal                 equal within a tolerance; 0 asks for five units of the
//                                last place of the smaller magnitude (at least DBL_MIN)
//   QB::is_equal_or_undefined    the same, and two NaN are equal
//   QB::is_less_equal_or_undefined
//   QB::intersect, QB::complement, QB::unite: set operations on boxes, each giving a list
//                                of boxes whose order is part of the result.
//
// Everything is a pure function of its arguments; tolerances sit in non-deduced positions
// so that any arithmetic tolerance converts.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <type_traits>
#include <vector>

namespace QB {

template <class T>
struct XYZ {
  T x{};
  T y{};
  T z{};

  // The three data members in axis order: the order of every result that treats the axes
  // one after another.
  static constexpr T XYZ::*members[3] = {&XYZ::x, &XYZ::y, &XYZ::z};

  friend bool operator==(const XYZ&, const XYZ&) = default;
};

template <class P>
struct Interval {
  P lower{};
  P upper{};

  friend bool operator==(const Interval&, const Interval&) = default;
};

template <class T>
using Tolerance = std::type_identity_t<T>;

namespace detail {

// Five units of the last place of the smaller magnitude, never less than DBL_MIN.
inline double default_tolerance(double a, double b) noexcept {
  return std::max(DBL_MIN, (5 * std::min(std::fabs(a), std::fabs(b))) * DBL_EPSILON);
}

// The difference allowed between a and b.
inline double allowed_difference(double a, double b, double tolerance) noexcept {
  return tolerance != 0 || std::isnan(tolerance) ? tolerance : default_tolerance(a, b);
}

// Larger or smaller of two values, NaN when either is.
inline double propagating_max(double a, double b) noexcept {
  return std::isnan(a) || std::isnan(b) ? NAN : std::max(a, b);
}
inline double propagating_min(double a, double b) noexcept {
  return std::isnan(a) || std::isnan(b) ? NAN : std::min(a, b);
}

}  // namespace detail

template <class T>
bool is_equal(T a, T b, Tolerance<T> tolerance) noexcept {
  if (std::isnan(a) || std::isnan(b)) return false;
  if (a == b) return true;
  const T difference = a > b ? a - b : b - a;
  // A NaN tolerance allows nothing: the comparison fails.
  return difference <= detail::allowed_difference(a, b, tolerance);
}

template <class T>
  requires std::is_floating_point_v<T>
bool is_equal_or_undefined(T a, T b, Tolerance<T> tolerance) noexcept {
  if (std::isnan(a)) return std::isnan(b);
  if (std::isnan(b)) return false;
  return is_equal(a, b, tolerance);
}

template <class P, class T>
  requires std::is_same_v<P, XYZ<T>>
bool is_equal_or_undefined(const P& a, const P& b, Tolerance<T> tolerance) noexcept {
  for (auto member : P::members)
    if (!is_equal_or_undefined<T>(a.*member, b.*member, tolerance)) return false;
  return true;
}

// One component of a at most the one of b, within the tolerance; NaN only against NaN.
template <class T>
bool is_less_equal_or_undefined_scalar(T a, T b, T tolerance) noexcept {
  if (std::isnan(a)) return std::isnan(b);
  if (b > a) return true;
  if (std::isnan(b)) return false;
  if (a == b) return true;
  return a - b <= detail::allowed_difference(a, b, tolerance);
}

template <class P, class T>
  requires std::is_same_v<P, XYZ<T>>
bool is_less_equal_or_undefined(const P& a, const P& b, Tolerance<T> tolerance) noexcept {
  for (auto member : P::members)
    if (!is_less_equal_or_undefined_scalar<T>(a.*member, b.*member, tolerance)) return false;
  return true;
}

// A function passed as a compile-time constant.
template <auto F>
struct Functor {
  template <class... Args>
  decltype(auto) operator()(Args&&... args) const {
    return F(std::forward<Args>(args)...);
  }
};

// Component-wise operations of a tuple family.
template <template <class> class Tuple, class R>
struct Tuple_Interface;

template <class R>
struct Tuple_Interface<XYZ, R> {
  // Sets each component of `result` to F applied to the same component of every XYZ
  // argument (other arguments, such as a tolerance, are passed as they are).
  template <auto F, class Result, class... Args>
  static Result&& apply(Result&& result, const Args&... args) {
    for (std::size_t i = 0; i < 3; ++i)
      result.*XYZ<R>::members[i] = F(component(args, i)...);
    return std::forward<Result>(result);
  }

 private:
  template <class A>
  static decltype(auto) component(const A& argument, std::size_t i) {
    if constexpr (requires { A::members; })
      return argument.*A::members[i];
    else
      return argument;
  }
};

using Box = Interval<XYZ<double>>;

template <class I, class T>
  requires std::is_same_v<I, Interval<XYZ<T>>>
std::vector<I> intersect(const I& a, const I& b, Tolerance<T> tolerance) {
  I box;
  for (auto member : XYZ<T>::members) {
    box.lower.*member = detail::propagating_max(a.lower.*member, b.lower.*member);
    box.upper.*member = detail::propagating_min(a.upper.*member, b.upper.*member);
  }
  if (!is_less_equal_or_undefined<XYZ<T>, T>(box.lower, box.upper, tolerance)) return {};
  return {box};
}

// The parts of b outside a: b cut by the slabs of space below and above a along each axis
// (x, then y, then z), without the pieces that are thin along some axis.
template <class I, class T>
  requires std::is_same_v<I, Interval<XYZ<T>>>
std::vector<I> complement(const I& a, const I& b, Tolerance<T> tolerance) {
  std::vector<I> slabs;
  I low = a, high = a;
  for (auto member : XYZ<T>::members) {
    if (std::isnan(a.lower.*member) || std::isnan(a.upper.*member)) continue;
    low.lower.*member = -DBL_MAX;
    low.upper.*member = a.lower.*member;
    slabs.push_back(low);
    high.lower.*member = a.upper.*member;
    high.upper.*member = DBL_MAX;
    slabs.push_back(high);
    low.lower.*member = high.lower.*member = -DBL_MAX;
    low.upper.*member = high.upper.*member = DBL_MAX;
  }
  std::vector<I> pieces;
  for (const I& slab : slabs) {
    for (const I& piece : intersect<I, T>(slab, b, tolerance)) {
      bool thick = true;
      for (auto member : XYZ<T>::members) {
        const T lo = piece.lower.*member, hi = piece.upper.*member;
        if (std::isnan(lo) && std::isnan(hi)) continue;
        if (!(hi > lo && hi - lo > detail::default_tolerance(lo, hi))) thick = false;
      }
      if (thick) pieces.push_back(piece);
    }
  }
  return pieces;
}

template <class I, class T>
  requires std::is_same_v<I, Interval<XYZ<T>>>
std::vector<I> unite(const I& a, const I& b, Tolerance<T> tolerance) {
  using P = XYZ<T>;
  auto contains = [tolerance](const I& outer, const I& inner) {
    return is_less_equal_or_undefined<P, T>(outer.lower, inner.lower, tolerance) &&
           is_less_equal_or_undefined<P, T>(inner.upper, outer.upper, tolerance);
  };
  if (contains(a, b)) return {a};
  if (contains(b, a)) return {b};
  if (intersect<I, T>(a, b, tolerance).empty()) return {a, b};
  constexpr auto same = &is_equal_or_undefined<T>;
  XYZ<bool> lower_agree, upper_agree;
  Tuple_Interface<XYZ, bool>::apply<Functor<same>{}>(lower_agree, a.lower, b.lower, tolerance);
  Tuple_Interface<XYZ, bool>::apply<Functor<same>{}>(upper_agree, a.upper, b.upper, tolerance);
  int agreeing = 0;
  for (std::size_t i = 0; i < 3; ++i)
    agreeing += lower_agree.*XYZ<bool>::members[i] && upper_agree.*XYZ<bool>::members[i];
  if (agreeing == 2) {
    I merged;
    for (auto member : P::members) {
      const T al = a.lower.*member, bl = b.lower.*member;
      const T au = a.upper.*member, bu = b.upper.*member;
      merged.lower.*member = is_equal<T>(al, bl, tolerance) ? std::midpoint(al, bl)
                                                             : detail::propagating_min(al, bl);
      merged.upper.*member = is_equal<T>(au, bu, tolerance) ? std::midpoint(au, bu)
                                                             : detail::propagating_max(au, bu);
    }
    return {merged};
  }
  std::vector<I> result = complement<I, T>(b, a, 0);
  result.push_back(b);
  return result;
}

}  // namespace QB
