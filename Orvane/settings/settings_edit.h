#pragma once
// How every settings control changes the daemon's record: it never writes
// the model's mirror. An edit changes one field of the record last sent (or
// of the mirror when nothing is in flight, AppModel::edit) and sends the
// whole record; the control shows the new value only when the daemon's
// settingsChanged has reached the mirror. Saves run in the model's scope, so
// closing a tab never cuts one short.
#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>
#include <string>

#include "KelvoCore/settings.h"
#include "Orvane/app_model.h"

namespace orvane::settings {

using Change = std::function<void(kelvo::Settings&)>;
// What a save ended with: none when the daemon took it, else its sentence.
using Saved = std::function<void(const std::optional<std::string>&)>;

// Sends `change`; `done` runs afterwards on the main thread while `owner`
// still exists. The sentence of a refused save is also the model's notice.
void send(AppModel& model, Change change, QObject* owner = nullptr, Saved done = {});

// One field through the settings binding: a value equal to the mirror's
// sends nothing (false); any other is sent (true).
template <class T>
bool write(AppModel& model, T kelvo::Settings::*field, T value) {
  if (model.state().settings.*field == value) return false;
  send(model, [field, value](kelvo::Settings& s) { s.*field = value; });
  return true;
}

}  // namespace orvane::settings
