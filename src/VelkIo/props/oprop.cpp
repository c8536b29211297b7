#include "VelkIo/props/oprop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "VelkIo/props/dispatch.hpp"

namespace {

// Type name for messages: the element name, "[]" appended for array codes.
std::string type_name(int code) {
  return fmt::format("{}{}", velk_dt_get_name(code), code < 0 ? "[]" : "");
}

void throw_if(std::string* error, std::string&& message) {
  if (!error) throw std::runtime_error(message);
  if (error == OProparrayBase::quiet()) return;
  *error = std::move(message);
}

using Velk::props::npos;

// Product of the entries, false when it does not fit size_t.
bool checked_product(const std::vector<std::size_t>& dims, std::size_t& product) {
  if (dims.empty()) {
    product = 0;
    return true;
  }
  for (std::size_t d : dims) {
    if (d == 0) {
      product = 0;
      return true;
    }
  }
  std::size_t p = 1;
  for (std::size_t d : dims) {
    if (p > std::numeric_limits<std::size_t>::max() / d) return false;
    p *= d;
  }
  product = p;
  return true;
}

const char* const k_invalid_size = "Invalid size vector in property array.";

// Deletes a content whose last counted sharer let go. Deleting a structure, cell or cell
// array releases the values inside it, which may delete their own contents in turn: those
// deletions are queued while one runs and done here one after the other, so that a tree
// of any depth is destroyed at constant stack depth. The queue is a list threaded
// through the reference counts of the queued contents, which are 0 and unused.
struct Deletions {
  OProp::placeholder* queued = nullptr;
  bool running = false;
};
thread_local Deletions t_deletions;

void delete_content(OProp::placeholder* c) noexcept {
  // Only structures and cells, and their arrays, hold values of their own; every other
  // content is deleted at once.
  const int element = c->get_id() & 0x7fffffff;
  if (element != velk_dt_struct && element != velk_dt_cell) {
    delete c;
    return;
  }
  Deletions& d = t_deletions;
  if (d.running) {
    c->refcount = reinterpret_cast<std::uintptr_t>(d.queued);
    d.queued = c;
    return;
  }
  d.running = true;
  for (;;) {
    delete c;
    if (!d.queued) break;
    c = d.queued;
    d.queued = reinterpret_cast<OProp::placeholder*>(c->refcount);
  }
  d.running = false;
}

}  // namespace

// ---- OProp ---------------------------------------------------------------------------

OProp::OProp(const OProp& other) noexcept {
  placeholder* c = other.content();
  if (!c) return;
  if (c->deep_copy) {
    content_ = reinterpret_cast<std::uintptr_t>(c->clone());
  } else {
    ++c->refcount;
    content_ = reinterpret_cast<std::uintptr_t>(c);
  }
}

OProp::OProp(OProp&& other) noexcept
    : content_(std::exchange(other.content_, 0)), info_(std::move(other.info_)) {}

OProp& OProp::operator=(const OProp& other) noexcept {
  OProp previous(other);
  std::swap(content_, previous.content_);
  std::swap(info_, previous.info_);
  return *this;
}

OProp& OProp::operator=(OProp&& other) noexcept {
  std::swap(content_, other.content_);
  std::swap(info_, other.info_);
  return *this;
}

OProp::~OProp() { release(); }

void OProp::release() noexcept {
  placeholder* c = content();
  if (info_) {
    // Give up the strong link first: when it was the last one the observer is gone now
    // and hears nothing.
    std::weak_ptr<OPropInfo> observer = info_;
    info_.reset();
    if (c) {
      if (auto alive = observer.lock()) alive->on_detach(c->value_ptr());
    }
  }
  if (c && !(content_ & uncounted_) && --c->refcount == 0) delete_content(c);
  content_ = 0;
}

void OProp::own() {
  placeholder* shared = content();
  if (!shared || shared->refcount == 1) return;
  // Clone before letting go: when the clone fails nothing has changed.
  placeholder* fresh = shared->clone();
  const bool counted = !(content_ & uncounted_);
  content_ = reinterpret_cast<std::uintptr_t>(fresh);
  // A counted share leaves at least one other sharer, so `shared` stays alive here; a
  // value reference was never counted and leaves the count alone.
  if (counted) --shared->refcount;
  if (info_) info_->on_detach(shared->value_ptr());
}

