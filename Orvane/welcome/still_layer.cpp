/*
 * Paints an image over the whole of its parent item. Size changes and new images only request an
 * update; the texture work happens in updatePaintNode(), where changed_ says whether the texture
 * must be rebuilt.
 */
#include "Orvane/welcome/still_layer.h"

#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>

#include <algorithm>

namespace orvane {

StillLayer::StillLayer(QQuickItem* parent) : QQuickItem(parent) {
  // Without this flag Qt Quick never calls updatePaintNode().
  setFlag(ItemHasContents, true);
  auto fill = [this] { setSize(parentItem() ? parentItem()->size() : QSizeF()); };
  connect(parent, &QQuickItem::widthChanged, this, fill);
  connect(parent, &QQuickItem::heightChanged, this, fill);
  connect(this, &QQuickItem::widthChanged, this, &QQuickItem::update);
  connect(this, &QQuickItem::heightChanged, this, &QQuickItem::update);
  fill();
}

void StillLayer::setImage(QImage image) {
  image_ = std::move(image);
  changed_ = true;
  update();
}

QRectF StillLayer::cropFor(QSizeF imagePixels, QSizeF itemSize) {
  if (imagePixels.isEmpty() || itemSize.isEmpty()) return {};
  // The larger ratio makes the image cover the item. For 1440x1440 in 800x600 it is 0.556, so the
  // crop is 1440 wide and 1080 high, and the bottom 360 rows are cut.
  const double scale = std::max(itemSize.width() / imagePixels.width(), itemSize.height() / imagePixels.height());
  const double w = itemSize.width() / scale, h = itemSize.height() / scale;
  return {(imagePixels.width() - w) / 2, 0, w, h};
}

QSGNode* StillLayer::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  auto* node = static_cast<QSGImageNode*>(old);
  if (image_.isNull() || size().isEmpty()) {
    delete node;
    changed_ = true;  // a later image needs a new texture
    return nullptr;
  }
  if (!node) {
    node = window()->createImageNode();
    // The node deletes its texture when it gets a new one or is itself deleted.
    node->setOwnsTexture(true);
    changed_ = true;
  }
  if (changed_) {
    node->setTexture(window()->createTextureFromImage(image_));
    node->setFiltering(QSGTexture::Linear);
    changed_ = false;
  }
  node->setRect(QRectF(QPointF(), size()));
  node->setSourceRect(cropFor(QSizeF(image_.size()), size()));
  return node;
}

}  // namespace orvane
