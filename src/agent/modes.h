// The agent's modes besides the attended service loop: the installation and removal of
// unattended access, and the unattended mode.
#pragma once

#include "agent/install.h"
#include "agent/unattended_mode.h"