void OProp::check_type(const std::type_info& type, int code) const {
  const placeholder* c = content();
  if ((c ? c->type() : typeid(void)) == type) return;
  throw std::runtime_error(fmt::format("Type mismatch: found {}, expected {}",
                                       type_name(c ? c->get_id() : 0), type_name(code)));
}

namespace {

template <class T>
const OProparrayBase* checked_array(const OProp& p, int code) {
  p.check_type(typeid(OProparray<T>), code);
  return static_cast<const OProparray<T>*>(p.content()->value_ptr());
}

}  // namespace

const OProparrayBase* OProp::get_arr(bool required) const {
  if (const placeholder* c = content()) {
    const int code = c->get_id();
    if (code < 0) {
      const int element = code & 0x7fffffff;
      if (element == velk_dt_packed_color)
        return checked_array<unsigned int>(*this, velk_dt_uint32 | velk_dt_array_flag);
      if (element == velk_dt_rgb) return checked_array<_s_velk_RGB>(*this, code);
      const OProparrayBase* array = Velk::props::dispatch_element(
          element,
          [&](auto tag) -> const OProparrayBase* {
            return checked_array<typename decltype(tag)::type>(*this, code);
          },
          []() -> const OProparrayBase* { return nullptr; });
      // An array code without an element type belongs to no content of this library;
      // its value is not an array we could hand out.
      if (array) return array;
    }
  }
  if (required) throw std::runtime_error("Type mismatch: expected 'array' type.");
  return nullptr;
}

OProparrayBase* OProp::get_arr(bool required) {
  return const_cast<OProparrayBase*>(std::as_const(*this).get_arr(required));
}

// ---- OPropstruct ---------------------------------------------------------------------

OPropstruct::const_iterator OPropstruct::find(const std::string& name) const {
  return std::find_if(begin(), end(), [&](const value_type& m) { return m.first == name; });
}

OPropstruct::iterator OPropstruct::find(const std::string& name) {
  return begin() + (std::as_const(*this).find(name) - cbegin());
}

bool OPropstruct::erase(const std::string& name) {
  auto it = find(name);
  if (it == end()) return false;
  base::erase(it);
  return true;
}

// ---- OProparrayBase ------------------------------------------------------------------

std::size_t OProparrayBase::size(const std::vector<std::size_t>& dims) {
  std::size_t product;
  if (!checked_product(dims, product)) throw std::runtime_error(k_invalid_size);
  return product;
}

std::vector<std::size_t> OProparrayBase::ptr2size(std::size_t n, const std::size_t* p) {
  return n ? std::vector<std::size_t>(p, p + n) : std::vector<std::size_t>();
}

std::vector<std::size_t> OProparrayBase::ptr2pos(std::size_t n, const std::size_t* p) {
  return ptr2size(n, p);
}

std::vector<std::size_t> OProparrayBase::val2size(std::size_t d0, std::size_t d1,
                                                  std::size_t d2, std::size_t d3) {
  if (d0 == npos) return {0, 0};
  if (d1 == npos) return d0 == 0 ? std::vector<std::size_t>{0, 0} : std::vector<std::size_t>{1, d0};
  if (d2 == npos) return {d0, d1};
  if (d3 == npos) return {d0, d1, d2};
  return {d0, d1, d2, d3};
}

std::vector<std::size_t> OProparrayBase::val2pos(std::size_t i0, std::size_t i1,
                                                 std::size_t i2, std::size_t i3) {
  if (i0 == npos) return {0, 0};
  if (i1 == npos) return {0, i0};
  return val2size(i0, i1, i2, i3);
}

