// The host's errors as DOS answers: one table for every call the host makes.
#pragma once

#include <cstdint>

#include "platform/hosted/failure.h"

namespace posix {

using hosted::Failure;
using hosted::kExtAccessDenied;
using hosted::Op;
using hosted::refused;

// The DOS answer for a host error number met by `op`.
Failure classify(int error, Op op);

}  // namespace posix
