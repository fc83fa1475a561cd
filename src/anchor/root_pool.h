// The certificates a timestamp signer's path may end in: a pool filled from PEM text, or,
// where no pool is given, the operating system's trust store.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace vek::anchor {

class RootPool {
 public:
  RootPool();
  ~RootPool();
  RootPool(const RootPool&) = delete;
  RootPool& operator=(const RootPool&) = delete;

  // Adds every certificate of the PEM text (blocks of type CERTIFICATE without headers that
  // parse as X.509); other blocks and text between blocks are skipped. Returns how many
  // certificates were added by this call.
  std::size_t AddCertsFromPEM(std::string_view pem);
  std::size_t Size() const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vek::anchor
