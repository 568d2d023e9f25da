// Shared error values of the injectors.
#include "input/inject.h"

namespace qd::input {

const core::Error ErrUnsupported("input: no soportado en este sistema");

}  // namespace qd::input
