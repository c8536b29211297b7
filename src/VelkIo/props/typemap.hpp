// Two-way map between data-type codes and values of another type (names, type numbers
// of other libraries). Filled once by its constructor, only read afterwards, so a map
// kept in a function-local static may be read from any thread.
#pragma once

#include <functional>
#include <map>
#include <stdexcept>

template <class T>
class OTypemap {
 public:
  using Initialiser = std::function<void(OTypemap<T>&)>;

  // Codes are and-ed with `mask` before they are stored or looked up; the default
  // removes the array flag, so an array code finds the entry of its element type.
  explicit OTypemap(const Initialiser& init) : OTypemap(0x7fffffff, init) {}
  OTypemap(int key_mask, const Initialiser& init) : mask(key_mask) { init(*this); }

  // Stores the pair both ways; a code or value stored before is overwritten in its own
  // direction only.
  void add(int code, const T& value) {
    const int key = code & mask;
    codes_to_values.insert_or_assign(key, value);
    values_to_codes.insert_or_assign(value, key);
  }

  // The value of the masked code, else the value of code 0 (the map's default).
  const T& lookup(int code) const {
    auto it = codes_to_values.find(code & mask);
    if (it != codes_to_values.end()) return it->second;
    it = codes_to_values.find(0);
    if (it != codes_to_values.end()) return it->second;
    throw std::runtime_error("Map entry not found and no default specified.");
  }

  // The masked code stored for exactly this value, or 0.
  int reverse_lookup(const T& value) const {
    auto it = values_to_codes.find(value);
    return it == values_to_codes.end() ? 0 : it->second;
  }

  int mask;
  std::map<int, T> codes_to_values;
  std::map<T, int> values_to_codes;
};
