/*
 * Finds the settings of a check that depend on secrets, using two different tests. HTTP
 * credentials and TLS texts are matched against a regular expression, while scripts are parsed
 * with tree-sitter and their syntax tree is walked for literals that name the module. SecretFields
 * picks the settings member to look at and keeps a pointer to it; the tests run later, when the
 * sequence is called with a consumer. A consumer that answers false ends the work, which is how
 * ReferencesSecrets stops at the first field.
 */
#include "pb/watchmere/secret_refs.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include <re2/re2.h>
#include <tree_sitter/api.h>

#include "pb/watchmere/check.h"

// The JavaScript grammar, compiled from the tree-sitter-javascript package.
extern "C" const TSLanguage* tree_sitter_javascript(void);

namespace watchmere {
namespace {

const RE2& SecretRefRegex() {
  // Built on the first call, which C++ guarantees to happen once even with several threads, and
  // never deleted, so it stays usable while other static objects are being destroyed.
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_log_errors(false);
    return new RE2(R"(\$\{secrets\.([^}]*)\})", opts);
  }();
  return *re;
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
// Frees the memory owned by the cursor at the end of the scope. Copying is deleted because two
// guards would free the same memory.
struct CursorGuard {
  TSTreeCursor cursor;
  explicit CursorGuard(TSNode root) : cursor(ts_tree_cursor_new(root)) {}
  ~CursorGuard() { ts_tree_cursor_delete(&cursor); }
  CursorGuard(const CursorGuard&) = delete;
  CursorGuard& operator=(const CursorGuard&) = delete;
};

std::string_view NodeText(std::string_view src, TSNode node) {
  uint32_t start = ts_node_start_byte(node), end = ts_node_end_byte(node);
  if (start > end || end > src.size()) return {};
  return src.substr(start, end - start);
}

// The state of one walk: whether a node naming the module has been met.
class SecretsVisitor {
 public:
  explicit SecretsVisitor(std::string_view src) : src_(src) {}

  // Whether to descend into the node's children.
  bool Enter(TSNode node) {
    if (found_) return false;
    const char* kind = ts_node_type(node);
    if (std::strcmp(kind, "import_statement") == 0) {
      // The 6 is the length of "source". A node without that field gives a null node, which has to
      // be ruled out before its text is read.
      TSNode source = ts_node_child_by_field_name(node, "source", 6);
      found_ = !ts_node_is_null(source) && Contains(NodeText(src_, source), kSecretsModule);
    } else if (std::strcmp(kind, "template_string") == 0) {
      found_ = TemplateNamesModule(node);
    } else if (std::strcmp(kind, "string") == 0) {
      // The literal's text with its quotes.
      found_ = Contains(NodeText(src_, node), kSecretsModule);
    }
    return !found_;
  }

  bool Found() const { return found_; }

 private:
  // The literal pieces of a template are the texts around its substitutions.
  bool TemplateNamesModule(TSNode node) {
    uint32_t begin = ts_node_start_byte(node) + 1;  // after the opening backquote
    uint32_t end = ts_node_end_byte(node);
    if (end > begin) --end;  // before the closing backquote
    uint32_t n = ts_node_named_child_count(node);
    // For a template at offset 0 holding vexa/secrets${x}, begin is 1 and the substitution starts
    // at 13, so Piece(1, 13) sees the 12 bytes of the name. For one holding ${vexa/secrets} the
    // pieces are (1, 1) and (16, 16), both empty, so the division inside does not count.
    uint32_t piece_start = begin;
    for (uint32_t i = 0; i < n; ++i) {
      TSNode child = ts_node_named_child(node, i);
      if (std::strcmp(ts_node_type(child), "template_substitution") != 0) continue;
      if (Piece(piece_start, ts_node_start_byte(child))) return true;
      piece_start = ts_node_end_byte(child);
    }
    return Piece(piece_start, end);
  }

  bool Piece(uint32_t from, uint32_t to) const {
    // Adjacent substitutions leave an empty piece between them. Returning here also keeps the
    // unsigned subtraction below from wrapping around.
    if (from >= to || to > src_.size()) return false;
    return Contains(src_.substr(from, to - from), kSecretsModule);
  }

