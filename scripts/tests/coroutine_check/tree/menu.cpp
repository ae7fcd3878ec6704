// A coroutine of its own, beside the header's template it does not use.
#include "tree/take_ref.h"

Task<> refresh(std::string name) { co_await takeRef(name); }
