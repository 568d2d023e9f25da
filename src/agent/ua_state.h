// The unattended state the sessions consult: present in the service state only in unattended
// mode, where it makes registrations unattended and lets the join guard decide on requests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace qd::agent {

struct uaState {
  // The technician key text (64 hexadecimal digits), sent with every registration.
  std::string techKey;
  // The join guard: whether a request with this signed token may join the code now.
  std::function<bool(std::string_view code, std::string_view auth,
                     std::chrono::system_clock::time_point now)>
      allow;
  // Keeps a new registration's code and reclaim token in the configuration file.
  std::function<void(const std::string& code, const std::string& reclaim)> remember;
};

}  // namespace qd::agent
