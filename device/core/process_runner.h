// Runs an outside program (systemctl, sync, ...) with a fixed tool path, a
// fixed environment, captured output and a deadline.
#pragma once

#include <string>
#include <vector>

namespace vorn {

// args: the program first, then its arguments. output, when given, receives
// what the child wrote to stdout and stderr. Answers the exit code 0..255, or
// -1 when the child could not be started, was killed or ended by a signal.
int runProcess(const std::vector<std::string>& args, std::string* output, int seconds);

}  // namespace vorn
