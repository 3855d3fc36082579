// The Unicode helpers, %q quoting, safe files and the SQLite transaction.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "test_util.hpp"

using namespace tandem;
using tandem::testutil::TempDir;

TEST(BaseText, RuneCountsAndDecoding) {
  struct Case {
    std::string_view text;
    size_t runes;
    bool valid;
  };
  // Each byte that belongs to no valid sequence counts as one rune: the cut-off E2 82 gives 2 and
  // the surrogate ED A0 80 gives 3. EF BF BD is a properly encoded U+FFFD, so it must not be taken
  // for a decoding error.
  const Case cases[] = {
      {"", 0, true},          {"abc", 3, true},       {"h\xC3\xA9", 2, true},  {"\xF0\x9F\x98\x80", 1, true},
      {"\xFF", 1, false},     {"\xE2\x82", 2, false}, {"\xC0\x80", 2, false},  {"\xED\xA0\x80", 3, false},
      {"\xEF\xBF\xBD", 1, true},
      // Past the plain runs that are read eight bytes at a time.
      {"abcdefghij\xFF", 11, false}, {"abcdefgh\xC3\xA9ijklmnop\xE2\x82", 19, false},
      {"abcdefgh\xC3\xA9ijklmnopq", 18, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runeCount(c.text), c.runes) << quoteGo(c.text);
    EXPECT_EQ(validUtf8(c.text), c.valid) << quoteGo(c.text);
  }
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(toValidUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

// The fast scan must stop exactly where a byte-by-byte one does, wherever the byte sits in a
// block of sixteen and in the tail after the last whole block.
TEST(BaseText, PlainJsonTextScanStopsAtTheFirstMark) {
  // The reference scan. The cast matters where char is signed: bytes from 0x80 up would be
  // negative and pass for control characters.
  auto slow = [](std::string_view s, size_t i, bool markup) {
    for (; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || (markup && (c == '<' || c == '>' || c == '&')))
        break;
    }
    return i;
  };
  // Holds near misses beside the real marks: 0x1f stops the scan but a space does not, 0x7f passes
  // while 0x80 stops, and = lies between < and >, which stop it only with markup set.
  const char marks[] = {'"', '\\', '<', '>', '&', '\0', '\x1f', '\x7f', ' ', '\x80', '\xff', '=', '?', '%'};
  // Lengths around the block size: 15 is all tail, 16 one whole block, 17 a block and one byte, 47
  // two blocks and the longest tail.
  for (size_t len : {0, 1, 15, 16, 17, 33, 47}) {
    std::string base(len, 'a');
    for (bool markup : {false, true}) {
      EXPECT_EQ(skipPlainJsonText(base, 0, markup), len);
      for (size_t at = 0; at < len; ++at)
        for (char m : marks) {
          std::string s = base;
          s[at] = m;
          // Starting at 0, halfway and on the mark itself shifts the blocks against the text; the
          // result is an index into the whole string, not a distance from the start.
          for (size_t from : {size_t{0}, at / 2, at})
            EXPECT_EQ(skipPlainJsonText(s, from, markup), slow(s, from, markup))
                << len << " " << at << " " << int(static_cast<unsigned char>(m)) << " " << markup;
        }
    }
  }
}

TEST(BaseText, FoldingCaseAndSpace) {
  EXPECT_TRUE(equalFold("Straße", "STRAßE"));
  // Three bytes match one here, so a difference in byte length alone cannot rule out a match.
  EXPECT_TRUE(equalFold("\xE2\x84\xAA", "k"));  // KELVIN SIGN folds to k
  EXPECT_FALSE(equalFold("ab", "abc"));
  EXPECT_FALSE(equalFold("é", "e"));
  EXPECT_EQ(toLower("ÀÉÎ Ab"), "àéî ab");
  // Lowering replaces an invalid byte with U+FFFD, while trimSpace below leaves it as it is.
  EXPECT_EQ(toLower("A\xFF"), "a\xEF\xBF\xBD");
  EXPECT_EQ(trimSpace("\xC2\xA0 x y\t\n\xE3\x80\x80"), "x y");
  EXPECT_EQ(trimSpace("\xFF "), "\xFF");
  // No-break space separates fields too, and runs of space or space at the ends give no empty
  // fields.
  auto f = fields(" a\xC2\xA0" "b  c\n");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "a");
  EXPECT_EQ(f[1], "b");
  EXPECT_EQ(f[2], "c");
  EXPECT_TRUE(isLetterRune(U'ß'));
  // A superscript two is a number but not a decimal digit, so the two predicates must differ on
  // it.
  EXPECT_TRUE(isNumberRune(U'²'));
  EXPECT_FALSE(isDigitRune(U'²'));
  EXPECT_FALSE(isLetterRune(U'-'));
}

