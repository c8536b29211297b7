#include "VelkIo/core/array.hpp"
#include "support/limited_child.hpp"
#include "support/test_thread.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/interprocess/exceptions.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

bool segment_exists(const std::string& name) {
  struct stat st;
  return ::stat(("/dev/shm/" + name).c_str(), &st) == 0;
}

// Remembers every segment a test made and removes any that is left when the test ends,
// also when it failed half-way.
class ArrayTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& name : names_) ::shm_unlink(("/" + name).c_str());
  }

  std::string share(Velk::Array& array) {
    std::string name = array.share();
    names_.insert(name);
    return name;
  }

  void track(const std::string& name) { names_.insert(name); }

  static void fill(Velk::Array& a, std::uint8_t seed) {
    for (std::size_t i = 0; i < a.size(); ++i) a.data()[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  static bool holds(const std::uint8_t* p, std::size_t n, std::uint8_t seed) {
    for (std::size_t i = 0; i < n; ++i)
      if (p[i] != static_cast<std::uint8_t>(seed + i * 7)) return false;
    return true;
  }

 private:
  std::set<std::string> names_;
};

TEST_F(ArrayTest, EmptyArray) {
  Velk::Array a(0);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_FALSE(a.is_shared());

  const std::string name = share(a);
  EXPECT_EQ(name.size(), 36u);
  EXPECT_TRUE(Velk::Array::is_valid_name(name));
  EXPECT_TRUE(a.is_shared());
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.data(), nullptr);

  Velk::Array peer(name);
  EXPECT_EQ(peer.size(), 0u);
  EXPECT_EQ(peer.data(), nullptr);
}

