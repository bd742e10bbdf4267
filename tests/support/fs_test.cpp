/*
 * Runs the file helpers against a real temporary folder and checks both the result and what is
 * left on disk. Writes are judged by the target's content plus an exact listing of the folder,
 * which exposes leftover temporaries. Reads are judged by the difference between no value, a
 * too-large result and a thrown error. Links are planted at the target, at likely temporary names
 * and in parent folders to show which are replaced, followed or refused. Several tests change
 * process-wide state such as the umask, the current folder or HOME, and put it back afterwards.
 */
#include "velk/fs.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/subprocess.hpp"
#include "velk/errors.hpp"

namespace {

namespace stdfs = std::filesystem;
using velk::testing::read_file;
using velk::testing::write_file;

// Sets the process's umask for as long as it lives.
class ScopedUmask {
 public:
  // umask() returns the mask it replaces, which is kept for the destructor. The mask belongs to
  // the whole process, so other threads see the change too.
  explicit ScopedUmask(::mode_t mask) : before_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(before_); }
  // A copy would restore the old mask a second time, possibly in the middle of another object's
  // scope.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  ::mode_t before_;
};

// Gives each test its own folder: the framework builds a new fixture object per test, so dir_ and
// its files are not shared between tests. remove_all deletes planted links themselves and does not
// follow them.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = velk::testing::make_temp_dir("velk-fs"); }
  void TearDown() override { stdfs::remove_all(dir_); }

  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  // The path of `name` with a NUL byte and more after it.
  std::string with_nul(const std::string& name) const {
    // For "file" this gives dir/file, a NUL and x. A system call would stop at the NUL and open
    // the real file, so the path has to be rejected before it gets that far.
    std::string out = at(name);
    out += '\0';
    out += "x";
    return out;
  }
  // Every name in the folder, links and folders included.
  std::set<std::string> names() const {
    // Entries are listed without following them, so a dangling link still counts. Comparing the
    // whole set catches a stray temporary whatever its name is.
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  std::string dir_;
};

// ------------------------------------------------------------ errors ------

TEST(FsErrors, PythonTextAndKindByErrno) {
  // Joins the reported kind and the text, so one comparison covers both the choice of exception
  // and its wording.
  const auto message = [](int err) {
    try {
      velk::fs::throw_os_error(err, "/a/b'c\n");
    } catch (const velk::OSError& e) {
      return velk::error_type_name(e) + " " + e.what();
    }
    return std::string("nothing thrown");
  };
  // The path contains a single quote, so Python's repr switches to double quotes, and the newline
  // appears as a backslash and an n.
  EXPECT_EQ(message(ENOENT), "FileNotFoundError [Errno 2] No such file or directory: \"/a/b'c\\n\"");
  EXPECT_EQ(message(EACCES), "PermissionError [Errno 13] Permission denied: \"/a/b'c\\n\"");
  // EPERM and EACCES share one kind but keep their own number and text. EIO has no kind of its own
  // and stays a plain OSError.
  EXPECT_EQ(message(EPERM), "PermissionError [Errno 1] Operation not permitted: \"/a/b'c\\n\"");
  EXPECT_EQ(message(EIO), "OSError [Errno 5] Input/output error: \"/a/b'c\\n\"");
}

// ---------------------------------------------------------- descriptor ----

TEST(FileDescriptor, OwnsMovesReleasesAndReportsCloseErrors) {
  // The number is kept in raw so that the kernel can be asked about it after the owner has
  // changed.
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  velk::fs::FileDescriptor a(raw);
  velk::fs::FileDescriptor b(std::move(a));
  // The source must be empty after the move, or two owners would close the same number.
  EXPECT_FALSE(a);
  EXPECT_EQ(a.get(), -1);
  EXPECT_EQ(b.get(), raw);
  b.close("/dev/null");
  // F_GETFD fails on a number that is not open, which makes it a probe for whether the close
  // really happened.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "close() closed nothing";
  b.close();  // nothing owned: no effect

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    velk::fs::FileDescriptor c(raw);
    // Ownership returns to the caller, so leaving this scope must not close the descriptor.
    EXPECT_EQ(c.release(), raw);
  }
  EXPECT_NE(::fcntl(raw, F_GETFD), -1) << "a released descriptor was closed";
  {
    velk::fs::FileDescriptor d(raw);
    velk::fs::FileDescriptor e;
    // After the move assignment e is the owner, so the end of the scope closes the number through
    // e.
    e = std::move(d);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "the destructor closed nothing";

  // A descriptor number that is not open: close fails, and says so.
  int unused = 900;
  while (::fcntl(unused, F_GETFD) != -1) ++unused;
  // The wrapper accepts the number without complaint, and the error, EBADF or 9, appears at
  // close().
  velk::fs::FileDescriptor bad(unused);
  try {
    bad.close("/some/file");
    ADD_FAILURE() << "close of a closed descriptor did not throw";
  } catch (const velk::OSError& e) {
    EXPECT_STREQ(e.what(), "[Errno 9] Bad file descriptor: '/some/file'");
  }
  // The number is given up although the close failed. Keeping it would risk a later close hitting
  // a descriptor that had since reused the number.
  EXPECT_FALSE(bad);
}

