#include "KelvoCore/supervision/code_signature_check.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>

namespace kelvo {
namespace {

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

using Digest = std::array<unsigned char, EVP_MAX_MD_SIZE>;

std::optional<Digest> sha256(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::array<unsigned char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) return std::nullopt;
  }
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return std::nullopt;
  return digest;
}

}  // namespace

std::optional<bool> CodeSignatureCheck::matchesEmbedded(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  Fd running(open(("/proc/" + std::to_string(pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
  Fd embedded(open(embedded_.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat a{}, b{};
  if (running.fd < 0 || embedded.fd < 0 || fstat(running.fd, &a) != 0 || fstat(embedded.fd, &b) != 0)
    return std::nullopt;
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
  if (a.st_size != b.st_size) return false;
  auto ours = sha256(running.fd);
  auto bundled = sha256(embedded.fd);
  if (!ours || !bundled) return std::nullopt;
  return *ours == *bundled;
}

}  // namespace kelvo
