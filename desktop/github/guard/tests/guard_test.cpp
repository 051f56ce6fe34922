/*
 * Builds small repositories on disk, runs scan_sources over them and compares the one finding that
 * comes back, as display text, with the expected text or with "passes". Most tests are tables
 * handed to run_cases; the walk tests use a Repo directly, so that they can also count the files
 * read or plant links and pipes. Files must be written before a scan, because the scanner reads
 * them from disk. The tests at the end feed lexed text to parse_define and matching_paren and need
 * no files.
 */
#include "desktop/github/guard/guard.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace velmora::guard {
namespace {

namespace fs = std::filesystem;

// A repository tree of a few files in a fresh temporary folder.
class Repo {
 public:
  // Two random numbers go into the name because the temporary folder is shared with other runs,
  // and create_directories does not complain when a folder of that name already exists.
  Repo() {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("guard-" + std::to_string(random()) + "-" + std::to_string(random()));
    fs::create_directories(root_);
  }
  ~Repo() {
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing filesystem_error, which
    // would end the whole test program when thrown from a destructor.
    fs::remove_all(root_, ec);
  }
  // The destructor deletes the folder, so a copy would remove it while the other object still uses
  // it.
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  const fs::path& root() const { return root_; }

  void write(const std::string& rel, const std::string& bytes) const {
    // An ofstream does not create folders; without this step the open would fail and the bytes
    // would be dropped with no message.
    fs::create_directories((root_ / rel).parent_path());
    // Binary mode keeps "\n" a single byte on Windows too, so the lexer sees exactly what the case
    // spells. The temporary stream closes at the end of the statement, so a scan that follows
    // finds the whole content.
    std::ofstream(root_ / rel, std::ios::binary) << bytes;
  }
  void write_all(const std::map<std::string, std::string>& files) const {
    for (const auto& [rel, bytes] : files) write(rel, bytes);
  }

  // The finding's display form, or "passes".
  std::string scan(const std::vector<std::string>& sources, const std::string& src = "src",
                   std::size_t* files_read = nullptr) const {
    // Sources come relative to the root and keep their order, since the order decides which file's
    // finding is reported.
    std::vector<fs::path> paths;
    for (const std::string& s : sources) paths.push_back(root_ / s);
    auto finding = scan_sources(root_, root_ / src, paths, files_read);
    return finding ? finding->display() : "passes";
  }