// -------------------------------------------------------- write_atomic ----

TEST_F(FsTest, WriteCreatesAndReplacesTheWholeFile) {
  const std::string target = at("out.json");
  const std::string big(300000, 'x');
  // Going from 300000 bytes to "short" would expose an old tail left in place. The last round
  // shows that empty content still gives a file.
  for (const std::string& content : {std::string("first"), big, std::string("short"), std::string()}) {
    velk::fs::write_atomic(target, content);
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(names(), std::set<std::string>{"out.json"}) << "a temporary file was left behind";
  }
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Clears the allowed bits and expects nothing to remain: 0600 passes as a narrower mode, while
  // 0664 would leave 0020.
  EXPECT_EQ(st.st_mode & 0777 & ~0644, 0u) << "wider than 0644";

  // A relative path lands in the current folder's file.
  const stdfs::path before = stdfs::current_path();
  // The current folder is process-wide, so it is put back straight after the write and before the
  // check uses an absolute path.
  stdfs::current_path(dir_);
  velk::fs::write_atomic("relative.txt", "here");
  stdfs::current_path(before);
  EXPECT_EQ(read_file(at("relative.txt")), "here");
}

TEST_F(FsTest, WriteWithoutSyncIsWholeAndInPlaceAndSyncPathFlushesIt) {
  const std::string target = at("later.txt");
  velk::fs::write_atomic(target, "old");
  // Leaving out the sync may weaken durability after a crash, but the replacement must look just
  // as complete to readers.
  velk::fs::write_atomic(target, "new text", {.sync = false});
  EXPECT_EQ(read_file(target), "new text");
  EXPECT_EQ(names(), std::set<std::string>{"later.txt"}) << "a temporary file was left behind";
  // Both a file and a folder are accepted. On Linux a file's data and the folder entry that names
  // it are flushed separately.
  velk::fs::sync_path(target);
  velk::fs::sync_path(dir_);

  // Never through a link, and a missing file is named.
  stdfs::create_symlink(target, at("link"));
  // The link leads to an existing file, so the error can come only from the link itself.
  EXPECT_THROW(velk::fs::sync_path(at("link")), velk::OSError);
  try {
    velk::fs::sync_path(at("missing"));
    ADD_FAILURE() << "no error";
  } catch (const velk::FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + at("missing") + "'");
  }
}

TEST_F(FsTest, WriteInPiecesIsWholeOrNothing) {
  const std::string target = at("out.json");
  // The producer receives a callback and may call it repeatedly. The pieces are joined in order,
  // and an empty piece adds nothing and does not end the output.
  velk::fs::write_atomic_pieces(target, [](const std::function<void(std::string_view)>& write) {
    write("one ");
    write("");
    write("two");
  });
  EXPECT_EQ(read_file(target), "one two");
  // A producer that fails part-way leaves the old file and no temporary.
  EXPECT_THROW(velk::fs::write_atomic_pieces(target,
                                             [](const std::function<void(std::string_view)>& write) {
                                               // One piece has already been handed over when the
                                               // producer throws, so there is partial output to
                                               // discard. The producer's own exception must reach
                                               // the caller as it is.
                                               write("half");
                                               throw velk::ValueError("no more");
                                             }),
               velk::ValueError);
  EXPECT_EQ(read_file(target), "one two");
  EXPECT_EQ(names(), std::set<std::string>{"out.json"});
}

