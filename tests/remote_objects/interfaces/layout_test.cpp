// The virtual tables of the remote interfaces are shared with peers built elsewhere (the
// host application, the scripting module), so their declaration order is checked against
// the slot tables: names through the compiler's class-layout dump of every Mirror (each
// slot is overridden there, so the dump names it), and the order of overloads of one name
// through the position that a pointer to a virtual member encodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>


#include "remote_objects/interfaces/mirror.hpp"
#include "remote_objects/interfaces/method_tables.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace Remote;

// Class name to the functions of its virtual table after the offset-to-top and type
// information entries, as the dump names them ("Remote::Mirror<Remote::Stack>::share").
std::map<std::string, std::vector<std::string>> read_vtables(std::istream& dump) {
  // The regexes are static, so they are built once and reused. They expect the dump's shape: a
  // "Vtable for X" line, a line ending in ": N entries", then one line per entry with a byte
  // offset and an (int (*)(...)) cast before the name.
  static const std::regex header(R"(^Vtable for (.+)$)");
  static const std::regex count(R"(^.*: (\d+) entries$)");
  static const std::regex entry(R"(^\d+\s+\(int \(\*\)\(\.\.\.\)\)(.+)$)");
  std::map<std::string, std::vector<std::string>> tables;
  std::string line;
  std::smatch m;
  while (std::getline(dump, line)) {
    if (!std::regex_match(line, m, header)) continue;
    // The match refers into `line`, so the name is copied out before the next getline overwrites
    // that text.
    const std::string name = m[1];
    if (!std::getline(dump, line) || !std::regex_match(line, m, count)) continue;
    const int n = std::stoi(m[1]);
    std::vector<std::string> entries;
    // Reading stops at the stated count, at the end of the dump or at the first line of another
    // shape, whichever comes first.
    for (int i = 0; i < n && std::getline(dump, line); ++i) {
      if (!std::regex_match(line, m, entry)) break;
      // Entries 0 and 1 are the offset-to-top and the type information. Skipping them makes index
      // 0 of the result the first destructor, the same origin that slot_of counts from.
      if (i >= 2) entries.push_back(m[1]);
    }
    // Only a table read in full is kept, so one cut short shows up as missing and not as a short
    // list. For Promise, two leading entries, two destructors and three methods give n = 7 and
    // five kept names.
    if (static_cast<int>(entries.size()) == n - 2) tables[name] = entries;
  }
  return tables;
}

// Compiles one include of the mirror header, parses the resulting dump and compares each Mirror's
// table with its list of names. Overloads share a name, so two of them trading places go unnoticed
// here; OverloadsKeepTheirSlots covers that.
TEST(Layout, VirtualTablesFollowTheSlotTables) {
#ifndef LYTH_CXX_COMPILER
  GTEST_SKIP() << "the class-layout dump needs the GNU compiler";
#else
  const test_support::TempDir dir("lyth_layout");
  const auto source = dir.path() / "layout.cpp";
  const auto dump_file = dir.path() / "layout.class";
  // The temporary stream is closed at the end of this statement, so the source is complete on disk
  // before the compiler opens it.
  std::ofstream(source) << "#include \"remote_objects/interfaces/mirror.hpp\"\n";
  // -fsyntax-only produces no object file, while the class dump goes to the path given. Paths are
  // quoted because they may contain spaces, and both output streams go to a log that the failure
  // message quotes.
  const std::string command = std::string("\"") + LYTH_CXX_COMPILER +
                              "\" -std=c++20 -fsyntax-only -fdump-lang-class=\"" +
                              dump_file.string() + "\" -I\"" + LYTH_SOURCE_DIR + "/src\" \"" +
                              source.string() + "\" > \"" + (dir.path() / "log").string() + "\" 2>&1";
  if (std::system(command.c_str()) != 0) {
    std::ifstream log(dir.path() / "log");
    std::stringstream text;
    text << log.rdbuf();
    FAIL() << "compiling the interfaces failed:\n" << text.str();
  }
  std::ifstream dump(dump_file);
  const auto tables = read_vtables(dump);
  // The compiler succeeded, so an empty map means the regexes matched no whole table. That says
  // nothing about the interfaces, hence a skip and not a failure.
  if (tables.empty()) GTEST_SKIP() << "unknown class-layout dump format";

  // One row per interface. PhotonStream is held to the plain object list, so a virtual method
  // added to it makes the sizes differ. array_last is set for Stack alone.
  const struct {
    std::string interface;
    tables::Names slots;  // after the two destructors
    bool array_last;
  } cases[] = {
      {"Application", tables::application_slots, false},
      {"Device", tables::device, false},
      {"Measurement", tables::measurement, false},
      {"Configuration", tables::configuration, false},
      {"Stack", tables::stack, true},
      {"PhotonStream", tables::object, false},
      {"Object", tables::object, false},
      {"Value", tables::value, false},
      {"MeasurementGuiLock", tables::gui_lock, false},
      {"Future", tables::future, false},
      {"Promise", tables::promise, false},
  };
  for (const auto& c : cases) {
    const std::string mirror = "Remote::Mirror<Remote::" + c.interface + ">";
    SCOPED_TRACE(mirror);
    auto found = tables.find(mirror);
    // This has to be fatal, because found->second is read below. It ends the whole test, so the
    // rows after a missing mirror are not checked.
    ASSERT_NE(found, tables.end());
    // The ABI gives a virtual destructor two slots, the complete and the deleting one, and the
    // dump prints both under the same name.
    std::vector<std::string> expected{mirror + "::~Mirror", mirror + "::~Mirror"};
    for (const auto& name : c.slots) expected.push_back(mirror + "::" + name);
    // The mirror does not override array(), so the dump names it after Stack itself, in the last
    // slot.
    if (c.array_last) expected.push_back("Remote::Stack::array");
    const auto& got = found->second;
    // Not fatal, so the loop can still point to the first slot that differs. The loop stops at the
    // shorter of the two lists.
    EXPECT_EQ(got.size(), expected.size());
    for (std::size_t slot = 0; slot < std::min(got.size(), expected.size()); ++slot) {
      if (got[slot] == expected[slot]) continue;
      ADD_FAILURE() << "slot " << slot << " is " << got[slot] << ", the table has "
                    << expected[slot];
      // One inserted or removed method shifts every later slot, so only the first difference is
      // worth reporting.
      break;
    }
  }
#endif
}

