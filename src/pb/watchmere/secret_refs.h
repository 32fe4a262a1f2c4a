// Which settings fields of a check take values from the tenant's secrets
// manager: "${secrets.NAME}" references in HTTP credentials and TLS material,
// and scripts that load the runner's secrets module.
#pragma once

#include <functional>
#include <string_view>

#include "pb/watchmere/checks.pb.h"

namespace watchmere {

// Dotted names of the settings fields that may refer to secrets.
using SecretField = std::string_view;
inline constexpr SecretField kSecretFieldHttpBearerToken = "http.bearerToken";
inline constexpr SecretField kSecretFieldHttpBasicAuthPassword = "http.basicAuth.password";
inline constexpr SecretField kSecretFieldHttpTlsCaCert = "http.tlsConfig.caCert";
inline constexpr SecretField kSecretFieldHttpTlsClientCert = "http.tlsConfig.clientCert";
inline constexpr SecretField kSecretFieldHttpTlsClientKey = "http.tlsConfig.clientKey";
inline constexpr SecretField kSecretFieldScriptedScript = "scripted.script";
inline constexpr SecretField kSecretFieldBrowserScript = "browser.script";

// The module scripts load secrets from.
inline constexpr std::string_view kSecretsModule = "vexa/secrets";

// Receives each field name; returns false to end the sequence.
using SecretFieldConsumer = std::function<bool(SecretField)>;

// A lazy sequence of the fields that refer to secrets. It holds the settings
// members that were set when it was made (not copies; they must outlive it)
// and reads their contents only when iterated.
class SecretFieldSeq {
 public:
  // Hands each name to consume, in order, until it answers false.
  void operator()(const SecretFieldConsumer& consume) const;

 private:
  friend SecretFieldSeq SecretFields(const CheckSettings& settings);
  const HttpSettings* http_ = nullptr;
  const ScriptedSettings* scripted_ = nullptr;
  const BrowserSettings* browser_ = nullptr;
};

// Only the first member set, in check-type order, is looked at; settings
// without any member produce nothing.
SecretFieldSeq SecretFields(const CheckSettings& settings);
SecretFieldSeq SecretFields(const Check& check);
SecretFieldSeq SecretFields(const AdHocCheck& check);

// Whether SecretFields produces anything; stops at the first field.
bool ReferencesSecrets(const CheckSettings& settings);
bool ReferencesSecrets(const Check& check);
bool ReferencesSecrets(const AdHocCheck& check);

// The HTTP names in order (bearer token, basic-auth password, CA cert, client
// cert, client key); nothing for null settings. Returns false when consume
// asked to stop.
bool SecretFields(const HttpSettings* settings, const SecretFieldConsumer& consume);

// Whether the text holds a "${secrets.NAME}" reference (any NAME without "}").
bool HasSecretReference(std::string_view text);

// Whether a script loads the secrets module: an import of it, or any string
// or template literal naming it. Mentions in comments do not count; a script
// that names the module but does not parse counts. Scripts that do not
// contain the module name are not parsed.
bool ScriptReferencesSecrets(std::string_view script);

}  // namespace watchmere
