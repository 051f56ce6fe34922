// File helpers on real files, folders, modes and links in a temporary folder;
// path texts and time stamps.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <string>
#include <vector>

#include "device/core/clock.h"
#include "device/core/files.h"
#include "device/core/paths.h"
#include "device/core/sha256.h"
#include "device/core/tests/temp_dir.h"

namespace {

using coretest::modeOf;
using coretest::readText;
using coretest::TempDir;
using coretest::writeText;
using Names = std::vector<std::string>;

// Restores the umask a test set.
struct Umask {
    // umask() sets the new mask and returns the former one, so one call both saves and sets.
    explicit Umask(mode_t mask) : old(::umask(mask)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

TEST(Paths, Texts) {
    struct Case {
        std::string path, parent, base;
    };
    // The two helpers treat a slash at the end differently. parentPath cuts at the last slash, so
    // "a/b/" gives "a/b"; baseName passes over that slash and gives "b".
    const std::vector<Case> cases = {
        {"/x", "/", "x"},      {"x", "", "x"},     {"a/b/", "a/b", "b"}, {"/", "/", ""},
        {"a/b/c", "a/b", "c"}, {"", "", ""},       {"//", "/", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vorn::parentPath(c.path), c.parent) << c.path;
        EXPECT_EQ(vorn::baseName(c.path), c.base) << c.path;
    }
    struct Join {
        std::string a, b, joined;
    };
    // joinPath takes at most one slash from each side and puts one between: "a//" and "//b" become
    // "a/", "/" and "/b", thus "a///b". An empty side adds no slash, so a relative name stays
    // relative.
    const std::vector<Join> joins = {
        {"a/", "/b", "a/b"}, {"a", "b", "a/b"},   {"", "b", "b"},         {"a", "", "a"},
        {"a/", "b", "a/b"},  {"a", "/b", "a/b"}, {"a//", "//b", "a///b"},
    };
    for (const Join& j : joins) EXPECT_EQ(vorn::joinPath(j.a, j.b), j.joined) << j.a << " + " << j.b;
}

TEST(Clock, IsoTime) {
    struct Case {
        std::int64_t millis;
        std::string text;
    };
    // Parts of a second are dropped, so 999 is still second 0 and 1798000000123 loses its 123. The
    // leap day is in a century year that has one, and -1000 lies one second before the epoch.
    const std::vector<Case> cases = {
        {0, "1970-01-01T00:00:00Z"},
        {999, "1970-01-01T00:00:00Z"},
        {951782400000, "2000-02-29T00:00:00Z"},
        {1798000000123, "2026-12-23T04:26:40Z"},
        {2147483647000, "2038-01-19T03:14:07Z"},
        {2147483648000, "2038-01-19T03:14:08Z"},  // past the 32-bit time_t
        {4102444799000, "2099-12-31T23:59:59Z"},
        {-1000, "1969-12-31T23:59:59Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(vorn::isoTime(c.millis), c.text) << c.millis;

    const std::int64_t a = vorn::nowMillis();
    // Equal is allowed, as both calls may fall in the same millisecond.
    EXPECT_GE(vorn::nowMillis(), a);
    EXPECT_GT(vorn::unixMillis(), 1700000000000);  // after 2023
}

TEST(Files, ReadFileLimit) {
    TempDir dir;
    // The sizes 65536 and 65537 lie on and just past a power of two, where a reader that works in
    // blocks would slip; 0 is the empty file.
    for (const std::size_t size : {0u, 5u, 65536u, 65537u, 200000u}) {
        const std::string path = dir / "f";
        std::string content(size, 'a');
        // Running letters show a block that is lost, doubled or out of order. 65536 leaves 16 when
        // divided by 26, so that byte is 'q' where the first byte is 'a'; one repeated letter
        // would hide the mix-up.
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
        writeText(path, content);
        // Old text in `out` shows that readFile replaces it and does not append.
        std::string out = "old";
        EXPECT_TRUE(vorn::readFile(path, out, size)) << size;
        EXPECT_EQ(out, content) << size;
        // The limit is inclusive: a file of exactly `size` bytes passes and one byte less refuses
        // it. Size 0 is left out because 0 - 1 wraps to the largest size_t, a limit that would
        // refuse nothing.
        if (size > 0) {
            EXPECT_FALSE(vorn::readFile(path, out, size - 1)) << size;
        }
    }
    std::string out = "old";
    EXPECT_FALSE(vorn::readFile(dir / "missing", out, 100));
    // A failed open must clear `out`, so a caller that misses the result does not go on with old
    // text.
    EXPECT_EQ(out, "");
}

TEST(Files, ReadErrorIsNoEndOfFile) {
    // Reading a folder fails with EISDIR on the first read: no empty text may
    // pass for its content.
    TempDir dir;
    std::string out;
    EXPECT_FALSE(vorn::readFile(dir.path(), out, 1 << 20));
}

TEST(Files, WriteFileAtomic) {
    TempDir dir;
    // Fixes the mode expected below: 0666 without the bits of 022 is 0644. The old file's 0600 is
    // not carried over, because the rename puts a new file in its place.
    Umask mask(022);
    const std::string path = dir / "state.json";
    writeText(path, "old");
    ::chmod(path.c_str(), 0600);
    EXPECT_TRUE(vorn::writeFileAtomic(path, "new content"));
    EXPECT_EQ(readText(path), "new content");
    EXPECT_EQ(modeOf(path), 0644u);

    // Empty content is a valid write and leaves a file of size 0.
    EXPECT_TRUE(vorn::writeFileAtomic(path, ""));
    EXPECT_TRUE(vorn::isRegularFile(path));
    EXPECT_EQ(vorn::fileSize(path), 0u);

    // The folder of the target must exist already; writeFileAtomic does not make it.
    EXPECT_FALSE(vorn::writeFileAtomic(dir / "missing/state.json", "x"));
    // A path that is a folder: the rename fails and the temporary file goes.
    ASSERT_TRUE(vorn::makeDirs(dir / "folder"));
    EXPECT_FALSE(vorn::writeFileAtomic(dir / "folder", "x"));
    EXPECT_EQ(vorn::listDir(dir.path(), false), (Names{"folder", "state.json"}));
}

TEST(Files, Tests) {
    TempDir dir;
    writeText(dir / "file", "12345");
    ASSERT_TRUE(vorn::makeDirs(dir / "folder"));
    // A relative link target is resolved from the folder that holds the link, so these work
    // wherever the temporary folder lies.
    ASSERT_EQ(::symlink("folder", (dir / "to-folder").c_str()), 0);
    ASSERT_EQ(::symlink("file", (dir / "to-file").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
    struct Case {
        std::string name;
        // `directory` and `regular` follow a link to its target, while the two `real` answers look
        // at the name itself and are false for a link of either kind.
        bool exists, directory, regular, realDirectory, realFile;
        std::uint64_t size;
    };
    // The size of a folder depends on the file system, so it is asked for and not written down. A
    // dangling link exists, since pathExists looks at the link itself, yet its size is 0, as for a
    // missing path.
    const std::vector<Case> cases = {
        {"file", true, false, true, false, true, 5},
        {"folder", true, true, false, true, false, vorn::fileSize(dir / "folder")},
        {"to-folder", true, true, false, false, false, vorn::fileSize(dir / "folder")},
        {"to-file", true, false, true, false, false, 5},
        {"dangling", true, false, false, false, false, 0},
        {"missing", false, false, false, false, false, 0},
    };
    for (const Case& c : cases) {
        const std::string path = dir / c.name;
        EXPECT_EQ(vorn::pathExists(path), c.exists) << c.name;
        EXPECT_EQ(vorn::isDirectory(path), c.directory) << c.name;
        EXPECT_EQ(vorn::isRegularFile(path), c.regular) << c.name;
        EXPECT_EQ(vorn::isRealDirectory(path), c.realDirectory) << c.name;
        EXPECT_EQ(vorn::isRealFile(path), c.realFile) << c.name;
        EXPECT_EQ(vorn::fileSize(path), c.size) << c.name;
    }
    EXPECT_TRUE(vorn::sameFile(dir / "file", dir / "to-file"));
    // Two different texts for one folder: sameFile compares what the paths lead to, not their
    // spelling.
    EXPECT_TRUE(vorn::sameFile(dir / "folder", dir / "folder/."));
    EXPECT_FALSE(vorn::sameFile(dir / "file", dir / "folder"));
    EXPECT_FALSE(vorn::sameFile(dir / "file", ""));
    // A path that cannot be looked up equals nothing, not even itself, so false does not mean that
    // two files exist and differ.
    EXPECT_FALSE(vorn::sameFile(dir / "missing", dir / "missing"));

    std::uint64_t freeBytes = 7, total = 7;
    EXPECT_TRUE(vorn::diskUsage(dir.path(), freeBytes, total));
    EXPECT_GT(total, 0u);
    EXPECT_LE(freeBytes, total);
    EXPECT_FALSE(vorn::diskUsage(dir / "missing", freeBytes, total));
    // The error text is written on failure alone; a success leaves the caller's string as it was.
    std::string error = "untouched";
    EXPECT_TRUE(vorn::syncFileSystem(dir.path(), &error));
    EXPECT_EQ(error, "untouched");
    EXPECT_FALSE(vorn::syncFileSystem(dir / "missing", &error));
    // This is the bare system text, without the operation and path that renamePath and copyFile
    // put before it.
    EXPECT_EQ(error, "No such file or directory");
}

TEST(Files, MakeDirsAndListDir) {
    TempDir dir;
    EXPECT_TRUE(vorn::makeDirs(dir / "a/b/c"));
    EXPECT_TRUE(vorn::isDirectory(dir / "a/b/c"));
    // Folders that are there already count as success, so makeDirs can be called again at will. An
    // empty path has nothing to make and succeeds too.
    EXPECT_TRUE(vorn::makeDirs(dir / "a/b/c"));
    EXPECT_TRUE(vorn::makeDirs(dir / "x/y/"));
    EXPECT_TRUE(vorn::makeDirs(""));
    writeText(dir / "a/plain", "");
    // An existing plain file is no success, neither as the last part nor on the way down.
    EXPECT_FALSE(vorn::makeDirs(dir / "a/plain"));
    EXPECT_FALSE(vorn::makeDirs(dir / "a/plain/sub"));
    // Just the owner's bits are compared, because this test sets no umask and the other bits
    // depend on it.
    EXPECT_EQ(modeOf(dir / "a/b") & 0700u, 0700u);

    ASSERT_TRUE(vorn::makeDirs(dir / "list"));
    for (const char* name : {"b", "A", "a"}) writeText(dir / ("list/" + std::string(name)), "");
    ASSERT_TRUE(vorn::makeDirs(dir / "list/sub"));
    ASSERT_EQ(::symlink("sub", (dir / "list/link").c_str()), 0);
    ASSERT_EQ(::symlink("a", (dir / "list/filelink").c_str()), 0);
    // Names come sorted by byte value, so "A" stands before "a". With `true` as the second
    // argument, links to folders stay in the list and "filelink" drops out.
    EXPECT_EQ(vorn::listDir(dir / "list", false), (Names{"A", "a", "b", "filelink", "link", "sub"}));
    EXPECT_EQ(vorn::listDir(dir / "list", true), (Names{"link", "sub"}));
    // A missing folder gives the same empty list as an empty one; callers who must tell them apart
    // have to ask separately.
    EXPECT_EQ(vorn::listDir(dir / "missing", false), Names{});
}

// A drive root with real folders and links planted on the way down: the walk
// names the first link, and folders are made only where no link stands.
TEST(Files, LinksOnTheWayFromTheRoot) {
    TempDir dir;
    const std::string root = dir / "root";
    ASSERT_TRUE(vorn::makeDirs(root + "/real/deeper"));
    ASSERT_TRUE(vorn::makeDirs(dir / "elsewhere/inner"));
    writeText(root + "/real/file", "x");
    // "out" leads outside the root and "in" to a folder inside it. Both must be refused: what
    // counts is that a link stands on the way, not where it leads.
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (root + "/out").c_str()), 0);
    ASSERT_EQ(::symlink("deeper", (root + "/real/in").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (root + "/dangling").c_str()), 0);
    ASSERT_EQ(::symlink("file", (root + "/real/to-file").c_str()), 0);
    struct Case {
        std::string path;  // below the root
        std::string link;  // the first link on the way, below the root; "" for none
        bool made;         // makeRealDirs makes it (or finds it made)
    };
    // The cases share one tree and run in order, so folders made by one are there for the next.
    // For "real/file" no link is named and yet nothing can be made, so an empty answer from
    // linkOnTheWay does not promise a folder. In "missing/out" the last name matches a link at the
    // root but is another path, and is made.
    const std::vector<Case> cases = {
        {"real", "", true},
        {"real/deeper", "", true},
        {"real/new/newer", "", true},
        {"fresh", "", true},
        {"out", "out", false},
        {"out/inner", "out", false},
        {"out/missing/x", "out", false},
        {"real/in", "real/in", false},
        {"real/in/x", "real/in", false},
        {"dangling", "dangling", false},
        {"dangling/x", "dangling", false},
        {"real/to-file", "real/to-file", false},
        {"real/file", "", false},
        {"real/file/x", "", false},
        {"missing/out", "", true},
    };
    for (const Case& c : cases) {
        const std::string path = root + "/" + c.path;
        EXPECT_EQ(vorn::linkOnTheWay(root, path), c.link.empty() ? "" : root + "/" + c.link) << c.path;
        EXPECT_EQ(vorn::makeRealDirs(root, path), c.made) << c.path;
        // isDirectory would also accept a link to a folder; isRealDirectory does not.
        if (c.made) {
            EXPECT_TRUE(vorn::isRealDirectory(path)) << c.path;
        }
    }
    // Nothing was made through a link, and the root is trusted.
    EXPECT_EQ(vorn::listDir(dir / "elsewhere", false), Names{"inner"});
    // Had "real/in/x" been followed, an "x" would now stand in "deeper"; "out/missing/x" would
    // have left a "missing" beside "inner".
    EXPECT_EQ(vorn::listDir(dir / "elsewhere/inner", false), Names{});
    EXPECT_EQ(vorn::listDir(root + "/real/deeper", false), Names{});
    EXPECT_FALSE(vorn::pathExists(dir / "nowhere"));
    // Here the root itself is a link. Just the parts below it are looked at, so none is reported.
    EXPECT_EQ(vorn::linkOnTheWay(root + "/out", root + "/out/inner"), "");
    // A path outside the root is no path below it.
    EXPECT_EQ(vorn::linkOnTheWay(root, dir / "elsewhere"), dir / "elsewhere");
    // The refusal comes before anything is made. The root given as its own path is refused as
    // well, though it exists, since it is not below itself.
    EXPECT_FALSE(vorn::makeRealDirs(root, dir / "other"));
    EXPECT_FALSE(vorn::makeRealDirs(root, root));
    EXPECT_FALSE(vorn::pathExists(dir / "other"));
    // A missing root is made as makeDirs makes it.
    EXPECT_TRUE(vorn::makeRealDirs(dir / "new-root", dir / "new-root/.velmora/uploads"));
    EXPECT_TRUE(vorn::isRealDirectory(dir / "new-root/.velmora/uploads"));
}

TEST(Files, RemoveTree) {
    TempDir dir;
    ASSERT_TRUE(vorn::makeDirs(dir / "keep/inner"));
    writeText(dir / "keep/inner/f", "x");
    ASSERT_TRUE(vorn::makeDirs(dir / "gone/deep/er"));
    writeText(dir / "gone/deep/er/f", "x");
    writeText(dir / "gone/g", "x");
    // Links with absolute targets lead to "keep", one inside the tree to be removed and one beside
    // it. If either were followed, "keep/inner/f" would be lost.
    ASSERT_EQ(::symlink((dir / "keep").c_str(), (dir / "gone/link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "keep").c_str(), (dir / "link").c_str()), 0);

    EXPECT_TRUE(vorn::removeTree(dir / "link"));  // the link goes, its folder stays
    EXPECT_FALSE(vorn::pathExists(dir / "link"));
    EXPECT_TRUE(vorn::removeTree(dir / "gone"));  // a link inside is not followed
    EXPECT_FALSE(vorn::pathExists(dir / "gone"));
    EXPECT_EQ(readText(dir / "keep/inner/f"), "x");
    // The aim is that the path is gone, so one that was not there counts as success.
    EXPECT_TRUE(vorn::removeTree(dir / "missing"));
    writeText(dir / "file", "x");
    EXPECT_TRUE(vorn::removeTree(dir / "file"));
    EXPECT_FALSE(vorn::pathExists(dir / "file"));
}

TEST(Files, RenamePath) {
    TempDir dir;
    writeText(dir / "a", "x");
    EXPECT_TRUE(vorn::renamePath(dir / "a", dir / "b"));
    EXPECT_EQ(readText(dir / "b"), "x");
    std::string error = "untouched";
    EXPECT_TRUE(vorn::renamePath(dir / "b", dir / "c", &error));
    EXPECT_EQ(error, "untouched");
    // "a" has already moved to "b", so this source is missing. The last call repeats it without an
    // error pointer, which must be allowed on failure too.
    EXPECT_FALSE(vorn::renamePath(dir / "a", dir / "d", &error));
    EXPECT_EQ(error, "rename " + (dir / "a") + " -> " + (dir / "d") + ": No such file or directory");
    EXPECT_FALSE(vorn::renamePath(dir / "a", dir / "d"));
}

TEST(Files, CopyTree) {
    TempDir dir;
    Umask mask(022);
    ASSERT_TRUE(vorn::makeDirs(dir / "src/sub/empty"));
    writeText(dir / "src/run.sh", "#!/bin/sh\n");
    ::chmod((dir / "src/run.sh").c_str(), 04755);
    // Big enough that the copy is unlikely to fit in one read and write.
    const std::string big(200000, 'q');
    writeText(dir / "src/sub/big", big);
    ASSERT_EQ(::symlink("run.sh", (dir / "src/link").c_str()), 0);
    // A copy that followed this link would take in the whole file system.
    ASSERT_EQ(::symlink("/", (dir / "src/sub/root").c_str()), 0);

    std::string error;
    ASSERT_TRUE(vorn::copyTree(dir / "src", dir / "dst", &error)) << error;
    // Links are left out of the copy without an error, here and in "sub"; empty folders are kept.
    EXPECT_EQ(vorn::listDir(dir / "dst", false), (Names{"run.sh", "sub"}));
    EXPECT_EQ(vorn::listDir(dir / "dst/sub", false), (Names{"big", "empty"}));
    EXPECT_EQ(readText(dir / "dst/sub/big"), big);
    EXPECT_EQ(modeOf(dir / "dst/run.sh"), 0755u);  // the set-id bit is dropped

    // An existing target file keeps its own mode.
    writeText(dir / "existing", "old");
    ::chmod((dir / "existing").c_str(), 0600);
    EXPECT_TRUE(vorn::copyFile(dir / "src/run.sh", dir / "existing", &error));
    EXPECT_EQ(readText(dir / "existing"), "#!/bin/sh\n");
    EXPECT_EQ(modeOf(dir / "existing"), 0600u);

    struct Failure {
        std::string source, target, error;
    };
    // A plain file used as a parent makes mkdir fail whatever rights the test runs with.
    writeText(dir / "plain", "");
    const std::vector<Failure> failures = {
        {dir / "missing", dir / "t1", "missing " + (dir / "missing")},
        {dir / "src", dir / "plain/t2", "mkdir " + (dir / "plain/t2")},
        {dir / "src/run.sh", dir / "no/t3", "create " + (dir / "no/t3") + ": No such file or directory"},
    };
    for (const Failure& f : failures) {
        // Text left from the case before could otherwise pass for this one's.
        error.clear();
        EXPECT_FALSE(vorn::copyTree(f.source, f.target, &error)) << f.source;
        EXPECT_EQ(error, f.error);
    }
    // copyFile reports a missing source as a failed open with the system's text, where copyTree
    // says "missing" and the path.
    EXPECT_FALSE(vorn::copyFile(dir / "missing", dir / "t4", &error));
    EXPECT_EQ(error, "open " + (dir / "missing") + ": No such file or directory");
    // A source that is itself a link is skipped like one inside a tree: the result is true and no
    // target appears. Success therefore does not prove that the target exists.
    EXPECT_TRUE(vorn::copyTree(dir / "src/link", dir / "t5", &error));
    EXPECT_FALSE(vorn::pathExists(dir / "t5"));
}

// Pipes and device nodes are no files: reading or copying one must fail at
// once, not wait forever for a writer, and a tree copy leaves them out.
TEST(Files, PipesAndDeviceNodesAreNoFiles) {
    TempDir dir;
    ASSERT_TRUE(vorn::makeDirs(dir / "src/sub"));
    // These pipes have no writer, so a plain blocking open for reading would wait.
    ASSERT_EQ(::mkfifo((dir / "src/pipe").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((dir / "src/sub/pipe").c_str(), 0644), 0);
    writeText(dir / "src/sub/file", "kept");
    // A hang ends the program rather than the run.
    ::alarm(120);
    std::string out;
    std::string error;
    // Three ways to go wrong: the pipe would block, /dev/null would read as an empty file, and
    // /dev/zero has no end.
    for (const std::string& path : {dir / "src/pipe", std::string("/dev/null"), std::string("/dev/zero")}) {
        EXPECT_FALSE(vorn::readFile(path, out, 1 << 20)) << path;
        EXPECT_FALSE(vorn::copyFile(path, dir / "copy", &error)) << path;
        // The open itself may succeed, so this is a fixed text and not one from errno.
        EXPECT_EQ(error, "open " + path + ": not a regular file");
        // The source is refused before a target is created, so no empty copy is left.
        EXPECT_FALSE(vorn::pathExists(dir / "copy")) << path;
        EXPECT_EQ(vorn::openRegularFile(path), -1) << path;
        EXPECT_FALSE(vorn::sha256File(path, out)) << path;
    }
    EXPECT_TRUE(vorn::copyTree(dir / "src", dir / "dst", &error)) << error;
    EXPECT_EQ(vorn::listDir(dir / "dst", false), (Names{"sub"}));
    EXPECT_EQ(vorn::listDir(dir / "dst/sub", false), (Names{"file"}));
    EXPECT_EQ(readText(dir / "dst/sub/file"), "kept");
    // As with a link, a pipe given as the source itself is skipped with success.
    EXPECT_TRUE(vorn::copyTree(dir / "src/pipe", dir / "t", &error));
    EXPECT_FALSE(vorn::pathExists(dir / "t"));
    // The system's own tables are files to stat, and still read.
    EXPECT_TRUE(vorn::readFile("/proc/self/mounts", out, 1 << 20));
    // Files under /proc usually report size 0 but have content, so readFile must read to the end
    // and not go by the reported size.
    EXPECT_NE(out, "");
    ::alarm(0);
}

}  // namespace
