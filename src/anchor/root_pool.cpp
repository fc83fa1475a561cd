// A trust-anchor pool filled from PEM text.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <cstring>

#include "anchor/root_pool.h"
#include "anchor/timestamp_internal.h"

namespace vek::anchor {

RootPool::RootPool() : impl_(std::make_unique<Impl>()) { impl_->store = X509_STORE_new(); }

RootPool::~RootPool() { X509_STORE_free(impl_->store); }

std::size_t RootPool::Size() const { return impl_->count; }

std::size_t RootPool::AddCertsFromPEM(std::string_view pem) {
  if (!impl_->store || pem.empty() || pem.size() > INT_MAX) return 0;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return 0;
  std::size_t added = 0;
  for (;;) {
    std::size_t before = BIO_pending(bio.get());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      // A malformed block is skipped; stop at the end of the text or when nothing moved.
      ERR_clear_error();
      std::size_t after = BIO_pending(bio.get());
      if (after == 0 || after >= before) break;
      continue;
    }
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      internal::X509Ptr cert(d2i_X509(nullptr, &p, len));
      if (cert && p == data + len && X509_STORE_add_cert(impl_->store, cert.get()) == 1) {
        ++added;
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  impl_->count += added;
  return added;
}

}  // namespace vek::anchor
