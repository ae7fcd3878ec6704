/*
 * Shows the user's servers with what each last reported, and checks, adds and removes them. The
 * list lives in the model's settings; reports_ holds the results by server name and fills as
 * replies arrive, beginning with the checks the constructor spawns. Adding is a chain: add starts
 * install, which has the server checked and sends the new settings record only after a report
 * without an error, and saved ends it. busy_ stays set along that whole chain and keeps a second
 * add out.
 */
#include "Orvane/settings/servers_tab.h"

#include <QStringList>
#include <QVariantMap>

#include "KelvoCore/brand.h"
#include "KelvoCore/text.h"
#include "Orvane/app_model.h"
#include "Orvane/settings/server_name.h"
#include "Orvane/settings/settings_edit.h"

namespace orvane::settings {

using kelvo::Server;
using kelvo::ServerReport;

namespace {

QString qstring(std::string_view s) { return QString::fromUtf8(s.data(), int(s.size())); }

// Strips spaces and tabs at both ends. canAdd and add both go through here, so the host that was
// validated is also the host that is sent.
std::string trimmedField(const QString& field) {
  return std::string(kelvo::text::trimmedOf(field.toStdString(), " \t"));
}

// The result points into the list passed in and must not be kept beyond a change to that list.
const Server* named(const std::vector<Server>& servers, const std::string& name) {
  for (const Server& s : servers)
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace

ServersTab::ServersTab(AppModel& model, QObject* parent) : SettingsTab(SettingsController::servers, model, parent) {
  scope_.spawn(checkAll());
}

QString ServersTab::introduction() {
  return QStringLiteral(
             "Run agents on your own machines over your own ssh. The server uses its own Claude Code or Codex "
             "sign-in, and nothing from this computer's sign-in goes there. ") +
         qstring(kelvo::Brand::name) + QStringLiteral(" copies one small script to ~/.local/bin on the server.");
}

QVariantList ServersTab::servers() const {
  QVariantList out;
  for (const Server& s : model_.state().settings.servers)
    out << QVariantMap{{QStringLiteral("name"), QString::fromStdString(s.name)},
                       {QStringLiteral("label"), QStringLiteral("@") + QString::fromStdString(s.name)},
                       {QStringLiteral("status"), status(s)},
                       {QStringLiteral("place"), QString::fromStdString(s.host + ":" + s.folder)}};
  return out;
}

void ServersTab::setHost(const QString& host) {
  if (host == host_) return;
  host_ = host;
  Q_EMIT changed();
}

void ServersTab::setFolder(const QString& folder) {
  if (folder == folder_) return;
  folder_ = folder;
  Q_EMIT changed();
}

bool ServersTab::canAdd() const { return !busy_ && Server::validHost(trimmedField(host_)); }

QString ServersTab::status(const Server& server) const {
  auto it = reports_.find(server.name);
  if (it == reports_.end()) return QStringLiteral("Checking…");
  const ServerReport& report = it->second;
  if (report.error) return QString::fromStdString(*report.error);
  QStringList signedIn;
  for (const auto& h : report.harnesses) {
    // Only agents usable on a plan are listed: a tool without a path, a signed-out one and one
    // billed per token are passed over. When the billing is unknown, the agent is listed by its
    // name alone.
    if (!h.path || h.signIn == kelvo::HarnessStatus::SignIn::signedOut) continue;
    if (h.billing && kelvo::isPaidPerToken(*h.billing)) continue;
    QString entry = qstring(kelvo::displayName(h.harness));
    if (h.billing) entry += QStringLiteral(", ") + QString::fromStdString(kelvo::label(*h.billing));
    signedIn << entry;
  }
  if (signedIn.isEmpty()) return QStringLiteral("No agents signed in to a plan there.");
  return signedIn.join(QStringLiteral(" · "));
}

// One server after another, each once: a reply other than a report leaves
// the row at "Checking…".
Task<void> ServersTab::checkAll() {
  // A copy, because the settings may change during an await and a loop over the model's own list
  // could then be left with dangling iterators.
  const std::vector<Server> servers = model_.state().settings.servers;
  for (const Server& server : servers) {
    // A check by the user or an add may have brought this report in while an earlier server was
    // awaited.
    if (reports_.contains(server.name)) continue;
    co_await refresh(server, false, false);
  }
}

// The server is taken by value, since the coroutine goes on after its caller has returned and the
// settings it came from may have changed by then.
Task<void> ServersTab::refresh(Server server, bool install, bool say) {
  kelvo::Request request = kelvo::RequestCheckServer{server, install};
  kelvo::Reply reply = co_await model_.request(std::move(request));
  if (auto* report = std::get_if<kelvo::ReplyServer>(&reply)) {
    reports_[server.name] = std::move(report->_0);
    Q_EMIT changed();
    if (say)
      model_.announce(QStringLiteral("@") + QString::fromStdString(server.name) + QStringLiteral(": ") +
                      status(server));
  }
}

void ServersTab::check(const QString& name) {
  const Server* server = named(model_.state().settings.servers, name.toStdString());
  if (!server) return;
  // Without a report the row goes back to "Checking…" until the new one arrives.
  reports_.erase(server->name);
  Q_EMIT changed();
  // The flags ask for an install and for the result to be announced; checkAll passes false for
  // both.
  scope_.spawn(refresh(*server, true, true));
}

void ServersTab::remove(const QString& name) {
  send(model_, [name = name.toStdString()](kelvo::Settings& s) {
    // A name that is no longer listed erases nothing.
    std::erase_if(s.servers, [&](const Server& server) { return server.name == name; });
  });
}

void ServersTab::add() {
  if (!canAdd()) return;
  const std::string host = trimmedField(host_);
  std::string folder = trimmedField(folder_);
  // An empty folder field stands for the home folder on the server.
  if (folder.empty()) folder = "~";
  Server server{uniqueServerName(host, model_.state().settings.servers), host, std::move(folder)};
  // Set before the task is spawned, so canAdd is false from here on and another click does
  // nothing.
  busy_ = true;
  message_.reset();
  Q_EMIT changed();
  scope_.spawn(install(std::move(server), QString::fromStdString(host)));
}

Task<void> ServersTab::install(Server server, QString host) {
  kelvo::Request request = kelvo::RequestCheckServer{server, true};
  kelvo::Reply reply = co_await model_.request(std::move(request));
  auto* checked = std::get_if<kelvo::ReplyServer>(&reply);
  if (!checked) {
    // Cleared before setMessage, because that emits changed and the view then reads canAdd.
    busy_ = false;
    setMessage(qstring(kelvo::Brand::name) + QStringLiteral("'s helper did not answer."));
    co_return;
  }
  if (checked->_0.error) {
    busy_ = false;
    setMessage(host + QStringLiteral(": ") + QString::fromStdString(*checked->_0.error));
    co_return;
  }
  // Stored before the server joins the settings, so its row shows the status at once instead of
  // "Checking…".
  reports_[server.name] = std::move(checked->_0);
  Q_EMIT changed();
  const std::string name = server.name;
  // The callback uses the tab's fields, so the tab is passed along as well. busy_ stays set until
  // saved runs.
  send(
      model_, [server](kelvo::Settings& s) { s.servers.push_back(server); }, this,
      [this, name](const std::optional<std::string>& refused) { saved(name, refused); });
}

// A refused save shows the daemon's sentence and keeps the host typed, so
// the user can try again; only a save the daemon took says "Added". The
// refusal is the model's notice too, which says it.
void ServersTab::saved(const std::string& name, const std::optional<std::string>& refused) {
  busy_ = false;
  if (refused) {
    setMessage(QString::fromStdString(*refused), false);
    return;
  }
  // Only the host is emptied; the folder stays for the next server. The changed signal from
  // setMessage covers this too.
  host_.clear();
  setMessage(QStringLiteral("Added. Start a task with @") + QString::fromStdString(name) + QLatin1Char('.'));
}

// Every message answers the user's Add: said once, as it shows.
void ServersTab::setMessage(std::optional<QString> message, bool say) {
  message_ = std::move(message);
  Q_EMIT changed();
  if (message_ && say) model_.announce(*message_);
}

}  // namespace orvane::settings
