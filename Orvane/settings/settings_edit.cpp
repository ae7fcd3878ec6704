/*
 * Runs each save as a task of the model and reports back once the edit has been answered.
 */
#include "Orvane/settings/settings_edit.h"

namespace orvane::settings {

namespace {

Task<void> sendThen(AppModel& model, Change change, QPointer<QObject> owner, bool hasOwner, Saved done) {
  std::optional<std::string> refused = co_await model.edit(std::move(change));
  // hasOwner separates a null owner, which still gets `done`, from one destroyed during the wait.
  if (done && (!hasOwner || owner)) done(refused);
}

}  // namespace

void send(AppModel& model, Change change, QObject* owner, Saved done) {
  model.run(sendThen(model, std::move(change), QPointer<QObject>(owner), owner != nullptr, std::move(done)));
}

}  // namespace orvane::settings