TEST_F(FsTest, LinkAtTheTargetIsReplacedNeverWrittenThrough) {
  const std::string outside = velk::testing::make_temp_dir("velk-fs-victim");
  write_file(outside + "/victim", "precious");
  struct Case {
    std::string link_to;
  };
  // The first link leads to an existing file, the second to a name that does not exist yet.
  // Following the first would overwrite content, and following the second would create a file
  // outside the folder.
  const Case cases[] = {{outside + "/victim"}, {outside + "/created-through-link"}};
  for (const Case& c : cases) {
    const std::string target = at("out.json");
    // Clears the regular file left by the previous round, since creating a link fails where a name
    // already exists. In the first round there is nothing to remove, which is not an error.
    stdfs::remove(target);
    stdfs::create_symlink(c.link_to, target);
    velk::fs::write_atomic(target, "new content");
    // is_symlink looks at the entry itself, so this tells a replaced link from one that was
    // written through.
    EXPECT_FALSE(stdfs::is_symlink(target)) << c.link_to;
    EXPECT_EQ(read_file(target), "new content");
  }
  EXPECT_EQ(read_file(outside + "/victim"), "precious");
  EXPECT_FALSE(stdfs::exists(outside + "/created-through-link"));
  stdfs::remove_all(outside);
}

TEST_F(FsTest, LinksAtGuessableTemporaryNamesAreNeverFollowed) {
  const std::string outside = velk::testing::make_temp_dir("velk-fs-victim");
  write_file(outside + "/victim", "precious");
  // Names a fixed-name scheme would use.
  const std::vector<std::string> planted = {"out.json.tmp", ".out.json.tmp", "out.json.tmp-velk-pipeline",
                                            "out.json~", ".out.json.tmp-"};
  // The links stand before the write begins. Opening a temporary at one of these names without
  // exclusive creation would truncate the outside file.
  for (const auto& name : planted) stdfs::create_symlink(outside + "/victim", at(name));
  velk::fs::write_atomic(at("out.json"), "new content");
  EXPECT_EQ(read_file(at("out.json")), "new content");
  EXPECT_EQ(read_file(outside + "/victim"), "precious");
  std::set<std::string> expected(planted.begin(), planted.end());
  expected.insert("out.json");
  // The planted links must survive too, so the writer may neither reuse nor clean up names it did
  // not create.
  EXPECT_EQ(names(), expected);
  stdfs::remove_all(outside);
}

