/*
 * Checks the error record class VelkError and the plain functions velk_err, velk_lasterr and
 * velk_warn through what a caller can observe. A record collects a message, a place and a system
 * error; what() lays these out as text and also makes the record the last error, which the two
 * velk_get_last_error functions read back. Flags on a record decide whether its destruction
 * reports a warning or stores the last error. The last error and the warning callback outlive a
 * single record, so tests set their own starting value before they compare, and the order of
 * what(), process() and scope ends matters.
 */
#include "VelkIo/core/error.hpp"
#include "support/test_thread.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Installs a counting warning callback for the test and restores the default after it.
class ErrorTest : public ::testing::Test {
 protected:
  // The callback set by capture_warnings holds a pointer to this fixture, so it has to be gone
  // before the fixture is destroyed.
  void TearDown() override { VelkError::set_global_warning_callback(nullptr); }

  // Keeps the message alone and does not call what(), so a captured warning leaves the last error
  // as it was. FlagsDecideWhatDestructionReports depends on that.
  void capture_warnings() {
    VelkError::set_global_warning_callback([this](VelkError const& record) {
      warnings.push_back(record.message);
    });
  }

  std::vector<std::string> warnings;
};

struct LayoutCase {
  const char* name;
  const char* function;
  const char* file;
  int line;
  int os_errno;
  bool warn;
  const char* expected;
};

// The place is printed when the file is not empty and the line is not zero, so -3 still counts as
// a line. The function is printed only together with a place: "line_zero" and "no_file" both lose
// their 'G'. The system error needs a number above zero, so -5 leaves it out, while 13 is shown
// even without a place.
const LayoutCase kLayouts[] = {
    {"full", "G", "F", 12, 2, false,
     "F(12): ERROR\n    in function 'G':\n    M\n    os_error(2): T"},
    {"no_function", nullptr, "F", 12, 0, false, "F(12): ERROR\n    M"},
    {"empty_function", "", "F", 7, 0, true, "F(7): WARNING\n    M"},
    {"line_zero", "G", "F", 0, 0, false, "ERROR\n    M"},
    {"no_file", "G", nullptr, 12, 0, false, "ERROR\n    M"},
    {"empty_file", "G", "", 12, 0, true, "WARNING\n    M"},
    {"negative_line", "G", "F", -3, 0, false, "F(-3): ERROR\n    in function 'G':\n    M"},
    {"negative_errno", nullptr, nullptr, 0, -5, false, "ERROR\n    M"},
    {"errno_without_location", nullptr, nullptr, 0, 13, true, "WARNING\n    M\n    os_error(13): T"},
};

TEST_F(ErrorTest, TextLayout) {
  for (const auto& c : kLayouts) {
    SCOPED_TRACE(c.name);
    VelkError record(c.function, c.file, c.line);
    record.message = "M";
    record.os_errno = c.os_errno;
    record.os_error_text = "T";
    record.warn_on_destroy = c.warn;
    EXPECT_STREQ(record.what(), c.expected);
    // Has to follow the what() above, which is what stores this text as the last error.
    EXPECT_EQ(std::string(velk_get_last_error_string()), c.expected);
    // Do not report the warning-flagged records on destruction.
    record.warn_on_destroy = false;
  }
}

TEST_F(ErrorTest, ConstructionDefaults) {
  // Null pointers are accepted for both names and become empty strings.
  VelkError record(nullptr, nullptr, 0);
  EXPECT_EQ(record.file, "");
  EXPECT_EQ(record.function, "");
  EXPECT_EQ(record.line, 0);
  EXPECT_EQ(record.id, -1);
  EXPECT_EQ(record.os_errno, 0);
  EXPECT_FALSE(record.warn_on_destroy);
  EXPECT_FALSE(record.process_on_destroy);

  VelkError located("fn", "file.cpp", 3);  // function comes first
  EXPECT_EQ(located.function, "fn");
  EXPECT_EQ(located.file, "file.cpp");
}

TEST_F(ErrorTest, FormattedMessageIsCutButAssignedMessageIsNot) {
  const std::string long_text(5000, 'x');
  VelkError record(nullptr, nullptr, 0);
  EXPECT_EQ(&record("%s-%d", "a", 5), &record);
  EXPECT_EQ(record.message, "a-5");
  record("%s", long_text.c_str());
  // 5000 characters go in and 4095 come out.
  EXPECT_EQ(record.message.size(), 4095u);
  record("%%");
  EXPECT_EQ(record.message, "%");
  // The argument points into the very string being replaced, so the new text must be complete
  // before the old message is overwritten.
  record("context: %s", record.message.c_str());  // the old message as an argument
  EXPECT_EQ(record.message, "context: %");

  // Direct assignment bypasses the formatting, so the 5000 characters survive here and in what().
  record.message = long_text;
  EXPECT_EQ(std::string(record.what()), "ERROR\n    " + long_text);

  // Each header line goes through the same scratch buffer and is cut the same way.
  VelkError located(nullptr, long_text.c_str(), 1);
  located.message = "M";
  const std::string text = located.what();
  // The file name alone fills the 4095 characters, so "(1): ERROR", the line break and the indent
  // are cut off and the message follows the last 'x' directly.
  EXPECT_EQ(text, long_text.substr(0, 4095) + "M");
}

