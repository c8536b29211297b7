// The property XML writer and reader against the TinyXML-based reference they replace
// (tests/support/prop_xml_oracle.hpp): the input is read by both readers in every form,
// and must give the same tree or the same error (type and text); every tree read, and a
// tree built from the input bytes with names, texts and shapes no reader produces, is
// written by both writers in every form, which must give the same text or the same error.
//
// Input: the first byte selects what the rest is. Even: the rest is property XML text.
// Odd: the rest is a small program that builds a tree (see build()).
#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "VelkIo/props/xml.hpp"
#include "support/prop_xml_oracle.hpp"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// The outcome of a call: the text it returned, or the type and text of what it threw.
template <class F>
std::string outcome(F&& f) {
  try {
    return "ok:" + f();
  } catch (const std::exception& e) {
    return std::string("error:") + typeid(e).name() + ":" + e.what();
  }
}

const int k_write_forms[] = {1, 2, 3, 4, 0, 1 | 0x1000, 2 | 0x1000, 3 | 0x1000};

// The number of nested value elements a tree is written as.
std::size_t levels(const OProp& tree) {
  std::size_t deepest = 0;
  std::vector<std::pair<const OProp*, std::size_t>> pending{{&tree, 1}};
  while (!pending.empty()) {
    auto [p, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    switch (p->get_id()) {
      case velk_dt_cell: pending.push_back({&p->get<OProp>(), depth + 1}); break;
      case velk_dt_struct:
        for (const auto& m : p->get<OPropstruct>()) pending.push_back({&m.second, depth + 1});
        break;
      case velk_dt_cell | velk_dt_array_flag:
        for (const auto& c : p->get<OProparray<OProp>>()) pending.push_back({&c, depth + 1});
        break;
      case velk_dt_struct | velk_dt_array_flag:
        for (const auto& s : p->get<OProparray<OPropstruct>>())
          for (const auto& m : s) pending.push_back({&m.second, depth + 1});
        break;
      case velk_dt_char | velk_dt_array_flag: deepest = std::max(deepest, depth + 1); break;
    }
  }
  return deepest;
}

void compare_writers(const OProp& tree) {
  const std::size_t nesting = levels(tree);
  for (int flags : k_write_forms) {
    const std::string ours = outcome([&] { return velk_export_xml(tree, flags); });
    // The library refuses to write elements nested deeper than its reader reads.
    const int form = flags & ~0x1000;
    if (nesting + (flags == 1) > Velk::props::xml::max_depth && (form == 1 || form == 2)) {
      if (ours.find("Property tree too deep for xml") == std::string::npos)
        fail("a tree too deep for xml was written: " + ours.substr(0, 200));
      continue;
    }
    const std::string theirs = outcome([&] { return prop_xml_oracle::export_xml(tree, flags); });
    if (ours != theirs)
      fail("writers differ for flags " + std::to_string(flags) + "\nlibrary:   " + ours +
           "\nreference: " + theirs);
  }
}

void compare_readers(const std::string& text) {
  for (int flags : {0, 1, 2, 3, 0x10000}) {
    OProp a, b;
    const std::string ours = outcome([&] {
      a = velk_import_xml(text, flags);
      return std::string();
    });
    const std::string theirs = outcome([&] {
      b = prop_xml_oracle::import_xml(text, flags);
      return std::string();
    });
    if (ours != theirs)
      fail("readers differ for flags " + std::to_string(flags) + "\nlibrary:   " + ours +
           "\nreference: " + theirs);
    if (ours != "ok:") continue;
    // The same tree: the reference writer gives the same text for both, in the form that
    // shows every kind, type, dimension, user bit and value.
    const std::string ta = outcome([&] { return prop_xml_oracle::export_xml(a, 2); });
    const std::string tb = outcome([&] { return prop_xml_oracle::export_xml(b, 2); });
    if (ta != tb) fail("readers built different trees\nlibrary:   " + ta + "\nreference: " + tb);
    compare_writers(a);
  }
}

// Builds a tree from a byte program, bounded by its length. Each byte is an operation on a
// stack of values; the operations take their arguments from the following bytes.
class Builder {
 public:
  Builder(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

  OProp build() {
    while (p_ != end_ && stack_.size() < 64) step();
    if (stack_.empty()) return OProp();
    return stack_.back();
  }

 private:
  std::uint8_t next() { return p_ != end_ ? *p_++ : 0; }
  std::uint64_t number(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | next();
    return v;
  }
  double real() {
    const std::uint64_t bits = number(8);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  std::string name() {
    // Names of any bytes: reserved characters, zero bytes, control bytes, dots.
    std::string s;
    for (int n = next() % 6; n > 0; --n) s += static_cast<char>(next());
    return s;
  }
  OPropstring wide() {
    OPropstring s;
    for (int n = next() % 8; n > 0; --n) {
      const int kind = next() % 4;
      const auto c = static_cast<wchar_t>(kind == 0 ? next() % 0x20 : kind == 1 ? next() : kind == 2 ? number(2) : number(3) % 0x110000);
      s.push_back(c);
    }
    return s;
  }
  OProp pop() {
    if (stack_.empty()) return OProp();
    OProp v = stack_.back();
    stack_.pop_back();
    return v;
  }
  template <class T>
  void push_array(T (Builder::*make)()) {
    const std::size_t n = next() % 5;
    OProparray<T> a;
    for (std::size_t i = 0; i < n; ++i) a.push_back((this->*make)());
    if (next() & 1) a.set_size({n, 1}, OProparrayBase::reshape_checked);
    a.userbits = number(next() & 1 ? 8 : 1);
    stack_.push_back(OProp(std::move(a)));
  }
  double real_value() { return real(); }
  float float_value() { return static_cast<float>(real()); }
  int int_value() { return static_cast<int>(number(4)); }
  unsigned char byte_value() { return next(); }
  bool bool_value() { return next() & 1; }
  std::complex<double> complex_value() { return {real(), real()}; }
  OPropstring string_value() { return wide(); }

  void step() {
    switch (next() % 16) {
      case 0: stack_.push_back(OProp()); break;
      case 1: stack_.push_back(OProp(velk_EMPTY())); break;
      case 2: stack_.push_back(OProp(real())); break;
      case 3: stack_.push_back(OProp(static_cast<signed char>(next()))); break;
      case 4: stack_.push_back(OProp(static_cast<long>(number(8)))); break;
      case 5: stack_.push_back(OProp(std::complex<float>(static_cast<float>(real()), 1.5f))); break;
      case 6: stack_.push_back(OProp(wide())); break;
      case 7: push_array(&Builder::real_value); break;
      case 8:
        if (next() & 1)
          push_array(&Builder::byte_value);
        else
          push_array(&Builder::int_value);
        break;
      case 9: push_array(&Builder::string_value); break;
      case 10: push_array(&Builder::complex_value); break;
      case 11: {  // a structure of the top values
        OProp s;
        OPropstruct& members = s.set<OPropstruct>();
        for (int n = next() % 4; n > 0; --n) members.emplace_back(name(), pop());
        stack_.push_back(s);
        break;
      }
      case 12: {  // a cell holding the top value
        OProp cell;
        cell.set<OProp>() = pop();
        stack_.push_back(cell);
        break;
      }
      case 13: {  // a cell array of the top values
        OProparray<OProp> cells;
        for (int n = next() % 4; n > 0; --n) cells.push_back(pop());
        cells.userbits = next();
        stack_.push_back(OProp(std::move(cells)));
        break;
      }
      case 14: {  // a struct array of structures with the same or other members
        OProparray<OPropstruct> structs(next() % 3);
        for (auto& s : structs)
          for (int n = next() % 3; n > 0; --n) s.emplace_back(name(), pop());
        stack_.push_back(OProp(std::move(structs)));
        break;
      }
      default:
        push_array(&Builder::bool_value);
        break;
    }
  }

  const std::uint8_t* p_;
  const std::uint8_t* const end_;
  std::vector<OProp> stack_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reference parses recursively: keep its inputs small.
  if (size == 0 || size > 16384) return 0;
  if (data[0] % 2 == 0) {
    compare_readers(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  } else {
    const OProp tree = Builder(data + 1, size - 1).build();
    compare_writers(tree);
    // What the writer wrote reads back the same way with both readers.
    for (int flags : {1, 2}) {
      std::string text;
      try {
        text = velk_export_xml(tree, flags);
      } catch (const std::exception&) {
        continue;
      }
      compare_readers(text);
    }
  }
  return 0;
}
