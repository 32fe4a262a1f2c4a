// Secret references (${secrets.name}) resolved through the secret provider,
// and variable references (${name}) of multi-step checks turned into
// script expressions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"

namespace prober::interpolation {

using GlobalID = int64_t;

// What the resolver needs of the secret provider.
class SecretProvider {
 public:
  virtual ~SecretProvider() = default;
  virtual base::Result<std::string> GetSecretValue(const base::ContextPtr& ctx, GlobalID tenant_id,
                                                   const std::string& name) = 0;
};

// Patterns in RE2 syntax.
extern const char* const kSecretRegex;      // \$\{secrets\.([^}]*)\}
extern const char* const kSecretNameRegex;  // ^[a-z0-9]([a-z0-9\-\.]*[a-z0-9])?$
extern const char* const kVariableRegex;    // \$\{([a-zA-Z_][a-zA-Z0-9_]*)\}

bool HasSecretRef(std::string_view text);
// 1 to 253 bytes, lower-case letters, digits, '-' and '.', alphanumeric ends.
bool IsValidSecretName(std::string_view name);

class Resolver {
 public:
  // The provider must outlive the resolver.
  Resolver(SecretProvider* secret_provider, GlobalID tenant_id, base::Logger logger);

  // Replaces every secret reference with the secret's value. Invalid names
  // fail before anything is fetched; each reference is fetched in order.
  base::Result<std::string> Resolve(const base::ContextPtr& ctx, const std::string& value) const;

 private:
  base::Result<std::string> ResolveSecret(const base::ContextPtr& ctx, const std::string& name) const;

  SecretProvider* secret_provider_;
  GlobalID tenant_id_;
  base::Logger logger_;
};

// Every ${name} reference, whole, left to right, repetitions included.
std::vector<std::string> FindVariableRefs(std::string_view text);

// The text as a script expression over a table named vars, such as
// 'hello '+vars['name']+'!'.
std::string ExpandVariablesToJS(std::string_view text);

// The text escaped for a JavaScript string literal in either quote, also
// safe inside HTML: \, ' and " get a backslash; <, >, &, =, the backquote
// and control bytes become \u escapes, as do characters beyond ASCII that do
// not print. Bytes that are not UTF-8 are copied.
std::string JSEscape(std::string_view text);

}  // namespace prober::interpolation