TEST_F(ErrorTest, OsErrorIsTakenFromErrno) {
  VelkError record(nullptr, nullptr, 0);
  // Set directly before do_oserr(), since a library call in between could change errno.
  errno = ENOENT;
  record.do_oserr();
  EXPECT_EQ(record.os_errno, ENOENT);
  EXPECT_EQ(record.os_error_text, std::strerror(ENOENT));
  record.message = "M";
  EXPECT_EQ(std::string(record.what()),
            std::string("ERROR\n    M\n    os_error(2): ") + std::strerror(ENOENT));

  // A zero errno replaces the earlier 2, and the os_error line disappears from the text.
  errno = 0;
  record.do_oserr();
  EXPECT_EQ(record.os_errno, 0);
  EXPECT_STREQ(record.what(), "ERROR\n    M");
}

TEST_F(ErrorTest, LastErrorFollowsTheFormattedRecord) {
  try {
    velk_lasterr("first", "f", "x.cpp", 10);
    FAIL() << "velk_lasterr returned";
  } catch (const VelkError& e) {
    EXPECT_EQ(e.id, 1);
    EXPECT_EQ(e.message, "first");
    // Called for its side effect: it stores id 1 and the text that the checks after the handler
    // read.
    e.what();
  }
  EXPECT_EQ(velk_get_last_error(), 1);
  EXPECT_STREQ(velk_get_last_error_string(), "x.cpp(10): ERROR\n    in function 'f':\n    first");

  // An unflagged record leaves the last error alone; so does a throw nobody formats.
  { VelkError quiet(nullptr, nullptr, 0); quiet.message = "quiet"; }
  try {
    velk_err("second", nullptr, nullptr, 0);
  } catch (const std::exception&) {
  }
  EXPECT_EQ(velk_get_last_error(), 1);
  EXPECT_STREQ(velk_get_last_error_string(), "x.cpp(10): ERROR\n    in function 'f':\n    first");

  try {
    velk_err("third", nullptr, nullptr, 0);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "ERROR\n    third");
  }
  // Formatting the third record replaced the stored id 1 with that record's default id, -1.
  EXPECT_EQ(velk_get_last_error(), -1);

  {
    VelkError processed(nullptr, nullptr, 0);
    processed.id = 42;
    // The call operator returns the record, so the flag can be chained; id and text are stored
    // when the block ends, without a call to what().
    processed("processed %d", 1).do_process();
  }
  EXPECT_EQ(velk_get_last_error(), 42);
  EXPECT_STREQ(velk_get_last_error_string(), "ERROR\n    processed 1");

  VelkError direct(nullptr, nullptr, 0);
  direct.id = 7;
  // process() stores the id at once and returns it, with no need for the record to be destroyed.
  EXPECT_EQ(direct.process(), 7);
  EXPECT_EQ(velk_get_last_error(), 7);
}

TEST_F(ErrorTest, WhatTextBelongsToItsRecord) {
  VelkError a(nullptr, nullptr, 0);
  a.message = "first record";
  VelkError b(nullptr, nullptr, 0);
  b.message = "second record";
  const char* text_a = a.what();
  const char* text_b = b.what();
  EXPECT_STREQ(text_a, "ERROR\n    first record");
  EXPECT_STREQ(text_b, "ERROR\n    second record");
  // Asking again for an unchanged record keeps the pointer handed out before.
  EXPECT_EQ(a.what(), text_a);
  // The repeated a.what() returned the old pointer but still made this record the last error
  // again, in place of the second one.
  EXPECT_STREQ(velk_get_last_error_string(), "ERROR\n    first record");
}

