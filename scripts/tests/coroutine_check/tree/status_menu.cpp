// No coroutine keyword here, yet the header's template is made here.
#include <string>

#include "tree/take_ref.h"

void start(Task<> task);

void showStatus(std::string name) { start(exclaim(std::move(name))); }
