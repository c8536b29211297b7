#include "VelkIo/props/compare.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "VelkIo/json/small_stack.hpp"
#include "VelkIo/props/dispatch.hpp"

namespace {

using Velk::props::npos;

// Compares two trees depth first. Structures, cells and the arrays of structures and cells
// wait on an explicit stack while their parts are compared, so the depth of a tree never
// reaches the call stack; the pairs are met in the order of a recursive walk (members in
// the first tree's order, elements in storage order), which is the order the shortcut sees
// them in.
class Comparator {
 public:
  explicit Comparator(Velk::props::CompareTraits traits) : traits_(std::move(traits)) {}

  bool equal(const OProp& a, const OProp& b);

 private:
  // A container whose parts are being compared: `next` of `size` parts done so far.
  struct Frame {
    enum Kind : std::uint8_t { small_structure, structure, cell, cells, structs } kind;
    const void* a;
    const void* b;
    std::size_t next;
    std::size_t size;
    std::size_t partners;  // structure: where its member matching starts in partners_
    std::uint64_t taken;   // small_structure: the members of b matched so far
  };
  // Structures up to this size match their members as they go, without an index.
  static constexpr std::size_t small_size = 64;

  // Compares one pair of values; containers are opened on the stack and compared later.
  bool pair(const OProp& a, const OProp& b);

  template <class E>
  bool arrays(const OProp& a, const OProp& b) {
    const auto& x = a.get<OProparray<E>>();
    const auto& y = b.get<OProparray<E>>();
    if (x.get_size(true) != y.get_size(true)) return false;
    if constexpr (std::is_same_v<E, OProp>) {
      push(Frame::cells, &x, &y, x.size());
    } else if constexpr (std::is_same_v<E, OPropstruct>) {
      push(Frame::structs, &x, &y, x.size());
    } else {
      const std::size_t n = x.size();
      for (std::size_t i = 0; i < n; ++i)
        if (!element(x[i], y[i])) return false;
    }
    return true;
  }

  // Two structures with the same number of members are opened with their members matched
  // one to one: by name and, among members of one name, in their order.
  bool structure(const OPropstruct& x, const OPropstruct& y) {
    if (x.size() != y.size()) return false;
    if (x.size() <= small_size) {
      push(Frame::small_structure, &x, &y, x.size());
    } else {
      const std::size_t base = partners_.size();
      match_members(x, y);
      push(Frame::structure, &x, &y, x.size(), base);
    }
    return true;
  }

  // The partner of member i of a small structure: the first member of y of that name not
  // matched yet, or npos.
  static std::size_t take_partner(const OPropstruct& x, const OPropstruct& y, std::size_t i,
                                  std::uint64_t& taken) {
    for (std::size_t j = 0; j < y.size(); ++j) {
      if (!(taken >> j & 1) && x[i].first == y[j].first) {
        taken |= std::uint64_t(1) << j;
        return j;
      }
    }
    return npos;
  }

  void match_members(const OPropstruct& x, const OPropstruct& y) {
    const std::size_t n = x.size();
    partners_.resize(partners_.size() + n, npos);
    std::size_t* partner = partners_.data() + partners_.size() - n;
    // For each name the first member of y not matched yet, and behind every member of y
    // the next one of the same name.
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(n);
    std::vector<std::size_t> next_same(n, npos);
    for (std::size_t j = n; j-- > 0;) {
      auto [it, inserted] = first.try_emplace(y[j].first, j);
      if (!inserted) {
        next_same[j] = it->second;
        it->second = j;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      auto it = first.find(x[i].first);
      if (it == first.end() || it->second == npos) continue;
      partner[i] = it->second;
      it->second = next_same[it->second];
    }
  }

  void push(Frame::Kind kind, const void* a, const void* b, std::size_t size,
            std::size_t partners = npos) {
    stack_.push({kind, a, b, 0, size, partners == npos ? partners_.size() : partners, 0});
  }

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

  Velk::props::CompareTraits traits_;
  JSON::detail::Small_Stack<Frame, 32> stack_;
  // The partner in the second structure of each member of the first, for every open
  // structure; npos where a member has none.
  std::vector<std::size_t> partners_;
};

bool Comparator::equal(const OProp& a, const OProp& b) {
  if (!pair(a, b)) return false;
  while (!stack_.empty()) {
    Frame& frame = stack_.back();
    if (frame.next == frame.size) {
      partners_.resize(frame.partners);
      stack_.pop();
      continue;
    }
    const std::size_t i = frame.next++;
    // `frame` is not used after the pair or structure below, which may push.
    switch (frame.kind) {
      case Frame::small_structure:
      case Frame::structure: {
        const auto& x = *static_cast<const OPropstruct*>(frame.a);
        const auto& y = *static_cast<const OPropstruct*>(frame.b);
        const std::size_t j = frame.kind == Frame::structure ? partners_[frame.partners + i]
                                                             : take_partner(x, y, i, frame.taken);
        if (j == npos || !pair(x[i].second, y[j].second)) return false;
        break;
      }
      case Frame::cell:
        if (!pair(static_cast<const OProp*>(frame.a)->get<OProp>(),
                  static_cast<const OProp*>(frame.b)->get<OProp>()))
          return false;
        break;
      case Frame::cells:
        if (!pair((*static_cast<const OProparray<OProp>*>(frame.a))[i],
                  (*static_cast<const OProparray<OProp>*>(frame.b))[i]))
          return false;
        break;
      case Frame::structs:
        if (!structure((*static_cast<const OProparray<OPropstruct>*>(frame.a))[i],
                       (*static_cast<const OProparray<OPropstruct>*>(frame.b))[i]))
          return false;
        break;
    }
  }
  return true;
}

bool Comparator::pair(const OProp& a, const OProp& b) {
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
        if constexpr (std::is_same_v<E, OPropstruct>) {
          return structure(a.get<E>(), b.get<E>());
        } else if constexpr (std::is_same_v<E, OProp>) {
          push(Frame::cell, &a, &b, 1);
          return true;
        } else {
          return element(a.get<E>(), b.get<E>());
        }
      },
      [] { return false; });
}

}  // namespace

namespace Velk::props {

bool is_equal(const OProp& a, const OProp& b, CompareTraits traits) {
  return Comparator(std::move(traits)).equal(a, b);
}

}  // namespace Velk::props

bool OProp::operator==(const OProp& other) const { return Velk::props::is_equal(*this, other); }
