// libQBStrings: conversion between the system's character types, UTF-8 file-system
// paths, tokenising and ASCII case mapping. Narrow strings hold UTF-8, wide strings
// UTF-32; malformed input is dropped, never reported.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qb::strings {

namespace detail {

// Converts `length` code units of `text` (or up to the first zero unit when `length`
// is (std::size_t)-1) from the encoding of From to that of To. Exported for exactly the
// 18 pairs of distinct types among char, char8_t, char16_t, char32_t and wchar_t, minus
// char <-> char8_t. Malformed input is dropped, never reported, so the result is always
// well formed. With `length` 0 (or a null `text`) nothing is read and the result is empty.
template <class To, class From>
std::basic_string<To> convert_encoding(const From* text, std::size_t length);

// Splits `text` at every character that occurs in `delimiters`; instantiated for char and
// wchar_t. See the public overloads below.
template <class Char>
std::vector<std::basic_string<Char>> tokenize(const std::basic_string<Char>& text,
                                              const std::basic_string<Char>& delimiters,
                                              bool keep_empty);

}  // namespace detail

// Paths hold UTF-8 bytes as their native string; both directions copy the bytes unchanged
// (no validation), so to_utf8(to_path(s)) == s for every byte string.
std::filesystem::path to_path(std::string_view utf8);
std::string to_utf8(const std::filesystem::path& path);

// Splits `text` at the characters of the set `delimiters`. An empty text gives no token, an
// empty set the whole text. With `keep_empty` every delimiter ends a (possibly empty) token,
// so k delimiters give k + 1 tokens; without it runs of delimiters separate non-empty tokens.
std::vector<std::string> tokenize(const std::string& text, const std::string& delimiters,
                                  bool keep_empty);
std::vector<std::wstring> tokenize(const std::wstring& text, const std::wstring& delimiters,
                                   bool keep_empty);

// Byte-wise case mapping through the C library's tolower/toupper: in the C locale only the
// ASCII letters change and UTF-8 sequences pass through untouched.
std::string to_lower(const std::string& text);
std::string to_upper(const std::string& text);

}  // namespace qb::strings
