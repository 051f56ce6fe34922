// The output review on dependency files and emitted code written here, and
// on what clang-14 really emits for both ARM targets.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/github/review.h"
#include "desktop/packages/tests/temp_folder.h"

namespace velmora::github::review {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempFolder;
using velmora::testing::write_file;

// An empty answer means nothing was found; as text it lets the tables hold passing and refused
// cases alike.
std::string verdict(const std::optional<std::string>& answer) { return answer ? *answer : "pass"; }

// The scanner reads LLVM's text form, where a backslash and two hex digits stand for a character:
// \22 is a quote and \2E a dot. Names are matched after decoding and in any case, so
// "llvm.linker\2Eoptions" is found. In inline assembly an operand must stand on its own: "add $0,
// $1" and "[$0]" pass, while "a$0", "$0b", "$0$1" and an operand at the start of a statement could
// form a name or directive and are refused. Dollar signs in constraints, module asm, constants and
// comments do not count.
TEST(ScanEmitted, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"!llvm.linker.options = !{!0}", "llvm.linker.options"},
      {"!LLVM.Linker.Options = !{}", "llvm.linker.options"},
      {"@x = constant [20 x i8] c\"llvm.linker\\2Eoptions\"", "llvm.linker.options"},
      {"@x = c\"\\4C\\4c\\56\\4D.dependent-libraries\"", "llvm.dependent-libraries"},
      {"!0 = !{!\"linker-options\"}", "linker-options"},
      {"module asm \".incbin \\22/etc/passwd\\22\"", ".incbin"},
      {"module asm \".INCLUDE \\22x.s\\22\"", ".include"},
      {"define void @foo.incbin() {}", "pass"},
      {"module asm \".rept 3\"", ".rept"},
      {"module asm \".pushsection .llvmbc\"", "a .llvm section"},
      {"module asm \".section .text.x,\\22ax\\22,@progbits\"", "pass"},
      {"module asm \".section .note.x,\\22a\\22,%note\"", "pass"},
      {"module asm \".section .x,\\22a\\22, \\22@llvm_odrtab\\22\"", "a .section of a type the linker acts on"},
      {"module asm \".section .x,\\22a\\22,@0x6fff4c03\"", "a .section of a type the linker acts on"},
      {"module asm \".pushsection .x,\\22a,b\\22,@progbits; .section .y,\\22a\\22,@llvm_sympart\"",
       "llvm_sympart"},
      {"module asm \".section .y,\\22a\\22\"", "pass"},
      {"x.section .y,\"a\",@weird", "pass"},
      {"  %1 = call i32 asm sideeffect \"add $0, $1, $2\", \"=r,r,r\"(i32 %a, i32 %b)", "pass"},
      {"  call void asm \"ld1 {v0.16b}, [$0]\", \"r\"(ptr %p)", "pass"},
      {"  call void asm \"ldr x0, ${0:x}.16b\", \"r\"(ptr %p)", "pass"},
      {"  call void asm \"$0\", \"r\"(ptr %p)", "inline assembly that builds a name from an operand"},
      {"  call void asm \"mov r0, a$0\", \"r\"(ptr %p)", "inline assembly that builds a name from an operand"},
      {"  call void asm \"mov r0, $0b\", \"r\"(ptr %p)", "inline assembly that builds a name from an operand"},
      {"  call void asm \"mov r0, $0$1\", \"r,r\"(i32 1, i32 2)", "inline assembly that builds a name from an operand"},
      {"  call void asm \"mov r0, $$\", \"\"()", "inline assembly that builds a name from an operand"},
      {"  call void asm \"nop; $0 r1\", \"r\"(i32 1)", "inline assembly that builds a name from an operand"},
      {"  call void asm \"b .L${:uid}\", \"\"()", "pass"},
      {"  call void asm alignstack inteldialect \"\\22sym\\5Cx\\22:\", \"\"()",
       "inline assembly that starts with an escaped name"},
      {"  call void asm \"nop\", \"~{$0}\"()", "pass"},
      {"module asm \"$0\"", "pass"},
      {"@s = constant [3 x i8] c\"$0a\" ; asm \"$0\"", "pass"},
      {"", "pass"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(verdict(scan_emitted(text)), expected) << text;
}

TEST(DependencyList, EscapesAndTheTargetSeparator) {
  // The colon after a drive letter does not end the target, so this text has no separator and
  // lists nothing.
  EXPECT_EQ(dependency_list("C:\\x\\y.o"), std::vector<std::string>{});
  EXPECT_EQ(dependency_list("out.o: a.cpp \\\n  b\\ c.h d$$e.h\\\r\n f\\#g.h C:\\h.h"),
            (std::vector<std::string>{"a.cpp", "b c.h", "d$e.h", "f#g.h", "C:\\h.h"}));
  EXPECT_EQ(dependency_list("C:\\o.o: C:\\a.cpp"), std::vector<std::string>{"C:\\a.cpp"});
}

// Two allowed folders, a third outside them and a link from the first to the third. Tests write a
// dependency file through audit and change inputs in place, so a change lasts for the rest of that
// test.
class AuditOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself lie behind a link, so its real path is the base for all
    // three folders.
    repo = fs::canonical(scratch.path()) / "repo";
    sdk = fs::canonical(scratch.path()) / "sdk";
    outside = fs::canonical(scratch.path()) / "outside";
    write_file(repo / "src/main.cpp", "int x;");
    write_file(sdk / "include/vst.h", "");
    write_file(outside / "secret.h", "");
    // Paths through the link look as if they were in the repository but lead outside. If it cannot
    // be made, the fatal failure keeps the test body from running.
    ASSERT_TRUE(velmora::testing::make_folder_link(outside, repo / "out-link"));
    inputs.dependency_file = scratch / "main.d";
    inputs.emitted_file = scratch / "main.ll";
    // Relative names in the dependency file, such as "src/main.cpp", start from here.
    inputs.working_folder = repo;
    inputs.allowed_roots = {repo, sdk};
  }
  std::string audit(const std::string& dependency_text) {
    write_file(inputs.dependency_file, dependency_text);
    return verdict(audit_output(inputs));
  }
  TempFolder scratch;
  fs::path repo, sdk, outside;
  ReviewInputs inputs;
};

