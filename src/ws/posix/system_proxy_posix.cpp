// Systems without proxy settings of their own: the environment and -proxy decide alone.
#include "ws/proxy.h"

namespace qd::ws {

SystemProxy PlatformSystemProxy() { return {}; }

}  // namespace qd::ws