TEST_F(FsTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  // Rename fails: the target is a folder that holds a file.
  stdfs::create_directory(at("taken"));
  // The inner file shows that the folder is neither emptied nor swapped out when the rename is
  // refused.
  write_file(at("taken/inner"), "kept");
  try {
    velk::fs::write_atomic(at("taken"), "data");
    ADD_FAILURE() << "writing over a folder did not throw";
  } catch (const velk::OSError& e) {
    // The message has to name the target the caller asked for, not the temporary that was being
    // renamed.
    EXPECT_NE(std::string(e.what()).find("'" + at("taken") + "'"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(at("taken/inner")), "kept");
  EXPECT_EQ(names(), std::set<std::string>{"taken"});

  // The write itself fails part-way (the file size limit is hit), in a child
  // process so that the limit stays there.
  write_file(at("out.json"), "old content");
  const std::string big(1 << 20, 'y');
  const std::string target = at("out.json");
  const auto write_over_the_limit = [&] {
    // By default SIGXFSZ ends the process. Once it is ignored, the write returns EFBIG, number 27,
    // and the error path can run.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    // The content is 1 MiB and the limit 64 KiB, so the first 65536 bytes fit and the failure
    // comes with a temporary already partly filled.
    limit.rlim_cur = limit.rlim_max = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The exit code carries the result to the parent: 0 for the expected message, 1 when nothing
    // was thrown and 2 for any other OSError text.
    int code = 1;
    try {
      velk::fs::write_atomic(target, big);
    } catch (const velk::OSError& e) {
      code = std::string(e.what()) == "[Errno 27] File too large: '" + target + "'" ? 0 : 2;
    }
    // _exit: the child holds none of the parent's threads, so static
    // destructors that join them would wait forever.
    ::_exit(code);
  };
  // The child works in the same folder, so the parent can afterwards check the old content and
  // look for leftovers.
  EXPECT_EXIT(write_over_the_limit(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(names(), (std::set<std::string>{"out.json", "taken"}));

  // No folder: nothing is made.
  EXPECT_THROW(velk::fs::write_atomic(at("missing/out.json"), "data"), velk::FileNotFoundError);
  // Cut at the NUL this path would name the existing out.json, so it must be refused as a bad
  // value.
  EXPECT_THROW(velk::fs::write_atomic(with_nul("out.json"), "data"), velk::ValueError);
  EXPECT_EQ(names(), (std::set<std::string>{"out.json", "taken"}));
}

TEST_F(FsTest, ConcurrentWritersNeverTearTheFile) {
  const std::string target = at("shared.txt");
  constexpr int kWriters = 4;
  std::vector<std::string> contents;
  // The lengths are 100000, 107919, 115838 and 123757, with letters a to d. A shortened, mixed or
  // overlaid file therefore equals none of the four.
  for (int w = 0; w < kWriters; ++w) contents.push_back(std::string(100000 + w * 7919, static_cast<char>('a' + w)));

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> seen{0};
  std::thread reader([&] {
    while (!stop) {
      // The cap lies far above the longest content, so a mismatch cannot come from the size limit.
      const auto got = velk::fs::read_capped(target, 1 << 20);
      // Until the first writer has put its file in place there is nothing to read, and that does
      // not count as torn.
      if (!got) continue;
      ++seen;
      bool whole = false;
      for (const auto& c : contents) whole = whole || got->bytes == c;
      if (!whole) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      // Each thread has its own copy of w, since the loop variable changes while the threads run.
      // contents is complete before any thread starts and is only read from then on.
      for (int i = 0; i < 25; ++i) velk::fs::write_atomic(target, contents[w]);
    });
  for (auto& t : writers) t.join();
  // Set after the writers are joined, so the reader stays active for as long as any of them is
  // replacing the file.
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << seen.load() << " reads";
  EXPECT_EQ(names(), std::set<std::string>{"shared.txt"});
}

// --------------------------------------------------------- read_capped ----

TEST_F(FsTest, ReadStopsAtTheCap) {
  struct Case {
    std::size_t file_bytes;
    std::size_t cap;
    bool too_large;
  };
  // The limit is inclusive: 10 bytes fit a cap of 10 and 11 do not. With a cap of 0 an empty file
  // is still accepted, while one byte is too many.
  const Case cases[] = {{0, 0, false}, {0, 10, false}, {10, 10, false}, {11, 10, true}, {5000, 10, true}, {1, 0, true}};
  for (const Case& c : cases) {
    const std::string content(c.file_bytes, 'z');
    write_file(at("f"), content);
    const auto got = velk::fs::read_capped(at("f"), c.cap);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->too_large, c.too_large) << c.file_bytes << " bytes, cap " << c.cap;
    // A file over the cap yields no partial content, so a caller cannot mistake a cut text for the
    // whole.
    EXPECT_EQ(got->bytes, c.too_large ? "" : content);
    // For a regular file the full size is given even when the content is withheld: 5000 bytes
    // under a cap of 10 report 5000.
    EXPECT_EQ(got->size, c.file_bytes);
  }
  // Files under /proc report size 0: the cap still holds, the content still comes.
  const auto small = velk::fs::read_capped("/proc/self/status", 16);
  ASSERT_TRUE(small.has_value());
  EXPECT_TRUE(small->too_large);
  EXPECT_TRUE(small->bytes.empty());
  // With no usable size from the system, the figure is the cap plus one: 16 + 1 = 17. One byte
  // beyond the cap is enough to know that the file is too large.
  EXPECT_EQ(small->size, 17u);
  const auto whole = velk::fs::read_capped("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole.has_value());
  EXPECT_FALSE(whole->too_large);
  EXPECT_NE(whole->bytes.find("Name:"), std::string::npos);
}

TEST_F(FsTest, ReadGivesNothingForWhatIsNoRegularFile) {
  write_file(at("file"), "content");
  stdfs::create_directory(at("folder"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);  // would block a plain open
  stdfs::create_symlink(at("nowhere"), at("dangling"));
  // A link to itself can never be resolved. The open fails with ELOOP, which is expected to count
  // as no file.
  stdfs::create_symlink(at("loop"), at("loop"));
  stdfs::create_symlink(at("file"), at("link"));
  stdfs::create_symlink(at("fifo"), at("link-to-fifo"));

  const std::string none[] = {at("missing"), at("folder"), at("fifo"), at("dangling"), at("loop"),
                              at("file/below"), at("link-to-fifo"), "/dev/null", with_nul("file")};
  // Missing paths, unresolvable links and things that are not regular files all give no value
  // instead of an error. The entry with the NUL would return "content" if it were cut at that
  // byte.
  for (const auto& path : none) EXPECT_FALSE(velk::fs::read_capped(path, 100).has_value()) << path;

  // A link is followed unless the caller says not to.
  EXPECT_EQ(velk::fs::read_capped(at("link"), 100)->bytes, "content");
  EXPECT_FALSE(velk::fs::read_capped(at("link"), 100, {.follow_links = false}).has_value());
  // The option concerns links alone, so a regular file reads the same with it.
  EXPECT_EQ(velk::fs::read_capped(at("file"), 100, {.follow_links = false})->bytes, "content");

  // Any other error throws, naming the path.
  const std::string long_name = at(std::string(300, 'n'));
  try {
    velk::fs::read_capped(long_name, 100);
    ADD_FAILURE() << "an overlong name did not throw";
  } catch (const velk::OSError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 36] File name too long: '" + long_name + "'");
  }
}

// ------------------------------------- write_atomic_below / read_capped_below --

TEST_F(FsTest, NothingBelowARootIsWrittenOrReadThroughALink) {
  // The file root/sub/deeper/out.txt, with something planted on its way.
  // A link is refused wherever it stands below the root, even one to a
  // folder inside it; the file the link would lead to is never written nor
  // read.
  const std::string outside = velk::testing::make_temp_dir("velk-fs-victim");
  const std::string root = at("root");
  // Under this umask a folder made 0755 less the umask is 0750, told apart
  // from 0700, from 0777 less the umask and from 0755 as such.
  const ScopedUmask umask(007);
  // Decides which checks run below: content and folder modes, a FolderLinkError that names the
  // link, or an OSError that must not be a FolderLinkError.
  enum class Outcome { written, link_refused, not_a_folder };
  struct Case {
    std::string what;
    // Called after both trees have been rebuilt, so a case starts from an empty root whatever the
    // previous one left.
    std::function<void()> plant;
    Outcome outcome;
  };
  const Case cases[] = {
      {"nothing yet: the folders are made", [] {}, Outcome::written},
      {"the folders already there", [&] { stdfs::create_directories(root + "/sub/deeper"); }, Outcome::written},
      {"sub a link to a folder outside", [&] { stdfs::create_directory_symlink(outside, root + "/sub"); },
       Outcome::link_refused},
      {"sub a dangling link", [&] { stdfs::create_directory_symlink(outside + "/none", root + "/sub"); },
       Outcome::link_refused},
      {"deeper a link to a folder outside",
       [&] {
         // The first folder is real here, so checking just the first step of the path would miss
         // the link at the second.
         stdfs::create_directory(root + "/sub");
         stdfs::create_directory_symlink(outside + "/deeper", root + "/sub/deeper");
       },
       Outcome::link_refused},
      {"sub a link to a folder inside the root",
       [&] {
         // The link stays inside the root, which shows that the rule is about links as such and
         // not about where they end.
         stdfs::create_directories(root + "/real/deeper");
         stdfs::create_directory_symlink(root + "/real", root + "/sub");
       },
       Outcome::link_refused},
      {"sub a file", [&] { write_file(root + "/sub", "in the way"); }, Outcome::not_a_folder},
  };
  for (const Case& c : cases) {
    // Deleting the root removes a planted link without touching the folder it leads to.
    stdfs::remove_all(root);
    stdfs::remove_all(outside);
    stdfs::create_directories(root);
    stdfs::create_directories(outside + "/deeper");
    // What a followed link would read, or write over.
    write_file(outside + "/deeper/out.txt", "outside");
    c.plant();
    // Taken before the write, to know whether the folders are the writer's own work. exists()
    // follows links, but the value is used just in the written cases, which plant none.
    const bool made = !stdfs::exists(root + "/sub");
    const auto links_left = [&] {
      return stdfs::is_symlink(root + "/sub") || stdfs::is_symlink(root + "/sub/deeper");
    };
    // Remembered so that the check after the call can tell whether a planted link was removed or
    // replaced.
    const bool had_link = links_left();
    switch (c.outcome) {
      case Outcome::written:
        velk::fs::write_atomic_below(root, "sub/deeper/out.txt", "inside");
        EXPECT_EQ(read_file(root + "/sub/deeper/out.txt"), "inside") << c.what;
        EXPECT_EQ(velk::fs::read_capped_below(root, "sub/deeper/out.txt", 100)->bytes, "inside") << c.what;
        // Folders made by the setup have mode 0770 under this umask (0777 less 007), so the 0750
        // check applies just to folders the writer made.
        if (made) {
          for (const std::string folder : {"/sub", "/sub/deeper"}) {
            struct stat st {};
            ASSERT_EQ(::stat((root + folder).c_str(), &st), 0) << folder;
            // The mask 07777 also covers the set-id and sticky bits, so the mode has to match
            // exactly.
            EXPECT_EQ(st.st_mode & 07777, 0750u) << c.what << ": " << folder << " made with another mode";
          }
        }
        break;
      case Outcome::link_refused:
        try {
          velk::fs::write_atomic_below(root, "sub/deeper/out.txt", "inside");
          ADD_FAILURE() << c.what << ": written";
        } catch (const velk::fs::FolderLinkError& e) {
          // The error must name the link that stopped the walk, which is the first one met: sub if
          // it is a link, otherwise deeper.
          const std::string link = stdfs::is_symlink(root + "/sub") ? root + "/sub" : root + "/sub/deeper";
          EXPECT_EQ(std::string(e.what()), "[Errno 40] Too many levels of symbolic links: '" + link + "'");
        }
        // Where the writer throws, the reader reports no file, in line with its answer for other
        // paths that cannot be resolved.
        EXPECT_FALSE(velk::fs::read_capped_below(root, "sub/deeper/out.txt", 100).has_value()) << c.what;
        break;
      case Outcome::not_a_folder:
        try {
          velk::fs::write_atomic_below(root, "sub/deeper/out.txt", "inside");
          ADD_FAILURE() << c.what << ": written";
        } catch (const velk::fs::FolderLinkError&) {
          // A regular file in the way also stops the walk at sub, but callers must be able to tell
          // it from a planted link.
          ADD_FAILURE() << c.what << ": taken for a link";
        } catch (const velk::OSError& e) {
          // ENOTDIR, number 20, is reported for the part that is in the way and not for the full
          // path requested.
          EXPECT_EQ(std::string(e.what()), "[Errno 20] Not a directory: '" + root + "/sub'");
        }
        EXPECT_FALSE(velk::fs::read_capped_below(root, "sub/deeper/out.txt", 100).has_value()) << c.what;
        break;
    }
    EXPECT_EQ(links_left(), had_link) << c.what << ": a link was replaced";
    EXPECT_EQ(read_file(outside + "/deeper/out.txt"), "outside") << c.what;
    EXPECT_FALSE(stdfs::exists(outside + "/none")) << c.what;
    if (c.outcome != Outcome::written) {
      // Following the link inside the root would have put the file here, where the checks on the
      // outside folder would not notice it.
      EXPECT_FALSE(stdfs::exists(root + "/real/deeper/out.txt")) << c.what;
    }
  }
  stdfs::remove_all(outside);
}

TEST_F(FsTest, TheRootItselfMayBeALinkAndThePathBelowItIsChecked) {
  // The root is the caller's choice: a link, or a path through one, is followed.
  stdfs::create_directories(at("real"));
  stdfs::create_directory_symlink(at("real"), at("root-link"));
  // up leads back to the test folder, so up/root-link passes through two links before it reaches
  // real.
  stdfs::create_directory_symlink(dir_, at("up"));
  for (const std::string& root : {at("root-link"), at("up/root-link")}) {
    // The root's own path is the content, so the second round cannot pass on what the first one
    // wrote.
    velk::fs::write_atomic_below(root, "sub/out.txt", root);
    EXPECT_EQ(read_file(at("real/sub/out.txt")), root);
    // Dot parts and doubled slashes are dropped before the walk, so this reaches the same file as
    // sub/out.txt.
    EXPECT_EQ(velk::fs::read_capped_below(root, "./sub//out.txt", 100)->bytes, root);
  }
  // The file's own name may be a link: it is replaced (write) or not followed
  // (read without follow_links), as with a path.
  write_file(at("secret"), "secret");
  stdfs::create_symlink(at("secret"), at("real/sub/planted.txt"));
  // By default a link is followed at the last part of the path, although one at a folder above it
  // is refused.
  EXPECT_EQ(velk::fs::read_capped_below(at("real"), "sub/planted.txt", 100)->bytes, "secret");
  EXPECT_FALSE(velk::fs::read_capped_below(at("real"), "sub/planted.txt", 100, {.follow_links = false}).has_value());
  velk::fs::write_atomic_below(at("real"), "sub/planted.txt", "mine");
  EXPECT_FALSE(stdfs::is_symlink(at("real/sub/planted.txt")));
  EXPECT_EQ(read_file(at("secret")), "secret");

  // Only a file below the root is named; a missing root is not made, nor
  // is a missing folder below it by a read.
  for (const std::string bad : {"../out.txt", "sub/../../out.txt", "/abs/out.txt", "", "sub/", "."}) {
    // Three of these climb out of the root or are absolute, and the others name no file. They are
    // errors in the argument and so throw for reads too, unlike a file that is merely absent.
    EXPECT_THROW(velk::fs::write_atomic_below(at("real"), bad, "x"), velk::ValueError) << bad;
    EXPECT_THROW(velk::fs::read_capped_below(at("real"), bad, 100), velk::ValueError) << bad;
  }
  // Writing makes missing folders below the root but not the root itself, so a mistyped root is
  // reported and does not grow a new tree.
  EXPECT_THROW(velk::fs::write_atomic_below(at("missing"), "out.txt", "x"), velk::FileNotFoundError);
  EXPECT_FALSE(velk::fs::read_capped_below(at("missing"), "out.txt", 100).has_value());
  EXPECT_FALSE(stdfs::exists(at("missing")));
  EXPECT_FALSE(velk::fs::read_capped_below(at("real"), "none/deeper/out.txt", 100).has_value());
  EXPECT_FALSE(stdfs::exists(at("real/none")));
}

// expand_user follows os.path.expanduser, including $HOME's trailing slashes
// and a home of "/".
TEST(PathSegmentsTest, DropsEmptyAndDotComponentsAndKeepsDotDot) {
  using Parts = std::vector<std::string_view>;
  EXPECT_EQ(velk::fs::path_segments("/a//./b/../c/"), (Parts{"a", "b", "..", "c"}));
  EXPECT_EQ(velk::fs::path_segments("x"), (Parts{"x"}));
  // A part is dropped only when it is exactly one dot. Names that begin with a dot, and three
  // dots, are ordinary.
  EXPECT_EQ(velk::fs::path_segments("../.x/..."), (Parts{"..", ".x", "..."}));
  EXPECT_EQ(velk::fs::path_segments(""), Parts{});
  // A path of slashes and dots alone has no parts, just like the empty path.
  EXPECT_EQ(velk::fs::path_segments("/./"), Parts{});
}

TEST(ExpandUserTest, ReplacesTheLeadingTildeLikePython) {
  const char* saved = std::getenv("HOME");
  // The value is copied because setenv may invalidate what getenv returned. The old pointer is
  // later compared with null and nothing more, which keeps an unset HOME apart from an empty one.
  const std::string saved_home = saved != nullptr ? saved : "";
  struct Case {
    const char* home;
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"/home/ann", "~", "/home/ann"},
      {"/home/ann", "~/.cache/x", "/home/ann/.cache/x"},
      {"/home/ann//", "~/x", "/home/ann/x"},
      {"/", "~/x", "/x"},
      {"/", "~", "/"},
      {"/home/ann", "/abs/~/x", "/abs/~/x"},
      {"/home/ann", "rel/x", "rel/x"},
      {"/home/ann", "", ""},
      {"/home/ann", "~no_such_user_velk/x", "~no_such_user_velk/x"},
      {"/home/ann", "~root/x", "/root/x"},
  };
  for (const Case& c : cases) {
    ::setenv("HOME", c.home, 1);
    // Trailing slashes of HOME are dropped before joining, so /home/ann// and ~/x give
    // /home/ann/x, yet a home of / stays / for a bare tilde. ~root is looked up by user and
    // ignores HOME, and an unknown user leaves the path as it was.
    EXPECT_EQ(velk::fs::expand_user(c.path), c.expected) << c.home << " " << c.path;
  }
  // Later tests in the same process have to find HOME as it was, including not set at all.
  if (saved != nullptr) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