TEST_F(ErrorTest, RecordsAndLastErrorAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> mismatches{0};
  std::vector<test_support::Thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < kRounds; ++i) {
        VelkError record(nullptr, nullptr, 0);
        record("thread %d round %d", t, i);
        record.id = t;
        const std::string expected = record.message;
        const char* text = record.what();
        const std::string last = velk_get_last_error_string();
        if (std::string(text) != "ERROR\n    " + expected) ++mismatches;
        // Checks just the beginning common to the threads' texts, so a text formatted by another
        // thread in the meantime is accepted, but a torn or empty one is not.
        if (last.rfind("ERROR\n    thread ", 0) != 0) ++mismatches;
        velk_get_last_error();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// The plain functions' message is a format whose only directive is "%%" (one percent
// sign); any other '%' is kept as it stands instead of reading arguments never passed.
TEST_F(ErrorTest, MessagesOfThePlainFunctionsAreNotFormats) {
  const char* path = "/data/100%s/run%d%n%%.vbf";
  // The "%%" before ".vbf" shrinks to one sign, while %s, %d and %n stay as written.
  const std::string message = "/data/100%s/run%d%n%.vbf";
  try {
    velk_err(path, nullptr, nullptr, 0);
  } catch (const VelkError& e) {
    EXPECT_EQ(e.message, message);
    EXPECT_EQ(e.id, -1);
    EXPECT_FALSE(e.warn_on_destroy);
    EXPECT_FALSE(e.process_on_destroy);
  }
  try {
    velk_lasterr("disk 100%% full", nullptr, nullptr, 0);
  } catch (const VelkError& e) {
    EXPECT_EQ(e.message, "disk 100% full");
  }
  // Cut like a formatted message, also when the cut falls on a doubled percent sign.
  const std::string long_text = std::string(4094, 'x') + "%%%%";
  try {
    velk_lasterr(long_text.c_str(), nullptr, nullptr, 0);
  } catch (const VelkError& e) {
    // 4094 letters and two percent signs would make 4096 characters, one more than fits, so one
    // sign remains.
    EXPECT_EQ(e.message, std::string(4094, 'x') + "%");
  }
  capture_warnings();
  velk_warn(path, "f", "g.cpp", 1);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], message);

  try {
    velk_err(nullptr, nullptr, nullptr, 0);
  } catch (const VelkError& e) {
    // A null message gives an empty one.
    EXPECT_EQ(e.message, "");
  }
}

TEST_F(ErrorTest, DefaultWarningWritesTextAndNewlineToStandardError) {
  ::testing::internal::CaptureStderr();
  velk_warn("disk almost full", "save", "file.cpp", 99);
  const std::string out = ::testing::internal::GetCapturedStderr();
  const std::string text = "file.cpp(99): WARNING\n    in function 'save':\n    disk almost full";
  EXPECT_EQ(out, text + "\n");
  // The default callback formats the record, so the warning also becomes the last error, with the
  // default id -1.
  EXPECT_EQ(velk_get_last_error_string(), text);
  EXPECT_EQ(velk_get_last_error(), -1);

  // Installing a callback and then an empty one brings the default back.
  capture_warnings();
  ::testing::internal::CaptureStderr();
  velk_warn("to callback", nullptr, nullptr, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  VelkError::set_global_warning_callback({});
  // An empty function is replaced by the default, so the stored callback can still be called.
  ASSERT_TRUE(static_cast<bool>(VelkError::warning_cb_));
  ::testing::internal::CaptureStderr();
  velk_warn("back to stderr", nullptr, nullptr, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARNING\n    back to stderr\n");
  EXPECT_EQ(warnings, std::vector<std::string>{"to callback"});
}

TEST_F(ErrorTest, FlagsDecideWhatDestructionReports) {
  capture_warnings();
  VelkError marker(nullptr, nullptr, 0);
  marker.id = 5;
  // Puts a known id in place; reading 5 again below shows that the record with id 9 was not
  // stored.
  marker.process();

  // Both flags: only the warning callback runs (which here formats nothing).
  {
    VelkError both(nullptr, nullptr, 0);
    both.id = 9;
    both("both").do_warn().do_process();
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"both"});
  EXPECT_EQ(velk_get_last_error(), 5);

  // Copies carry the flags, so every copy of a warning reports.
  warnings.clear();
  {
    VelkError original(nullptr, nullptr, 0);
    original("copied").do_warn();
    VelkError copy(original);
    VelkError assigned(nullptr, nullptr, 0);
    assigned = original;
    EXPECT_TRUE(assigned.warn_on_destroy);
  }
  // One report each from the original, the copy and the assigned record, made as the block ends.
  EXPECT_EQ(warnings.size(), 3u);

  // A flagged warning that is thrown reports from the local and from the exception.
  warnings.clear();
  try {
    VelkError local(nullptr, nullptr, 0);
    local("thrown").do_warn();
    throw local;
  } catch (const VelkError&) {
  }
  // Counted after the handler, because the exception object lives until the handler ends.
  EXPECT_EQ(warnings.size(), 2u);

  warnings.clear();
  VelkError now(nullptr, nullptr, 0);
  now("now").do_warn_now();
  // The record is still alive here, so the report came from the call itself and not from
  // destruction.
  EXPECT_EQ(warnings, std::vector<std::string>{"now"});
}

TEST_F(ErrorTest, PlainFunctionsAreExportedUnmangled) {
  for (const char* name : {"velk_err", "velk_lasterr", "velk_warn"}) {
    SCOPED_TRACE(name);
    // A lookup by the plain name succeeds only if the function has C linkage and is visible to the
    // dynamic linker.
    EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr);
  }
}

TEST_F(ErrorTest, ThrowingWarningCallbackEndsTheProgram) {
  // This style starts the test program afresh for the child instead of going on in a forked copy,
  // which matters when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child, so the throwing callback is not installed in this process.
  // The empty pattern accepts whatever the child prints.
  EXPECT_DEATH(
      {
        VelkError::set_global_warning_callback(
            [](VelkError const&) { throw std::runtime_error("callback failed"); });
        velk_warn("boom", nullptr, nullptr, 0);
      },
      "");
}

}  // namespace
