// A bound on the nesting of a JSON text, checked before the text reaches a parser, so that
// hostile input cannot drive a parser or a destructor into deep recursion.
#pragma once

#include <string_view>

namespace qd::core {

// Whether no object or array in text nests deeper than maxDepth; brackets inside strings do not
// count. Says nothing else about the text's validity.
bool JSONDepthWithin(std::string_view text, int maxDepth);

}  // namespace qd::core
