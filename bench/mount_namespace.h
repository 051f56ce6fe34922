// Benchmarks that write to real drives run as root in a private mount
// namespace, so their mounts vanish with them.
#pragma once

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace bench {

// This program again in a private mount namespace, in place of this process,
// with `insideVariable` set; back here only when that cannot start.
inline void runInMountNamespace(const char* insideVariable, int argc, char** argv) {
    char self[PATH_MAX];
    if (!::realpath("/proc/self/exe", self)) return;
    std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-m"), self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::setenv(insideVariable, "1", 1);
    ::execvp("unshare", args.data());
    ::unsetenv(insideVariable);
}

}  // namespace bench
