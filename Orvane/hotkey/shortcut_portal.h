#pragma once
// The desktop's global shortcuts portal (org.freedesktop.portal.GlobalShortcuts,
// version 1, on the session bus): where a Wayland desktop offers it (KDE
// Plasma 5.27 and later), it holds the ask shortcut for the app, in every
// app, as no key grab can on Wayland. One shortcut, "toggle-ask", in one
// session: CreateSession, then BindShortcuts with the chosen keys as the
// preferred trigger; each step answers through a Request object's Response
// signal, and a press comes as the Activated signal. A session binds its
// shortcuts once, so another key opens a new session and closes the old.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <optional>

#include "KelvoCore/settings.h"

namespace orvane {

class ShortcutPortal : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kShortcutId = "toggle-ask";

  explicit ShortcutPortal(const QDBusConnection& bus, QObject* parent = nullptr);
  ~ShortcutPortal() override;

  // Asks the portal to hold `key`; the answer comes as `bound` or `refused`.
  void bind(const kelvo::HotKey& key);

  // `key` in the portal's trigger format ("CTRL+ALT+space", after the
  // freedesktop shortcuts format: modifiers and an xkb keysym name joined
  // by "+"); none for a key it cannot name (the double tap of Alt).
  static std::optional<QString> trigger(const kelvo::HotKey& key);

 Q_SIGNALS:
  // The portal holds the shortcut; `trigger` is how it says to press it
  // (its own words, or the key's display text when it gives none).
  void bound(const QString& trigger);
  // No portal with global shortcuts on this bus, or it would not hold the
  // shortcut (the user cancelled its dialog).
  void refused();
  // The shortcut was pressed.
  void activated();

 private Q_SLOTS:
  void onResponse(const QDBusMessage& message);
  void onActivated(const QDBusMessage& message);

 private:
  enum class Step { idle, creating, binding };
  QString requestPath(const QString& token) const;
  void awaitResponse(const QString& path);
  void call(const QString& method, const QVariantList& arguments);
  void bindShortcut();
  void closeSession();
  void fail(const QString& why);

  QDBusConnection bus_;
  Step step_ = Step::idle;
  kelvo::HotKey key_;
  QString trigger_;
  QString session_;
  QString pendingRequest_;
  int serial_ = 0;
};

}  // namespace orvane