TEST(BaseText, QuoteAsGo) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {"\x01\x7F", R"("\x01\x7f")"},
      {"\xFF", R"("\xff")"},
      {"é\xC2\xA0", "\"é\\u00a0\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteGo(c.in), c.out);
}

TEST(BaseText, FloatsAsGoPrintsThem) {
  struct Case {
    double f;
    std::string_view out;
  };
  // The exponent form starts at 1e6 and below 0.0001, with at least two exponent digits: 123456
  // stays plain, 1234567 becomes 1.234567e+06. Negative zero keeps its sign.
  const Case cases[] = {{1, "1"},           {0.5, "0.5"},       {-2.25, "-2.25"}, {123456, "123456"},
                        {1e6, "1e+06"},     {1234567, "1.234567e+06"}, {0.0001, "0.0001"},
                        {0.00001, "1e-05"}, {1e21, "1e+21"},    {-0.0, "-0"}};
  for (const auto& c : cases) EXPECT_EQ(formatGoFloat(c.f), c.out) << c.f;
}

TEST(BaseFiles, NoFollowReadsAndAtomicWrites) {
  TempDir dir;
  std::string file = dir.path + "/a.txt";
  ASSERT_TRUE(writeFileAtomic(file, "hello", 0644));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(readRegularFileNoFollow(file).value_or(""), "hello");
  auto over = readRegularFileNoFollow(file, 4);  // one past the limit
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "read " + file + ": file too large");
  // The limit is inclusive: the five bytes of the file pass with a limit of 5.
  EXPECT_TRUE(readRegularFileNoFollow(file, 5));

  std::string link = dir.path + "/link.txt";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  auto viaLink = readRegularFileNoFollow(link);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().text(), "open " + link + ": too many levels of symbolic links");
  // A folder can be opened for reading, so this refusal has to come from a check of the file type
  // rather than from a failed open.
  auto folder = readRegularFileNoFollow(dir.path);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "open " + dir.path + ": not a regular file");
  auto missing = readRegularFileNoFollow(dir.path + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir.path + "/none: no such file or directory");

  // Copies take regular files only; a rename over a link replaces the link, not its target.
  EXPECT_FALSE(copyRegularFile(link, dir.path + "/copy.txt"));
  ASSERT_TRUE(copyRegularFile(file, dir.path + "/copy.txt"));
  EXPECT_EQ(testutil::readAll(dir.path + "/copy.txt"), "hello");
  ASSERT_TRUE(writeFileAtomic(link, "new"));
  EXPECT_EQ(testutil::readAll(file), "hello");
  EXPECT_EQ(testutil::readAll(link), "new");
  EXPECT_TRUE(makeDirs(dir.path + "/x/y/z"));
  // Handing the tree to its present owner needs no special rights, so this also passes for an
  // ordinary user.
  EXPECT_TRUE(chownTreeNoFollow(dir.path, ::getuid(), ::getgid()));
}

