// Win32 errors as DOS answers: one table for every call the host makes.
#pragma once

#include <cstdint>

#include "platform/hosted/failure.h"

namespace win32 {

using hosted::Failure;
using hosted::kExtAccessDenied;
using hosted::Op;
using hosted::refused;

// The DOS answer for a Win32 error number met by `op`.
Failure classify(uint32_t error, Op op);

}  // namespace win32
