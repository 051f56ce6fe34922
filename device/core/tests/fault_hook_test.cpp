// A refusal by the fault hook takes the same road as one by the system: the
// helper gives its usual error text with the hook's errno, and what it was
// about to change stays as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device/core/fault_hook.h"
#include "device/core/files.h"
#include "device/core/tests/temp_dir.h"

namespace {

using coretest::readText;
using coretest::TempDir;
using coretest::writeText;

// The first call of `failing` is refused with `failCode`; every call is counted.
const char* failing = nullptr;
// The hook hands this back as the errno of the refusal. Zero lets the operation go on, so a case
// that wants a failure needs a nonzero code.
int failCode = 0;
// Cleared when a HookScope begins and not when it ends, so a test can still read the calls after
// the scope is gone.
std::vector<std::string> seen;

// Clearing `failing` on a match does two jobs: a later call of the same operation passes, and a
// null `failing` afterwards proves that the operation was asked for.
int hook(const char* operation) {
    seen.emplace_back(operation);
    if (failing && std::strcmp(operation, failing) == 0) {
        failing = nullptr;
        return failCode;
    }
    return 0;
}

// Keeps the hook in place for one block. The destructor takes out the hook alone, so checks and
// the removal of the folder after the block run without it.
struct HookScope {
    HookScope(const char* operation, int code) {
        failing = operation;
        failCode = code;
        seen.clear();
        vorn::setFaultHook(hook);
    }
    ~HookScope() { vorn::setFaultHook(nullptr); }
};

std::vector<std::string> namesIn(const std::string& folder) { return vorn::listDir(folder, false); }

TEST(FaultHook, EachHelperFailsAsTheSystemWouldHave) {
    struct Case {
        const char* operation;
        int code;
        // Runs the helper in a folder holding "old" (a file "f" with "old"
        // and a folder "d" with a file "x"); gives its result and error text.
        std::function<bool(const std::string& dir, std::string& error)> run;
        // Stays "" for the helpers that are run without an error pointer.
        std::string error;  // with <dir> for the folder
        std::vector<std::string> namesAfter;
    };
    // writeFileAtomic is refused at open, write, fsync and rename in turn and must leave the same
    // two names each time. copyFile writes straight to its target, so a refused write leaves "g"
    // behind, while a refused open does not. The rmdir case makes "e" with the hook already in
    // place; only "rmdir" matches, so that mkdir passes.
    const std::vector<Case> cases = {
        {"open", EIO, [](const std::string& d, std::string&) { return vorn::writeFileAtomic(d + "/f", "new"); }, "",
         {"d", "f"}},
        {"write", ENOSPC, [](const std::string& d, std::string&) { return vorn::writeFileAtomic(d + "/f", "new"); },
         "", {"d", "f"}},
        {"fsync", EIO, [](const std::string& d, std::string&) { return vorn::writeFileAtomic(d + "/f", "new"); }, "",
         {"d", "f"}},
        {"rename", ENOSPC, [](const std::string& d, std::string&) { return vorn::writeFileAtomic(d + "/f", "new"); },
         "", {"d", "f"}},
        {"mkdir", ENOSPC, [](const std::string& d, std::string&) { return vorn::makeDirs(d + "/a/b"); }, "",
         {"d", "f"}},
        {"unlink", EIO, [](const std::string& d, std::string&) { return vorn::removeTree(d + "/f"); }, "",
         {"d", "f"}},
        {"rmdir", EIO,
         [](const std::string& d, std::string&) { return vorn::makeDirs(d + "/e") && vorn::removeTree(d + "/e"); },
         "", {"d", "e", "f"}},
        {"rename", EIO, [](const std::string& d, std::string& e) { return vorn::renamePath(d + "/f", d + "/g", &e); },
         "rename <dir>/f -> <dir>/g: Input/output error", {"d", "f"}},
        {"open", EIO, [](const std::string& d, std::string& e) { return vorn::copyFile(d + "/f", d + "/g", &e); },
         "create <dir>/g: Input/output error", {"d", "f"}},
        {"write", ENOSPC, [](const std::string& d, std::string& e) { return vorn::copyFile(d + "/f", d + "/g", &e); },
         "copy <dir>/f: No space left on device", {"d", "f", "g"}},
        {"mkdir", ENOSPC, [](const std::string& d, std::string& e) { return vorn::copyTree(d + "/d", d + "/e", &e); },
         "mkdir <dir>/e", {"d", "f"}},
        {"syncfs", EIO, [](const std::string& d, std::string& e) { return vorn::syncFileSystem(d, &e); },
         "Input/output error", {"d", "f"}},
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.operation) + " " + c.error;
        TempDir dir;
        writeText(dir / "f", "old");
        ASSERT_TRUE(vorn::makeDirs(dir / "d"));
        writeText(dir / "d/x", "x");
        std::string error;
        bool ok = true;
        {
            HookScope scope(c.operation, c.code);
            ok = c.run(dir.path(), error);
            // Without this check, a helper that failed for some other reason could pass for one
            // the hook refused.
            EXPECT_EQ(failing, nullptr) << label << ": the hook was never asked";
        }
        EXPECT_FALSE(ok) << label;
        std::string expected = c.error;
        // One replace handles one mark, and the text of the rename case names the folder twice,
        // hence the second line. It finds nothing where there was a single mark.
        if (const auto at = expected.find("<dir>"); at != std::string::npos) expected.replace(at, 5, dir.path());
        if (const auto at = expected.find("<dir>"); at != std::string::npos) expected.replace(at, 5, dir.path());
        EXPECT_EQ(error, expected) << label;
        EXPECT_EQ(namesIn(dir.path()), c.namesAfter) << label;  // no temporary file survives
        EXPECT_EQ(readText(dir / "f"), "old") << label;
        EXPECT_EQ(readText(dir / "d/x"), "x") << label;
    }
}

TEST(FaultHook, WithoutAHookNothingFailsAndEveryChangeIsAsked) {
    TempDir dir;
    {
        HookScope scope(nullptr, 0);
        ASSERT_TRUE(vorn::makeDirs(dir / "a"));
        ASSERT_TRUE(vorn::writeFileAtomic(dir / "a/f", "content"));
        ASSERT_TRUE(vorn::copyTree(dir / "a", dir / "b"));
        ASSERT_TRUE(vorn::renamePath(dir / "b", dir / "c"));
        ASSERT_TRUE(vorn::syncFileSystem(dir.path()));
        ASSERT_TRUE(vorn::removeTree(dir / "c"));
    }
    // makeDirs gives the first mkdir, writeFileAtomic the next four, copyTree the mkdir, open and
    // write with no fsync or rename, then renamePath and syncFileSystem one each. removeTree
    // unlinks "f" before it removes the emptied folder.
    EXPECT_EQ(seen, (std::vector<std::string>{"mkdir", "open", "write", "fsync", "rename", "mkdir", "open", "write",
                                              "rename", "syncfs", "unlink", "rmdir"}));
    EXPECT_EQ(readText(dir / "a/f"), "content");
    EXPECT_FALSE(vorn::pathExists(dir / "c"));
}

}  // namespace
