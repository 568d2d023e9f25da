// Shared values of the channel template.
#include "core/chan.h"

namespace qd::core {

const Error ErrChanClosed{"canal cerrado"};

}  // namespace qd::core
