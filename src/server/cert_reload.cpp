// Re-reading the options and swapping the certificate pair.
#include "server/cert_reload.h"

#include "server/options.h"

namespace qd::server {

bool ReloadCertificate(Server& srv, std::span<const std::string> args,
                       const std::string& generatedCert, const std::string& generatedKey,
                       core::LogFormat format) {
  LoadedOptions loaded = LoadOptions(args);
  // Any outcome but kRun returns before srv is touched, so the running pair stays.
  if (loaded.kind != LoadedOptions::kRun) {
    // Only the first line of the message is logged; without a line break, find gives npos and
    // substr keeps it all.
    std::string why = loaded.message.substr(0, loaded.message.find('\n'));
    core::LogEvent(format, "error", "recarga rechazada: se sigue con el certificado anterior",
                   std::vector<core::LogField>{{"error", why}});
    return false;
  }
  // Each path falls back by itself to the generated file when its option is empty. The paths may
  // be unchanged: what matters is that srv is told to load them again.
  std::string cert = loaded.opts.cert.empty() ? generatedCert : loaded.opts.cert;
  std::string key = loaded.opts.key.empty() ? generatedKey : loaded.opts.key;
  if (auto st = srv.ReloadCertificate(cert, key); !st) {
    core::LogEvent(format, "error", "certificado rechazado: se sigue con el anterior",
                   std::vector<core::LogField>{{"error", st.error().Message()}});
    return false;
  }
  core::LogEvent(format, "info", "certificado recargado",
                 std::vector<core::LogField>{{"cert", cert}, {"key", key}});
  return true;
}

}  // namespace qd::server
