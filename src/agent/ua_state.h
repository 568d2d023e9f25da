// The unattended state the sessions consult: present in the service state only in unattended
// mode, where it makes registrations unattended and lets the join guard decide on requests.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "unattended/config.h"
#include "unattended/guard.h"

namespace qd::agent {

struct uaState {
  std::shared_ptr<unattended::JoinGuard> guard;  // decides on join requests
  std::string techKey;                           // sent with every registration
  unattended::unattendedConfig cfg;              // as loaded, kept up to date by remember
  std::string dir;                               // the configuration folder

  // Whether the configuration file still installs this technician's access: a removal that could
  // not stop this process (another copy, an elevated one) has deleted it.
  bool stillInstalled() const;

  // Keeps a new registration's code and reclaim token in the configuration file when they
  // changed. cfg takes them only once the file is written, so that after a failed write the
  // next registration tries again.
  core::Status remember(const std::string& code, const std::string& reclaim);
};

}  // namespace qd::agent
