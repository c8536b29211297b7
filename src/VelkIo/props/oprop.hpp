// Property values: the dynamically typed, copy-on-write value of settings trees and tags.
//
// An OProp holds nothing or one content (OProp::placeholder) of one of 33 kinds: the 13
// numeric and logical scalars, the explicit empty value, a wide text, a structure, a
// nested value (cell) and n-dimensional arrays of all of these but the empty value.
// Copies share their content through a plain, non-atomic reference count; a value that
// is about to be written detaches first (own(), set<T>(), set_arr<T>()). A tree and every
// tree that shares content with it therefore belongs to one thread at a time, for
// reading as well as writing (path lookups detach even when they only read).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "VelkIo/props/datatype_codes.hpp"

class OProp;
class OPropstring;
class OPropstruct;
class OProparrayBase;
template <class T>
class OProparray;

// Tag type of the explicit empty value (code 0x40000, "empty"); differs from an OProp
// without content (code 0, "none").
struct velk_EMPTY {};

// Observer that an OProp may carry. It is told, with the address of the held value, when
// the OProp lets go of its content (destruction, assignment) or detaches from shared
// content before a write. Copies of an OProp never carry the observer along.
class OPropInfo {
 public:
  virtual ~OPropInfo() = default;
  virtual void on_detach(void* value) {}
};

// The data-type code of each type a property value can hold. `held` is false for every
// other type.
template <class T>
struct OPropType {
  static constexpr bool held = false;
  static constexpr int code = 0;
};
#define VELK_PROP_TYPE(T, CODE)               \
  template <>                                 \
  struct OPropType<T> {                       \
    static constexpr bool held = true;        \
    static constexpr int code = (CODE);       \
  };
VELK_PROP_TYPE(velk_EMPTY, velk_dt_empty)
VELK_PROP_TYPE(bool, velk_dt_logical)
VELK_PROP_TYPE(unsigned char, velk_dt_uint8)
VELK_PROP_TYPE(signed char, velk_dt_int8)
VELK_PROP_TYPE(unsigned short, velk_dt_uint16)
VELK_PROP_TYPE(short, velk_dt_int16)
VELK_PROP_TYPE(unsigned int, velk_dt_uint32)
VELK_PROP_TYPE(int, velk_dt_int32)
VELK_PROP_TYPE(unsigned long, velk_dt_uint64)
VELK_PROP_TYPE(long, velk_dt_int64)
VELK_PROP_TYPE(float, velk_dt_single)
VELK_PROP_TYPE(double, velk_dt_double)
VELK_PROP_TYPE(std::complex<float>, velk_dt_cplx_single)
VELK_PROP_TYPE(std::complex<double>, velk_dt_cplx_double)
VELK_PROP_TYPE(OPropstring, velk_dt_char)
VELK_PROP_TYPE(OPropstruct, velk_dt_struct)
VELK_PROP_TYPE(OProp, velk_dt_cell)
#undef VELK_PROP_TYPE
template <class E>
struct OPropType<OProparray<E>> {
  static constexpr bool held = OPropType<E>::held && !std::is_same_v<E, velk_EMPTY>;
  static constexpr int code = OPropType<E>::code | velk_dt_array_flag;
};
static_assert(sizeof(long) == 8 && sizeof(wchar_t) == 4, "64-bit long and UTF-32 wchar_t");

class OProp {
 public:
  // Abstract content. The reference count says how many OProps share it (a value
  // reference points at a holder without being counted); with the deep-copy flag set,
  // copying an OProp clones the content instead of sharing it.
  class placeholder {
   public:
    std::size_t refcount = 1;
    bool deep_copy = false;

    virtual ~placeholder() = default;
    virtual const std::type_info& type() const = 0;
    virtual std::size_t size() const = 0;
    virtual void* value_ptr() = 0;
    virtual const void* value_ptr() const = 0;
    // A new content holding a copy of the value: count 1, deep-copy flag clear.
    virtual placeholder* clone() const = 0;
    virtual int get_id() const = 0;

   protected:
    placeholder() = default;
    placeholder(const placeholder&) = delete;
    placeholder& operator=(const placeholder&) = delete;
  };

