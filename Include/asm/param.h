// The tick rate every time conversion of the kernel uses.
#pragma once

namespace tavro {

constexpr unsigned long HZ = 310;

}  // namespace tavro