  std::string_view src_;
  bool found_ = false;
};

}  // namespace

bool HasSecretReference(std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), SecretRefRegex());
}

bool ScriptReferencesSecrets(std::string_view script) {
  if (!Contains(script, kSecretsModule)) return false;
  // Whatever cannot be parsed is taken as referring to secrets.
  if (script.size() > std::numeric_limits<uint32_t>::max()) return true;

  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!parser || !ts_parser_set_language(parser.get(), tree_sitter_javascript())) return true;
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(parser.get(), nullptr, script.data(), static_cast<uint32_t>(script.size())));
  if (!tree) return true;
  TSNode root = ts_tree_root_node(tree.get());
  if (ts_node_has_error(root)) return true;

  // Depth-first, each node before its children, without recursion so that
  // deeply nested scripts cannot exhaust the stack.
  SecretsVisitor visitor(script);
  // Declared after tree, so it is destroyed before the tree that its cursor points into.
  CursorGuard walk(root);
  TSTreeCursor* c = &walk.cursor;
  while (true) {
    bool descend = visitor.Enter(ts_tree_cursor_current_node(c));
    if (visitor.Found()) return true;
    if (descend && ts_tree_cursor_goto_first_child(c)) continue;
    // With no sibling left, climb until an ancestor has one. The root has neither sibling nor
    // parent, so failing to climb means that the whole tree has been seen.
    while (!ts_tree_cursor_goto_next_sibling(c)) {
      if (!ts_tree_cursor_goto_parent(c)) return false;
    }
  }
}

bool SecretFields(const HttpSettings* s, const SecretFieldConsumer& consume) {
  if (!s) return true;
  // consume runs only when the reference test succeeds, and its false is passed up at once, so
  // later fields are not even matched.
  if (HasSecretReference(s->bearertoken()) && !consume(kSecretFieldHttpBearerToken)) return false;
  if (s->has_basicauth() && HasSecretReference(s->basicauth().password()) &&
      !consume(kSecretFieldHttpBasicAuthPassword)) {
    return false;
  }
  if (s->has_tlsconfig()) {
    const auto& tls = s->tlsconfig();
    if (HasSecretReference(tls.cacert()) && !consume(kSecretFieldHttpTlsCaCert)) return false;
    if (HasSecretReference(tls.clientcert()) && !consume(kSecretFieldHttpTlsClientCert)) return false;
    if (HasSecretReference(tls.clientkey()) && !consume(kSecretFieldHttpTlsClientKey)) return false;
  }
  return true;
}

SecretFieldSeq SecretFields(const CheckSettings& settings) {
  SecretFieldSeq seq;
  auto type = CheckTypeOf(settings);
  if (!type) return seq;
  // Only the member that decides the type is looked at.
  switch (*type) {
    case kCheckTypeHttp:
      // This is the address of the member inside settings, so changes made to it before the
      // sequence is called are seen.
      seq.http_ = &settings.http();
      break;
    case kCheckTypeScripted:
      seq.scripted_ = &settings.scripted();
      break;
    case kCheckTypeBrowser:
      seq.browser_ = &settings.browser();
      break;
    default:
      break;
  }
  return seq;
}

void SecretFieldSeq::operator()(const SecretFieldConsumer& consume) const {
  // At most one pointer is set, since the switch in SecretFields takes a single branch. With none
  // set, consume is not called.
  if (http_) {
    SecretFields(http_, consume);
  } else if (scripted_) {
    if (ScriptReferencesSecrets(scripted_->script())) consume(kSecretFieldScriptedScript);
  } else if (browser_) {
    if (ScriptReferencesSecrets(browser_->script())) consume(kSecretFieldBrowserScript);
  }
}

SecretFieldSeq SecretFields(const Check& check) { return SecretFields(check.settings()); }
SecretFieldSeq SecretFields(const AdHocCheck& check) { return SecretFields(check.settings()); }

bool ReferencesSecrets(const CheckSettings& settings) {
  bool found = false;
  SecretFields(settings)([&](SecretField) {
    found = true;
    return false;
  });
  return found;
}

bool ReferencesSecrets(const Check& check) { return ReferencesSecrets(check.settings()); }
bool ReferencesSecrets(const AdHocCheck& check) { return ReferencesSecrets(check.settings()); }

}  // namespace watchmere
