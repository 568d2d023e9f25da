// The caller-driven BIO method.
#include "net/tls_bio.h"

namespace qd::net {
namespace {

// Wraps two caller-supplied functions in an OpenSSL BIO method with small create and control
// callbacks.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  // OpenSSL refuses reads and writes on a BIO not marked initialised, so creation marks it.
  BIO_set_init(b, 1);
  return 1;
}

}  // namespace

BIO_METHOD* NewTransportBioMethod(const char* name, BioWriteFn write, BioReadFn read) {
  BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  if (bm == nullptr) return nullptr;
  BIO_meth_set_write_ex(bm, write);
  BIO_meth_set_read_ex(bm, read);
  BIO_meth_set_ctrl(bm, bioCtrl);
  BIO_meth_set_create(bm, bioCreate);
  return bm;
}

}  // namespace qd::net
