// No coroutine keyword here: the header's coroutine is seen through this file.
#include "tree/forward.h"
