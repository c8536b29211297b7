// The dimension-modulo annotation of an image.
#include <cmath>

#include "VelkIo/ome/image.hpp"
#include "VelkIo/ome/root.hpp"

namespace OME {

namespace {

// A bound as a double: a number or one of the non-finite texts; std::bad_variant_access
// otherwise.
double _s_bound(const JSON::Value* stored) {
  auto value = JSON::Value_Cast<double, 0>::to_if(*stored);
  if (!value) throw std::bad_variant_access();
  return *value;
}

// The entry count of an axis: (end - start) / step, rounded, plus 1. None when the
// quotient is negative, NaN, infinite, or the count leaves 64 bits.
std::optional<std::size_t> _s_count(double start, double step, double end) {
  // Adding 0.5 before the cast rounds to the nearest count, which absorbs the rounding error of
  // the division. With start 0, step 0.1 and end 0.3 the quotient is slightly below 3; a bare cast
  // would give 2, while 3.4999 is cut to 3 and the result is 4 entries.
  const double quotient = (end - start) / step;
  // The comparisons are negated so that a NaN quotient, for which each comparison is false, is
  // refused as well. The upper limit keeps the cast below within the range of 64 bits.
  if (!(quotient >= 0) || !(quotient + 0.5 < 0x1p64)) return std::nullopt;
  const auto entries = static_cast<std::uint64_t>(quotient + 0.5);
  if (entries == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return entries + 1;
}

[[noreturn]] void _s_invalid_step(char letter) {
  throw Invalid_Data("Invalid step modulo {}.", letter);
}

}  // namespace

Image::Modulo::Axis::Axis(List_Document& list, Position where)
    : Element<Object_of_Documents>(list, where),
      type(*this, "Type"),
      type_description(*this, "TypeDescription"),
      start(*this, "Start"),
      step(*this, "Step"),
      end(*this, "End"),
      unit(*this, "Unit") {}

// Binds the fields, sets the namespace of the modulo object and then reads the axes found in the
// data. An axis with unusable bounds makes the construction throw, so the error shows on loading
// and not at a later range query.
Image::Modulo::Modulo(List_Document& list, Position where)
    : Annotation(list, where, name_space_value),
      modulo_(value_.content, "Modulo"),
      modulo_name_space_(modulo_, "namespace"),
      along_z_(modulo_.content, "ModuloAlongZ"),
      along_c_(modulo_.content, "ModuloAlongC"),
      along_t_(modulo_.content, "ModuloAlongT") {
  modulo_name_space_.set(JSON::Value(additions_name_space), false);
  // One row per axis with the accessors that belong to it, so that the loop can check the three
  // axes alike and register their accessors by type.
  const struct {
    const Axis& axis;
    char letter;
    Range_Getter getter;
    Range_Setter setter;
  } axes[3] = {{along_z_, 'Z', &Modulo::range_z, &Modulo::set_range_z},
               {along_c_, 'C', &Modulo::range_c, &Modulo::set_range_c},
               {along_t_, 'T', &Modulo::range_t, &Modulo::set_range_t}};
  for (const auto& a : axes) {
    const auto type = type_of(a.axis);
    // An axis without a type, start or end describes no modulo. It is passed over without an error
    // and gets no accessors.
    if (!type) continue;
    const double start = _s_bound(a.axis.start.value());
    const double step = _s_bound(a.axis.step.value());
    const double end = _s_bound(a.axis.end.value());
    // A step of 0 never reaches the end, one of the wrong sign leads away from it.
    if (step == 0 || std::signbit(end - start) != std::signbit(step) ||
        !_s_count(start, step, end))
      _s_invalid_step(a.letter);
    // From here range() and set_range() find the axis by its type. If two axes carry the same
    // type, the later row replaces the earlier one, so T wins over C and C over Z.
    ranges_[*type] = a.getter;
    setters_[*type] = a.setter;
  }
}

Image::Modulo::~Modulo() = default;

bool Image::Modulo::has(const Axis& axis) {
  return axis.type.has_value() && axis.start.has_value() && axis.end.has_value();
}

std::optional<Image::Modulo::Type> Image::Modulo::type_of(const Axis& axis) {
  if (!has(axis)) return std::nullopt;
  return axis.type.value()->get<Type>();
}

// Rebuilds the range from the stored bounds, since the size itself is not stored. Start 0, step
// 0.5 and end 1.5 give a size of 4. A missing unit becomes an empty value, which set_range_of()
// recognizes and does not write.
std::optional<Image::Modulo::Range> Image::Modulo::range_of(const Axis& axis, char letter) {
  if (!has(axis)) return std::nullopt;
  const double start = _s_bound(axis.start.value());
  const double step = _s_bound(axis.step.value());
  const double end = _s_bound(axis.end.value());
  const auto count = _s_count(start, step, end);
  if (!count) _s_invalid_step(letter);
  const JSON::Value* unit = axis.unit.value();
  return Range{*count, start, step, unit ? *unit : JSON::Value()};
}

// The type selects a member function pointer, and the call reads the bounds afresh. A type that no
// axis has registered gives none.
std::optional<Image::Modulo::Range> Image::Modulo::range(Type type) const {
  auto it = ranges_.find(type);
  if (it == ranges_.end()) return std::nullopt;
  return (this->*(it->second))();
}

// The inverse of _s_count: the end is the value of the last entry, not one step past it. Size 4,
// start 0 and step 0.5 give 0 + 3 * 0.5 = 1.5. The size must be at least 1, as size - 1 would wrap
// around at 0.
void Image::Modulo::set_end(Axis& axis, const Range& r) {
  const double end = r.start + static_cast<double>(r.size - 1) * r.step;
  axis.end.set(JSON::Value(end), false);
}

void Image::Modulo::set_range_of(One_of<Axis>& axis, Type type, const Range& r,
                                 Range_Getter getter, Range_Setter setter) {
  // A size of 0 means no modulo. The axis goes away together with both of its accessors, so that
  // range() gives none for the type and set_range() refuses it.
  if (r.size == 0) {
    axis.reset();
    ranges_.erase(type);
    setters_.erase(type);
    return;
  }
  axis.type.set(JSON::Value(JSON::String_Cast<Type, 0>::from(type)), false);
  axis.start.set(JSON::Value(r.start), false);
  axis.step.set(JSON::Value(r.step), false);
  set_end(axis, r);
  // An empty unit leaves the unit of the axis as it is; a unit that is given must be a string.
  if (!std::holds_alternative<std::monostate>(r.unit)) {
    if (!std::holds_alternative<std::string>(r.unit)) throw std::bad_variant_access();
    axis.unit.set(r.unit, false);
  }
  ranges_[type] = getter;
  setters_[type] = setter;
}

void Image::Modulo::set_range_z(Type type, const Range& r) {
  set_range_of(along_z_, type, r, &Modulo::range_z, &Modulo::set_range_z);
}
void Image::Modulo::set_range_c(Type type, const Range& r) {
  set_range_of(along_c_, type, r, &Modulo::range_c, &Modulo::set_range_c);
}
void Image::Modulo::set_range_t(Type type, const Range& r) {
  set_range_of(along_t_, type, r, &Modulo::range_t, &Modulo::set_range_t);
}

// Changes a modulo that already lies along some axis. The type alone does not tell on which axis a
// new one belongs, so the first range has to come from set_range_z(), set_range_c() or
// set_range_t().
void Image::Modulo::set_range(Type type, const Range& r) {
  auto it = setters_.find(type);
  if (it == setters_.end())
    throw Invalid_Argument("No modulo of type {}.", static_cast<unsigned>(type));
  (this->*(it->second))(type, r);
}

// Appends one entry to the modulo along an axis. Without a modulo, the existing data count as its
// first entry and the new one as its second, hence size 2 from 0 in steps of 1, which stores an
// end of 1.
void Image::Modulo::add(One_of<Axis>& axis, Type type, char letter, Range_Setter setter) {
  auto r = range_of(axis, letter);
  if (!r) return (this->*setter)(type, Range{2, 0.0, 1.0, JSON::Value()});
  // An axis holds one type of modulo, so an entry of another type cannot be appended to it.
  if (type_of(axis) != type)
    throw Invalid_Argument("Modulo along {} already has type {}.", letter, *axis.type.value());
  // Start, step and unit stay, and only the end moves. Size 4 with start 0 and step 0.5 becomes 5,
  // and the end goes from 1.5 to 2.
  ++r->size;
  set_end(axis, *r);
}

}  // namespace OME