// The slot a pointer to a virtual member function names, counted from the complete
// destructor (slot 0), as the common C++ ABI encodes it: one plus the byte offset.
template <class Pmf>
long slot_of(Pmf pmf) {
  // The decoding needs a member pointer of two words: the function word, then the adjustment of
  // `this`. Only the first is used.
  static_assert(sizeof(Pmf) == 2 * sizeof(std::uintptr_t));
  std::uintptr_t words[2];
  std::memcpy(words, &pmf, sizeof words);
  // The low bit marks a virtual member; for any other member the word is the function's address,
  // which is even.
  if ((words[0] & 1) == 0) return -1;  // not virtual
  // With 8-byte pointers, a word of 145 gives (145 - 1) / 8 = slot 18.
  return static_cast<long>((words[0] - 1) / sizeof(void*));
}

// Checks what the name comparison cannot see: which overload sits in which of the equally named
// slots.
TEST(Layout, OverloadsKeepTheirSlots) {
#ifndef __GXX_ABI_VERSION
  GTEST_SKIP() << "member pointers of another ABI";
#else
  using A = Application;
  using M = Measurement;
  using C = Configuration;
  // Each static_cast picks one overload by its exact signature, so changing a signature stops the
  // test from compiling. Expected slots count the two destructors and the four object methods
  // first: create_measurement() has 18 application names before it, so 2 + 4 + 18 = 24. The last
  // row expects -1, which keeps that convenience overload out of the virtual table.
  const struct {
    const char* overload;
    long slot;
    long expected;
  } cases[] = {
      {"value_at(path, root)", slot_of(static_cast<Shared<Value> (A::*)(std::string const&, ValueTree::root) const>(&A::value_at)), 18},
      {"create_measurement()", slot_of(static_cast<Shared<M> (A::*)()>(&A::create_measurement)), 24},
      {"create_measurement(flags)", slot_of(static_cast<Shared<M> (A::*)(int)>(&A::create_measurement)), 25},
      {"clone_measurement(source)", slot_of(static_cast<Shared<M> (A::*)(Shared<M>)>(&A::clone_measurement)), 26},
      {"clone_measurement(source, flags)", slot_of(static_cast<Shared<M> (A::*)(Shared<M>, int)>(&A::clone_measurement)), 27},
      {"open(path)", slot_of(static_cast<Shared<M> (A::*)(std::string const&)>(&A::open)), 28},
      {"open(path, flags)", slot_of(static_cast<Shared<M> (A::*)(std::string const&, int)>(&A::open)), 29},
      {"start(flags)", slot_of(static_cast<Shared<Future> (A::*)(int)>(&A::start)), 33},
      {"pause()", slot_of(static_cast<void (A::*)()>(&A::pause)), 34},
      {"connect_measurement_cb(cb, to, timeout)", slot_of(static_cast<bool (A::*)(MeasurementCb, MeasurementSignal::signal, int)>(&A::connect_measurement_cb)), 38},
      {"connect_measurement_cb(cb, to)", slot_of(static_cast<bool (A::*)(MeasurementCb, MeasurementSignal::signal)>(&A::connect_measurement_cb)), 39},
      {"connect_query_cb(cb, timeout)", slot_of(static_cast<bool (A::*)(QueryCb, int)>(&A::connect_query_cb)), 41},
      {"connect_query_cb(cb)", slot_of(static_cast<bool (A::*)(QueryCb)>(&A::connect_query_cb)), 42},
      {"start(measurement)", slot_of(static_cast<void (A::*)(Shared<M>)>(&A::start)), 77},
      {"pause(measurement)", slot_of(static_cast<void (A::*)(Shared<M>)>(&A::pause)), 79},
      {"Measurement configuration(index)", slot_of(static_cast<Shared<C> (M::*)(int) const>(&M::configuration)), 15},
      {"Measurement configuration(name)", slot_of(static_cast<Shared<C> (M::*)(std::string const&) const>(&M::configuration)), 16},
      {"Measurement stack(index)", slot_of(static_cast<Shared<Stack> (M::*)(std::size_t) const>(&M::stack)), 22},
      {"Measurement stack(name)", slot_of(static_cast<Shared<Stack> (M::*)(std::string const&) const>(&M::stack)), 23},
      {"Configuration stack(index)", slot_of(static_cast<Shared<Stack> (C::*)(std::size_t) const>(&C::stack)), 14},
      {"Configuration stack(name)", slot_of(static_cast<Shared<Stack> (C::*)(std::string const&) const>(&C::stack)), 15},
      {"Stack array()", slot_of(&Stack::array), 43},
      {"Application value_at(root), not virtual", slot_of(static_cast<Shared<Value> (A::*)(ValueTree::root) const>(&A::value_at)), -1},
  };
  // Non-fatal, so one run lists every overload that has moved.
  for (const auto& c : cases) EXPECT_EQ(c.slot, c.expected) << c.overload;
#endif
}

}  // namespace