 private:
  fs::path root_;
};

// The keys of files and the entries of sources are paths relative to the repository root. The map
// may write files in any order without effect, but sources is a vector because its order is part
// of what some cases test.
struct TreeCase {
  const char* what;
  std::map<std::string, std::string> files;
  std::vector<std::string> sources;
  std::string expected;
};

void run_cases(std::initializer_list<TreeCase> cases) {
  for (const TreeCase& c : cases) {
    // The Repo lives for one iteration only, so an include in one case can never find a file left
    // by another.
    Repo repo;
    repo.write_all(c.files);
    // EXPECT_EQ rather than ASSERT_EQ lets the remaining rows run after a mismatch; the text in
    // what tells which row failed.
    EXPECT_EQ(repo.scan(c.sources), c.expected) << c.what;
  }
}

TEST(GuardScan, Pragmas) {
  run_cases({
      {"#pragma comment(lib)",
       {{"src/a.cpp", "int a;\n\n#pragma comment(lib, \"x\")\n"}},
       {"src/a.cpp"},
       "src/a.cpp:3: #pragma comment lib (it reads or looks up files)"},
      {"the same as a _Pragma string",
       {{"src/a.cpp", "int a;\n_Pragma(\"comment(lib, \\\"x\\\")\")\n"}},
       {"src/a.cpp"},
       "src/a.cpp:2: #pragma comment lib (it reads or looks up files)"},
      {"the same inside __pragma",
       {{"src/a.cpp", "\n\n\nvoid f() { __pragma(comment(lib,\n \"x\")) }\n"}},
       {"src/a.cpp"},
       "src/a.cpp:4: #pragma comment lib (it reads or looks up files)"},
      {"_Pragma with a macro", {{"src/a.cpp", "\n_Pragma(X)\n"}}, {"src/a.cpp"},
       "src/a.cpp:2: _Pragma with an operand that is not a string literal"},
      {"a tokenizer error inside _Pragma takes its line",
       {{"src/a.cpp", "\n\n_Pragma(\"a \\\\ b\")\n"}},
       {"src/a.cpp"},
       "src/a.cpp:3: a backslash outside a literal (universal character names are not accepted)"},
      {"a probe inside _Pragma takes its line",
       {{"src/a.cpp", "\n_Pragma(\"x __has_include(\\\"../../y.h\\\")\")\n"}},
       {"src/a.cpp"},
       "src/a.cpp:2: the include \"../../y.h\" leaves the repository"},
      {"include_alias is found by the identifier scan first",
       {{"src/a.cpp", "#include FOO\n#pragma include_alias(\"a.h\", \"b.h\")\n"}},
       {"src/a.cpp"},
       "src/a.cpp:2: include_alias (it redirects includes)"},
      {"GCC dependency", {{"src/a.cpp", "#pragma GCC dependency \"parse.y\"\n"}}, {"src/a.cpp"},
       "src/a.cpp:1: #pragma GCC dependency (it reads or looks up files)"},
      {"words beginning with include", {{"src/a.cpp", "# pragma include_path x\n"}}, {"src/a.cpp"},
       "src/a.cpp:1: #pragma include_path x (it reads or looks up files)"},
      {"harmless pragmas pass",
       {{"src/a.cpp", "#pragma once\n#pragma GCC diagnostic push\n#pragma pack(push, 1)\n_Pragma(\"once\")\n"
                      "__pragma(warning(disable: 4996))\n__pragma\n"}},
       {"src/a.cpp"},
       "passes"},
  });
}

// An include needs a literal name, since a macro's value could be any path. A probe is held to the
// same path rules as an include, but its target is not opened: src/bad.h contains an #embed that
// would be refused if it were read, and that case passes.
TEST(GuardScan, DirectivesAndProbes) {
  // In the root file case "../top.h" leads from src to the root. The folder of top.h has no parts
  // left, so the first ".." of "../../x.h" already leaves the repository and the finding belongs
  // to top.h, not to the source that included it.
  run_cases({
      {"computed include", {{"src/a.cpp", "#define FOO \"x.h\"\n#include FOO\n"}}, {"src/a.cpp"},
       "src/a.cpp:2: a computed #include (only \"file\" or <file> is accepted)"},
      {"computed import", {{"src/a.cpp", "#import FOO\n"}}, {"src/a.cpp"},
       "src/a.cpp:1: a computed #import (only \"file\" or <file> is accepted)"},
      {"bare include", {{"src/a.cpp", "\n  #  include\n"}}, {"src/a.cpp"},
       "src/a.cpp:2: a computed #include (only \"file\" or <file> is accepted)"},
      {"#embed", {{"src/a.cpp", "const char d[] = {\n#embed \"d.bin\"\n};\n"}}, {"src/a.cpp"},
       "src/a.cpp:2: #embed (the app never embeds files)"},
      {"__has_embed", {{"src/a.cpp", "#if __has_embed(\"d.bin\")\n#endif\n"}}, {"src/a.cpp"},
       "src/a.cpp:1: __has_embed (the app never embeds files)"},
      {"__include_macros", {{"src/a.cpp", "\n__include_macros\n"}}, {"src/a.cpp"},
       "src/a.cpp:2: __include_macros (it includes a file)"},
      {"probe of a macro", {{"src/a.cpp", "#if __has_include(FOO)\n#endif\n"}}, {"src/a.cpp"},
       "src/a.cpp:1: __has_include without a literal \"file\" or <file>"},
      {"a probe of the next header", {{"src/a.cpp", "#if __has_include_next(<a> )\n#endif\n"}}, {"src/a.cpp"},
       "passes"},
      {"probe that leaves the repository from a root file; nothing outside is read",
       {{"src/a.cpp", "#include \"../top.h\"\n"}, {"top.h", "\n#if __has_include(\"../../x.h\")\n#endif\n"}},
       {"src/a.cpp"},
       "top.h:2: the include \"../../x.h\" leaves the repository"},
      {"probed files are never read",
       {{"src/a.cpp", "#if __has_include(<version>) && __has_include(\"bad.h\")\n#endif\n"},
        {"src/bad.h", "#embed \"x\"\n"}},
       {"src/a.cpp"},
       "passes"},
      {"an include path rule refuses on the directive's line",
       {{"src/a.cpp", "#include <vector>\n\n#include \"C:/x.h\"\n"}},
       {"src/a.cpp"},
       "src/a.cpp:3: the include \"C:/x.h\" names a drive or a stream (\":\")"},
      {"a tokenizer error", {{"src/a.cpp", "int a;\nR\"(never closed\n"}}, {"src/a.cpp"},
       "src/a.cpp:2: an unterminated raw string literal"},
      {"other directives pass",
       {{"src/a.cpp", "#ifdef X\n#undef X\n#line 7 \"y.c\"\n#error no\n#warning w\n#\n# 12\n#else\n#endif\n"}},
       {"src/a.cpp"},
       "passes"},
  });
}

// A name in an #if is a problem only when it may be called with arguments and no file in the walk
// defines it. Definitions are gathered from the whole walk before any condition is judged, which
// is why F and H count although f.h is included after the #if that uses them, and why both arms of
// the #if in f.h contribute a definition of F.
TEST(GuardScan, Conditions) {
  // Several rows hide the call behind an expansion. CALL(X) becomes X(1); G(1) becomes F(1);
  // PICK(Z)(1) becomes Z(1); OBJ(1) becomes 1 + W(1). In each the last name of a replacement meets
  // parentheses that may come from outside the macro. A and B name each other, so the check must
  // stop by itself. %:%: is the digraph for ##, and P is harmless there because defined(P) names
  // it without expanding it.
  run_cases({
      {"a call of a macro defined nowhere", {{"src/a.cpp", "\n#if FOO(1)\n#endif\n"}}, {"src/a.cpp"},
       "src/a.cpp:2: an #if that may call FOO, a macro defined outside the repository that the app cannot check"},
      {"#elif is checked too", {{"src/a.cpp", "#if 0\n#elif BAR (2)\n#endif\n"}}, {"src/a.cpp"},
       "src/a.cpp:2: an #if that may call BAR, a macro defined outside the repository that the app cannot check"},
      {"names, defined and built-ins pass",
       {{"src/a.cpp", "#if FOO && defined(FOO) && defined BAR && __has_feature(x) && __GNUC_PREREQ(4, 8)\n#endif\n"}},
       {"src/a.cpp"},
       "passes"},
      {"a call inside a macro's arguments",
       {{"src/a.cpp", "#define CALL(f) f(1)\n#if CALL(X)\n#endif\n"}},
       {"src/a.cpp"},
       "src/a.cpp:2: an #if that may call X, a macro defined outside the repository that the app cannot check"},
      {"an object-like macro that names a function",
       {{"src/a.cpp", "#define G F\n#if G(1)\n#endif\n"}},
       {"src/a.cpp"},
       "src/a.cpp:2: an #if that may call F, a macro defined outside the repository that the app cannot check"},
      {"mutual recursion ends", {{"src/a.cpp", "#define A B\n#define B A\n#if A(1)\n#endif\n"}}, {"src/a.cpp"}, "passes"},
      {"a pasting macro that is expanded",
       {{"src/a.cpp", "#define P(a, b) a ## b\n#if P(1, 2)\n#endif\n"}},
       {"src/a.cpp"},
       "src/a.cpp:2: an #if that expands a macro pasting tokens (##)"},
      {"a pasting macro that no condition expands",
       {{"src/a.cpp", "#define P(a, b) a %:%: b\n#if defined(P) && Q\n#endif\n"}},
       {"src/a.cpp"},
       "passes"},
      {"a macro defined in a file read later counts",
       {{"src/a.cpp", "#if F(1) || H(2)\n#endif\n#include \"f.h\"\n"},
        {"src/f.h", "#if 0\n#define F(x) x\n#else\n#define F(x) (x + 1)\n#endif\n#define H(y) F(y)\n"}},
       {"src/a.cpp"},
       "passes"},
      {"a parameter may be called",
       {{"src/a.cpp", "#define APPLY(f, x) f(x)\n#define ONE(x) 1\n#if APPLY(ONE, 2)\n#endif\n"}},
       {"src/a.cpp"},
       "passes"},
      {"variadic parameters are parameters",
       {{"src/a.cpp", "#define V(...) __VA_ARGS__(1)\n#if V(V)\n#endif\n"}},
       {"src/a.cpp"},
       "passes"},
      {"a function-like macro whose result is called",
       {{"src/a.cpp", "#define PICK(x) x\n#if PICK(Z)(1)\n#endif\n"}},
       {"src/a.cpp"},
       "src/a.cpp:2: an #if that may call Z, a macro defined outside the repository that the app cannot check"},
      {"an object-like macro that ends in a name",
       {{"src/a.cpp", "#define OBJ 1 + W\n#if OBJ(1)\n#endif\n"}},
       {"src/a.cpp"},
       "src/a.cpp:2: an #if that may call W, a macro defined outside the repository that the app cannot check"},
      {"conditions are checked after the walk, in order",
       {{"src/a.cpp", "#if FIRST(1)\n#endif\n"}, {"src/b.cpp", "\n#if SECOND(1)\n#endif\n"}},
       {"src/b.cpp", "src/a.cpp"},
       "src/b.cpp:2: an #if that may call SECOND, a macro defined outside the repository that the app cannot check"},
  });
}

TEST(GuardScan, ConditionsPassedBeforeDoNotHideLaterRefusals) {
  // B is expanded (and passes) with followed false in the first condition;
  // in the second it is expanded with followed true and must be walked again.
  run_cases({
      {"followed and not followed are separate",
       {{"src/a.cpp", "#define B 1 + W\n#if B\n#endif\n#if B(1)\n#endif\n"}},
       {"src/a.cpp"},
       "src/a.cpp:4: an #if that may call W, a macro defined outside the repository that the app cannot check"},
  });
}

TEST(GuardWalk, QuotedIncludesSearchTheFileFolderThenTheProject) {
  Repo repo;
  repo.write_all({{"proj/src/dsp/voice.cpp", "#include \"util.h\"\n"},
                  {"proj/src/dsp/util.h", "int clean;\n"},
                  {"proj/src/util.h", "\n#pragma comment(lib, \"x\")\n"},
                  {"proj/src/main.cpp", "#include <vector>\n#include <missing/none.h>\n"}});
  EXPECT_EQ(repo.scan({"proj/src/main.cpp"}, "proj/src"), "passes");
  std::size_t read = 0;
  EXPECT_EQ(repo.scan({"proj/src/dsp/voice.cpp"}, "proj/src", &read),
            "proj/src/util.h:2: #pragma comment lib (it reads or looks up files)");
  // The three files are voice.cpp, dsp/util.h and src/util.h. A quoted include follows every
  // candidate that exists, and the count is filled in even when the scan ends with a finding.
  EXPECT_EQ(read, 3u);
}

// Links, folders and pipes are judged by how they are reached: as the target of an include they
// are passed over, but as a listed source they are refused.
TEST(GuardWalk, LinksAndFolders) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test, so on Windows nothing below runs, though it still has to
  // compile.
  GTEST_SKIP() << "mingw's std::filesystem cannot make links";
#endif
  Repo repo;
  // Writing src/folder.h/x makes folder.h a folder whose name looks like a header.
  repo.write_all({{"src/a.cpp", "#include \"linked.h\"\n#include \"folder.h\"\n#include <vector>\n"},
                  {"outside.h", "#embed \"x\"\n"},
                  {"src/folder.h/x", ""}});
  fs::create_symlink(repo.root() / "outside.h", repo.root() / "src/linked.h");
  fs::create_symlink(repo.root() / "src/a.cpp", repo.root() / "src/b.cpp");
  std::size_t read = 0;
  EXPECT_EQ(repo.scan({"src/a.cpp"}, "src", &read), "passes");
  // Only a.cpp is read. Had linked.h been followed, the #embed in outside.h would have been
  // reported.
  EXPECT_EQ(read, 1u);
  // The link points at a.cpp, which passes by itself, and is refused all the same: what counts is
  // the entry in the folder, not what it leads to.
  EXPECT_EQ(repo.scan({"src/a.cpp", "src/b.cpp"}), "src/b.cpp: is not a regular file");
  EXPECT_EQ(repo.scan({"src/folder.h"}), "src/folder.h: is not a regular file");
#ifndef _WIN32
  // The call needs its own guard because the skip above does not stop compilation and mkfifo is a
  // POSIX function. Opening a pipe that has no writer normally blocks, so the kind of file has to
  // be known before it is opened. ASSERT stops the test here if there is no pipe to scan.
  ASSERT_EQ(::mkfifo((repo.root() / "src/pipe.cpp").c_str(), 0600), 0);
  EXPECT_EQ(repo.scan({"src/pipe.cpp"}), "src/pipe.cpp: is not a regular file");
#endif
  EXPECT_EQ(repo.scan({"src/missing.cpp"}), "src/missing.cpp: cannot be read (No such file or directory)");
}

