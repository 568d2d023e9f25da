// Writing the program's standard output and standard error as UTF-8 text. Each call is one
// write, so lines from different threads do not interleave.
#pragma once

#include <functional>
#include <string_view>

namespace qd::core {

// Something that takes text: the dialogue's output in the program, a buffer in tests.
using TextSink = std::function<void(std::string_view)>;

void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

}  // namespace qd::core