  // The content holding one T, right behind the two fields above.
  template <class T>
  class holder;

  OProp() noexcept = default;

  // A new content holding a copy of (or the moved) value. Cells are made with set<OProp>().
  template <class V, class T = std::remove_cvref_t<V>>
    requires(OPropType<T>::held && !std::is_same_v<T, OProp>)
  OProp(V&& value);

  // Shares the content (or clones it when its deep-copy flag is set); never the observer.
  // A failing clone inside a copy ends the process.
  OProp(const OProp& other) noexcept;
  // Takes content and observer; the source is left empty.
  OProp(OProp&& other) noexcept;
  // The previous content is released as by the destructor, with the previous observer;
  // afterwards this value has no observer.
  OProp& operator=(const OProp& other) noexcept;
  // Exchanges content and observer with the source.
  OProp& operator=(OProp&& other) noexcept;
  ~OProp();

  placeholder* content() const noexcept {
    return reinterpret_cast<placeholder*>(content_ & ~uncounted_);
  }
  bool has_content() const noexcept { return content_ != 0; }
  // The data-type code of the content, 0 without content; negative for arrays.
  int get_id() const noexcept { return content_ ? content()->get_id() : 0; }
  bool is_array() const noexcept { return get_id() < 0; }

  const std::shared_ptr<OPropInfo>& info() const noexcept { return info_; }
  void set_info(std::shared_ptr<OPropInfo> info) noexcept { info_ = std::move(info); }

  // Passes when the held type is `type` (no content counts as void); otherwise throws
  // std::runtime_error "Type mismatch: found <name>, expected <name of code>".
  void check_type(const std::type_info& type, int code) const;

  // The held value after the type check; never detaches.
  template <class T>
  const T& get() const;

  // Gives this value its own copy of shared content before a write. Does nothing for
  // content that is not shared (count 1), so writes through a value reference reach the
  // referenced value.
  void own();

  // Makes the value hold a T (value-initialised when it held nothing), detaches it and
  // returns the held T for writing. A value of another kind throws the type error.
  template <class T>
  T& set();

  // The array form of set<T>: an empty value receives an array of n value-initialised
  // elements without dimensions; an existing array is returned unchanged.
  template <class T>
  OProparray<T>& set_arr(std::size_t n);

  // The held array as its common base, or null for a scalar or no content (with
  // `required` set these throw "Type mismatch: expected 'array' type."). The non-const
  // form does not detach: writers call own() first.
  const OProparrayBase* get_arr(bool required) const;
  OProparrayBase* get_arr(bool required);

  // Property paths ("a.b(2).c", "c{1}", "v/3"). The creating forms add missing members,
  // containers and elements; every failure of the throwing forms is a std::runtime_error
  // "Invalid property path '<path>': <reason>". The error-text forms return null with the
  // reason in `error`. Lookups detach the content they step into, also the const forms.
  OProp& operator[](const std::string& path);
  const OProp& operator[](const std::string& path) const;
  OProp* getp(const std::string& path, bool create);
  const OProp* getp(const std::string& path) const;
  OProp* getp(const std::string& path, std::string& error, bool create);
  const OProp* getp(const std::string& path, std::string& error) const;

  // Exact comparison (Velk::props::is_equal with default traits).
  bool operator==(const OProp& other) const;

 protected:
  // Makes this empty value point at `holder` without counting itself in its reference
  // count: the holder stays with its owner, which alone frees it.
  void refer_to(placeholder* holder) noexcept {
    content_ = reinterpret_cast<std::uintptr_t>(holder) | uncounted_;
  }

 private:
  // Low bit of the content address: this value does not count itself in the holder's
  // reference count (a value reference). Holders are at least 8-byte aligned.
  static constexpr std::uintptr_t uncounted_ = 1;

  template <class T>
  const T& held_unchecked() const noexcept;
  template <class T>
  T& held_unchecked() noexcept;
  void release() noexcept;

  std::uintptr_t content_ = 0;
  std::shared_ptr<OPropInfo> info_;
};