TEST(BaseFiles, ChownWalkKeepsToItsDepthAndNeverFollowsLinks) {
  // Root is needed to give files away, and the checks below also count on new folders belonging to
  // user 0.
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  const uid_t other = 65534;
  TempDir dir;
  TempDir outside;
  std::string deepest = dir.path;
  // Levels 0 to 65 make 66 nested folders, one more than the walk reaches.
  for (int level = 0; level <= 65; ++level) deepest += "/d";
  ASSERT_TRUE(makeDirs(deepest));
  ASSERT_EQ(::symlink(outside.path.c_str(), (dir.path + "/link").c_str()), 0);
  // Uses lstat so that a link reports its own owner and not its target's; a failed call gives -1,
  // which matches none of the owners expected below.
  auto owner = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  };

  auto r = chownTreeNoFollow(dir.path, other, other);
  ASSERT_FALSE(r);
  std::string tooDeep = deepest.substr(0, deepest.size() - 2);  // 65 folders down
  EXPECT_EQ(r.error().text(), "chown " + tooDeep + ": folders nested too deep");
  // The error undoes nothing: what the walk changed before reaching its limit keeps the new owner.
  EXPECT_EQ(owner(dir.path), other);
  EXPECT_EQ(owner(tooDeep), other);  // changed as an entry of its parent, never entered
  EXPECT_EQ(owner(deepest), 0u);
  EXPECT_EQ(owner(dir.path + "/link"), other);
  EXPECT_EQ(owner(outside.path), 0u);
}

TEST(BaseSqlite, ANamedPipeIsRefusedAtOnceNotWaitedOn) {
  TempDir dir;
  const std::string fifo = dir.path + "/project.db";
  // Nobody opens the other end, so an ordinary blocking open for reading would wait here for good
  // and hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (bool readOnly : {false, true}) {
    auto opened = readOnly ? SqliteDb::openReadOnly(fifo) : SqliteDb::open(fifo);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "unable to open database file");
  }
}

// A REAL is read as the driver reads it, through its shortest text: whole below 1e6, with an
// exponent from there on, which is no integer.
TEST(BaseSqlite, IntegerColumnsReadARealThroughItsShortestText) {
  auto db = SqliteDb::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db);
  // The decimal point makes SQLite store each literal as a REAL, even those with a whole value.
  auto rows = db->query("SELECT 999999.0, -3.0, 1000000.0, 2.5", {});
  ASSERT_TRUE(rows);
  // An error and a missing row both end the test here, before any column is read.
  ASSERT_TRUE(rows->step().value_or(false));
  EXPECT_EQ(sqlScanInt64(*rows, 0, "a").value_or(0), 999999);
  EXPECT_EQ(sqlScanInt64(*rows, 1, "b").value_or(0), -3);
  EXPECT_EQ(sqlScanInt64(*rows, 2, "c").error().text(),
            R"(sql: Scan error on column index 2, name "c": converting driver.Value type float64 ("1e+06") to a int64: invalid syntax)");
  // The last argument changes only the type named in the message; without it the text says int64,
  // as above.
  EXPECT_EQ(sqlScanInt64(*rows, 3, "d", "int").error().text(),
            R"(sql: Scan error on column index 3, name "d": converting driver.Value type float64 ("2.5") to a int: invalid syntax)");
}

TEST(BaseSqlite, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  auto db = SqliteDb::open(dir.path + "/t.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (v INTEGER)"));
  {
    // Leaves its block without a commit, so the destructor has to roll the insert back. The insert
    // goes through db because the transaction belongs to the connection.
    auto tx = SqliteTransaction::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (?)", {int64_t{1}}));
  }
  {
    // Beginning again on the same connection also shows that the first transaction has really
    // ended, as SQLite does not nest BEGIN.
    auto tx = SqliteTransaction::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (?)", {int64_t{2}}));
    ASSERT_TRUE(tx->commit());
  }
  // Joins all remaining values into one text, so a surviving first insert would show up as a 1
  // beside the 2.
  auto rows = db->query("SELECT group_concat(v) FROM t", {});
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->step().value_or(false));
  EXPECT_EQ(rows->columnText(0), "2");
}
