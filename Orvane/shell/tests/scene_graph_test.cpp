// The renderer names that mean OpenGL is drawn by the CPU.
#include "Orvane/shell/scene_graph.h"

#include <gtest/gtest.h>

namespace orvane::shell {
namespace {

TEST(SceneGraph, TellsTheCpuRasterisersFromGpus) {
  struct Case {
    const char* renderer;
    bool software;
  };
  // Case must not matter, and the name may sit inside a longer one, as the virgl row shows. "LLVM"
  // alone must not count, because the Radeon name holds it too. An empty name is not taken for a
  // CPU renderer.
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa DRI swrast", true},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"NVIDIA GeForce GTX 1080/PCIe/SSE2", false},
      {"virgl (LLVMPIPE (LLVM 15.0.6, 256 bits))", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isSoftwareRasteriser(c.renderer), c.software) << c.renderer;
}

}  // namespace
}  // namespace orvane::shell