// Wide text (UTF-32), converted to and from UTF-8 by its members.
class OPropstring : public std::wstring {
 public:
  using std::wstring::wstring;
  OPropstring() = default;
  OPropstring(const std::wstring& text) : std::wstring(text) {}
  OPropstring(std::wstring&& text) noexcept : std::wstring(std::move(text)) {}

  // UTF-8 of the text; characters that are no Unicode scalar values are dropped.
  std::string to_utf8() const;
  // Replaces the text by the wide form of UTF-8 text (malformed bytes dropped). The
  // pointer form stops at the first zero byte; the string form converts all bytes.
  OPropstring& from_utf8(const char* text);
  OPropstring& from_utf8(const std::string& text);
};

// A structure: named members in the order they were added. Lookup by name finds the
// first member of that name.
class OPropstruct : public std::vector<std::pair<std::string, OProp>> {
 public:
  using base = std::vector<std::pair<std::string, OProp>>;
  using base::base;
  using base::erase;
  using base::operator[];

  iterator find(const std::string& name);
  const_iterator find(const std::string& name) const;
  bool has_key(const std::string& name) const { return find(name) != end(); }
  // Removes the first member of that name; false when there is none.
  bool erase(const std::string& name);

  // Lookups by property path starting with a member name (see OProp::getp).
  OProp& operator[](const std::string& path);
  const OProp& operator[](const std::string& path) const;
  OProp* getp(const std::string& path, bool create);
  const OProp* getp(const std::string& path) const;
  OProp* getp(const std::string& path, std::string& error, bool create);
  const OProp* getp(const std::string& path, std::string& error) const;
};

// Common base of all property arrays: 64 user bits and the dimension list (first entry
// varies fastest). The shape functions never touch the elements, except resize.
//
// Functions with a `std::string* error` report errors through it: null throws
// std::runtime_error, quiet() reports nothing, any other pointer receives the message
// while the function returns its failure value.
class OProparrayBase {
 public:
  enum set_mode {
    reshape = 0,          // set the dimensions only, unchecked
    reshape_checked = 1,  // set the dimensions only; their product must be the count
    resize_keep = 2,      // resize to the product keeping elements in linear order
    resize_reset = 3,     // resize to the product, every element value-initialised
  };

  virtual ~OProparrayBase() = default;
  // Number of elements.
  virtual std::size_t size() const = 0;
  // Changes the number of elements; `reset` value-initialises all of them. The
  // dimension list is not touched.
  virtual void resize(std::size_t n, bool reset) = 0;

  // Product of the entries, 0 for an empty list. A product that does not fit size_t
  // throws std::runtime_error "Invalid size vector in property array.".
  static std::size_t size(const std::vector<std::size_t>& dims);
  static std::vector<std::size_t> ptr2size(std::size_t n, const std::size_t* p);
  static std::vector<std::size_t> ptr2pos(std::size_t n, const std::size_t* p);
  // Up to four values, (size_t)-1 meaning absent: a single count n is the row (1, n),
  // a count of 0 is (0, 0).
  static std::vector<std::size_t> val2size(std::size_t d0, std::size_t d1, std::size_t d2,
                                           std::size_t d3);
  // As val2size, but a single index i is the position (0, i).
  static std::vector<std::size_t> val2pos(std::size_t i0, std::size_t i1, std::size_t i2,
                                          std::size_t i3);
  // The error pointer value that reports nothing.
  static std::string* quiet() noexcept { return reinterpret_cast<std::string*>(1); }

  // The dimensions; with `check` a list that contradicts the element count is repaired
  // ((0, 0) and (1, x) become (1, n), (x) becomes (n)) or rejected.
  std::vector<std::size_t> get_size(bool check) const;
  // The dimension list as stored (possibly empty).
  const std::vector<std::size_t>& stored_dims() const noexcept { return dims_; }
  void set_size(const std::vector<std::size_t>& dims, set_mode mode);
  void set_size(std::size_t d0, std::size_t d1, std::size_t d2, std::size_t d3, set_mode mode);
  // The index of the element at linear position i.
  std::vector<std::size_t> get_pos(std::size_t i, std::string* error) const;
  // The linear position of an index; with `create` the array grows to hold it (only in
  // its last dimension unless it is empty), to at most `max_count` elements: a larger
  // array is refused with "Array would grow beyond <max_count> elements.". (size_t)-1 on a
  // reported error.
  std::size_t get_idx(const std::vector<std::size_t>& index, bool create, std::string* error,
                      std::size_t max_count = static_cast<std::size_t>(-1));
  std::size_t get_idx(const std::vector<std::size_t>& index, std::string* error) const;

