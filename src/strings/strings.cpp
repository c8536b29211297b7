// File-system paths from and to UTF-8, tokenising and ASCII case mapping.
#include "strings/strings.hpp"

#include <array>
#include <cctype>
#include <string>
#include <type_traits>
#include <utility>

namespace qb::strings {

namespace detail {

namespace {

// Membership test for the delimiter set. Narrow text uses a 256-entry table; wide text
// searches the (typically tiny) set directly.
template <class Char>
class DelimiterSet {
 public:
  explicit DelimiterSet(const std::basic_string<Char>& set) : set_(set) {}
  bool contains(Char c) const {
    return std::char_traits<Char>::find(set_.data(), set_.size(), c) != nullptr;
  }

 private:
  const std::basic_string<Char>& set_;
};

template <>
class DelimiterSet<char> {
 public:
  explicit DelimiterSet(const std::string& set) {
    for (char c : set) table_[static_cast<unsigned char>(c)] = true;
  }
  bool contains(char c) const { return table_[static_cast<unsigned char>(c)]; }

 private:
  std::array<bool, 256> table_{};
};

}  // namespace

template <class Char>
std::vector<std::basic_string<Char>> tokenize(const std::basic_string<Char>& text,
                                              const std::basic_string<Char>& delimiters,
                                              bool keep_empty) {
  using String = std::basic_string<Char>;
  std::vector<String> tokens;
  if (text.empty()) return tokens;
  if (delimiters.empty()) {
    tokens.push_back(text);
    return tokens;
  }

  const DelimiterSet<Char> delims(delimiters);
  const Char* const begin = text.data();
  const Char* const end = begin + text.size();
  auto next_delimiter = [&](const Char* p) {
    while (p != end && !delims.contains(*p)) ++p;
    return p;
  };

  const Char* p = begin;
  if (keep_empty) {
    // Every delimiter ends a token, so k delimiters always give k + 1 tokens.
    for (;;) {
      const Char* stop = next_delimiter(p);
      tokens.emplace_back(p, stop);
      if (stop == end) break;
      p = stop + 1;
      if (p == end) {
        tokens.emplace_back();
        break;
      }
    }
  } else {
    // Runs of delimiters separate tokens; no token is ever empty.
    for (;;) {
      while (p != end && delims.contains(*p)) ++p;
      if (p == end) break;
      const Char* stop = next_delimiter(p);
      tokens.emplace_back(p, stop);
      p = stop;
    }
  }
  return tokens;
}

template std::vector<std::string> tokenize<char>(const std::string&, const std::string&, bool);
template std::vector<std::wstring> tokenize<wchar_t>(const std::wstring&, const std::wstring&,
                                                     bool);

}  // namespace detail

std::filesystem::path to_path(std::string_view utf8) {
  // Native path strings are bytes here: the UTF-8 text is taken as is, unchecked.
  return std::filesystem::path(std::string(utf8));
}

std::string to_utf8(const std::filesystem::path& path) { return path.native(); }

std::vector<std::string> tokenize(const std::string& text, const std::string& delimiters,
                                  bool keep_empty) {
  return detail::tokenize(text, delimiters, keep_empty);
}

std::vector<std::wstring> tokenize(const std::wstring& text, const std::wstring& delimiters,
                                   bool keep_empty) {
  return detail::tokenize(text, delimiters, keep_empty);
}

namespace {

// The <cctype> functions take a value of unsigned char (or EOF); a plain char above 0x7F
// is negative and must not reach them as such.
template <class Map>
std::string map_bytes(const std::string& text, Map map) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(map(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string to_lower(const std::string& text) {
  return map_bytes(text, [](unsigned char c) { return std::tolower(c); });
}

std::string to_upper(const std::string& text) {
  return map_bytes(text, [](unsigned char c) { return std::toupper(c); });
}

}  // namespace qb::strings
