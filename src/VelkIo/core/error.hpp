// The core library's error and warning record.
//
// One `VelkError` carries a message, an optional source location and an optional
// operating-system error. It is thrown as an exception, or used as a short-lived local
// that reports itself when it goes out of scope: a record flagged with `do_warn()` is
// handed to the process-wide warning callback, a record flagged with `do_process()` is
// formatted into the process-wide last error.
//
// Every formatting of a record (`process()`, and so every `what()`) also updates the last
// error (text and id). The text `what()` returns belongs to the record itself and stays
// valid while the record lives and is not changed; formatting another record does not
// touch it.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <string>

#if defined(__GNUC__) || defined(__clang__)
#define VELK_PRINTF_FORMAT(fmt_index, first_arg) \
  __attribute__((format(printf, fmt_index, first_arg)))
#else
#define VELK_PRINTF_FORMAT(fmt_index, first_arg)
#endif

class VelkError : public std::exception {
 public:
  using Warning_Callback = std::function<void(VelkError const&)>;

  std::string file;             // source file of the location; empty when not given
  std::string function;         // function of the location; empty when not given
  int line = 0;                 // line of the location; 0 when not given
  int id = -1;                  // identifier handed on to the last error
  int os_errno = 0;             // operating-system error number; 0 when none was taken
  std::string message;          // the message proper
  std::string os_error_text;    // the system's text for os_errno
  bool warn_on_destroy = false;     // destruction hands the record to the warning callback
  bool process_on_destroy = false;  // destruction formats the record into the last error

  // Null pointers give empty strings. Note the order: function before file.
  VelkError(const char* function, const char* file, int line);
  VelkError(const VelkError& other);
  VelkError& operator=(const VelkError& other);
  // Reports the record when it is flagged (see the class comment); an exception from the
  // warning callback ends the program.
  ~VelkError() override;

  // Formats the arguments printf-style and replaces `message` with the result, cut to
  // at most 4095 characters. A null format gives an empty message.
  VelkError& operator()(const char* format, ...) VELK_PRINTF_FORMAT(2, 3);

  VelkError& do_warn();
  VelkError& do_process();
  // Takes the calling thread's current errno and its system text.
  VelkError& do_oserr();

  // Calls the warning callback with this record now.
  void do_warn_now() const;
  // Formats the record, stores the text and `id` as the last error and returns `id`.
  int process() const;
  // The formatted text (see process()); also updates the last error.
  const char* what() const noexcept override;

  // Installs the warning callback; an empty function restores the default, which writes
  // the record's text and a newline to standard error.
  static void set_global_warning_callback(Warning_Callback callback);

  // The warning callback. Prefer set_global_warning_callback(), which keeps it non-empty
  // and is safe against concurrent warnings.
  static Warning_Callback warning_cb_;

 private:
  std::string format_text() const;
  // Formats the record into the last error and into its own text; returns that text.
  const char* publish() const noexcept;

  // The record's own formatted text, rewritten only when the record's fields changed.
  mutable std::string text_;
  mutable std::mutex text_mutex_;
};

// The message proper of a failure, to stand inside a sentence of its reporter's: a
// VelkError's `message`, without the heading and location that what() adds; any other
// exception's what().
std::string velk_failure_message(const std::exception& failure);

// The last error: the id and the text of the record formatted last, in any thread.
int velk_get_last_error();
// The text of the last error. The pointer refers to a copy owned by the calling thread
// and stays valid until this thread calls the function again.
const char* velk_get_last_error_string();

extern "C" {
// Throw a VelkError made from the location and `message`, in which "%%" stands for one
// percent sign; any other '%' is taken literally.
[[noreturn]] void velk_err(const char* message, const char* function, const char* file, int line);
// As velk_err, with id 1.
[[noreturn]] void velk_lasterr(const char* message, const char* function, const char* file,
                               int line);
// Hand a warning made from the location and `message` (as for velk_err) to the warning
// callback.
void velk_warn(const char* message, const char* function, const char* file, int line);
}