  std::uint64_t userbits = 0;

 protected:
  OProparrayBase() = default;
  OProparrayBase(const OProparrayBase&) = default;
  OProparrayBase(OProparrayBase&&) = default;
  OProparrayBase& operator=(const OProparrayBase&) = default;
  OProparrayBase& operator=(OProparrayBase&&) = default;

  std::vector<std::size_t> dims_;
};

// An n-dimensional array of T: the elements in linear order (first index fastest) in
// the vector base, the shape in the OProparrayBase part. OProparray<bool> packs bits.
template <class T>
class OProparray : public OProparrayBase, public std::vector<T> {
 public:
  using vector_type = std::vector<T>;
  using std::vector<T>::vector;
  OProparray() = default;

  std::size_t size() const override { return vector_type::size(); }
  void resize(std::size_t n, bool reset) override {
    if (reset)
      vector_type::assign(n, T());
    else
      vector_type::resize(n);
  }
};

template <class T>
class OProp::holder final : public OProp::placeholder {
 public:
  template <class... A>
  explicit holder(A&&... args) : held(std::forward<A>(args)...) {}

  const std::type_info& type() const override { return typeid(T); }
  std::size_t size() const override { return sizeof(T); }
  void* value_ptr() override { return &held; }
  const void* value_ptr() const override { return &held; }
  placeholder* clone() const override { return new holder(held); }
  int get_id() const override { return OPropType<T>::code; }

  T held;
};

// ---- inline members -------------------------------------------------------------------

template <class V, class T>
  requires(OPropType<T>::held && !std::is_same_v<T, OProp>)
OProp::OProp(V&& value)
    : content_(reinterpret_cast<std::uintptr_t>(new holder<T>(std::forward<V>(value)))) {}

template <class T>
const T& OProp::held_unchecked() const noexcept {
  return static_cast<const holder<T>*>(content())->held;
}

template <class T>
T& OProp::held_unchecked() noexcept {
  return static_cast<holder<T>*>(content())->held;
}

template <class T>
const T& OProp::get() const {
  static_assert(OPropType<T>::held, "not a property value type");
  const placeholder* c = content();
  if (!c || c->type() != typeid(T)) check_type(typeid(T), OPropType<T>::code);
  return held_unchecked<T>();
}

template <class T>
T& OProp::set() {
  static_assert(OPropType<T>::held, "not a property value type");
  if (!content_) content_ = reinterpret_cast<std::uintptr_t>(new holder<T>());
  own();
  if (content()->type() != typeid(T)) check_type(typeid(T), OPropType<T>::code);
  return held_unchecked<T>();
}

template <class T>
OProparray<T>& OProp::set_arr(std::size_t n) {
  using A = OProparray<T>;
  static_assert(OPropType<A>::held, "not a property array type");
  const bool created = !content_;
  if (created) content_ = reinterpret_cast<std::uintptr_t>(new holder<A>());
  own();
  if (content()->type() != typeid(A)) check_type(typeid(A), OPropType<A>::code);
  A& array = held_unchecked<A>();
  if (created) array.resize(n, false);
  return array;
}

// The raw path walk: the property reached and, when the path ends at an element of a
// value array, that element's index (the pointer then is the array's property). On
// failure the pointer is null and `error` holds the reason. A null `prop` gives a null
// result and leaves `error` alone.
std::pair<OProp*, std::vector<std::size_t>> velk_prop_getp_ex(OProp* prop,
                                                               const std::string& path,
                                                               std::string& error,
                                                               bool create);
// Non-empty, first character an ASCII letter or '_', then letters, digits, '_' or '-'.
bool velk_prop_is_valid_name(const std::string& name);
// True when a creating walk of `path` from an empty value would succeed and not end at
// an element of a value array. Decided without building anything.
bool velk_prop_is_valid_path(const std::string& path);
