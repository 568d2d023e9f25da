// The one operation through which the input side reaches the peer link: send one payload.
#pragma once

#include "core/payload_conn.h"

namespace qd::input {

using Conn = core::PayloadConn;

}  // namespace qd::input