std::vector<std::size_t> OProparrayBase::get_size(bool check) const {
  const std::size_t n = size();
  if (dims_.empty()) return val2size(n, npos, npos, npos);
  if (!check) return dims_;
  std::size_t product;
  if (checked_product(dims_, product) && product == n) return dims_;
  if ((dims_.size() == 2 && dims_[0] == 0 && dims_[1] == 0) ||
      (dims_.size() == 2 && dims_[0] == 1))
    return val2size(n, npos, npos, npos);
  if (dims_.size() == 1) return {n};
  throw std::runtime_error(k_invalid_size);
}

void OProparrayBase::set_size(const std::vector<std::size_t>& dims, set_mode mode) {
  if ((mode == reshape || mode == reshape_checked) && dims.empty()) {
    dims_.clear();
    return;
  }
  // Every mode rejects a list whose product does not fit: such a shape can never
  // describe elements and would wrap in every later index computation.
  const std::size_t product = size(dims);
  switch (mode) {
    case reshape:
      break;
    case reshape_checked:
      if (product != size())
        throw std::runtime_error(
            "Invalid array shape: Size does not match number of elements.");
      break;
    case resize_keep:
    case resize_reset:
      resize(product, mode == resize_reset);
      break;
    default:
      get_size(true);
      resize(product, false);
      break;
  }
  dims_ = dims;
}

void OProparrayBase::set_size(std::size_t d0, std::size_t d1, std::size_t d2, std::size_t d3,
                              set_mode mode) {
  set_size(val2size(d0, d1, d2, d3), mode);
}

std::vector<std::size_t> OProparrayBase::get_pos(std::size_t i, std::string* error) const {
  // Without stored dimensions the array is the row (1, n), so position i is (0, i).
  if (dims_.empty()) return val2pos(i, npos, npos, npos);
  const std::vector<std::size_t> d = get_size(true);
  if (d.size() == 1) return {i};
  std::vector<std::size_t> index(d.size());
  for (std::size_t k = 0; k + 1 < d.size(); ++k) {
    if (d[k] == 0) {
      throw_if(error, "Invalid size entry in OProparrayBase.");
      return val2size(i, npos, npos, npos);
    }
    index[k] = i % d[k];
    i /= d[k];
  }
  index.back() = i;
  return index;
}

std::size_t OProparrayBase::get_idx(const std::vector<std::size_t>& index,
                                    std::string* error) const {
  return const_cast<OProparrayBase*>(this)->get_idx(index, false, error);
}

std::size_t OProparrayBase::get_idx(const std::vector<std::size_t>& index, bool create,
                                    std::string* error, std::size_t max_count) {
  std::vector<std::size_t> d = get_size(true);
  const std::size_t rank = d.size();
  const std::size_t r = index.size();
  std::size_t product = 0;
  checked_product(d, product);  // fits: the checked shape describes the elements

  if (r > rank) {
    if (!create) {
      throw_if(error, fmt::format("Input rank '{}' too high (> '{}').", r, rank));
      return npos;
    }
    d.resize(r, 1);
  } else if (r < rank) {
    throw_if(error, fmt::format("Input rank '{}' too low (< '{}').", r, rank));
    return npos;
  }

  bool grew = false;
  for (std::size_t k = 0; k < r; ++k) {
    if (index[k] < d[k]) continue;
    if (create && (product == 0 || k == rank - 1)) {
      // The dimension index + 1 must itself fit, or it would wrap to 0.
      if (index[k] == npos) {
        throw_if(error, k_invalid_size);
        return npos;
      }
      d[k] = index[k] + 1;
      grew = true;
      continue;
    }
    throw_if(error, fmt::format("Index {} out of bounds. ({} >= {})", k, index[k], d[k]));
    return npos;
  }

  std::size_t grown;
  if (grew && !checked_product(d, grown)) {
    throw_if(error, k_invalid_size);
    return npos;
  }
  if (grew && grown > max_count) {
    throw_if(error, fmt::format("Array would grow beyond {} elements.", max_count));
    return npos;
  }
  std::size_t position = 0, stride = 1;
  for (std::size_t k = 0; k < r; ++k) {
    position += index[k] * stride;
    stride *= d[k];
  }
  if (grew) set_size(d, resize_keep);
  return position;
}
