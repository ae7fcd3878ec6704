#pragma once
// The Servers tab: the user's ssh servers with the agents signed in to a
// plan on each, an add form that has the daemon install the connector and
// probe the server before saving it, Check Again and Remove. The tab never
// edits the list it shows: adds and removals are sent, and the list follows
// the daemon's settings event. Checks are the tab's own tasks and end with
// it; saves belong to the model.
#include <QString>
#include <QVariantList>

#include <map>
#include <optional>
#include <string>

#include "KelvoCore/reports.h"
#include "Orvane/settings/settings_controller.h"
#include "Orvane/task.h"

namespace orvane::settings {

class ServersTab : public orvane::settings::SettingsTab {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The settings window makes the tab's controller.")
  Q_PROPERTY(QString introduction READ introduction CONSTANT)
  // Entries of {name, label, status, place}, in the stored order.
  Q_PROPERTY(QVariantList servers READ servers NOTIFY changed)
  Q_PROPERTY(QString host READ host WRITE setHost NOTIFY changed)
  Q_PROPERTY(QString folder READ folder WRITE setFolder NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool canAdd READ canAdd NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)

 public:
  // Starts the on-show check of every server without a report.
  explicit ServersTab(AppModel& model, QObject* parent = nullptr);

  static QString introduction();
  QVariantList servers() const;
  QString host() const { return host_; }
  void setHost(const QString& host);
  QString folder() const { return folder_; }
  void setFolder(const QString& folder);
  bool busy() const { return busy_; }
  bool canAdd() const;
  QString message() const { return message_.value_or(QString()); }

  // The status line of one server: "Checking…" until it has a report.
  QString status(const kelvo::Server& server) const;

  // By name, as the rows show them; the first server of that name.
  Q_INVOKABLE void check(const QString& name);
  Q_INVOKABLE void remove(const QString& name);
  Q_INVOKABLE void add();

 private:
  Task<void> checkAll();
  // `say`: the user asked for it, so the new status is announced.
  Task<void> refresh(kelvo::Server server, bool install, bool say);
  Task<void> install(kelvo::Server server, QString host);
  void saved(const std::string& name, const std::optional<std::string>& refused);
  void setMessage(std::optional<QString> message, bool say = true);

  QString host_;
  QString folder_ = QStringLiteral("~");
  bool busy_ = false;
  std::map<std::string, kelvo::ServerReport> reports_;  // by the name sent
  std::optional<QString> message_;
  TaskScope scope_;  // last: its tasks use the fields above
};

}  // namespace orvane::settings
