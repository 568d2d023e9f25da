// The command line that deletes the configuration folder once the removing process has ended.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qd::agent {

// Characters refused anywhere in the folder's path, besides control characters: in the command
// interpreter a double quote ends the quoted path, % (and ! under delayed expansion) expands a
// variable even between quotes, and ^ & | < > are the interpreter's own signs, harmless between
// quotes but one unbalanced quote away from starting another command.
inline constexpr std::string_view kRefusedPathChars = "\"%!^&|<>";

// The command given to the interpreter after "/c": a pause of about three seconds (the removing
// process ends meanwhile and releases the folder), then "rmdir /s /q" of the folder between
// double quotes. Refused, with an error, when the path could change the command or name another
// folder: not absolute (a drive letter and a separator, or a \\server\share path), holding a
// control character or one of kRefusedPathChars, or not ending in the configuration folder's
// own name.
core::Result<std::string> removalCommand(std::string_view dir);

}  // namespace qd::agent
