/*
 * Creates a throwaway OpenGL context on an offscreen surface, reads the renderer's name from it
 * and looks for a known CPU rasteriser in that name. A match switches Qt Quick to its software
 * renderer; any failure on the way returns false and leaves Qt's default.
 */
#include "Orvane/shell/scene_graph.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "KelvoCore/log.h"

namespace orvane::shell {

bool isSoftwareRasteriser(std::string_view renderer) {
  std::string lower(renderer);
  // The bytes pass through unsigned char because tolower is undefined for negative values. The
  // names below are lower case and sought as substrings, so "llvmpipe (LLVM ...)" matches.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  constexpr std::array names = {"llvmpipe", "softpipe", "swrast", "software rasterizer"};
  return std::any_of(names.begin(), names.end(),
                     [&](const char* name) { return lower.find(name) != std::string::npos; });
}

bool chooseSceneGraph() {
  if (!qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") || !qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"))
    return false;
  QOffscreenSurface surface;
  surface.create();
  QOpenGLContext context;
  if (!surface.isValid() || !context.create() || !context.makeCurrent(&surface)) return false;
  // Needs the context current. A null name becomes an empty string, which matches nothing.
  const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  const std::string renderer = name ? name : "";
  context.doneCurrent();
  if (!isSoftwareRasteriser(renderer)) return false;
  kelvo::log::info("app", "OpenGL runs on the CPU here (" + renderer + "): windows use the software renderer");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  return true;
}

}  // namespace orvane::shell
