// The Windows installation's calls that tests reach with folders of their own.
#pragma once

#include <string>

#include "core/error.h"

namespace qd::agent {

// removeStartupEntries with the roaming application-data folder base.
core::Status removeStartupEntriesIn(const std::string& base);

}  // namespace qd::agent