TEST(GuardWalk, CyclesAreReadOnce) {
  Repo repo;
  repo.write_all({{"src/a.cpp", "#include \"a.cpp\"\n#include \"x.h\"\n#include \"../src/x.h\"\n"},
                  {"src/x.h", "#include \"y.h\"\n"},
                  {"src/y.h", "#include \"x.h\"\n#include \"./y.h\"\n"}});
  std::size_t read = 0;
  EXPECT_EQ(repo.scan({"src/a.cpp", "src/a.cpp"}, "src", &read), "passes");
  EXPECT_EQ(read, 3u);
}

TEST(GuardWalk, SixtyFourMegabytesAreRead) {
  Repo repo;
  // resize_file extends the file with zero bytes, so only a few bytes are written by hand. The
  // text ends in an open line comment, which turns the whole filling into one comment and leaves
  // no tokens to judge.
  const auto sized = [&](const std::string& rel, std::uintmax_t size) {
    repo.write(rel, "// a long comment\n//");
    fs::resize_file(repo.root() / rel, size);
  };
  // 64 << 20 is 67108864 bytes, the largest size that is accepted; the second file is one byte
  // larger and is refused.
  sized("src/exact.cpp", 64 << 20);
  sized("src/over.cpp", (64 << 20) + 1);
  EXPECT_EQ(repo.scan({"src/exact.cpp"}), "passes");
  EXPECT_EQ(repo.scan({"src/exact.cpp", "src/over.cpp"}), "src/over.cpp: is larger than 64 MB, too large to check");
}

