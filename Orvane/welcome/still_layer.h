#pragma once
// Draws a still into a Qt Quick item: it fills the item and keeps the
// image's aspect ratio, cropping the sides or the bottom (the top edge stays
// in view), never letterboxing. The texture is made from the image on the
// next frame and dropped with it.
#include <QImage>
#include <QQuickItem>

namespace orvane {

class StillLayer : public QQuickItem {
  Q_OBJECT

 public:
  explicit StillLayer(QQuickItem* parent);

  void setImage(QImage image);
  const QImage& image() const { return image_; }

  // The part of an image of `imagePixels` shown in an item of `itemSize`.
  static QRectF cropFor(QSizeF imagePixels, QSizeF itemSize);

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;

 private:
  QImage image_;
  bool changed_ = false;
};

}  // namespace orvane
