#include "VelkIo/props/compare.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "VelkIo/props/dispatch.hpp"

namespace {

class Comparator {
 public:
  explicit Comparator(Velk::props::CompareTraits traits) : traits_(std::move(traits)) {}

  bool is_equal(const OProp& a, const OProp& b);

 private:
  template <class F>
  bool real(F x, F y) const {
    if (x == y) return true;
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    if (std::isinf(x) || std::isinf(y) || !traits_.tolerant) return false;
    return std::abs(x - y) <=
           F(2) * std::max(std::abs(x), std::abs(y)) * std::numeric_limits<F>::epsilon();
  }

  bool element(bool a, bool b) { return a == b; }
  template <class T>
    requires std::is_integral_v<T>
  bool element(T a, T b) {
    return a == b;
  }
  bool element(float a, float b) { return real(a, b); }
  bool element(double a, double b) { return real(a, b); }
  template <class F>
  bool element(const std::complex<F>& a, const std::complex<F>& b) {
    return real(a.real(), b.real()) && real(a.imag(), b.imag());
  }
  bool element(const OPropstring& a, const OPropstring& b) { return a == b; }
  bool element(const OPropstruct& a, const OPropstruct& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [name, value] : a) {
      auto it = b.find(name);
      if (it == b.end() || !is_equal(value, it->second)) return false;
    }
    return true;
  }
  bool element(const OProp& a, const OProp& b) { return is_equal(a, b); }

  template <class E>
  bool arrays(const OProp& a, const OProp& b) {
    const auto& x = a.get<OProparray<E>>();
    const auto& y = b.get<OProparray<E>>();
    if (x.get_size(true) != y.get_size(true)) return false;
    const std::size_t n = x.size();
    for (std::size_t i = 0; i < n; ++i)
      if (!element(x[i], y[i])) return false;
    return true;
  }

  Velk::props::CompareTraits traits_;
};

bool Comparator::is_equal(const OProp& a, const OProp& b) {
  if (traits_.shortcut && traits_.shortcut(a, b)) return true;
  const int code_b = b.get_id();
  const int code_a = a.get_id();
  if (code_b == 0 || code_b == velk_dt_empty) return code_a == 0 || code_a == velk_dt_empty;
  if (!a.has_content() || a.content()->type() != b.content()->type()) return false;
  return Velk::props::dispatch_element(
      code_b & 0x7fffffff,
      [&](auto tag) -> bool {
        using E = typename decltype(tag)::type;
        if (code_b < 0) return arrays<E>(a, b);
        return element(a.get<E>(), b.get<E>());
      },
      [] { return false; });
}

}  // namespace

namespace Velk::props {

bool is_equal(const OProp& a, const OProp& b, CompareTraits traits) {
  return Comparator(std::move(traits)).is_equal(a, b);
}

}  // namespace Velk::props

bool OProp::operator==(const OProp& other) const { return Velk::props::is_equal(*this, other); }