TEST(GuardWalk, TwentyThousandFiles) {
  Repo repo;
  // Writes headers h0.h upward and one source that includes them all. The second call reuses the
  // folder: it rewrites a.cpp and the earlier headers and adds h19999.h.
  const auto make = [&](int headers) {
    std::string includes;
    for (int i = 0; i < headers; ++i) {
      const std::string name = "h" + std::to_string(i) + ".h";
      includes += "#include \"" + name + "\"\n";
      repo.write("src/" + name, "");
    }
    repo.write("src/a.cpp", includes);
  };
  // 19999 headers and a.cpp make 20000 files, exactly the limit.
  make(19999);
  std::size_t read = 0;
  EXPECT_EQ(repo.scan({"src/a.cpp"}, "src", &read), "passes");
  EXPECT_EQ(read, 20000u);
  make(20000);
  // With 20001 files the finding names h0.h, the first header, and not h19999.h, the last one. The
  // limit is therefore judged on the files found so far, not on the files already read.
  EXPECT_EQ(repo.scan({"src/a.cpp"}), "src/h0.h: more than 20000 files are included");
}

// One finding is reported even when several files would be refused, so these rows put more than
// one reason into a tree and fix which one wins.
TEST(GuardWalk, BreadthFirstOrderDecides) {
  run_cases({
      {"a second source comes before what the first includes",
       {{"src/a.cpp", "#if LATER(1)\n#endif\n#include \"deep.h\"\n"},
        {"src/deep.h", "#embed \"x\"\n"},
        {"src/b.cpp", "\n\n\n\n#pragma comment(linker, \"/x\")\n"}},
       {"src/a.cpp", "src/b.cpp"},
       "src/b.cpp:5: #pragma comment linker (it reads or looks up files)"},
      {"within one file: identifier scan, directives, includes, probes",
       {{"src/a.cpp", "#if __has_include(\"../../p.h\")\n#endif\n#include \"../../i.h\"\n#pragma comment(lib, \"x\")\n"}},
       {"src/a.cpp"},
       "src/a.cpp:4: #pragma comment lib (it reads or looks up files)"},
      {"includes before probes",
       {{"src/a.cpp", "#if __has_include(\"../../p.h\")\n#endif\n#include \"../../i.h\"\n"}},
       {"src/a.cpp"},
       "src/a.cpp:3: the include \"../../i.h\" leaves the repository"},
  });
}

