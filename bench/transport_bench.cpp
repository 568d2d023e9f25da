// Sealing and opening 1200-byte payloads: the link's packet code against a plain OpenSSL
// AES-256-GCM loop doing the same cipher work (13-byte header as associated data, kind byte and
// payload encrypted, 16-byte tag) on the same sizes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <vector>

#include "core/bytes.h"
#include "transport/crypto.h"

namespace {

using namespace qd;

constexpr size_t kPayload = transport::kMaxPayload;
const std::array<uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The static is built on the first call and guarded by the language, so the threads of a run share
// one cipher object and building it is not repeated.
std::shared_ptr<transport::AEAD> aead() {
  static auto a = *transport::newGCM(kKey);
  return a;
}

void BM_Seal(benchmark::State& state) {
  auto a = aead();
  std::vector<uint8_t> payload(kPayload, 0x5a), out;
  out.reserve(2048);
  // Each thread counts in its own range, thread 0 from 0 and thread 1 from 2^40, so within a run
  // they don't use the same counter under the shared key.
  uint64_t ctr = uint64_t(state.thread_index()) << 40;
  for (auto _ : state) {
    // Clearing keeps the 2048 reserved bytes, so a packet of about 1230 bytes (13 + 1 + 1200 + 16)
    // fits without growing the vector.
    out.clear();
    if (!transport::sealInto(*a, ++ctr, transport::kKindData, payload, out)) state.SkipWithError("seal");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  // Only payload bytes count; header, kind byte and tag are left out, here and in the other three,
  // so the rates compare directly.
  state.SetBytesProcessed(state.iterations() * int64_t(kPayload));
}
// With two threads the rate is taken over wall time, so it shows their joint throughput.
BENCHMARK(BM_Seal)->Threads(1)->Threads(2)->UseRealTime();

void BM_Open(benchmark::State& state) {
  auto a = aead();
  // One packet is sealed before the loop and opened again on each pass, which keeps sealing out of
  // the timing.
  std::vector<uint8_t> payload(kPayload, 0x5a), packet, plain;
  (void)transport::sealInto(*a, 1, transport::kKindData, payload, packet);
  plain.reserve(2048);
  for (auto _ : state) {
    if (!transport::openInto(*a, packet, plain)) state.SkipWithError("open");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(kPayload));
}
BENCHMARK(BM_Open)->Threads(1)->Threads(2)->UseRealTime();

// The same cipher work straight on OpenSSL, one context per thread, keyed once.
void BM_PlainGCMSeal(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr);
  // The extra byte stands for the kind byte; out needs 1201 bytes of ciphertext plus 16 of tag,
  // 1217 of its 1264.
  std::vector<uint8_t> plain(kPayload + 1, 0x5a), out(kPayload + 64);
  std::array<uint8_t, 13> header{'Q', 'D', 'P', '1', 6};
  std::array<uint8_t, 12> nonce{};
  uint64_t ctr = uint64_t(state.thread_index()) << 40;
  for (auto _ : state) {
    // The counter fills the nonce's last 8 bytes and the header's last 8, after 4 zero bytes and
    // the 5 fixed ones.
    core::PutU64(nonce.data() + 4, ++ctr);
    core::PutU64(header.data() + 5, ctr);
    int n = 0, m = 0;
    // Null cipher and key keep those set before the loop, so a pass pays for a new nonce but no
    // key schedule.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    // A null output marks the input as associated data; the next call overwrites n.
    EVP_EncryptUpdate(ctx, nullptr, &n, header.data(), int(header.size()));
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    // The tag exists only after the final call, which adds no bytes in GCM (m is 0), so it lands
    // at offset 1201.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + n + m);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(kPayload));
}
BENCHMARK(BM_PlainGCMSeal)->Threads(1)->Threads(2)->UseRealTime();

// Seals one message with enc before the loop, then decrypts it with ctx on each pass, using the
// same header and nonce arrays for both.
void BM_PlainGCMOpen(benchmark::State& state) {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr);
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr);
  std::vector<uint8_t> plain(kPayload + 1, 0x5a), sealed(kPayload + 64), out(kPayload + 64);
  std::array<uint8_t, 13> header{'Q', 'D', 'P', '1', 6};
  std::array<uint8_t, 12> nonce{};
  std::array<uint8_t, 16> tag{};
  int n = 0, m = 0;
  EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce.data());
  EVP_EncryptUpdate(enc, nullptr, &n, header.data(), int(header.size()));
  EVP_EncryptUpdate(enc, sealed.data(), &n, plain.data(), int(plain.size()));
  EVP_EncryptFinal_ex(enc, sealed.data() + n, &m);
  EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  for (auto _ : state) {
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_DecryptUpdate(ctx, nullptr, &n, header.data(), int(header.size()));
    // GCM ciphertext is as long as its plaintext, so the length is plain's 1201, not the larger
    // size of the sealed buffer.
    EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), int(plain.size()));
    // The expected tag must be set before the final call, which does the comparison and returns 1
    // only on a match.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    if (EVP_DecryptFinal_ex(ctx, out.data() + n, &m) != 1) state.SkipWithError("tag");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(kPayload));
}
BENCHMARK(BM_PlainGCMOpen)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
