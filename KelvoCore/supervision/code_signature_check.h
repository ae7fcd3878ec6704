#pragma once
// Is the process that answered on the socket running the daemon this
// application ships? Linux has no code signatures to compare, so the running
// image (opened through /proc/PID/exe, which reaches the file the process
// runs even after it was deleted or replaced on disk) must be the bundled
// `kelvod` itself (same device and inode) or a byte-identical copy (equal
// SHA-256). Either file unreadable (no such process, another user's process,
// no bundled file): no answer.
#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "KelvoCore/supervision/helper_supervisor.h"

namespace kelvo {

class CodeSignatureCheck final : public HelperSignatureCheck {
 public:
  explicit CodeSignatureCheck(std::filesystem::path embedded) : embedded_(std::move(embedded)) {}
  std::optional<bool> matchesEmbedded(pid_t pid) override;

 private:
  std::filesystem::path embedded_;
};

}  // namespace kelvo