TEST(GuardWalk, StartRefusals) {
  Repo repo;
  repo.write("src/a.cpp", "");
  // Takes full paths, so that project folders and sources outside the root can be passed just as
  // they are.
  const auto scan = [&](const fs::path& src, const std::vector<fs::path>& sources) {
    auto finding = scan_sources(repo.root(), src, sources);
    return finding ? finding->display() : "passes";
  };
  EXPECT_EQ(scan("/elsewhere/src", {repo.root() / "src/a.cpp"}), "src: the project is outside the repository");
  // "src/../src" names the same folder as "src", but paths are compared part by part without
  // resolving "..", so it is refused like a folder outside.
  EXPECT_EQ(scan(repo.root() / "src/../src", {repo.root() / "src/a.cpp"}), "src: the project is outside the repository");
  // A source outside has no path relative to the root, so the finding shows it whole.
  EXPECT_EQ(scan(repo.root() / "src", {repo.root() / "src/a.cpp", "/etc/passwd"}), "/etc/passwd: outside the repository");
  EXPECT_EQ(scan(repo.root() / "src", {repo.root() / "src/a.cpp"}), "passes");
}

// Input made to blow up the work: each ends with one answer, quickly.
TEST(GuardScan, HostileFilesEndQuickly) {
  const auto repeat = [](std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  // Every level has its own raw string delimiter, because with a shared one the inner end would
  // close the outer string. Two levels give _Pragma(R"d2(_Pragma(R"d1(once)d1"))d2"). With
  // ordinary strings the escapes would grow at each level.
  const auto nested_pragma = [](int levels) {
    std::string operand = "once";
    for (int k = 1; k <= levels; ++k) {
      const std::string d = "d" + std::to_string(k);
      operand = "_Pragma(R\"" + d + "(" + operand + ")" + d + "\")";
    }
    return operand + "\n";
  };
  std::string chain;
  for (int i = 0; i < 100000; ++i) chain += "#define A" + std::to_string(i) + " A" + std::to_string(i + 1) + "\n";
  // The sizes are chosen so that a simple method fails. 200000 nested calls could exhaust the
  // stack of a checker that recurses. 50000 calls times 50000 definitions are 2.5 billion steps if
  // every call visits every definition. 100000 conditions times 100000 tokens of BIG are 10
  // billion steps unless a result is reused. No time is measured here, so a slow answer shows only
  // as a long run.
  run_cases({
      {"deeply nested calls",
       {{"src/a.cpp", "#define F(x) x\n#if " + repeat("F(", 200000) + "1" + repeat(")", 200000) + "\n#endif\n"}},
       {"src/a.cpp"},
       "passes"},
      {"many definitions of a name called many times",
       {{"src/a.cpp", repeat("#define G(x) x\n", 50000) + "#if " + repeat("G(1) + ", 50000) + "0\n#endif\n"}},
       {"src/a.cpp"},
       "passes"},
      {"many conditions expanding one long macro",
       {{"src/a.cpp", "#define BIG " + repeat("a ", 100000) + "\n" + repeat("#if BIG\n#endif\n", 100000)}},
       {"src/a.cpp"},
       "passes"},
      {"a long chain of macros", {{"src/a.cpp", chain + "#if A0(1)\n#endif\n"}}, {"src/a.cpp"}, "passes"},
      {"nested __pragma", {{"src/a.cpp", repeat("__pragma(", 200000) + "\n"}}, {"src/a.cpp"}, "passes"},
      {"_Pragma nested eight deep", {{"src/a.cpp", nested_pragma(8)}}, {"src/a.cpp"}, "passes"},
      {"_Pragma nested nine deep",
       {{"src/a.cpp", "\n" + nested_pragma(9)}},
       {"src/a.cpp"},
       "src/a.cpp:2: _Pragma inside _Pragma, nested too deeply to check"},
      {"a nested _Pragma that refuses",
       {{"src/a.cpp", "_Pragma(R\"x(_Pragma(R\"(comment(lib, \"y\"))\"))x\")\n"}},
       {"src/a.cpp"},
       "src/a.cpp:1: #pragma comment lib (it reads or looks up files)"},
  });
}

TEST(GuardFindingText, DisplayForms) {
  EXPECT_EQ((GuardFinding{"src/a.cpp", "why", 3}).display(), "src/a.cpp:3: why");
  // Lines count from 1, so 0 stands for a finding about the file as a whole and no number is
  // shown.
  EXPECT_EQ((GuardFinding{"src/a.cpp", "why", 0}).display(), "src/a.cpp: why");
}

// The project's own plugins (framework and the four instruments and
// effects), laid out as a repository whose project keeps them in src/.
TEST(GuardRealCode, OurPluginsPass) {
  Repo repo;
  const fs::path plugins = fs::path(VELMORA_SOURCE_DIR) / "plugins";
  // fs::copy creates the plugins folder itself but needs its parent to exist.
  fs::create_directories(repo.root() / "src");
  fs::copy(plugins, repo.root() / "src/plugins", fs::copy_options::recursive);
  // Collects the .cpp files below one plugin folder, relative to the root as Repo::scan expects.
  // Folder iteration has no fixed order, so the list is sorted to make the walk the same on every
  // run.
  const auto sources_of = [&](const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(repo.root() / "src/plugins" / folder)) {
      if (entry.path().extension() == ".cpp") out.push_back(fs::relative(entry.path(), repo.root()).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> framework = sources_of("framework");
  for (const char* plugin : {"synth", "reverb", "harmonizer", "crusher"}) {
    std::vector<std::string> sources = framework;
    for (const std::string& s : sources_of(plugin)) sources.push_back(s);
    std::size_t read = 0;
    EXPECT_EQ(repo.scan(sources, "src", &read), "passes") << plugin;
    // The sources alone account for sources.size() files. A scan that followed no include would
    // pass with just that number, so only a larger count shows that headers were checked too.
    EXPECT_GT(read, sources.size()) << plugin << ": the headers were not reached";
  }
}

// ---- The per-file pieces, without a disk.

TEST(GuardPieces, ParseDefine) {
  // Shared by all calls of define, because the parameters of a parsed macro are kept as entries of
  // this table and turned back into text with names.text.
  Names names;
  const auto define = [&](const std::string& text) {
    // The result needs a name: lexed refers into it. It is gone once the lambda returns, so the
    // checks below look only at flags, sizes and entries of names. std::get throws if the text
    // does not lex.
    const LexResult result = lex(text);
    const Lexed& lexed = std::get<Lexed>(result);
    return parse_define(lexed, std::span<const Token>(lexed.tokens), names);
  };
  auto f = define("F(a, b) a + b");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->function_like);
  // a and b are followed by __VA_ARGS__ and __VA_OPT__, which are added although F has no variadic
  // parameter, so the size is 4.
  ASSERT_EQ(f->params.size(), 4u);
  EXPECT_EQ(names.text(f->params[0]), "a");
  EXPECT_EQ(names.text(f->params[2]), "__VA_ARGS__");
  EXPECT_EQ(names.text(f->params[3]), "__VA_OPT__");
  EXPECT_EQ(f->body.size(), 3u);
  auto g = define("G (a) a");
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->function_like);
  // A blank before the parenthesis makes G object-like, as in the C preprocessor, so "(a)" is no
  // parameter list and the body is the four tokens ( a ) a.
  EXPECT_EQ(g->body.size(), 4u);
  // A parameter list that does not close and a definition that does not start with a name both
  // give an empty result.
  EXPECT_FALSE(define("H(a"));
  EXPECT_FALSE(define("\"x\" 1"));
  EXPECT_TRUE(define("P(x) x##1")->pastes);
}

TEST(GuardPieces, MatchingParen) {
  const LexResult result = lex("f((a)(b)) (");
  const auto& tokens = std::get<Lexed>(result).tokens;
  const std::span<const Token> span(tokens);
  // The tokens are f, (, (, a, ), (, b, ), ), ( at indexes 0 to 9, so the parenthesis at 1 closes
  // at 8 and the one at 2 closes at 4.
  EXPECT_EQ(matching_paren(span, 1), 8u);
  EXPECT_EQ(matching_paren(span, 2), 4u);
  // The last parenthesis has no partner; the answer is the number of tokens, 10, which is one past
  // the last valid index.
  EXPECT_EQ(matching_paren(span, 9), tokens.size());
}

}  // namespace
}  // namespace velmora::guard
