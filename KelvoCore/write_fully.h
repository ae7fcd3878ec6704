#pragma once
// A write(2) may write part of its bytes or be interrupted by a signal; the
// journal, the launch notes and the unit file must reach their file whole.

#include <string_view>

namespace kelvo {

// Writes every byte of `bytes` to `fd`, going on after partial and
// interrupted writes. Returns 0, or the errno of the write that failed
// (ENOSPC for a write that wrote nothing without saying why).
int writeFully(int fd, std::string_view bytes);

}  // namespace kelvo