// Where a path leads decides, not how it is written, but the message shows it as the compiler
// wrote it. A file that no longer exists passes as long as its path stays inside. An empty list is
// refused, because a real compilation reads at least its source.
TEST_F(AuditOutput, Table) {
  const std::string outside_text = "it reads a file outside the repository and the SDK ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"main.o: src/main.cpp " + (sdk / "include/vst.h").string(), "pass"},
      {"main.o: src/main.cpp src/deleted-since.h", "pass"},
      {"C:\\repo\\main.o", "the compiler listed no input files"},
      {"main.o:", "the compiler listed no input files"},
      {"main.o: src/main.cpp out-link/secret.h", outside_text + "(out-link/secret.h)"},
      {"main.o: " + (outside / "secret.h").string(), outside_text + "(" + (outside / "secret.h").string() + ")"},
      {"main.o: src/../../outside/secret.h", outside_text + "(src/../../outside/secret.h)"},
      {"main.o: \\\n " + repo.string() + "/src/../../outside/secret.h", outside_text + "(" + repo.string() +
                                                                         "/src/../../outside/secret.h)"},
  };
  // wine shows the host's link as a reparse point but does not resolve
  // paths through it, so what lies behind a link is checked on Linux only.
  const bool links_resolve = !velmora::testing::under_wine();
  for (const auto& [text, expected] : cases) {
    if (!links_resolve && text.find("out-link") != std::string::npos) continue;
    EXPECT_EQ(audit(text), expected) << text;
  }

  if (links_resolve) {
#ifndef _WIN32
    // Control characters can be in Linux names only.
    fs::rename(outside / "secret.h", outside / "se\x01" "cret.h");
    // The literal is split because "\x01c" would be read as one longer hex escape. The control
    // character is left out of the message, so the name shown there is "secret.h".
    EXPECT_EQ(audit("main.o: out-link/se\x01" "cret.h"), outside_text + "(out-link/secret.h)");
#endif
    // With "out-link/" in front the path is 239 characters, and the message keeps the first 200:
    // those 9 and 191 letters.
    const std::string long_name(230, 'n');
    write_file(outside / long_name, "");
    EXPECT_EQ(audit("main.o: out-link/" + long_name),
              outside_text + "(" + ("out-link/" + long_name).substr(0, 200) + ")");
  }

  fs::remove(inputs.dependency_file);
  EXPECT_EQ(verdict(audit_output(inputs)), "the compiler stopped before listing the files it read");
  // The file exists this time, but the byte 0xFF cannot occur in UTF-8, and a list that cannot be
  // read is answered like a missing one.
  EXPECT_EQ(audit("main.o: src/\xff.h"), "the compiler stopped before listing the files it read");
}

TEST_F(AuditOutput, EmittedCode) {
  const std::string deps = "main.o: src/main.cpp";
  EXPECT_EQ(audit(deps), "pass");  // not checked: the missing file is never opened
  inputs.check_emitted = true;
  // Once the check is on, a missing file is a refusal and not a pass.
  EXPECT_TRUE(audit(deps).starts_with("no compiler output (")) << audit(deps);
  write_file(inputs.emitted_file, "!llvm.linker.options = !{}");
  EXPECT_EQ(audit(deps), "it uses llvm.linker.options, which can read files or load libraries during the build");
  write_file(inputs.emitted_file, "define void @f() { ret void }");
  EXPECT_EQ(audit(deps), "pass");
  // The default is 512 MiB. The test lowers it to 1 MiB so that it need not make such a large
  // file.
  EXPECT_EQ(ReviewInputs{}.emitted_limit, 536870912u);
  inputs.emitted_limit = 1 << 20;
  // Growing the file fills it with zero bytes after the code. Exactly the limit passes, and one
  // byte more is refused below.
  fs::resize_file(inputs.emitted_file, inputs.emitted_limit);
  EXPECT_EQ(audit(deps), "pass");
  fs::resize_file(inputs.emitted_file, inputs.emitted_limit + 1);
  EXPECT_EQ(audit(deps), "the compiled code is unreasonably large");
}

TEST(AuditOutputOfClang, BothArmTargetsPass) {
  const fs::path fixtures = fs::canonical(REVIEW_FIXTURES);
  for (const char* target : {"arm32", "arm64"}) {
    SCOPED_TRACE(target);
    const fs::path built = fs::path(CLANG_OUTPUT) / target;
    // The skip leaves the whole test and not just this round, so a missing arm32 output also skips
    // arm64.
    if (!fs::exists(built / "small_plugin.ll")) GTEST_SKIP() << "clang-14 was not found when building";
    // The fields are filled by position, so this line depends on their order in ReviewInputs; the
    // size limit keeps its default.
    ReviewInputs inputs{built / "small_plugin.d", built / "small_plugin.ll", built, {fixtures}, true};
    EXPECT_EQ(verdict(audit_output(inputs)), "pass");
    // The same output with the fixtures folder no longer allowed must be refused, which shows that
    // the pass above really rested on the files clang listed.
    inputs.allowed_roots = {fs::canonical(built)};
    EXPECT_TRUE(verdict(audit_output(inputs)).starts_with("it reads a file outside the repository and the SDK ("));
  }
}

}  // namespace
}  // namespace velmora::github::review
