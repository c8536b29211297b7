// Writers that return text when memory runs out: each allocation of a write is made to
// fail in turn, and every run must either end by std::bad_alloc or give the whole text,
// never a cut one. This program replaces the global allocation functions; it is a program
// of its own so that the other tests keep the sanitizer's own allocator checks.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "VelkIo/ome/root.hpp"
#include "VelkIo/props/format.hpp"
#include "VelkIo/props/prop_json.hpp"
#include "support/allocation_failure.hpp"

namespace {

// A tree whose JSON and text forms run to tens of kilobytes, so that the text grows its
// buffer many times.
OProp wide_tree() {
  OProp root;
  OPropstruct& members = root.set<OPropstruct>();
  for (int i = 0; i < 200; ++i) {
    OProp member;
    OPropstruct& inner = member.set<OPropstruct>();
    inner.emplace_back("text", OProp(OPropstring(std::wstring(60, L'a' + i % 26))));
    inner.emplace_back("values", OProp(OProparray<double>{1.0 / 3, 2.0 / 3, i * 1e10}));
    members.emplace_back("m" + std::to_string(i), member);
  }
  return root;
}

OProp long_array() {
  OProparray<double> values;
  for (int i = 0; i < 3000; ++i) values.push_back(1.0 / (i + 3));
  return OProp(std::move(values));
}

std::string wide_document() {
  std::string text = "<OME>";
  for (int i = 0; i < 300; ++i)
    text += "<Dataset ID=\"Dataset:" + std::to_string(i) + "\" Name=\"" + std::string(80, 'd') +
            "\"/>";
  return text + "</OME>";
}

TEST(TextFailure, WritersGiveTheWholeTextOrThrow) {
  const OProp tree = wide_tree();
  const OProp array = long_array();
  const OME::Root document(wide_document());
  const struct {
    const char* name;
    std::function<std::string()> write;
  } writers[] = {
      {"velk_export_json", [&] { return velk_export_json(tree); }},
      {"velk_val2string", [&] { return velk_val2string(array); }},
      {"OME::Root::XML", [&] { return document.XML(); }},
  };
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.name);
    const std::string whole = writer.write();
    long failed_runs = 0, cut = 0;
    for (long n = 0;; ++n) {
      std::string text;
      const auto run = test_support::fail_allocation(n, [&] { text = writer.write(); });
      if (!run.failed) break;
      ++failed_runs;
      if (!run.threw && text != whole) ++cut;
    }
    EXPECT_GT(failed_runs, 0);
    EXPECT_EQ(cut, 0) << "runs that returned cut text, of " << failed_runs;
  }
}

}  // namespace
