// Shared error values of the injectors.
#include "input/inject.h"

namespace qd::input {

const core::Error ErrUnsupported("input: no soportado en este sistema");
const core::Error ErrInjectorClosed("input: inyector cerrado");

}  // namespace qd::input
