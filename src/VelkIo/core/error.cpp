#include "VelkIo/core/error.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Every header line and a printf-formatted message go through a scratch buffer of this
// size, so each is cut to one byte less.
constexpr std::size_t _s_scratch_size = 4096;

void default_warning_cb(VelkError const& record) { std::fprintf(stderr, "%s\n", record.what()); }

// The last error is shared by every thread of the process; the mutex keeps each update
// and each read whole.
std::mutex _s_last_error_mutex;
int _s_last_error_id = 0;
std::string _s_last_error_string;

// Guards installation and reading of the warning callback.
std::mutex _s_warning_cb_mutex;

// Appends the printf-style result, cut to what the scratch buffer holds; nothing when the
// format fails.
void _s_append_vformatted(std::string& out, const char* format, va_list args) {
  char buffer[_s_scratch_size];
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n > 0) out.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

void _s_append_formatted(std::string& out, const char* format, ...) VELK_PRINTF_FORMAT(2, 3);
void _s_append_formatted(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  _s_append_vformatted(out, format, args);
  va_end(args);
}

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills the buffer).
[[maybe_unused]] const char* _s_strerror_result(int rc, const char* buffer) {
  return rc == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* _s_strerror_result(const char* text, const char*) { return text; }

std::string _s_system_error_text(int error) {
  char buffer[256] = {};
  return _s_strerror_result(strerror_r(error, buffer, sizeof buffer), buffer);
}

}  // namespace

VelkError::Warning_Callback VelkError::warning_cb_ = default_warning_cb;

VelkError::VelkError(const char* function_name, const char* file_name, int line_number)
    : file(file_name ? file_name : ""),
      function(function_name ? function_name : ""),
      line(line_number) {}

VelkError::VelkError(const VelkError& other)
    : std::exception(other),
      file(other.file),
      function(other.function),
      line(other.line),
      id(other.id),
      os_errno(other.os_errno),
      message(other.message),
      os_error_text(other.os_error_text),
      warn_on_destroy(other.warn_on_destroy),
      process_on_destroy(other.process_on_destroy) {}

VelkError& VelkError::operator=(const VelkError& other) {
  if (this != &other) {
    file = other.file;
    function = other.function;
    line = other.line;
    id = other.id;
    os_errno = other.os_errno;
    message = other.message;
    os_error_text = other.os_error_text;
    warn_on_destroy = other.warn_on_destroy;
    process_on_destroy = other.process_on_destroy;
  }
  return *this;
}

VelkError::~VelkError() {
  if (warn_on_destroy)
    do_warn_now();
  else if (process_on_destroy)
    process();
}

VelkError& VelkError::operator()(const char* format, ...) {
  // Formatted aside first: an argument may be the old message itself.
  std::string text;
  if (format) {
    va_list args;
    va_start(args, format);
    _s_append_vformatted(text, format, args);
    va_end(args);
  }
  message = std::move(text);
  return *this;
}

VelkError& VelkError::do_warn() {
  warn_on_destroy = true;
  return *this;
}

VelkError& VelkError::do_process() {
  process_on_destroy = true;
  return *this;
}

VelkError& VelkError::do_oserr() {
  os_errno = errno;
  os_error_text = _s_system_error_text(os_errno);
  return *this;
}

void VelkError::do_warn_now() const {
  Warning_Callback callback;
  {
    std::lock_guard lock(_s_warning_cb_mutex);
    callback = warning_cb_;
  }
  // Called outside the lock, so that a callback may install another one or warn itself.
  callback(*this);
}

std::string VelkError::format_text() const {
  const char* kind = warn_on_destroy ? "WARNING" : "ERROR";
  std::string text;
  if (line != 0 && !file.empty()) {
    _s_append_formatted(text, "%s(%d): %s\n    ", file.c_str(), line, kind);
    if (!function.empty()) _s_append_formatted(text, "in function '%s':\n    ", function.c_str());
  } else {
    _s_append_formatted(text, "%s\n    ", kind);
  }
  text += message;
  if (os_errno > 0) _s_append_formatted(text, "\n    os_error(%d): %s", os_errno, os_error_text.c_str());
  return text;
}

int VelkError::process() const {
  publish();
  return id;
}

const char* VelkError::what() const noexcept { return publish(); }

const char* VelkError::publish() const noexcept {
  // Nothing is let out here on purpose: a failure to allocate the text ends the program
  // (this runs in destructors and in what()).
  std::string text = format_text();
  {
    std::lock_guard lock(_s_last_error_mutex);
    _s_last_error_id = id;
    _s_last_error_string = text;
  }
  std::lock_guard lock(text_mutex_);
  // The stored text is left alone when it is unchanged, so that pointers handed out
  // earlier (possibly to other threads) stay valid.
  if (text_ != text) text_ = std::move(text);
  return text_.c_str();
}

void VelkError::set_global_warning_callback(Warning_Callback callback) {
  std::lock_guard lock(_s_warning_cb_mutex);
  if (callback)
    warning_cb_ = std::move(callback);
  else
    warning_cb_ = default_warning_cb;
}

int velk_get_last_error() {
  std::lock_guard lock(_s_last_error_mutex);
  return _s_last_error_id;
}

const char* velk_get_last_error_string() {
  thread_local std::string copy;
  std::lock_guard lock(_s_last_error_mutex);
  copy = _s_last_error_string;
  return copy.c_str();
}

namespace {

// The message of the plain functions is a format without arguments, so its only directive
// is "%%", which stands for one '%'. Any other '%' is kept as it stands: the text is often
// a path, and a stray directive must not read arguments that were never passed. The
// result is cut like a formatted message.
std::string _s_plain_message(const char* text) {
  std::string out;
  if (!text) return out;
  for (const char* p = text; *p && out.size() < _s_scratch_size - 1; ++p) {
    out += *p;
    if (p[0] == '%' && p[1] == '%') ++p;
  }
  return out;
}

VelkError _s_make_record(const char* message, const char* function, const char* file, int line) {
  VelkError record(function, file, line);
  record.message = _s_plain_message(message);
  return record;
}

}  // namespace

std::string velk_failure_message(const std::exception& failure) {
  if (const auto* error = dynamic_cast<const VelkError*>(&failure)) return error->message;
  return failure.what();
}

extern "C" {

void velk_err(const char* message, const char* function, const char* file, int line) {
  throw _s_make_record(message, function, file, line);
}

void velk_lasterr(const char* message, const char* function, const char* file, int line) {
  VelkError record = _s_make_record(message, function, file, line);
  record.id = 1;
  throw record;
}

void velk_warn(const char* message, const char* function, const char* file, int line) {
  _s_make_record(message, function, file, line).do_warn();
}

}  // extern "C"