TEST_F(ArrayTest, PrivateArrayIsZeroed) {
  Velk::Array a(1000);
  EXPECT_EQ(a.size(), 1000u);
  ASSERT_NE(a.data(), nullptr);
  EXPECT_TRUE(std::all_of(a.data(), a.data() + a.size(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_THROW(Velk::Array{std::numeric_limits<std::size_t>::max()}, std::length_error);
}

TEST_F(ArrayTest, SharingMovesTheBytesOnce) {
  Velk::Array a(5000);
  fill(a, 3);
  const std::uint8_t* before = a.data();

  const std::string name = share(a);
  EXPECT_TRUE(segment_exists(name));
  EXPECT_EQ(a.size(), 5000u);
  EXPECT_NE(a.data(), before);
  EXPECT_TRUE(holds(a.data(), a.size(), 3));

  const std::uint8_t* mapped = a.data();
  const char* again = a.share();
  EXPECT_EQ(std::string(again), name);
  EXPECT_EQ(a.data(), mapped);

  struct stat st;
  ASSERT_EQ(::stat(("/dev/shm/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5000);
}

// The segment is readable by everyone and writable by its user, whatever the umask.
TEST_F(ArrayTest, PermissionsDoNotDependOnTheUmask) {
  const mode_t old_mask = ::umask(077);
  Velk::Array a(10);
  std::string name;
  try {
    name = share(a);
  } catch (...) {
    ::umask(old_mask);
    throw;
  }
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat(("/dev/shm/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ArrayTest, SecondMappingInTheSameProcessSharesTheBytes) {
  auto owner = std::make_unique<Velk::Array>(256);
  fill(*owner, 11);
  const std::string name = share(*owner);

  {
    Velk::Array peer(name);
    EXPECT_TRUE(peer.is_shared());
    EXPECT_EQ(peer.size(), 256u);
    EXPECT_NE(peer.data(), owner->data());
    EXPECT_TRUE(holds(peer.data(), peer.size(), 11));
    EXPECT_EQ(std::string(peer.share()), name);

    peer.data()[0] = 0xAB;
    EXPECT_EQ(owner->data()[0], 0xAB);
    owner->data()[255] = 0xCD;
    EXPECT_EQ(peer.data()[255], 0xCD);
  }
  // The peer never removes the name.
  EXPECT_TRUE(segment_exists(name));
  Velk::Array peer_again(name);
  EXPECT_EQ(peer_again.data()[0], 0xAB);

  // A mapping made before the owner went stays usable; the name does not.
  owner.reset();
  EXPECT_FALSE(segment_exists(name));
  EXPECT_EQ(peer_again.data()[255], 0xCD);
  EXPECT_THROW(Velk::Array{name}, boost::interprocess::interprocess_exception);
}

// Two arrays map the same segment when they hold one system object at one size: a name given
// to a new segment after its creator removed the old one, or a segment made longer, is
// another segment to the mappings made before.
TEST_F(ArrayTest, MappingsOfTheSameSegment) {
  Velk::Array owner(64);
  const std::string name = share(owner);
  Velk::Array peer(name), other_peer(name);
  EXPECT_TRUE(peer.maps_same_segment(other_peer));
  EXPECT_TRUE(peer.maps_same_segment(owner));
  EXPECT_TRUE(peer.maps_same_segment(peer));
  Velk::Array stranger(64);
  share(stranger);
  Velk::Array private_array(64);
  EXPECT_FALSE(peer.maps_same_segment(stranger));
  EXPECT_FALSE(peer.maps_same_segment(private_array));
  EXPECT_FALSE(private_array.maps_same_segment(private_array));

  // The same object, made longer: a new mapping sees its new size.
  const int fd = ::shm_open(("/" + name).c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 128), 0);
  ::close(fd);
  Velk::Array longer(name);
  EXPECT_EQ(longer.size(), 128u);
  EXPECT_FALSE(longer.maps_same_segment(peer));

  // The name removed and given to a new segment of the same size.
  ::shm_unlink(("/" + name).c_str());
  const int again = ::shm_open(("/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(again, 0);
  ASSERT_EQ(::ftruncate(again, 128), 0);
  ::close(again);
  Velk::Array renamed(name);
  EXPECT_EQ(renamed.size(), 128u);
  EXPECT_FALSE(renamed.maps_same_segment(longer));
  EXPECT_TRUE(renamed.maps_same_segment(Velk::Array(name)));
}

// Right form, but nobody made it (or its maker removed it between share() and the opening):
// the text names the segment that was not found, and the system's reason.
TEST_F(ArrayTest, OpeningAMissingSegmentFails) {
  for (const std::string name : {"0f3c2a7e-5d41-4b7a-9c3e-2b8d6f1a0e49", "/0f3c2a7e-5d41-4b7a-9c3e-2b8d6f1a0e49"}) {
    try {
      Velk::Array opened{name};
      ADD_FAILURE() << "opened";
    } catch (const boost::interprocess::interprocess_exception& e) {
      EXPECT_EQ(e.get_error_code(), boost::interprocess::not_found_error);
      EXPECT_STREQ(e.what(),
                   "Cannot open the shared memory segment '0f3c2a7e-5d41-4b7a-9c3e-2b8d6f1a0e49' in /dev/shm: No "
                   "such file or directory.");
    }
  }
}

TEST_F(ArrayTest, NamesFromOutsideMustHaveTheSystemsForm) {
  Velk::Array a(8);
  const std::string name = share(a);
  EXPECT_NO_THROW(Velk::Array("/" + name));

  const char* bad[] = {
      "",
      "/",
      "../../etc/passwd",
      "/dev/shm/x",
      "0F3C2A7E-5D41-4B7A-9C3E-2B8D6F1A0E49",   // upper case
      "0f3c2a7e-5d41-3b7a-9c3e-2b8d6f1a0e49",   // version 3
      "0f3c2a7e-5d41-4b7a-7c3e-2b8d6f1a0e49",   // wrong variant
      "0f3c2a7e5d414b7a9c3e2b8d6f1a0e49",       // no dashes
      "0f3c2a7e-5d41-4b7a-9c3e-2b8d6f1a0e49a",  // too long
      "0f3c2a7e-5d41-4b7a-9c3e-2b8d6f1a0e4",    // too short
      "0f3c2a7e-5d41-4b7a-9c3e-2b8d6f1a0e4%",
      "0f3c2a7e-5d41-4b7a-9c3e_2b8d6f1a0e49",
      "//0f3c2a7e-5d41-4b7a-9c3e-2b8d6f1a0e49",
  };
  // Refused like a name that does not exist, so callers catch one exception type.
  for (const char* name_text : bad) {
    SCOPED_TRACE(name_text);
    try {
      Velk::Array opened{std::string(name_text)};
      ADD_FAILURE() << "opened";
    } catch (const boost::interprocess::interprocess_exception& e) {
      EXPECT_EQ(e.get_error_code(), boost::interprocess::not_found_error);
      EXPECT_NE(std::string(e.what()).find("Invalid shared memory name"), std::string::npos)
          << e.what();
    }
  }
  EXPECT_THROW(Velk::Array(std::string("abc\0def", 7)),
               boost::interprocess::interprocess_exception);
  // An empty name, what a host that shares no samples answers, is named as such.
  try {
    Velk::Array opened{std::string()};
    ADD_FAILURE() << "opened";
  } catch (const boost::interprocess::interprocess_exception& e) {
    EXPECT_NE(std::string(e.what()).find("an empty name names no segment"), std::string::npos)
        << e.what();
  }
  // The name is quoted with its control bytes shown as escapes.
  try {
    Velk::Array opened{std::string("x\n\x1B[2J")};
    ADD_FAILURE() << "opened";
  } catch (const boost::interprocess::interprocess_exception& e) {
    EXPECT_STREQ(e.what(), "Invalid shared memory name 'x\\n\\x1B[2J'.");
  }
}

TEST_F(ArrayTest, OpeningWithAnExpectedSize) {
  Velk::Array a(100);
  const std::string name = share(a);
  EXPECT_EQ(Velk::Array(name, 100).size(), 100u);
  EXPECT_EQ(Velk::Array(name, 0).size(), 100u);
  try {
    Velk::Array too_small(name, 101);
    FAIL() << "a segment smaller than expected was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("holds 100 bytes"), std::string::npos) << e.what();
  }

  Velk::Array empty(0);
  const std::string empty_name = share(empty);
  EXPECT_THROW(Velk::Array(empty_name, 1), std::runtime_error);
}

TEST_F(ArrayTest, ConcurrentShareCreatesOneSegment) {
  Velk::Array a(64);
  fill(a, 5);
  std::vector<std::string> names(8);
  std::vector<test_support::Thread> threads;
  for (auto& n : names) threads.emplace_back([&a, &n] { n = a.share(); });
  for (auto& t : threads) t.join();
  track(names[0]);
  for (const auto& n : names) EXPECT_EQ(n, names[0]);
  EXPECT_TRUE(holds(a.data(), a.size(), 5));
}

TEST_F(ArrayTest, SegmentIsRemovedWithItsOwner) {
  std::string name;
  {
    Velk::Array a(10);
    name = share(a);
    EXPECT_TRUE(segment_exists(name));
  }
  EXPECT_FALSE(segment_exists(name));
}

TEST_F(ArrayTest, SelfTest) { EXPECT_EQ(Velk::test_shared_memory(), ""); }

// Child processes report through their exit code; they leave with _exit so that nothing of
// the parent's state is torn down twice.
int wait_for(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

TEST_F(ArrayTest, AnotherProcessReadsAndWritesTheSegment) {
  constexpr std::size_t n = 1 << 16;
  Velk::Array a(n);
  fill(a, 17);
  const std::string name = share(a);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    try {
      Velk::Array peer(name, n);
      if (peer.size() != n) code = 2;
      else if (!holds(peer.data(), n, 17)) code = 3;
      else std::memset(peer.data() + n / 2, 0x5A, n / 2);
    } catch (...) {
      code = 4;
    }
    ::_exit(code);
  }
  ASSERT_EQ(wait_for(pid), 0);
  // The child's writes are in this process's own mapping: no copy was made.
  EXPECT_TRUE(holds(a.data(), n / 2, 17));
  EXPECT_TRUE(std::all_of(a.data() + n / 2, a.data() + n, [](std::uint8_t b) { return b == 0x5A; }));
  EXPECT_TRUE(segment_exists(name));
}

// ---- a /dev/shm with less room than an array ------------------------------------------

// The names in /dev/shm, one line each; "none" when it is empty.
std::string shm_entries() {
  std::string names;
  if (DIR* folder = ::opendir("/dev/shm")) {
    while (const dirent* entry = ::readdir(folder))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names += std::string(names.empty() ? "" : " ") + entry->d_name;
    ::closedir(folder);
  }
  return names.empty() ? "none" : names;
}

// Where /dev/shm has less room than an array, share() fails with the size and the
// system's reason, leaves no segment, and keeps the array private and whole; the process
// goes on, and an array that fits shares as ever. The room is reserved as the segment is
// made: a segment only sized would take a SIGBUS at the first page beyond the room.
TEST_F(ArrayTest, ShareFailsWhereSharedMemoryHasNoRoom) {
  // In a child whose /dev/shm is a small tmpfs, in a mount namespace of its own: no other
  // process on the machine sees it, and this one's stays as it was.
  const auto run = test_support::in_child([](const test_support::Child& child) {
    test_support::small_tmpfs("/dev/shm", 1 << 20);
    std::string found;
    Velk::Array big(4'000'000);
    fill(big, 9);
    try {
      big.share();
      found += "shared\n";
    } catch (const boost::interprocess::interprocess_exception& e) {
      found += fmt::format("thrown: {} (error code {})\n", e.what(),
                           static_cast<int>(e.get_error_code()));
    }
    const bool whole = big.size() == 4'000'000 && holds(big.data(), big.size(), 9);
    found += big.is_shared() ? "big: shared\n" : whole ? "big: private, whole\n" : "big: private, changed\n";
    found += "left: " + shm_entries() + "\n";
    Velk::Array small(100'000);
    fill(small, 4);
    const std::string name = small.share();
    Velk::Array peer(name, 100'000);
    found += holds(peer.data(), peer.size(), 4) ? "small: shared\n" : "small: other bytes\n";
    child.say(found);
  });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.ended, "exit 0");
  std::string report;
  for (const auto& text : run.said) report += text;
  EXPECT_EQ(report,
            fmt::format("thrown: Cannot make a shared memory segment of 4000000 bytes in /dev/shm: "
                        "No space left on device. (error code {})\n"
                        "big: private, whole\n"
                        "left: none\n"
                        "small: shared\n",
                        static_cast<int>(boost::interprocess::out_of_space_error)));
}

TEST_F(ArrayTest, SegmentMadeByAnotherProcess) {
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    int code = 0;
    try {
      auto owner = std::make_unique<Velk::Array>(300);
      fill(*owner, 29);
      const std::string made = owner->share();
      if (::write(to_parent[1], made.data(), made.size()) != static_cast<ssize_t>(made.size())) code = 2;
      char done = 0;
      if (code == 0 && ::read(to_child[0], &done, 1) != 1) code = 3;
      if (code == 0 && owner->data()[0] != 0xEE) code = 5;
      owner.reset();  // the creator removes the name
    } catch (...) {
      code = 4;
    }
    ::_exit(code);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  char buffer[64] = {};
  const ssize_t got = ::read(to_parent[0], buffer, 36);
  ::close(to_parent[0]);
  ASSERT_EQ(got, 36);
  const std::string name(buffer, 36);
  track(name);
  {
    Velk::Array peer(name, 300);
    EXPECT_TRUE(holds(peer.data(), 300, 29));
    peer.data()[0] = 0xEE;
  }
  EXPECT_EQ(::write(to_child[1], "x", 1), 1);
  ::close(to_child[1]);
  EXPECT_EQ(wait_for(pid), 0);
  EXPECT_FALSE(segment_exists(name));
}

}  // namespace
