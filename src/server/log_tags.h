// How support codes appear in qd-server's logs. A code is the access key of a waiting computer,
// so logs carry only a short keyed hash of it: the same code gives the same tag for the life of
// the process (lines of one registration can be followed), and nobody can turn a tag back into
// the code (the key is random and never written anywhere).
#pragma once

#include <string>
#include <string_view>

namespace qd::server {

// "#" and 8 hexadecimal digits of HMAC-SHA-256 of code under the process's key.
std::string CodeTag(std::string_view code);

}  // namespace qd::server
