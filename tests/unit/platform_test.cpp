// The platform layer: folders, the I/O error text, the one owner of OS
// handles, and decisions that the system under Wine cannot show: the second
// route of a refused replace; and how a system message takes a file's name.
#include <gtest/gtest.h>

#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/handle.hpp"
#include "platform/process.hpp"
#include "platform/replace.hpp"
#include "support/temp_dir.hpp"
#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace nimbra::platform {
namespace {

#ifdef _WIN32
constexpr std::uint32_t kAccessDenied = 5, kSharingViolation = 32, kNotFound = 2;
#else
constexpr std::uint32_t kAccessDenied = 13, kSharingViolation = 11, kNotFound = 2;
#endif

TEST(Replace, SecondRouteOnlyAfterARefusalAndTheFirstErrorWhenBothFail) {
#ifdef _WIN32
  const bool refusals_retried = true;  // a scanner holding the destination
#else
  const bool refusals_retried = false;  // rename() replaces whatever holds the file
#endif
  struct Case {
    const char* name;
    std::expected<void, RouteFailure> first;
    bool second_succeeds;
    bool second_tried;
    std::expected<void, std::string> outcome;
  } cases[] = {
      {"first route works", {}, true, false, {}},
      {"sharing violation, second works", std::unexpected(RouteFailure{kSharingViolation, "held"}), true,
       refusals_retried, refusals_retried ? std::expected<void, std::string>() : std::unexpected("held")},
      {"access denied, second works", std::unexpected(RouteFailure{kAccessDenied, "denied"}), true, refusals_retried,
       refusals_retried ? std::expected<void, std::string>() : std::unexpected("denied")},
      {"access denied, second fails too", std::unexpected(RouteFailure{kAccessDenied, "denied"}), false,
       refusals_retried, std::unexpected("denied")},
      {"not found: no second route", std::unexpected(RouteFailure{kNotFound, "missing"}), true, false,
       std::unexpected("missing")},
  };
  for (const auto& c : cases) {
    bool tried = false;
    auto outcome = replace_by_two_routes([&] { return c.first; },
                                         [&] {
                                           tried = true;
                                           return c.second_succeeds;
                                         });
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(tried, c.second_tried) << c.name;
  }
}

// A profile folder deep enough (and Chinese) that the installer's path passes
// what Windows starts a program by: the program is started by its short
// path, which names the same file; shorter paths are used as they are.
TEST(LaunchPath, ShortPathForAPathTooLongToStart) {
  test::TempDir tmp;
  Path folder = tmp.path();
  for (int i = 0; i < 8; ++i) folder = join(folder, "张伟的电脑配置文件夹张伟的电脑配置文件夹张伟的电脑配置文件夹");
  ASSERT_TRUE(create_folders(folder));
  const Path deep = join(folder, "nimbra-setup.exe");
  const Path plain = join(tmp.path(), "nimbra-setup.exe");
  for (const Path& p : {deep, plain}) std::ofstream(p, std::ios::binary) << "MZ the installer";
  ASSERT_GT(deep.native().size(), 260u);

  EXPECT_EQ(launch_path(plain), plain);
  Path started = launch_path(deep);
#ifdef _WIN32
  EXPECT_LT(started.native().size(), 260u);
  std::string text = path_text(started);
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      << text;
  EXPECT_TRUE(text.ends_with(".EXE")) << text;
#else
  EXPECT_EQ(started, deep);
#endif
  std::ifstream in(started, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "MZ the installer");
}

// The system's messages are fetched with their inserts left in; only %1, the
// file the failure is about, is filled, read as the system's formatter reads
// it, and the path itself is never read for inserts.
TEST(FileErrorText, ThePathTakesThePlaceOfInsertOneOnly) {
  const std::string file = "C:\\Users\\ann\\AppData\\Roaming\\x\\setup.exe";
  struct Case {
    const char* name;
    std::string message;
    std::string filled;
  } cases[] = {
      {"no insert", "Access is denied.", "Access is denied."},
      {"one insert (Wine)", "Bad EXE format for %1.", "Bad EXE format for " + file + "."},
      {"one insert first (Windows)", "%1 is not a valid Win32 application.",
       file + " is not a valid Win32 application."},
      {"insert twice", "%1 or %1", file + " or " + file},
      {"other inserts stay", "Cannot run %1 in %2 mode, %3.", "Cannot run " + file + " in %2 mode, %3."},
      {"escaped percent is no insert", "100%% done, %%1", "100%% done, %%1"},
      {"escaped percent, then the insert", "%%%1", "%%" + file},
      {"inserts 10 to 19 are others", "%10 and %19 but %1", "%10 and %19 but " + file},
      {"insert with its printf format", "%1!s! failed", file + " failed"},
      {"a format never closed stays", "%1!s failed", file + "!s failed"},
      {"lone percent at the end", "50%", "50%"},
      {"insert at the end", "cannot start %1", "cannot start " + file},
      {"empty message", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_file_insert(c.message, file), c.filled) << c.name;
  EXPECT_EQ(fill_file_insert("run %1.", "C:\\100%1\\%2.exe"), "run C:\\100%1\\%2.exe.");
}

TEST(FileErrorText, SystemMessagesForAFile) {
  test::TempDir tmp;
  const Path file = join(tmp.path(), "设置 %1.exe");
  // Not found: no insert, the text as for any I/O error.
  EXPECT_EQ(file_error_text(kNotFound, file), io_error_text(kNotFound));
#ifdef _WIN32
  // ERROR_BAD_EXE_FORMAT: both Windows' and Wine's message have the insert.
  ASSERT_NE(io_error_text(193).find("%1"), std::string::npos) << io_error_text(193);
  std::string text = file_error_text(193, file);
  EXPECT_NE(text.find(path_text(file)), std::string::npos) << text;
  EXPECT_EQ(text.find("%1", text.find(path_text(file)) + path_text(file).size()), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" (os error 193)")) << text;
#endif
}

TEST(Folders, CreatesParentsAcceptsExistingAndRefusesAFile) {
  test::TempDir dir;
  platform::Path deep = platform::join(platform::join(platform::join(dir.path(), "a"), "b"), "c");
  ASSERT_TRUE(platform::create_folders(deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(platform::create_folders(deep));  // existing folder is fine

  platform::Path file = platform::join(dir.path(), "file");
  std::ofstream(file) << "x";
  auto r = platform::create_folders(file);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(" (os error "), std::string::npos) << r.error();
}

TEST(Folders, JoinInsertsOneSeparator) {
#ifdef _WIN32
  EXPECT_EQ(platform::join(platform::Path(L"C:\\R"), "x").native(), L"C:\\R\\x");
  EXPECT_EQ(platform::join(platform::Path(L"C:\\R\\"), "x").native(), L"C:\\R\\x");
  EXPECT_EQ(platform::join(platform::Path(L"C:/R/"), "x").native(), L"C:/R/x");
  EXPECT_EQ(platform::join(platform::Path(L"C:"), "x").native(), L"C:\\x");
#else
  EXPECT_EQ(platform::join(platform::Path("/r"), "x").native(), "/r/x");
  EXPECT_EQ(platform::join(platform::Path("/r/"), "x").native(), "/r/x");
#endif
  EXPECT_EQ(platform::join(platform::Path(), "x"), platform::Path("x"));
}

TEST(IoErrorText, MessageThenCode) {
  std::string text = platform::io_error_text(2);
  EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
  EXPECT_GT(text.size(), std::string(" (os error 2)").size());
  EXPECT_NE(text[text.size() - 14], ' ') << "trailing white space must be removed: " << text;
}

// A handle kind whose close only records what it was given.
struct Recorded {
  using Value = int;
  static inline std::vector<int> closed;
  static inline bool close_succeeds = true;
  static Value invalid() noexcept { return 0; }
  static bool close(Value value) noexcept {
    closed.push_back(value);
    return close_succeeds;
  }
};
using RecordedHandle = UniqueHandle<Recorded>;

class UniqueHandleTest : public testing::Test {
 protected:
  void SetUp() override {
    Recorded::closed.clear();
    Recorded::close_succeeds = true;
  }
};

TEST_F(UniqueHandleTest, ClosesEachValueExactlyOnceWhateverMovesIt) {
  {
    RecordedHandle none;
    EXPECT_FALSE(none);
    RecordedHandle a(1);
    RecordedHandle b(std::move(a));
    EXPECT_FALSE(a) << "a moved-from handle owns nothing";
    EXPECT_EQ(b.get(), 1);
    RecordedHandle c(2);
    c = std::move(b);  // gives back 2 at once, takes 1
    EXPECT_EQ(Recorded::closed, std::vector<int>{2});
    EXPECT_FALSE(b);
    RecordedHandle& same = c;
    c = std::move(same);
    EXPECT_EQ(c.get(), 1) << "moved onto itself, it keeps its value";
    c.reset(3);
    EXPECT_EQ(Recorded::closed, (std::vector<int>{2, 1}));
    // Types that hold one move by their defaulted moves, a vector's growth too.
    struct Holder {
      RecordedHandle handle;
      std::string name;
    };
    std::vector<Holder> holders;
    for (int v = 10; v < 20; ++v) holders.push_back({RecordedHandle(v), "h"});
    EXPECT_EQ(Recorded::closed.size(), 2u);
  }
  std::vector<int> closed = Recorded::closed;
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<int>{1, 2, 3, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
}

TEST_F(UniqueHandleTest, CloseSaysWhatTheSystemSaidAndOwnsNothingAfter) {
  struct Case {
    const char* name;
    int value;
    bool close_succeeds;
    bool reported;
    std::vector<int> closed;
  } cases[] = {
      {"closed", 1, true, true, {1}},
      {"refused: given back all the same, never again", 1, false, false, {1}},
      {"nothing owned: a success, nothing closed", 0, false, true, {}},
  };
  for (const auto& c : cases) {
    Recorded::closed.clear();
    Recorded::close_succeeds = c.close_succeeds;
    {
      RecordedHandle h(c.value);
      EXPECT_EQ(h.close(), c.reported) << c.name;
      EXPECT_FALSE(h) << c.name;
    }
    EXPECT_EQ(Recorded::closed, c.closed) << c.name;
  }
  Recorded::closed.clear();
  int kept = RecordedHandle(4).release();
  EXPECT_EQ(kept, 4);
  EXPECT_TRUE(Recorded::closed.empty()) << "released, not closed";
}

// The real handles through the file types' moves: the file moved onto
// another closes the one it held (its lock goes), and the moved-from file,
// destroyed, leaves the handle it gave away open for writing.
TEST(AtomicFile, AMovedFileKeepsItsHandleAndGivesUpTheOneItHeld) {
  test::TempDir dir;
  const Path first = join(dir.path(), "first"), second = join(dir.path(), "second");
  std::optional<std::expected<AtomicFile, std::string>> a = AtomicFile::create(first, join(dir.path(), "first.tmp"));
  auto b = AtomicFile::create(second, join(dir.path(), "second.tmp"));
  ASSERT_TRUE(*a && b);
  ASSERT_FALSE(AtomicFile::create(second, join(dir.path(), "second.tmp"))) << "held: a second writer is refused";
  *b = std::move(**a);
  a.reset();
  EXPECT_TRUE(AtomicFile::create(second, join(dir.path(), "second.tmp"))) << "the replaced file's handle is closed";
  ASSERT_TRUE(b->write_all(std::string_view("moved")));
  ASSERT_TRUE(b->finish());
  ASSERT_TRUE(b->replace());
  std::ifstream in(first, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "moved");
}

}  // namespace
}  // namespace nimbra::platform
