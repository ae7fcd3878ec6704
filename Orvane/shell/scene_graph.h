#pragma once
// Which scene graph the app's Qt Quick windows draw with. Where OpenGL runs
// on the CPU (Mesa's llvmpipe, softpipe or swrast: no GPU, a virtual
// machine, a remote X display) a window's first OpenGL frame came 0.6 to
// 2.6 s after the window was mapped, its shaders compiled at the first
// swap, and the window stayed black meanwhile; each window also carried
// about 90 MB more. Qt Quick's own software renderer draws the same first
// frame in about 40 ms, so it is chosen there. A renderer the user chose
// (QT_QUICK_BACKEND, QSG_RHI_BACKEND) stands.
#include <string_view>

namespace orvane::shell {

// True for the OpenGL renderer names of the CPU rasterisers.
bool isSoftwareRasteriser(std::string_view renderer);

// Asks OpenGL for its renderer and picks the software scene graph for a
// CPU rasteriser; call before the first Qt Quick window. True when it did.
bool chooseSceneGraph();

}  // namespace orvane::shell
