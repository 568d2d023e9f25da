// A program's configuration file: one "key = value" a line, where the keys are the names of the
// program's options (FlagSet), so that every option has a key and a new option gets one too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/flags.h"

namespace qd::core {

// The file's syntax: blank lines and lines starting with '#' are skipped; otherwise
// "key = value", blanks around both trimmed, the value optionally in double quotes (kept as
// written between them: no escapes). Booleans take true or false; durations "90s", "10m".
//
// Applies path's settings to flags, except those the last Parse was given: the command line
// wins. `skip` names keys the file may not hold (the option naming the file itself). An unknown
// key, a key given twice, a line without '=' and a refused value are errors naming the file, the
// line and the key; on error nothing after the bad line is applied.
Status ApplyConfigFile(FlagSet& flags, const std::string& path, std::string_view skip = {});

// A line of a settings file without the blanks (spaces, tabs) around it and the carriage return
// of a Windows line end.
std::string_view TrimLine(std::string_view s);

// The whole text of a settings file; nothing when it cannot be opened or read.
std::optional<std::string> ReadSettingsFile(const std::string& path);

// As ApplyConfigFile, from text already read; name is the file's name in errors.
Status ApplyConfigText(FlagSet& flags, std::string_view text, const std::string& name,
                       std::string_view skip = {});

}  // namespace qd::core
