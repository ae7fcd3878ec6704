/*
 * Loads and drops the backdrop's image as it comes into view or leaves it. Changes of shown or
 * visible go through reload(), which cancels the run before and either clears the image or starts
 * a short delay. After the delay a pool thread decodes the file, and the watcher brings the result
 * back to this object's thread. setImage() then hands it to the layers inside the host and tells
 * the view.
 */
#include "Orvane/welcome/night_still.h"

#include <QImageReader>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtConcurrent/QtConcurrentRun>

#include "Orvane/theme/theme.h"
#include "Orvane/welcome/still_layer.h"
#include "Orvane/welcome/visibility_reader.h"

namespace orvane {

NightStill::NightStill(Still still, Clock& clock, StillLibrary library, QObject* parent)
    : QObject(parent), still_(still), clock_(clock), library_(std::move(library)) {}

NightStill::~NightStill() {
  // A decode under way finishes on its own thread; its result goes nowhere.
  if (decoding_) decoding_->disconnect(this);
}

QImage NightStill::decode(const StillLibrary& library, Still still) {
  const QString file = library.imageFile(still);
  if (file.isEmpty()) return {};
  QImageReader reader(file);
  QImage image = reader.read();
  if (image.isNull()) return {};
  // Two image pixels count as one logical unit, so a 1440 pixel still measures 720.
  image.setDevicePixelRatio(2.0);
  return image;
}

QString NightStill::stillName() const { return QString::fromLatin1(rawValue(still_).data()); }

QColor NightStill::canvas() { return Night::canvas.resolve(true); }

void NightStill::setVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  Q_EMIT visibleChanged();
  reload();
}

void NightStill::setShown(bool shown) {
  if (shown_ == shown) return;
  shown_ = shown;
  reload();
}

void NightStill::setReduceMotion(bool on) {
  if (reduceMotion_ == on) return;
  reduceMotion_ = on;
  Q_EMIT reduceMotionChanged();
}

void NightStill::setIncreasedContrast(bool on) {
  if (increasedContrast_ == on) return;
  increasedContrast_ = on;
  Q_EMIT increasedContrastChanged();
}

void NightStill::reload() {
  // Every change cancels the previous run: its timer, and the result of a
  // decode still under way.
  delay_.reset();
  if (decoding_) {
    decoding_->disconnect(this);
    decoding_->deleteLater();
    decoding_ = nullptr;
  }
  if (!shown_ || !visible_) {
    setImage({});
    return;
  }
  delay_ = clock_.after(seconds(delaySeconds), [this] { startDecode(); });
}

void NightStill::startDecode() {
  auto* watcher = new QFutureWatcher<QImage>(this);
  decoding_ = watcher;
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
    // Only the run that decoding_ still points to may deliver its image.
    if (decoding_ != watcher) return;
    decoding_ = nullptr;
    // Deletion waits for the event loop, so result() on the next line can still be read.
    watcher->deleteLater();
    setImage(watcher->result());
  });
  // The job captures copies and not this object, which may be gone before the decode ends.
  watcher->setFuture(QtConcurrent::run([library = library_, still = still_] { return decode(library, still); }));
}

void NightStill::setImage(QImage image) {
  // Clearing an already empty image sends no signal.
  if (image.isNull() && image_.isNull()) return;
  image_ = std::move(image);
  if (host_)
    for (QQuickItem* child : host_->childItems())
      if (auto* layer = qobject_cast<StillLayer*>(child)) layer->setImage(image_);
  Q_EMIT imageChanged();
}

void NightStill::attach(QQuickItem* host) {
  if (!host || host_ == host) return;
  // The host owns the new layer, which starts with whatever image is already loaded.
  host_ = host;
  (new StillLayer(host))->setImage(image_);
  if (!reader_) {
    reader_ = new VisibilityReader(this);
    connect(reader_, &VisibilityReader::visibleChanged, this, &NightStill::setVisible);
  }
  // The current window is watched directly, since the signal connected next reports only later
  // changes.
  reader_->watch(host->window());
  connect(host, &QQuickItem::windowChanged, this, [this](QQuickWindow* window) { reader_->watch(window); });
  connect(host, &QObject::destroyed, this, [this] { setShown(false); });
  setShown(true);
}

}  // namespace orvane
