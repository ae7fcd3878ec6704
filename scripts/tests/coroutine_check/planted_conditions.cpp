#include "task.h"

Task<> conditions(Model& model) {
  if (!co_await store("k", "v")) co_return;    // expect: condition
  while (co_await model.request(Request{})) {  // expect: condition
  }
  do {
  } while (co_await model.request(Request{}));               // expect: condition
  for (int i = 0; co_await model.request(Request{}); ++i) {  // expect: condition
  }
  if (const bool ok = co_await model.request(Request{})) {  // expect: condition
  }
  switch (co_await model.text("x") == "y") {  // expect: condition
    default: break;
  }
}
